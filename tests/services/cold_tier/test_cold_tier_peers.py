"""The cold-tier gateway against real peers: pyarrow writes the Parquet
files, `parquet_cold_gateway tier` converts them, `serve` serves them, and
polars (over HTTP ranges) and pyarrow (from one whole GET) read them back."""
import datetime as dt
import io
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import urllib.request

import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

GATEWAY = os.path.join(os.environ["QV5_BIN_DIR"], "parquet_cold_gateway")
UTC = dt.timezone.utc


def typed_table():
    return pa.table({
        "id": pa.array([1, 2, 3, 4, 5], pa.int64()),
        "ok": pa.array([True, False, None, True, False]),
        "day": pa.array([dt.date(2020, 1, 1), None, dt.date(1969, 12, 31), dt.date(2038, 1, 19), dt.date(1, 1, 1)]),
        "at": pa.array([dt.datetime(2020, 1, 1, 12, 0, 0, 1, tzinfo=UTC), None, dt.datetime(1970, 1, 1, tzinfo=UTC),
                        dt.datetime(2000, 2, 29, 23, 59, 59, tzinfo=UTC), dt.datetime(2024, 6, 1, tzinfo=UTC)],
                       pa.timestamp("us", tz="UTC")),
        "x": pa.array([0.5, float("nan"), None, -1e300, 5e-324], pa.float64()),
        "s": pa.array(["left, right", 'say "hi"', "d\u00e9j\u00e0", "", None]),
    })


def same_table(a, b):
    """Equal schemas and values, NaN equal to NaN (pyarrow's equals finds a
    table holding a NaN unequal to itself)."""
    def same(x, y):
        return x == y or (isinstance(x, float) and isinstance(y, float) and x != x and y != y)
    return a.schema == b.schema and a.num_rows == b.num_rows and all(
        len(p) == len(q) and all(same(x, y) for x, y in zip(p, q))
        for p, q in zip(a.to_pydict().values(), b.to_pydict().values()))


def run(*args, env=None):
    return subprocess.run([GATEWAY, *args], capture_output=True, text=True, env=env)


def tier(root, *extra):
    r = run("tier", str(root), *extra)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


class Gateway:
    """`serve` on a free loopback port, stopped with SIGINT."""

    def __init__(self, root, cache):
        self.proc = subprocess.Popen([GATEWAY, "serve", str(root), "--port", "0", "--cache", str(cache)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        assert " at http://127.0.0.1:" in first, first + self.proc.stderr.read()
        self.url = first.strip().rsplit(" at ", 1)[1]
        self.proc.stdout.readline()

    def get(self, key):
        with urllib.request.urlopen(self.url + "/" + key) as reply:
            return reply.read()

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        out, err = self.proc.communicate(timeout=30)
        assert self.proc.returncode == 0, err
        assert out.endswith("\nstopped\n")


@pytest.fixture
def gateway_of(tmp_path):
    started = []

    def start(root):
        g = Gateway(root, tmp_path / "cache")
        started.append(g)
        return g

    yield start
    for g in started:
        g.stop()


def test_tiered_tree_reads_back_through_the_gateway(tmp_path, gateway_of):
    root = tmp_path / "lake"
    (root / "sub").mkdir(parents=True)
    (root / ".hidden").mkdir()
    tables = {
        "typed.parquet": typed_table(),
        "only_nulls.parquet": pa.table({"v": pa.array(["a", None, "c"])}),
        "groups.parquet": pa.table({"n": pa.array(range(5000), pa.int64()),
                                    "t": pa.array([f"row {i}, part" for i in range(5000)])}),
    }
    originals = tmp_path / "originals"
    originals.mkdir()
    for name, table in tables.items():
        pq.write_table(table, root / name, row_group_size=2000 if name == "groups.parquet" else None)
        pq.write_table(table, originals / name, row_group_size=2000 if name == "groups.parquet" else None)
    pq.write_table(tables["typed.parquet"], root / "sub" / "deep.parquet")
    pq.write_table(tables["typed.parquet"], root / ".hidden" / "kept.parquet")
    (root / "notes.txt").write_text("left alone\n")

    lines = tier(root)
    assert lines[-1].startswith("tiered 4 file(s): ")
    assert not [l for l in lines if "VERIFY FAILED" in l]
    assert sorted(p.name for p in root.iterdir()) == sorted(
        [".hidden", "notes.txt", "sub"] + [n + s for n in tables for s in (".qv5", ".qv5.schema.json")])
    assert sorted(p.name for p in (root / "sub").iterdir()) == ["deep.parquet.qv5", "deep.parquet.qv5.schema.json"]
    assert sorted(p.name for p in (root / ".hidden").iterdir()) == ["kept.parquet"]
    assert tier(root) == ["tiered 0 file(s): 0 -> 0 B = 0x smaller"]

    g = gateway_of(root)
    for name in tables:
        original = pq.read_table(originals / name)
        over_http = pl.read_parquet(g.url + "/" + name)
        assert over_http.equals(pl.read_parquet(originals / name)), name
        whole = pq.read_table(io.BytesIO(g.get(name)))
        assert same_table(whole, original), name
    assert g.get("notes.txt") == b"left alone\n"


def test_tables_that_do_not_read_back_stay(tmp_path):
    # A type no container carries is named on a line of its own; a table
    # that does not read back the same (a required column comes back
    # nullable) fails its verification; both stay, the run goes on, and it
    # ends with status 2 naming them.
    root = tmp_path / "lake"
    root.mkdir()
    pq.write_table(pa.table({"id": [1, 2], "tags": pa.array([["a"], ["b", "c"]], pa.list_(pa.string()))}),
                   root / "a.parquet")
    pq.write_table(pa.table({"n": pa.array([1, 2], pa.int64())},
                            schema=pa.schema([pa.field("n", pa.int64(), nullable=False)])),
                   root / "required.parquet")
    pq.write_table(pa.table({"n": pa.array([1, 2], pa.int64())}), root / "fine.parquet")
    before = {p.name: p.read_bytes() for p in root.iterdir()}
    r = run("tier", str(root))
    assert r.returncode == 2
    assert r.stderr == "error: 2 file(s) failed, each named above with its reason: a.parquet, required.parquet\n"
    lines = r.stdout.splitlines()
    failed = sorted(l for l in lines if l.startswith("  !! VERIFY FAILED, not tiering: "))
    assert failed == ["  !! VERIFY FAILED, not tiering: " + str(root / "required.parquet")]
    assert "not tiered: a.parquet: column tags is list<string>" in lines
    assert lines[-1].startswith("tiered 1 file(s): ") and lines[-1].endswith("; 2 file(s) failed")
    for name in ("a.parquet", "required.parquet"):
        assert (root / name).read_bytes() == before[name]
    assert sorted(p.name for p in root.iterdir()) == [
        "a.parquet", "fine.parquet.qv5", "fine.parquet.qv5.schema.json", "required.parquet"]


def test_categories_and_times_tier(tmp_path):
    # pandas keeps a category's dictionary sorted, a read-back dictionary
    # comes in the order of first appearance: the same values and the same
    # type, so the file tiers.
    import pandas as pd
    root = tmp_path / "lake"
    root.mkdir()
    pd.DataFrame({"c": pd.Categorical(["z", "a", None, "z", "m"]), "n": [1, 2, 3, 4, 5]}).to_parquet(root / "cat.parquet")
    pq.write_table(pa.table({"at": pa.array([25000, None, 0], pa.time32("s")),
                             "s": pa.array(["x", None, ""], pa.string_view())}), root / "times.parquet")
    lines = tier(root)
    assert lines[-1].startswith("tiered 2 file(s): "), lines
    assert sorted(p.name for p in root.iterdir()) == [
        "cat.parquet.qv5", "cat.parquet.qv5.schema.json", "times.parquet.qv5", "times.parquet.qv5.schema.json"]


def test_summary_line_formats(tmp_path):
    root = tmp_path / "lake"
    root.mkdir()
    pq.write_table(pa.table({"n": pa.array(range(2000), pa.int64())}), root / "a.parquet")
    parquet_bytes = (root / "a.parquet").stat().st_size
    last = tier(root)[-1]
    qv5_bytes = (root / "a.parquet.qv5").stat().st_size
    assert last == f"tiered 1 file(s): {parquet_bytes:,} -> {qv5_bytes:,} B = {round(parquet_bytes / qv5_bytes, 2)}x smaller"
    assert parquet_bytes >= 1000  # grouped
    (tmp_path / "none").mkdir()  # an empty folder; a missing one is refused
    assert run("tier", str(tmp_path / "none")).stdout == "tiered 0 file(s): 0 -> 0 B = 0x smaller\n"


# --- What is not the run's own stays as it is ---------------------------

def numbered(k, n=300):
    return pa.table({"id": pa.array(range(k * n, (k + 1) * n), pa.int64()),
                     "s": pa.array([f"file {k} row {i}" for i in range(n)])})


def write_tree(root, count):
    """`count` Parquet files in one folder (the gateway serves flat keys):
    {path: table}."""
    root.mkdir(parents=True, exist_ok=True)
    tables = {}
    for k in range(count):
        path = root / f"f{k}.parquet"
        tables[path] = numbered(k)
        pq.write_table(tables[path], path)
    return tables


def start_tier(root):
    return subprocess.Popen([GATEWAY, "tier", str(root)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("gap", [0, 0.05, 0.1, 0.3])
def test_two_tier_runs_at_once_keep_every_file_in_one_verified_place(tmp_path, gateway_of, gap):
    """Two runs on one tree, started together or a little apart: the tree is
    held for a whole run, so every file ends either as itself or as a
    container and sidecar that read back as it, and the runs' counts add up
    to what was tiered."""
    root = tmp_path / "lake"
    tables = write_tree(root, 12)
    originals = {p: p.read_bytes() for p in tables}
    a = start_tier(root)
    time.sleep(gap)
    b = start_tier(root)
    counted = 0
    for proc in (a, b):
        out, err = proc.communicate(timeout=600)
        assert proc.returncode == 0 or (proc.returncode == 2 and "error: " in err and " run " in err), out + err
        if proc.returncode == 0:
            last = out.splitlines()[-1]
            assert last.startswith("tiered "), out
            counted += int(last.split()[1])
    g = gateway_of(root)
    tiered = 0
    for path, table in tables.items():
        container = path.with_name(path.name + ".qv5")
        if path.exists():
            assert path.read_bytes() == originals[path], path
            assert not container.exists(), path
            continue
        assert container.exists() and path.with_name(path.name + ".qv5.schema.json").exists(), path
        assert same_table(pq.read_table(io.BytesIO(g.get(path.name))), table), path
        tiered += 1
    assert tiered == counted == 12


FOREIGN = [("container", [".qv5"]), ("sidecar", [".qv5.schema.json"]), ("both", [".qv5", ".qv5.schema.json"])]


@pytest.mark.parametrize("name,suffixes", FOREIGN, ids=[f[0] for f in FOREIGN])
def test_a_users_file_at_a_name_tier_uses_is_left_and_named(tmp_path, name, suffixes):
    """A file at a container's or sidecar's name is the user's: never
    replaced or removed, the Parquet file beside it stays, and the run names
    it and ends with status 2, the other files tiered."""
    root = tmp_path / "lake"
    tables = write_tree(root, 3)
    target = root / "f0.parquet"
    mine = {target.with_name(target.name + s): b"the user's own " + s.encode() for s in suffixes}
    for path, data in mine.items():
        path.write_bytes(data)
    original = target.read_bytes()
    r = run("tier", str(root))
    assert r.returncode == 2, r.stdout + r.stderr
    assert {p: p.read_bytes() for p in mine} == mine
    assert target.read_bytes() == original
    assert "f0.parquet" in r.stderr
    assert [l for l in r.stdout.splitlines() if l.startswith("  !! not tiered: f0.parquet (")], r.stdout
    for path in tables:
        if path != target:
            assert not path.exists() and path.with_name(path.name + ".qv5").exists(), path


NOBODY = 65534


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run over another user's file")
@pytest.mark.parametrize("mode", [0o600, 0o640], ids=["0600", "0640"])
def test_another_users_file_stays_theirs_under_a_run_as_root(mode):
    """Root tiers a file another user owns: the container and its sidecar
    take the file's owner, group and mode, so the owner reads them and no
    one else reads more than the original let them."""
    shared = tempfile.mkdtemp(prefix="qv5-owner-", dir=os.environ.get("TMPDIR") or "/tmp")
    try:
        os.chmod(shared, 0o755)
        path = os.path.join(shared, "a.parquet")
        pq.write_table(numbered(0), path)
        os.chown(path, NOBODY, NOBODY)
        os.chmod(path, mode)
        r = run("tier", shared)
        assert r.returncode == 0, r.stdout + r.stderr
        assert not os.path.exists(path)
        for made in (path + ".qv5", path + ".qv5.schema.json"):
            st = os.stat(made)
            assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (NOBODY, NOBODY, mode), made
            read = subprocess.run(["cat", made], capture_output=True, user=NOBODY, group=NOBODY, extra_groups=[])
            assert read.returncode == 0, read.stderr
    finally:
        shutil.rmtree(shared, ignore_errors=True)
