"""The cold-tier gateway against real peers: pyarrow writes the Parquet
files, `parquet_cold_gateway tier` converts them, `serve` serves them, and
polars (over HTTP ranges) and pyarrow (from one whole GET) read them back."""
import datetime as dt
import io
import os
import signal
import subprocess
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
