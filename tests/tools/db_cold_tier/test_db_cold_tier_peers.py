"""db_cold_tier against Python's own sqlite3, json and hashlib: three archive
runs over one table, every ledger chain recomputed, and the decompressed
archives read back with the csv module."""
import csv
import hashlib
import io
import json
import os
import sqlite3
import subprocess
import threading

BIN = os.environ["QV5_BIN_DIR"]
TIER = os.path.join(BIN, "db_cold_tier")
QV5 = os.path.join(BIN, "qv5")
LEDGER = ".db_cold_tier_ledger.jsonl"

TEXTS = ["plain", "comma, inside", 'say "hi"', "two\nlines", "caf\u00e9", ""]


def make_table(path):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE events (id INTEGER, ts INTEGER, v REAL, msg TEXT)")
    con.executemany(
        "INSERT INTO events VALUES (?, ?, ?, ?)",
        [(i, 10 * i, i / 7 if i % 3 else 1e16 * i, TEXTS[i % len(TEXTS)]) for i in range(1, 31)],
    )
    con.commit()
    rows = con.execute("SELECT * FROM events ORDER BY ts").fetchall()
    con.close()
    return rows


def as_text(value):
    if isinstance(value, float):
        return repr(value)
    return str(value)


def test_three_runs_chain_and_round_trip(tmp_path):
    db = str(tmp_path / "src.db")
    out = str(tmp_path / "arc")
    rows = make_table(db)
    for before in ("100", "200", "1000"):
        subprocess.run(
            [TIER, "archive", "--dsn", db, "--table", "events", "--watermark", "ts", "--before", before, "--out", out],
            check=True, capture_output=True)

    with open(os.path.join(out, LEDGER), encoding="utf-8") as f:
        lines = [json.loads(line) for line in f if line.strip()]
    # Each run names its container before it places it, then records it.
    assert [rec["action"] for rec in lines] == ["placing", "archived"] * 3
    prev = ""
    for rec in lines:
        chain = rec.pop("chain")
        assert chain == hashlib.sha256((prev + json.dumps(rec, sort_keys=True)).encode("utf-8")).hexdigest()
        prev = chain
    records = [rec for rec in lines if rec["action"] == "archived"]

    got = []
    for rec in records:
        target = str(tmp_path / (rec["qv5"] + ".csv"))
        subprocess.run([QV5, "decompress", os.path.join(out, rec["qv5"]), target], check=True, capture_output=True)
        data = open(target, "rb").read()
        assert hashlib.sha256(data).hexdigest() == rec["sha256"]
        got += list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))
    assert got == [[as_text(v) for v in row] for row in rows]
    assert [r["wm_high"] for r in records] == [90, 190, 300]


def test_runs_beside_a_sqlite_writer(tmp_path):
    """A client inserting rows of its own, one transaction each, while the
    run archives and deletes: the run waits its turns and archives its range;
    a writer that keeps the lock past the wait is named."""
    db = str(tmp_path / "src.db")
    out = str(tmp_path / "arc")
    make_table(db)
    stop = threading.Event()

    def writer():
        con = sqlite3.connect(db, isolation_level=None)
        n = 0
        while not stop.is_set():
            con.execute("BEGIN IMMEDIATE")
            n += 1
            con.execute("INSERT INTO events VALUES (?, ?, 0.5, 'late')", (1000 + n, 5000 + n))
            stop.wait(0.01)
            con.execute("COMMIT")
            stop.wait(0.04)
        con.close()

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        for before in ("100", "200", "1000"):
            r = subprocess.run([TIER, "archive", "--dsn", db, "--table", "events", "--watermark", "ts", "--before",
                                before, "--out", out, "--delete"], capture_output=True, text=True)
            assert r.returncode == 0, r.stderr
    finally:
        stop.set()
        thread.join()
    con = sqlite3.connect(db)
    assert con.execute("SELECT count(*) FROM events WHERE ts < 1000").fetchone()[0] == 0
    con.close()
    with open(os.path.join(out, LEDGER), encoding="utf-8") as f:
        assert sum(json.loads(line)["rows"] for line in f if '"archived"' in line) == 30

    holder = sqlite3.connect(db, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    try:
        r = subprocess.run([TIER, "archive", "--dsn", db, "--table", "events", "--watermark", "ts", "--before",
                            "100000", "--out", out, "--delete", "--busy-timeout", "0.2"], capture_output=True, text=True)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert r.returncode == 1
    assert "database is locked" in r.stderr
    assert "held by pid %d" % os.getpid() in r.stderr, r.stderr
