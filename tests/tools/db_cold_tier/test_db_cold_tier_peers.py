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
import time

import pytest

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
    # Each run records the work folder it makes, names its container before
    # it places it, then records it.
    assert [rec["action"] for rec in lines] == ["work", "placing", "archived"] * 3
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


def archived_rows(out, tmp_path):
    """Every row the ledger's archives hold, as the csv module reads them."""
    got = []
    with open(os.path.join(out, LEDGER), encoding="utf-8") as f:
        records = [json.loads(line) for line in f if line.strip()]
    for rec in records:
        if rec["action"] != "archived":
            continue
        target = str(tmp_path / (rec["qv5"] + ".csv"))
        subprocess.run([QV5, "decompress", os.path.join(out, rec["qv5"]), target], check=True, capture_output=True)
        with open(target, "rb") as fh:
            got += list(csv.reader(io.StringIO(fh.read().decode("utf-8"), newline="")))
    return got, records


@pytest.mark.parametrize("first,second", [(["--delete"], ["--delete"]), ([], ["--delete"]), (["--delete"], [])],
                         ids=["both delete", "keep then delete", "delete then keep"])
@pytest.mark.parametrize("gap", [0, 0.05, 0.3])
def test_two_runs_at_once_keep_every_row_in_one_place(tmp_path, first, second, gap):
    """Two runs into one folder, started together or a little apart: they
    follow one another, each ends with status 0, and every row is once in
    the table or once in an archive (or in both where a run kept it)."""
    db = str(tmp_path / "src.db")
    out = str(tmp_path / "arc")
    rows = make_table(db)
    args = [TIER, "archive", "--dsn", db, "--table", "events", "--watermark", "ts", "--out", out]
    a = subprocess.Popen(args + ["--before", "150"] + first, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(gap)
    b = subprocess.Popen(args + ["--before", "250"] + second, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    for proc in (a, b):
        out_text, err = proc.communicate(timeout=600)
        assert proc.returncode == 0, out_text + err
    got, records = archived_rows(out, tmp_path)
    con = sqlite3.connect(db)
    left = con.execute("SELECT * FROM events ORDER BY ts").fetchall()
    con.close()
    archived = sorted(tuple(r) for r in got)
    assert len(set(archived)) == len(archived)
    everywhere = set(archived) | {tuple(as_text(v) for v in row) for row in left}
    assert everywhere == {tuple(as_text(v) for v in row) for row in rows}
    deleted = sum(rec["deleted_from_source"] for rec in records if rec["action"] == "archived")
    assert len(left) == len(rows) - deleted


def test_a_users_file_at_an_archive_name_is_named_with_status_two(tmp_path):
    """A file at the name a run would give its archive, and a file in the
    runs' work folder, that no ledger line names: the run names them, ends
    with status 2 and deletes no row; both files stay as they were."""
    db = str(tmp_path / "src.db")
    out = tmp_path / "arc"
    rows = make_table(db)
    args = [TIER, "archive", "--dsn", db, "--table", "events", "--watermark", "ts", "--before", "150",
            "--out", str(out), "--delete"]
    probe = tmp_path / "probe"
    subprocess.run(args[:-3] + ["--out", str(probe)], check=True, capture_output=True)
    name = [n for n in os.listdir(probe) if n.endswith(".qv5")][0]
    out.mkdir()
    (out / name).write_bytes(b"my own notes")
    (out / ".db_cold_tier_work").mkdir()
    (out / ".db_cold_tier_work" / "draft.txt").write_bytes(b"mine too")
    r = subprocess.run(args, capture_output=True, text=True)
    assert r.returncode == 2, r.stdout + r.stderr
    assert r.stderr.startswith("error: ") and name in r.stderr and "draft.txt" in r.stderr
    assert (out / name).read_bytes() == b"my own notes"
    assert (out / ".db_cold_tier_work" / "draft.txt").read_bytes() == b"mine too"
    con = sqlite3.connect(db)
    assert con.execute("SELECT count(*) FROM events").fetchone()[0] == len(rows)
    con.close()
