#!/usr/bin/env python3
"""Writes samples/sample.csv: a deterministic table of shop orders (~200 KB).

The rows come from a fixed linear congruential generator, so the file is the
same on every machine and Python version. Run from the repository root:
    python3 scripts/make_sample_csv.py > samples/sample.csv
"""
import sys

state = 20240611


def rnd(n):
    """A number in [0, n) from a 31-bit LCG."""
    global state
    state = (state * 1103515245 + 12345) & 0x7FFFFFFF
    return (state >> 8) % n


COUNTRIES = ["DE", "FR", "NL", "GB", "US", "ES", "IT", "SE", "PL", "CA"]
PRODUCTS = [
    ("USB-C cable 1m", "accessories", 899), ("Laptop stand", "accessories", 3499),
    ("Mechanical keyboard", "peripherals", 8999), ("Wireless mouse", "peripherals", 2499),
    ("27\" monitor", "displays", 24900), ("Webcam 1080p", "peripherals", 5999),
    ("Noise-cancelling headset", "audio", 12900), ("Desk lamp", "office", 3999),
    ("Office chair", "furniture", 18900), ("Standing desk", "furniture", 44900),
    ("Notebook A5", "office", 499), ("Gel pens (10)", "office", 799),
    ("SSD 1TB", "storage", 8999), ("USB stick 64GB", "storage", 1299),
]
STATUSES = ["shipped"] * 7 + ["delivered"] * 9 + ["pending", "cancelled", "returned"]
PAYMENTS = ["card", "card", "card", "paypal", "paypal", "invoice", "bank transfer"]


def main():
    out = sys.stdout
    out.write("order_id,ordered_at,customer_id,country,product,category,quantity,"
              "unit_price,total,status,payment\n")
    t = 1717200000  # 2024-06-01T00:00:00Z
    for i in range(2200):
        t += 30 + rnd(900)
        days, rem = divmod(t - 1717200000, 86400)
        month, day = (6, 1 + days) if days < 30 else (7, days - 29)
        stamp = "2024-%02d-%02dT%02d:%02d:%02dZ" % (month, day, rem // 3600, rem // 60 % 60, rem % 60)
        name, category, price = PRODUCTS[rnd(len(PRODUCTS))]
        qty = 1 + (rnd(10) == 0) * rnd(5) + (rnd(3) == 0)
        product = '"' + name.replace('"', '""') + '"' if '"' in name or "," in name else name
        out.write("%d,%s,C%05d,%s,%s,%s,%d,%d.%02d,%d.%02d,%s,%s\n" % (
            100000 + i, stamp, 1 + rnd(1800), COUNTRIES[rnd(len(COUNTRIES))], product, category,
            qty, price // 100, price % 100, price * qty // 100, price * qty % 100,
            STATUSES[rnd(len(STATUSES))], PAYMENTS[rnd(len(PAYMENTS))]))


if __name__ == "__main__":
    main()
