"""The qv5_arrow package and program against real peers: pyarrow, pandas and
Polars read what the bridge hands over or writes, and agree with the rows that
`qv5 query` prints."""
import os
import subprocess
import sys

import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.feather as feather
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

BIN = os.environ["QV5_BIN_DIR"]
sys.path.insert(0, os.environ["QV5_PYTHON_DIR"])
import qv5_arrow  # noqa: E402

QV5 = os.path.join(BIN, "qv5")
PROGRAM = os.path.join(BIN, "qv5_arrow")
CITIES = ["Z\u00fcrich", "Oslo", "S\u00e3o Paulo", "Lima"]


def compress(tmp_path, name, text, *extra):
    src = tmp_path / (name + ".csv")
    src.write_bytes(text.encode())
    out = tmp_path / (name + ".qv5")
    r = subprocess.run([QV5, "compress", "qcolumnar", str(src), str(out), "--keep-queryable", *extra],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return str(out)


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("a")
    rows = "".join(f"{i},{i * 0.25 - 3},{CITIES[i % 4]}\n" for i in range(40))
    return compress(tmp, "t", rows, "--row-group", "8")


def query_rows(path):
    """The rows `qv5 query` prints, typed like the bridge's default columns."""
    r = subprocess.run([QV5, "query", path, "--limit", "100000"], capture_output=True)
    assert r.returncode == 0, r.stderr
    out = []
    for line in r.stdout.decode().splitlines():
        a, b, c = line.split(",")
        out.append((int(a), float(b), c))
    return out


def table_rows(table):
    return list(zip(*(table.column(i).to_pylist() for i in range(table.num_columns))))


def test_to_arrow_pandas_polars(archive):
    table, stats = qv5_arrow.to_arrow(archive, with_stats=True)
    assert table.column_names == ["c0", "c1", "c2"]
    assert [str(t) for t in table.schema.types] == ["int64", "double", "string"]
    assert table_rows(table) == query_rows(archive)
    assert stats["matched"] == 40 and stats["total_groups"] == 5
    # UTF-8 text arrives as written, not double-encoded.
    assert table.column("c2")[0].as_py() == "Z\u00fcrich"

    df = qv5_arrow.to_pandas(archive, columns=["c2", 0], where={"c0": (10, 13)})
    assert list(df.columns) == ["c2", "c0"]
    assert df["c0"].tolist() == [10, 11, 12, 13]
    assert df["c2"].tolist() == [CITIES[i % 4] for i in range(10, 14)]

    pf = qv5_arrow.to_polars(archive, names=["id", "x", "city"], types={"id": "string"},
                             where={"city": ("=", "Oslo")})
    assert pf.columns == ["id", "x", "city"]
    assert pf.schema["id"] == pl.String and pf.schema["x"] == pl.Float64
    assert pf["id"].to_list() == [str(i) for i in range(1, 40, 4)]

    with pytest.raises(ValueError, match="^unknown column 'nope'; the columns are 'c0', 'c1', "):
        qv5_arrow.to_arrow(archive, columns=["nope"])
    with pytest.raises(qv5_arrow.NotQueryable):
        qv5_arrow.to_arrow(os.path.join(BIN, "qv5"))
    with pytest.raises(FileNotFoundError):
        qv5_arrow.to_arrow(archive + ".missing")
    assert [r["duckdb_type"] for r in qv5_arrow.schema_of(archive)] == ["BIGINT", "DOUBLE", "VARCHAR"]
    assert [r["name"] for r in qv5_arrow.schema_of(archive, names=["a", "b", "c"])] == ["a", "b", "c"]


def test_batches(tmp_path, archive):
    big = compress(tmp_path, "big", "".join(f"{i}\n" for i in range(150_000)))
    sizes = [b.num_rows for b in qv5_arrow.batches(big)]
    assert sizes == [65_536, 65_536, 18_928]
    first = next(iter(qv5_arrow.batches(big, max_chunksize=3)))
    assert first.column(0).to_pylist() == [0, 1, 2]
    assert list(qv5_arrow.batches(archive, where={"c0": (100, None)})) == []
    lazy = qv5_arrow.batches(str(tmp_path / "missing.qv5"))  # nothing read yet
    with pytest.raises(FileNotFoundError):
        next(lazy)
    for bad in (0, -1):
        with pytest.raises(ValueError):
            qv5_arrow.batches(archive, max_chunksize=bad)


def test_ipc_and_feather_files_read_by_peers(tmp_path, archive):
    want = query_rows(archive)
    stream = str(tmp_path / "t.arrow")
    assert qv5_arrow.write_ipc(archive, stream) == os.path.getsize(stream)
    assert table_rows(ipc.open_stream(stream).read_all()) == want
    assert list(pl.read_ipc_stream(stream).iter_rows()) == want

    fea = str(tmp_path / "t.feather")
    assert qv5_arrow.write_feather(archive, fea) == os.path.getsize(fea)
    assert list(pd.read_feather(fea).itertuples(index=False, name=None)) == want
    assert list(pl.read_ipc(fea).iter_rows()) == want
    assert table_rows(feather.read_table(fea)) == want

    # The program writes the same files under the default names.
    r = subprocess.run([PROGRAM, archive, "--to", "ipc"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"wrote {os.path.getsize(archive + '.arrow')} bytes -> {archive}.arrow\n"
    assert table_rows(ipc.open_stream(archive + ".arrow").read_all()) == want


def test_program_prints_frames(archive):
    r = subprocess.run([PROGRAM, archive, "--to", "polars", "--columns", "c2"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("shape: (40, 1)\n")
    r = subprocess.run([PROGRAM, archive, "--columns", "c0", "c1"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout == str(qv5_arrow.to_pandas(archive, columns=["c0", "c1"])) + "\n"
    r = subprocess.run([PROGRAM, os.path.join(BIN, "qv5"), "--to", "polars"], capture_output=True, text=True)
    # A program is no text: said to be no container, never lines of text.
    assert r.returncode == 3 and "qv5 is not a QV-5 container: " in r.stderr and r.stdout == ""


def test_lines_left_out_are_warned_about(tmp_path):
    # The third line holds a fourth cell: the archive keeps it verbatim, out
    # of every table the package builds.
    odd = compress(tmp_path, "odd", "1,1.5,a\n2,2.5,b\n3,3.5,c,extra\n4,4.5,d\n")
    with pytest.warns(qv5_arrow.QV5NotSearchedWarning, match=r"^1 of 4 lines not searched \(stored verbatim\)$"):
        table, stats = qv5_arrow.to_arrow(odd, with_stats=True)
    assert table.num_rows == 3
    assert stats["lines"] == 4 and stats["lines_not_searched"] == 1
    with pytest.warns(qv5_arrow.QV5NotSearchedWarning):
        assert len(qv5_arrow.to_pandas(odd)) == 3
    with pytest.warns(qv5_arrow.QV5NotSearchedWarning, match=r"^1 of 4 lines not searched"):
        qv5_arrow.write_feather(odd, str(tmp_path / "odd.feather"))
    r = subprocess.run([PROGRAM, odd, "--to", "pandas"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert "1 of 4 lines not searched (stored verbatim)" in r.stderr


def test_lakehouse_archive_read_with_filter(tmp_path):
    src = tmp_path / "src.parquet"
    n = 3000
    pq.write_table(pa.table({
        "id": pa.array(range(n), pa.int64()),
        "x": pa.array([i / 7 for i in range(n)], pa.float64()),
        "s": pa.array([CITIES[i % 4] + f" {i}" for i in range(n)]),
    }), src, compression="zstd")
    r = subprocess.run([os.path.join(BIN, "lakehouse_adapter"), "to", str(src)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    got, stats = qv5_arrow.to_arrow(str(tmp_path / "src.qv5"), names=["id", "x", "s"],
                                    where={"id": (1200, 1299)}, with_stats=True)
    want = pq.read_table(src, filters=[("id", ">=", 1200), ("id", "<=", 1299)])
    assert got.column("id").equals(want.column("id"))
    assert got.column("x").equals(want.column("x"))
    # Arrow's CSV writer quotes every string.
    # Quoted cells come back as the values a CSV reader gives.
    assert got.column("s").to_pylist() == want.column("s").to_pylist()
    assert stats["matched"] == 100


def test_float_bounds_at_the_edges_of_64_bits_compare_as_duckdb_compares_them(tmp_path):
    # A column holding whole numbers past 64 bits is DOUBLE to DuckDB's
    # read_csv, so a float bound of exactly -2**63 or 2**63 meets every cell
    # whose double it is (-2**63 + 1 is -2**63 as a double): DuckDB counts
    # 2, 3, 4, 2 and 7 rows.
    ids = [-2**63, -2**63 + 1, -5, 0, 2**63 - 1, 2**63, 2**63 + 1, 2**64 - 1]
    path = compress(tmp_path, "edges", "id,tag\n" + "".join(f"{v},t{k}\n" for k, v in enumerate(ids)))
    lo, hi = float(-2**63), float(2**63)
    for where, want in [({"id": ("=", lo)}, 2), ({"id": ("=", hi)}, 3), ({"id": (hi, None)}, 4),
                        ({"id": (None, lo)}, 2), ({"id": (lo, hi)}, 7)]:
        table = qv5_arrow.to_arrow(path, where=where)
        assert table.num_rows == want, where


def test_a_bound_that_converts_to_no_value_is_a_value_error(archive):
    # Column 0 holds whole numbers: 'nan' converts to none, as DuckDB refuses it.
    with pytest.raises(ValueError, match="the bound 'nan' is not a number"):
        qv5_arrow.to_arrow(archive, where={"c0": ("nan", None)})
    assert qv5_arrow.to_arrow(archive, where={"c0": ("0x10", " 2e1")}).num_rows == 5


# Every entry of the package that takes a path, with the path where it goes.
PATH_ENTRIES = {
    "to_arrow": lambda p, out: qv5_arrow.to_arrow(p),
    "to_pandas": lambda p, out: qv5_arrow.to_pandas(p),
    "to_polars": lambda p, out: qv5_arrow.to_polars(p),
    "batches": lambda p, out: qv5_arrow.batches(p),
    "write_ipc": lambda p, out: qv5_arrow.write_ipc(p, out),
    "write_feather": lambda p, out: qv5_arrow.write_feather(p, out),
    "schema_of": lambda p, out: qv5_arrow.schema_of(p),
}


def test_every_entry_that_takes_a_path_is_listed():
    taking = {name for name in qv5_arrow.__all__
              if callable(getattr(qv5_arrow, name)) and not isinstance(getattr(qv5_arrow, name), type)}
    assert taking == set(PATH_ENTRIES)


def test_a_path_holding_a_nul_byte_is_refused_as_open_refuses_it(tmp_path, archive):
    # Cut at the NUL, the path would name the archive and answer its rows.
    with pytest.raises(ValueError, match="embedded null byte"):
        open(archive + "\0junk", "rb")
    out = str(tmp_path / "o.arrow")
    for name, call in PATH_ENTRIES.items():
        with pytest.raises(ValueError, match="embedded null byte"):
            call(archive + "\0junk", out)
        with pytest.raises(ValueError, match="embedded null byte"):
            call(os.fsencode(archive) + b"\0junk", out)
        if name.startswith("write_"):
            with pytest.raises(ValueError, match="embedded null byte"):
                call(archive, out + "\0junk")
            assert not os.path.exists(out), name


def test_an_unreadable_or_missing_path_is_the_os_error_open_gives(tmp_path, archive):
    missing = str(tmp_path / "missing.qv5")
    with pytest.raises(FileNotFoundError) as got:
        qv5_arrow.to_arrow(missing)
    assert got.value.errno == 2 and got.value.filename == missing
    assert str(got.value) == f"[Errno 2] No such file or directory: '{missing}'"
    with pytest.raises(OSError) as got:
        qv5_arrow.write_ipc(archive, "/dev/full")
    assert got.value.errno == 28 and got.value.filename == "/dev/full"
