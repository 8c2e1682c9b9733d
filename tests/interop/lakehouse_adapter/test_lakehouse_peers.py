"""The lakehouse adapter against real peers: pyarrow, pandas and pyarrow.orc
write the sources; pyarrow reads the typed read-back; DuckDB (through its C
API) reads the value-exact CSV and the source."""
import ctypes
import datetime as dt
import hashlib
import json
import math
import os
import subprocess

import pandas as pd
import pyarrow as pa
import pyarrow.ipc as ipc
import pyarrow.orc as orc
import pyarrow.parquet as pq
import pytest

BIN = os.environ["QV5_BIN_DIR"]
ADAPTER = os.path.join(BIN, "lakehouse_adapter")
READBACK = os.environ["QV5_READBACK"]
DUCKDB_LIB = os.environ["QV5_DUCKDB_LIB"]

UTC = dt.timezone.utc
COMMA_TEXT = "left, right"


def rich_table():
    return pa.table({
        "id": pa.array([1, 2, 3, 4, 5], pa.int64()),
        "i32": pa.array([7, None, -2147483648, 2147483647, 0], pa.int32()),
        "x": pa.array([0.1, 1 / 3, None, -1e300, 5e-324], pa.float64()),
        "ok": pa.array([True, False, None, True, False]),
        "day": pa.array([dt.date(2020, 1, 1), None, dt.date(1969, 12, 31), dt.date(2038, 1, 19), dt.date(1, 1, 1)]),
        "at": pa.array([dt.datetime(2020, 1, 1, 12, 0, 0, 1, tzinfo=UTC), None,
                        dt.datetime(1970, 1, 1, tzinfo=UTC), dt.datetime(2000, 2, 29, 23, 59, 59, tzinfo=UTC),
                        dt.datetime(2024, 6, 1, tzinfo=UTC)], pa.timestamp("us", tz="UTC")),
        "s": pa.array([COMMA_TEXT, 'say "hi"', "d\u00e9j\u00e0 \u2603 \U0001f600", None, ""]),
    })


def run(*args, cwd=None, env=None):
    return subprocess.run([ADAPTER, *args], cwd=cwd, env=env, capture_output=True, text=True)


def sidecar_text(table, cluster_by=None, archive=None):
    doc = {"columns": [{"name": f.name, "type": str(f.type)} for f in table.schema],
           "rows": table.num_rows, "header": False, "cluster_by": cluster_by}
    if archive is not None:
        # Sealed to the archive: SHA-256 of the digest its trailer declares
        # (hex) and the sidecar's text without the seal.
        digest = archive.read_bytes()[-36:-4].hex()
        doc["seal"] = hashlib.sha256((digest + json.dumps(doc)).encode()).hexdigest()
    return json.dumps(doc)


def same_values(a, b):
    """Tables equal value for value: NaN equals NaN, -0.0 differs from 0.0,
    null differs from ""."""
    def key(v):
        if isinstance(v, float):
            return ("nan",) if math.isnan(v) else (v, math.copysign(1.0, v))
        return v
    if a.schema != b.schema or a.num_rows != b.num_rows:
        return False
    return all([key(v) for v in x.to_pylist()] == [key(v) for v in y.to_pylist()]
               for x, y in zip(a.columns, b.columns))


class DuckDB:
    """The few C API calls the comparison needs."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.duckdb_result_error.restype = ctypes.c_char_p
        self.lib.duckdb_value_int64.restype = ctypes.c_int64
        self.lib.duckdb_value_int64.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64]
        self.db = ctypes.c_void_p()
        self.con = ctypes.c_void_p()
        assert self.lib.duckdb_open(None, ctypes.byref(self.db)) == 0
        assert self.lib.duckdb_connect(self.db, ctypes.byref(self.con)) == 0

    def scalar(self, sql):
        result = ctypes.create_string_buffer(64)  # duckdb_result is 48 bytes
        state = self.lib.duckdb_query(self.con, sql.encode(), result)
        try:
            if state != 0:
                raise AssertionError(self.lib.duckdb_result_error(result).decode())
            return self.lib.duckdb_value_int64(result, 0, 0)
        finally:
            self.lib.duckdb_destroy_result(result)

    def close(self):
        self.lib.duckdb_disconnect(ctypes.byref(self.con))
        self.lib.duckdb_close(ctypes.byref(self.db))


DUCK_TYPES = {"int64": "BIGINT", "int32": "INTEGER", "double": "DOUBLE", "bool": "BOOLEAN",
              "date32[day]": "DATE", "timestamp[us, tz=UTC]": "TIMESTAMPTZ", "string": "VARCHAR",
              "large_string": "VARCHAR"}


def sql_text(s):
    return "'" + s.replace("'", "''") + "'"


@pytest.fixture(scope="module")
def duck():
    d = DuckDB(DUCKDB_LIB)
    yield d
    d.close()


@pytest.fixture
def private_tmp(tmp_path):
    tmp = tmp_path / "tmpdir"
    tmp.mkdir()
    env = dict(os.environ, TMPDIR=str(tmp))
    yield env
    assert list(tmp.iterdir()) == []


def read_back(archive, arrow_out, env=None):
    rb = subprocess.run([READBACK, str(archive), str(arrow_out)], env=env, capture_output=True, text=True)
    assert rb.returncode == 0, rb.stderr
    return ipc.open_file(arrow_out).read_all()


def sources(tmp_path):
    """(name, path, the table as pyarrow reads the source)"""
    out = []
    p = tmp_path / "rich.parquet"
    pq.write_table(rich_table(), p, row_group_size=3)
    assert pq.ParquetFile(p).num_row_groups == 2
    out.append(("pyarrow", p, pq.read_table(p)))
    p = tmp_path / "frame.parquet"
    pd.DataFrame({"n": [3, 1, 2], "v": [1.5, None, -0.25], "t": ["a,b", "\u00fc", None]}).to_parquet(p)
    out.append(("pandas", p, pq.read_table(p)))
    p = tmp_path / "small.orc"
    orc.write_table(pa.table({"k": pa.array([2, 1], pa.int64()), "t": ["x,y", "z"], "f": [0.5, None]}), p)
    out.append(("orc", p, orc.read_table(p)))
    return out


def test_round_trip_against_peers(tmp_path, duck, private_tmp):
    for name, src, table in sources(tmp_path):
        archive = tmp_path / (name + ".qv5")
        res = run("to", str(src), str(archive), env=private_tmp)
        assert res.returncode == 0, res.stderr
        last = res.stdout.splitlines()[-1]
        assert last.startswith(f"{src} -> {archive}: {table.num_rows} rows x {table.num_columns} cols  parquet ")
        assert last.endswith("x)")
        sidecar = (tmp_path / (name + ".qv5.schema.json")).read_text()
        assert sidecar == sidecar_text(table, archive=archive), name

        # The typed read-back equals the source.
        back = read_back(archive, tmp_path / (name + ".arrow"), private_tmp)
        assert same_values(back, table), (name, back, table)

        # DuckDB reads the value-exact CSV with the sidecar's names and types
        # and gets what its own Parquet reader gets from the source.
        csv = tmp_path / (name + ".csv")
        res = run("from", str(archive), str(csv), env=private_tmp)
        assert res.returncode == 0, res.stderr
        assert res.stdout.splitlines()[-1] == f"{archive} -> {csv} (value-exact table CSV)"
        if name == "orc":
            continue  # DuckDB has no ORC reader to compare with
        cols = ", ".join(f"{sql_text(c['name'])}: {sql_text(DUCK_TYPES[c['type']])}"
                         for c in json.loads(sidecar)["columns"])
        from_csv = f"read_csv({sql_text(str(csv))}, header=false, allow_quoted_nulls=false, columns={{{cols}}})"
        from_pq = f"read_parquet({sql_text(str(src))})"
        assert duck.scalar(f"SELECT count(*) FROM {from_csv}") == table.num_rows
        diff = (f"SELECT count(*) FROM ((SELECT * FROM {from_csv} EXCEPT ALL SELECT * FROM {from_pq}) "
                f"UNION ALL (SELECT * FROM {from_pq} EXCEPT ALL SELECT * FROM {from_csv}))")
        assert duck.scalar(diff) == 0, name


def test_query_finds_the_row_whose_string_holds_a_comma(tmp_path):
    src = tmp_path / "rich.parquet"
    pq.write_table(rich_table(), src)
    assert run("to", str(src), "--cluster-by", "id").returncode == 0
    res = subprocess.run([os.path.join(BIN, "qv5"), "query", str(tmp_path / "rich.qv5"), "--where", "0:1:1"],
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    rows = [line for line in res.stdout.splitlines() if not line.startswith("#")]
    assert len(rows) == 1 and f'"{COMMA_TEXT}"' in rows[0], res.stdout
    assert json.loads((tmp_path / "rich.qv5.schema.json").read_text())["cluster_by"] == ["id"]


def awkward_table():
    return pa.table({
        "id": pa.array([1, 2, 3, 4, 5, 6, 7, 8], pa.int64()),
        "f": pa.array([float("nan"), -0.0, 0.0, None, float("inf"), float("-inf"), 1.5, float("nan")]),
        "s": pa.array(["two\nlines", "cr\r\nlf", None, "", "caf\u00e9", "a, b", 'say "hi"', "end\n"]),
    })


def test_typed_read_back_keeps_every_value(tmp_path, private_tmp):
    tables = {
        "awkward": awkward_table(),
        # A row of nulls in a one-column table is an empty line of the CSV.
        "empty_lines": pa.table({"s": pa.array([None, "x", None, ""], pa.string())}),
    }
    for name, table in tables.items():
        src = tmp_path / (name + ".parquet")
        pq.write_table(table, src)
        archive = tmp_path / (name + ".qv5")
        res = run("to", str(src), str(archive), env=private_tmp)
        assert res.returncode == 0, res.stderr
        back = read_back(archive, tmp_path / (name + ".arrow"), private_tmp)
        assert same_values(back, table), (name, back.to_pydict(), table.to_pydict())


def every_type_table():
    """A column of every type a CSV round trip can carry, as pyarrow, pandas,
    polars and deltalake write them (view forms after a delete, categories,
    time of day)."""
    import decimal
    d = decimal.Decimal
    n5 = [1, 2, None, 0, 3]
    cols = {
        "i8": pa.array([1, -128, None, 127, 5], pa.int8()), "i16": pa.array(n5, pa.int16()),
        "u8": pa.array([0, 255, None, 1, 2], pa.uint8()), "u16": pa.array(n5, pa.uint16()),
        "u32": pa.array([0, 2**32 - 1, None, 1, 2], pa.uint32()), "u64": pa.array([0, 2**64 - 1, None, 1, 2], pa.uint64()),
        "f16": pa.array([1.5, None, -0.0, 2.0, 0.25], pa.float32()).cast(pa.float16()),
        "f32": pa.array([1.5, None, float("nan"), -0.0, 3.25], pa.float32()),
        "b": pa.array([True, False, None, True, False]),
        "ls": pa.array(["a,b", "", None, "x\ny", '"q"'], pa.large_string()),
        "sv": pa.array(["a", "", None, "caf\u00e9", "z"], pa.string_view()),
        "bin": pa.array([b"\x00\xff", b"", None, b"a,b\n", b'"'], pa.binary()),
        "lbin": pa.array([b"\x00", b"", None, b"x", b"\xfe"], pa.large_binary()),
        "bv": pa.array([b"\x00", b"", None, b"x", b"y"], pa.binary_view()),
        "fsb": pa.array([b"ab", b"\x00\x01", None, b"zz", b"\n\r"], pa.binary(2)),
        "cat": pa.array(["z", "a", None, "z", "m"]).dictionary_encode().cast(pa.dictionary(pa.int8(), pa.string())),
        "d32": pa.array([0, 19000, None, -5, 1], pa.date32()),
        "d64": pa.array([0, 86400000 * 3, None, 0, 86400000], pa.date64()),
        "t32s": pa.array([1, 25000, None, 0, 86399], pa.time32("s")),
        "t32ms": pa.array(n5, pa.time32("ms")), "t64us": pa.array(n5, pa.time64("us")),
        "t64ns": pa.array(n5, pa.time64("ns")),
        "ts_s": pa.array(n5, pa.timestamp("s")), "ts_ms_utc": pa.array(n5, pa.timestamp("ms", "UTC")),
        "ts_ns_oslo": pa.array(n5, pa.timestamp("ns", "Europe/Oslo")),
        "dur_s": pa.array([1, -2, None, 0, 3], pa.duration("s")), "dur_ns": pa.array(n5, pa.duration("ns")),
        "dec": pa.array([d("1.25"), None, d("-3.10"), d("0"), d("99999999.99")], pa.decimal128(10, 2)),
        "dec256": pa.array([d("1.5"), None, d("-3.1"), d("0"), d("1" * 39 + ".5")], pa.decimal256(40, 1)),
    }
    return pa.table(cols)


def test_every_carried_type_reads_back_as_itself(tmp_path, private_tmp):
    table = every_type_table()
    src = tmp_path / "types.parquet"
    pq.write_table(table, src)
    archive = tmp_path / "types.qv5"
    res = run("to", str(src), str(archive), env=private_tmp)
    assert res.returncode == 0, res.stderr
    back = read_back(archive, tmp_path / "types.arrow", private_tmp)
    orig = pq.read_table(src)  # as Parquet keeps it (a date64 comes back as date32)
    for name in table.column_names:
        assert back.schema.field(name).type == orig.schema.field(name).type, name
    assert same_values(back, orig)


def test_a_type_no_csv_carries_is_named_before_anything_is_written(tmp_path, private_tmp):
    for name, column in {
        "tags": pa.array([["a"], ["b", "c"]], pa.list_(pa.string())),
        "point": pa.array([{"x": 1}, {"x": 2}], pa.struct([("x", pa.int64())])),
        "attrs": pa.array([[("k", 1)], []], pa.map_(pa.string(), pa.int64())),
    }.items():
        src = tmp_path / (name + ".parquet")
        pq.write_table(pa.table({"id": [1, 2], name: column}), src)
        archive = tmp_path / (name + ".qv5")
        res = run("to", str(src), str(archive), env=private_tmp)
        assert res.returncode != 0
        assert f"column {name} is " in res.stderr, res.stderr
        assert not archive.exists() and not (tmp_path / (name + ".qv5.schema.json")).exists()
    assert "column tags is list<string>" in run("to", str(tmp_path / "tags.parquet"), str(tmp_path / "t.qv5"),
                                                 env=private_tmp).stderr


def test_queries_never_see_a_truncated_row(tmp_path):
    # A string holding a line break is one cell of one row: the query returns
    # the record whole, never a cut-off piece.
    src = tmp_path / "awkward.parquet"
    pq.write_table(awkward_table(), src)
    assert run("to", str(src)).returncode == 0
    res = subprocess.run([os.path.join(BIN, "qv5"), "query", str(tmp_path / "awkward.qv5"), "--select", "0,2"],
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    rows = [line for line in res.stdout.splitlines()]
    for row in ["3,", '4,""', '5,"caf\u00e9"', '6,"a, b"', '7,"say ""hi"""']:
        assert row in rows, res.stdout
    assert res.stdout.startswith('1,"two'), res.stdout
    assert "not searched" not in res.stderr, res.stderr
