"""delta_qv5 against real Delta tables: deltalake writes them (appends,
partitions whose values need escaping, a delete, a checkpoint) and names their
active files; pyarrow reads the originals and the rehydrated files. Each test
works on a copy, so the table as written stays for comparison."""
import hashlib
import json
import os
import shutil
import subprocess

import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from deltalake import DeltaTable, write_deltalake

DELTA = os.path.join(os.environ["QV5_BIN_DIR"], "delta_qv5")
LEDGER = ".qv5_delta_ledger.jsonl"


def rows(start, n):
    return pa.table({
        "id": pa.array(range(start, start + n), pa.int64()),
        "p": pa.array([["x y", "a:b", "c%d"][i % 3] for i in range(n)]),
        "s": pa.array([None if i % 4 == 0 else f"d\u00e9j\u00e0 {i}" for i in range(start, start + n)]),
        "x": pa.array([float("nan") if i % 5 == 0 else i / 7 for i in range(start, start + n)], pa.float64()),
    })


def make_appends(path):
    for k in range(2):
        write_deltalake(path, rows(10 * k, 10), mode="append")


def make_partitioned(path):
    for k in range(2):
        write_deltalake(path, rows(10 * k, 9), mode="append", partition_by=["p"])


def make_deleted(path):
    # The delete rewrites a file through deltalake's query engine, which
    # writes text columns as string_view.
    for k in range(2):
        write_deltalake(path, rows(10 * k, 10), mode="append")
    DeltaTable(path).delete("id = 3")


def make_checkpointed(path):
    make_partitioned(path)
    write_deltalake(path, rows(100, 3), mode="append", partition_by=["p"])
    DeltaTable(path).create_checkpoint()


def make_cleaned(path):
    """A checkpoint, commits after it (an append and a delete), and the
    commits before it cleaned up, as log retention does: the active files
    are known only from the checkpoint and what follows."""
    make_checkpointed(path)
    version = DeltaTable(path).version()
    write_deltalake(path, rows(200, 4), mode="append", partition_by=["p"])
    DeltaTable(path).delete("id = 201")
    log = os.path.join(path, "_delta_log")
    for name in os.listdir(log):
        if name.endswith(".json") and int(name.split(".")[0]) < version:
            os.remove(os.path.join(log, name))


def make_typed(path):
    """Columns whose Arrow types Parquet alone does not keep: all nulls,
    large_string, string_view, dictionary."""
    n = 7
    write_deltalake(path, pa.table({
        "id": pa.array(range(n), pa.int64()),
        "nul": pa.array([None] * n),
        "ls": pa.array([f"lé{i}" for i in range(n)], pa.large_string()),
        "sv": pa.array([None if i == 2 else f"v{i}" for i in range(n)], pa.string_view()),
        "dc": pa.array([["a", "b", None][i % 3] for i in range(n)]).dictionary_encode(),
    }), mode="append")


MAKERS = {"appends": make_appends, "partitioned": make_partitioned, "deleted": make_deleted,
          "checkpointed": make_checkpointed, "cleaned": make_cleaned, "typed": make_typed}


@pytest.fixture(params=sorted(MAKERS))
def table(request, tmp_path):
    """(working copy, the table as written) of one kind of table."""
    orig = str(tmp_path / "orig")
    MAKERS[request.param](orig)
    work = str(tmp_path / "work")
    shutil.copytree(orig, work)
    return work, orig


def run(*args):
    return subprocess.run([DELTA, *args], capture_output=True, text=True)


def active_uris(path):
    return sorted(u.replace("file://", "") for u in DeltaTable(path).file_uris())


def listed(path):
    r = run("list", path)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert all(line[:6] in ("[pq ] ", "[qv5] ") for line in lines), lines
    return [(line[:6], line[6:]) for line in lines]


def snapshot(path):
    out = {}
    for d, _, files in os.walk(path):
        for f in files:
            full = os.path.join(d, f)
            with open(full, "rb") as fh:
                out[os.path.relpath(full, path)] = fh.read()
    return out


def same_table(a, b):
    """Equal schemas (metadata aside) and values, NaN equal to NaN."""
    def same(x, y):
        return x == y or (isinstance(x, float) and isinstance(y, float) and x != x and y != y)
    return a.schema.equals(b.schema, check_metadata=False) and a.num_rows == b.num_rows and all(
        len(p) == len(q) and all(same(x, y) for x, y in zip(p, q))
        for p, q in zip(a.to_pydict().values(), b.to_pydict().values()))


def delta_rows(path):
    return DeltaTable(path).to_pyarrow_table().sort_by("id")


def test_list_names_the_active_files_deltalake_names(table):
    work, _ = table
    r = run("list", work)
    assert r.returncode == 0, r.stderr
    paths = [p for _, p in listed(work)]
    assert sorted(paths) == active_uris(work)
    assert len(set(paths)) == len(paths)
    assert r.stderr == ""


def test_tier_keeps_the_table_readable_and_the_log_untouched(table):
    work, _ = table
    before = delta_rows(work)
    log_before = snapshot(os.path.join(work, "_delta_log"))
    r = run("tier", work)
    assert r.returncode == 0, r.stderr
    active = active_uris(work)
    assert r.stdout.count("  tiered ") == len(active)
    assert f"== tiered {len(active)} data file(s); reclaimed " in r.stdout
    assert all(os.path.isfile(p + ".qv5") for p in active)
    assert all(marker == "[pq ] " for marker, _ in listed(work))
    assert snapshot(os.path.join(work, "_delta_log")) == log_before
    assert same_table(delta_rows(work), before)


def chain_of(lines):
    prev = ""
    for line in lines:
        record = json.loads(line)
        chain = record.pop("chain")
        assert line == json.dumps(dict(record, chain=chain)) + "\n"
        assert chain == hashlib.sha256((prev + json.dumps(record, sort_keys=True)).encode()).hexdigest()
        prev = chain
    return prev


def test_tier_delete_original_then_a_second_run_then_rehydrate(table):
    work, orig = table
    active = active_uris(work)
    hashes = {}
    for p in active:
        with open(p, "rb") as fh:
            hashes[p] = hashlib.sha256(fh.read()).hexdigest()

    r = run("tier", work, "--delete-original")
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("  [original removed]\n") == len(active)
    assert all(marker == "[qv5] " for marker, _ in listed(work))
    with open(os.path.join(work, LEDGER)) as fh:
        lines = fh.readlines()
    assert len(lines) == len(active)
    chain_of(lines)
    records = [json.loads(line) for line in lines]
    assert sorted(rec["path"] for rec in records) == active
    assert all(rec["sha256_parquet"] == hashes[rec["path"]] and rec["original_deleted"] is True for rec in records)

    again = run("tier", work, "--delete-original")
    assert again.returncode == 0, again.stderr
    assert again.stdout.count("  skip (already tiered): ") == len(active)
    assert again.stdout.splitlines()[-1] == "== tiered 0 data file(s); reclaimed 0 bytes =="
    with open(os.path.join(work, LEDGER)) as fh:
        assert fh.readlines() == lines

    back = run("rehydrate", work)
    out = back.stdout.splitlines()
    assert back.returncode == 0, back.stderr
    assert out[-1] == f"== rehydrated {len(active)} data file(s) =="
    assert back.stdout.count("  rehydrated ") == len(active)
    for p in active:
        # Each column in the type it was written with (string_view,
        # large_string, dictionary, null), as plain readers read the file.
        want = pq.read_table(os.path.join(orig, os.path.relpath(p, work)))
        assert same_table(pq.read_table(p), want), p
    # The commit names the rewritten files with their sizes: Delta readers
    # read the table again, as it was before tiering.
    assert active_uris(work) == active
    assert same_table(delta_rows(work), delta_rows(orig))
    assert pl.read_delta(work).sort("id").equals(pl.read_delta(orig).sort("id"))


def test_dry_run_writes_nothing(table):
    work, _ = table
    before = snapshot(work)
    r = run("tier", work, "--dry-run", "--delete-original")
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("  would tier: ") == len(active_uris(work))
    assert snapshot(work) == before


def test_rehydrate_commits_the_sizes_of_the_rewritten_files(tmp_path):
    """deltalake writes with compression and statistics the Parquet writer's
    defaults do not reproduce, so every rehydrated file here has another size
    than the log recorded: rehydrate commits a version that adds each again
    with its true size and its statistics, as a change of files only."""
    work = str(tmp_path / "t")
    write_deltalake(work, rows(0, 200), mode="append")
    before = delta_rows(work)
    with open(os.path.join(work, "_delta_log", "00000000000000000000.json")) as fh:
        adds = [json.loads(line)["add"] for line in fh if '"add"' in line]
    assert run("tier", work, "--delete-original").returncode == 0
    with pytest.raises(Exception):
        DeltaTable(work).to_pyarrow_table()  # nothing a Delta reader can read until rehydrate
    back = run("rehydrate", work)
    assert back.returncode == 0, back.stderr
    assert f"  committed table version 1: {len(adds)} rewritten file(s) with their sizes\n" in back.stdout
    with open(os.path.join(work, "_delta_log", "00000000000000000001.json")) as fh:
        readded = {a["path"]: a for a in (json.loads(line).get("add") for line in fh) if a}
    for a in adds:
        r = readded[a["path"]]
        assert r["size"] == os.path.getsize(os.path.join(work, a["path"])) != a["size"]
        assert r["dataChange"] is False and r["stats"] == a["stats"]
    assert same_table(delta_rows(work), before)
    assert DeltaTable(work).version() == 1
