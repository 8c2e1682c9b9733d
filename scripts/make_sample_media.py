#!/usr/bin/env python3
"""Writes the small binary samples the manuals' examples read:

- samples/clip.y4m: ten 32x24 frames of a moving gradient, 4:2:0, 25 frames
  a second (`qv5 media`, `qv5 video`);
- samples/col.npy: 5,000 int64 values of a column with a repeating shape
  (`qv5 optimize`);
- samples/report.pdf: a PDF of two pages with a text layer (`qv5 page`).

Every byte follows from the code, so the files are the same on every
machine. Run from the repository root:
    python3 scripts/make_sample_media.py
"""
import os
import struct


def clip():
    w, h = 32, 24
    out = f"YUV4MPEG2 W{w} H{h} F25:1 C420jpeg\n".encode()
    for n in range(10):
        out += b"FRAME\n"
        out += bytes((x + y * 3 + n * 5) % 256 for y in range(h) for x in range(w))
        out += bytes([128]) * (w * h // 2)
    return out


def column():
    values = [(i * i) % 1000 - 300 for i in range(5000)]
    header = "{'descr': '<i8', 'fortran_order': False, 'shape': (%d,), }" % len(values)
    header += " " * (63 - (10 + len(header)) % 64) + "\n"
    return (b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode() +
            struct.pack("<%dq" % len(values), *values))


def report():
    pages = ["Quarterly sales rose in the north", "Costs held flat"]
    objs = ["<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(f"{3 + 2 * i} 0 R" for i in range(len(pages))),
                                                        len(pages))]
    font = 3 + 2 * len(pages)
    for i, text in enumerate(pages):
        objs.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                    f"/Resources << /Font << /F1 {font} 0 R >> >> /Contents {4 + 2 * i} 0 R >>")
        stream = f"BT /F1 12 Tf 72 720 Td ({text}) Tj ET"
        objs.append(f"<< /Length {len(stream)} >>\nstream\n{stream}\nendstream")
    objs.append("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    out, offsets = b"%PDF-1.4\n", []
    for i, obj in enumerate(objs, 1):
        offsets.append(len(out))
        out += f"{i} 0 obj\n{obj}\nendobj\n".encode()
    xref = len(out)
    out += f"xref\n0 {len(objs) + 1}\n0000000000 65535 f \n".encode()
    out += b"".join(f"{o:010d} 00000 n \n".encode() for o in offsets)
    out += f"trailer\n<< /Size {len(objs) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    return out


def main():
    for name, make in (("clip.y4m", clip), ("col.npy", column), ("report.pdf", report)):
        with open(os.path.join("samples", name), "wb") as f:
            f.write(make())


if __name__ == "__main__":
    main()
