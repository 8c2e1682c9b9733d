"""delta_qv5 against real Delta tables: deltalake writes them (appends,
partitions whose values need escaping, a delete, a checkpoint) and names their
active files; pyarrow reads the originals and the rehydrated files. Each test
works on a copy, so the table as written stays for comparison."""
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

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


# --- What is not the run's own stays as it is ---------------------------

def eight_files(path, n=500):
    for k in range(8):
        write_deltalake(path, rows(n * k, n), mode="append")


def digests(paths):
    out = {}
    for p in paths:
        with open(p, "rb") as fh:
            out[p] = hashlib.sha256(fh.read()).hexdigest()
    return out


def ledger_records(work):
    try:
        with open(os.path.join(work, LEDGER)) as fh:
            return [json.loads(line) for line in fh]
    except FileNotFoundError:
        return []


def start(*args):
    return subprocess.Popen([DELTA, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(proc):
    out, err = proc.communicate(timeout=600)
    return proc.returncode, out, err


@pytest.mark.parametrize("first,second", [(["--delete-original"], ["--delete-original"]),
                                          ([], ["--delete-original"]),
                                          (["--delete-original"], [])],
                         ids=["both delete", "keep then delete", "delete then keep"])
@pytest.mark.parametrize("gap", [0, 0.05, 0.3])
def test_two_tier_runs_at_once_keep_every_file_in_one_verified_place(tmp_path, first, second, gap):
    """Two runs on one table, started together or a little apart: the table
    is held for a whole run, so every data file ends as itself or as a
    container that reads back as it, the ledger names every removal, and
    rehydrate brings back the table as it was."""
    work = str(tmp_path / "t")
    eight_files(work)
    before = delta_rows(work)
    active = active_uris(work)
    sha = digests(active)
    a = start("tier", work, *first)
    time.sleep(gap)
    b = start("tier", work, *second)
    results = [finish(a), finish(b)]
    for status, out, err in results:
        # A run that meets the table held ends at once naming the holder,
        # or waits for it; either way it says what it did.
        assert status == 0 or (status == 2 and "error: " in err and " run " in err), (status, out, err)
        if status == 0:
            assert out.splitlines()[-1].startswith("== tiered "), out
    records = ledger_records(work)
    deleted = {r["path"] for r in records if r.get("original_deleted") is True or r["action"] == "original_deleted"}
    kept_after = {r["path"] for r in records if r["action"] == "original_kept"}
    tiered = {r["path"] for r in records if r["action"] == "tiered"}
    for p in active:
        if os.path.exists(p):
            assert digests([p])[p] == sha[p], p
            assert p not in deleted or p in kept_after, p
        else:
            assert p in deleted and p in tiered, (p, records)
            assert os.path.isfile(p + ".qv5") and os.path.isfile(p + ".qv5.schema.json"), p
    back = run("rehydrate", work)
    assert back.returncode == 0, back.stdout + back.stderr
    assert same_table(delta_rows(work), before)


def test_rehydrate_names_a_data_file_that_is_nowhere(tmp_path):
    """A data file with neither its Parquet file nor its container is lost
    to the table: rehydrate names it and ends with status 2, never a quiet
    success that deltalake then contradicts."""
    work = str(tmp_path / "t")
    eight_files(work, 20)
    active = active_uris(work)
    assert run("tier", work, "--delete-original").returncode == 0
    os.remove(active[3] + ".qv5")
    os.remove(active[3] + ".qv5.schema.json")
    back = run("rehydrate", work)
    assert back.returncode == 2, back.stdout + back.stderr
    assert os.path.basename(active[3]) in back.stdout
    assert "error: 1 data file(s) failed" in back.stderr
    assert all(os.path.isfile(p) for p in active if p != active[3])


FOREIGN = [("sidecar", [".qv5.schema.json"], []), ("container", [".qv5"], []),
           ("container and sidecar", [".qv5", ".qv5.schema.json"], []),
           ("sidecar, deleting", [".qv5.schema.json"], ["--delete-original"]),
           ("container, deleting", [".qv5"], ["--delete-original"])]


@pytest.mark.parametrize("ledger", [False, True], ids=["first run", "ledger of earlier runs"])
@pytest.mark.parametrize("name,suffixes,extra", FOREIGN, ids=[f[0] for f in FOREIGN])
def test_a_users_file_at_a_name_tier_uses_is_left_and_named(tmp_path, name, suffixes, extra, ledger):
    """A file at a container's or sidecar's name that no ledger line names
    is the user's: never replaced or removed, and the original beside it
    stays; the run names it and ends with status 2. Where a ledger names the
    other files' containers, they are tiered; where containers stand and no
    ledger names any, the run stops before anything is done."""
    work = str(tmp_path / "t")
    eight_files(work, 20)
    if ledger:
        assert run("tier", work).returncode == 0
        write_deltalake(work, rows(1000, 20), mode="append")
        target = sorted(set(active_uris(work)) - {r["path"] for r in ledger_records(work)})[0]
    else:
        target = active_uris(work)[2]
    active = active_uris(work)
    mine = {target + s: b"the user's own " + s.encode() for s in suffixes}
    for path, data in mine.items():
        with open(path, "wb") as fh:
            fh.write(data)
    original = digests([target])
    r = run("tier", work, *extra)
    assert r.returncode == 2, r.stdout + r.stderr
    for path, data in mine.items():
        with open(path, "rb") as fh:
            assert fh.read() == data, path
    assert digests([target]) == original
    assert os.path.basename(target) in r.stderr
    assert all(rec["path"] != target for rec in ledger_records(work))
    others = [p for p in active if p != target]
    if not ledger and ".qv5" in suffixes:
        assert "is missing, while containers of 1 of the table's data files stand" in r.stderr
        assert not any(os.path.exists(p + ".qv5") for p in others)
    else:
        assert all(os.path.isfile(p + ".qv5") for p in others)


@pytest.fixture
def shared_dir():
    """A folder another user can reach (pytest's own are private to root)."""
    d = tempfile.mkdtemp(prefix="qv5-owner-", dir=os.environ.get("TMPDIR") or "/tmp")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


NOBODY = 65534


def as_nobody(*args):
    return subprocess.run(list(args), capture_output=True, text=True, user=NOBODY, group=NOBODY, extra_groups=[])


def readable_by_nobody(path):
    return subprocess.run(["cat", path], stdout=subprocess.DEVNULL, user=NOBODY, group=NOBODY,
                          extra_groups=[]).returncode == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run over another user's table")
@pytest.mark.parametrize("mode", [0o600, 0o640], ids=["0600", "0640"])
def test_another_users_table_stays_theirs_under_a_run_as_root(shared_dir, mode):
    """Root tiers and rehydrates a table another user owns: each container,
    sidecar, rewritten file and commit takes the owner, group and mode of
    what it stands for, so the owner's deltalake reads the table again."""
    work = os.path.join(shared_dir, "t")
    eight_files(work, 50)
    before = delta_rows(work)
    active = active_uris(work)
    for d, dirs, files in os.walk(work):
        os.chown(d, NOBODY, NOBODY)
        os.chmod(d, 0o700 if mode == 0o600 else 0o750)
        for f in files:
            os.chown(os.path.join(d, f), NOBODY, NOBODY)
            os.chmod(os.path.join(d, f), mode)
    r = run("tier", work, "--delete-original")
    assert r.returncode == 0, r.stdout + r.stderr
    for p in active:
        for made in (p + ".qv5", p + ".qv5.schema.json"):
            st = os.stat(made)
            assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (NOBODY, NOBODY, mode), made
        assert readable_by_nobody(p + ".qv5"), p
    # The ledger names the private files' digests: it is the owner's, and
    # no one else's to read.
    st = os.stat(os.path.join(work, LEDGER))
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (NOBODY, NOBODY, 0o600)
    back = run("rehydrate", work)
    assert back.returncode == 0, back.stdout + back.stderr
    log = os.path.join(work, "_delta_log")
    for name in os.listdir(log):
        st = os.stat(os.path.join(log, name))
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (NOBODY, NOBODY, mode), name
    for p in active:
        st = os.stat(p)
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (NOBODY, NOBODY, mode), p
    # The count is printed and flushed, and the interpreter left at once:
    # deltalake's runtime may abort while Python tears itself down, after
    # the answer, which is not what is checked here.
    read = as_nobody(sys.executable, "-c",
                     "import os, sys, deltalake; "
                     "print(deltalake.DeltaTable(sys.argv[1]).to_pyarrow_table().num_rows, flush=True); "
                     "os._exit(0)",
                     work)
    assert read.returncode == 0, read.stderr
    assert int(read.stdout) == before.num_rows
    assert same_table(delta_rows(work), before)
    # The owner's own next run appends to the ledger root's run made.
    own = as_nobody(DELTA, "tier", work, "--delete-original")
    assert own.returncode == 0, own.stdout + own.stderr
    assert "removed original" in own.stdout
    st = os.stat(os.path.join(work, LEDGER))
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (NOBODY, NOBODY, 0o600)
