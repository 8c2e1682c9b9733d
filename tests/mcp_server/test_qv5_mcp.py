"""qv5_mcp through a real MCP client: the Python SDK starts the built server
over its stdio transport and calls the four tools on the real `qv5` program.

QV5_BIN_DIR names the build's bin directory (default: build/bin beside the
sources); QV5_SOURCE_DIR the source tree.
"""

import os
import shutil
import subprocess
from pathlib import Path

import anyio
import pytest
from mcp import ClientSession
from mcp.client.stdio import StdioServerParameters, stdio_client

SOURCE_DIR = Path(os.environ.get("QV5_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BIN_DIR = Path(os.environ.get("QV5_BIN_DIR", SOURCE_DIR / "build" / "bin"))
SERVER = BIN_DIR / "mcp_server" / "qv5_mcp"
QV5 = BIN_DIR / "qv5"

DESCRIPTIONS = {
    "qv5_compress": (
        "Compress a file to QV-5 (verified lossless). `domain`: auto | columnar | json | log | ssh |\n"
        "    vcf | osm | jsondoc | dicom | qcolumnar | qjson. Set queryable=True for a queryable codec:\n"
        "    qcolumnar for a delimited table, qjson for NDJSON (domain auto, qcolumnar or qjson; queryable in\n"
        "    place, still byte-exact).\n"
        "    Returns the codec chosen, output path, sizes, ratio, and the lossless check."
    ),
    "qv5_info": (
        "Inspect an QV-5 archive: format, codec, whether it's queryable, schema (rows/columns/types/\n"
        "    row-groups), and integrity-trailer status. Use this before querying."
    ),
    "qv5_query": (
        "Run a SQL-ish query over a queryable (qcolumnar) QV-5 archive, reading only the blocks the\n"
        "    query touches (zone-map pushdown). Example sql:\n"
        "      SELECT c0,c1 WHERE c0 BETWEEN 100 AND 200 AND c1 >= 42000\n"
        "    Columns are c0,c1,... (or names if the file has a header). Returns the matching rows."
    ),
    "qv5_verify_integrity": (
        "Verify an QV-5 archive's embedded SHA-256 integrity trailer: decompress, recompute the digest,\n"
        "    and confirm the data is byte-for-byte unchanged. Use this to prove an archive is untampered."
    ),
}
PARAMS = {
    "qv5_compress": [
        ("input_path", "string", None),
        ("output_path", "string", ""),
        ("domain", "string", "auto"),
        ("queryable", "boolean", False),
    ],
    "qv5_info": [("qv5_path", "string", None)],
    "qv5_query": [("qv5_path", "string", None), ("sql", "string", None)],
    "qv5_verify_integrity": [("qv5_path", "string", None)],
}


def qv5_text(*args):
    """What the tools return for a run of `qv5` that printed something."""
    r = subprocess.run([str(QV5), *args], capture_output=True, text=True, cwd=BIN_DIR, stdin=subprocess.DEVNULL)
    text = r.stdout
    if r.stderr.strip():
        text += "\n" + r.stderr
    return text.strip()


def text_of(result):
    assert len(result.content) == 1
    assert result.content[0].type == "text"
    return result.content[0].text


async def session_run(body, cwd):
    params = StdioServerParameters(command=str(SERVER), args=[], cwd=str(cwd))
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as session:
            init = await session.initialize()
            assert init.server_info.name == "qv5"
            assert init.capabilities.tools is not None
            await body(session)


@pytest.fixture(scope="module", autouse=True)
def built():
    for p in (SERVER, QV5):
        if not os.access(p, os.X_OK):
            pytest.fail(f"{p} is not built (cmake --build build)")


def test_tool_list_is_exact(tmp_path):
    async def body(session):
        tools = (await session.list_tools()).tools
        assert [t.name for t in tools] == list(DESCRIPTIONS)
        for t in tools:
            assert t.description == DESCRIPTIONS[t.name]
            schema = t.input_schema
            assert schema["type"] == "object"
            expected = PARAMS[t.name]
            assert list(schema["properties"]) == [name for name, _, _ in expected]
            for name, typ, default in expected:
                prop = schema["properties"][name]
                assert prop["type"] == typ
                if default is None:
                    assert "default" not in prop
                else:
                    assert prop["default"] == default
            assert schema["required"] == [name for name, _, default in expected if default is None]

    anyio.run(session_run, body, tmp_path)


def test_compress_inspect_query_verify(tmp_path):
    shutil.copy(SOURCE_DIR / "samples" / "sample.csv", tmp_path / "sample.csv")
    archive = tmp_path / "sample.qv5"
    query = "SELECT c0,c1 WHERE c1 = 'it''s \"quoted\", spaced'"

    async def body(session):
        # A relative path is taken from the server's working directory.
        text = text_of(await session.call_tool("qv5_compress", {"input_path": "sample.csv"}))
        assert "[auto] selected codec: " in text
        size = archive.stat().st_size
        assert text.endswith(f"\noutput: sample.qv5 ({size:,} bytes)")
        assert archive.read_bytes()[:4] == b"QV5\x02"

        info = await session.call_tool("qv5_info", {"qv5_path": str(archive)})
        assert not info.is_error
        assert text_of(info) == qv5_text("info", str(archive))

        verify = text_of(await session.call_tool("qv5_verify_integrity", {"qv5_path": "sample.qv5"}))
        assert verify.splitlines()[-1].startswith(f"{archive}: integrity OK  (sha256 ")

        # The query text reaches `qv5 sql` as one argument, whatever it holds.
        got = text_of(await session.call_tool("qv5_query", {"qv5_path": str(archive), "sql": query}))
        assert got == qv5_text("sql", str(archive), query)

        # A statement outside the subset is refused in a sentence, without
        # the error's internal name.
        made = await session.call_tool("qv5_compress", {"input_path": "sample.csv", "output_path": "q.qv5",
                                                          "queryable": True})
        assert not made.is_error, text_of(made)
        refused = await session.call_tool("qv5_query", {"qv5_path": "q.qv5", "sql": "SELEC c0"})
        assert refused.is_error
        assert text_of(refused).startswith("error: query must start with SELECT at position 0; ")
        assert "SqlError" not in text_of(refused)

        missing = await session.call_tool("qv5_info", {"qv5_path": "nowhere.qv5"})
        assert missing.is_error
        assert text_of(missing) == "error: nowhere.qv5: no such file"

    anyio.run(session_run, body, tmp_path)


def test_query_tool_says_what_it_did_not_search(tmp_path):
    # The third record has a field the others lack: its line is kept verbatim,
    # and the agent is told that the zero matches did not look there.
    (tmp_path / "r1.ndjson").write_text('{"a":1,"k":"x"}\n{"a":2,"k":"x"}\n{"a":3,"k":"y","extra":1}\n')
    r = subprocess.run([str(QV5), "compress", "qjson", "r1.ndjson", "r1.qv5", "--keep-queryable"],
                       cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr

    async def body(session):
        got = text_of(await session.call_tool("qv5_query", {"qv5_path": "r1.qv5", "sql": "SELECT a WHERE k = 'y'"}))
        assert got.startswith("# matched 0 |")
        assert got.endswith("\n# 1 of 3 lines not searched (stored verbatim)")
        info = text_of(await session.call_tool("qv5_info", {"qv5_path": "r1.qv5"}))
        assert "verbatim    : 1 of 3 lines not searched (stored verbatim)" in info

    anyio.run(session_run, body, tmp_path)


def test_session_survives_failed_calls(tmp_path):
    (tmp_path / "notes.txt").write_text("my notes\n")
    (tmp_path / "in.csv").write_text("a,b\n1,2\n")

    async def body(session):
        refusal = await session.call_tool("qv5_compress", {"input_path": "in.csv", "output_path": "notes.txt"})
        assert refusal.is_error
        refused = text_of(refusal)
        assert refused == "error: output exists and is not a QV-5 container: notes.txt"
        assert (tmp_path / "notes.txt").read_text() == "my notes\n"

        # Arguments of the wrong type are a protocol error, not a call.
        with pytest.raises(Exception) as bad:
            await session.call_tool("qv5_compress", {"input_path": "in.csv", "queryable": "yes"})
        assert "queryable" in str(bad.value)
        with pytest.raises(Exception):
            await session.call_tool("qv5_nothing", {})

        await session.send_ping()
        # Beside queryable, a domain that names no queryable codec is an
        # error call, never dropped for qcolumnar.
        beside = await session.call_tool("qv5_compress", {"input_path": "in.csv", "domain": "log", "queryable": True})
        assert beside.is_error
        assert text_of(beside).startswith("error: domain 'log' names no queryable codec; ")
        assert not (tmp_path / "in.qv5").exists()
        for domain in ("no-such-codec", "--help"):
            bad_domain = await session.call_tool("qv5_compress", {"input_path": "in.csv", "domain": domain})
            assert bad_domain.is_error
            assert text_of(bad_domain).startswith(f"error: unknown domain '{domain}'; the domains are auto, ")
            assert not (tmp_path / "in.qv5").exists()

    anyio.run(session_run, body, tmp_path)
