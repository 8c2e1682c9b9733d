// The agent tool server against a stand-in `qv5` copied into a temporary
// ROOT: the child-text rules, the time limit, the tools' paths and size line,
// and the protocol layer fed line by line.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "mcp_server/protocol.hpp"
#include "mcp_server/tools.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::mcp {
namespace {

namespace fs = std::filesystem;

// A ROOT holding the stub as `qv5`, and a separate working directory for
// relative paths.
class StubRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(root_.path("mcp_server"));
    fs::copy_file(STUB_QV5_PATH, root_.path("qv5"));
    layout_ = Layout::from_program(root_.path("mcp_server/qv5_mcp"), work_.dir());
  }
  std::string run(const std::vector<std::string>& args, double timeout = TOOL_TIMEOUT) {
    return detail::run(layout_, args, timeout);
  }
  test::TempDir root_, work_;
  Layout layout_;
};

TEST(McpLayout, RootIsTheDirectoryAboveTheProgramsOwn) {
  struct Case {
    std::string program, cwd, here, root, qv5;
  };
  const Case cases[] = {
      {"/opt/q/bin/mcp_server/qv5_mcp", "/w", "/opt/q/bin/mcp_server", "/opt/q/bin", "/opt/q/bin/qv5"},
      {"bin/./mcp_server//qv5_mcp", "/w", "/w/bin/mcp_server", "/w/bin", "/w/bin/qv5"},
      {"x/../bin/mcp_server/qv5_mcp", "/w/", "/w/bin/mcp_server", "/w/bin", "/w/bin/qv5"},
      {"/mcp_server/qv5_mcp", "/", "/mcp_server", "/", "/qv5"},
  };
  for (const Case& c : cases) {
    const Layout l = Layout::from_program(c.program, c.cwd);
    EXPECT_EQ(l.here, c.here) << c.program;
    EXPECT_EQ(l.root, c.root) << c.program;
    EXPECT_EQ(l.qv5, c.qv5) << c.program;
  }
}

TEST(McpTools, DefaultOutputPathDropsTheExtensionOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"data/trips.csv", "data/trips.qv5"}, {"logs/app.log.1", "logs/app.log.qv5"},
      {"notes", "notes.qv5"},               {".profile", ".profile.qv5"},
      {"..x", "..x.qv5"},                   {"run.d/input", "run.d/input.qv5"},
      {"a.", "a.qv5"},                      {"/abs/..x.y", "/abs/..x.qv5"},
      {"dir/.hidden.csv", "dir/.hidden.qv5"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(default_output_path(in), out) << in;
}

TEST(McpTools, SizeLineGroupsDigitsInThrees) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}};
  for (const auto& [size, text] : cases)
    EXPECT_EQ(size_line("o.qv5", size), std::string("\noutput: o.qv5 (") + text + " bytes)");
}

TEST(McpTools, ChildTextMergesTrimsAndNamesTheExitStatus) {
  struct Case {
    std::string out, err;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"rows\n", "# matched 1\n", 0, "rows\n\n# matched 1"},
      {"", "error: boom\n", 4, "error: boom"},
      {"  report\n  indented\n", " \n \n", 0, "report\n  indented"},
      {"", "", 0, "(exit 0, no output)"},
      {" \n\t", "\n", 3, "(exit 3, no output)"},
      {"a\r\nb\rc\r", "", 0, "a\nb\nc"},
      {"x", "\r\n warn\r\n", 1, "x\n\n warn"},
      // Every white space of the Unicode tables, at both ends.
      {"\x1c\x1f\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9"
       "\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80ok\x0b\x0c",
       "", 0, "ok"},
      // U+200B is no white space.
      {"\xe2\x80\x8bok", "", 0, "\xe2\x80\x8bok"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::child_text(c.out, c.err, c.status), c.text) << c.out;
  EXPECT_THROW(detail::child_text("ok\xff", "", 0), UnicodeDecodeError);
  EXPECT_THROW(detail::child_text("ok", "\xc3", 2), UnicodeDecodeError);
}

TEST_F(StubRoot, RunCapturesBothStreamsAndTheExitStatus) {
  EXPECT_EQ(run({"out", "rows\n", "err", "# matched 1\n"}), "rows\n\n# matched 1");
  EXPECT_EQ(run({"err", "error: not queryable\n", "exit", "3"}), "error: not queryable");
  EXPECT_EQ(run({"exit", "0"}), "(exit 0, no output)");
  EXPECT_EQ(run({"out", "  \n", "exit", "3"}), "(exit 3, no output)");
  EXPECT_EQ(run({"signal", "15"}), "(exit -15, no output)");
  // The child runs in ROOT.
  EXPECT_EQ(run({"info", "x"}), "cwd: " + root_.dir() + "\n[info]\n[x]");
  // Large outputs on both pipes at once: neither side stalls.
  EXPECT_EQ(run({"flood", "1000000"}).size(), 2000001u);
}

TEST_F(StubRoot, ChildDoesNotReadTheServersInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "{\"jsonrpc\":\"2.0\"}\n", 18), 18);
  ::close(fds[1]);
  const int saved = ::dup(0);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  const std::string text = run({"stdin"});
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_EQ(text, "stdin: 0 bytes");
}

TEST_F(StubRoot, ChildPastTheTimeLimitIsKilledAndTheCallFails) {
  try {
    run({"out", "partial\n", "sleep", "30"}, 1.0);
    FAIL() << "no timeout";
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.kind(), "TimeoutError");
    EXPECT_NE(std::string(e.what()).find("timed out after 1 seconds"), std::string::npos) << e.what();
  }
  // Closing both outputs does not end the wait: the limit still holds.
  EXPECT_THROW(run_process({"/bin/sh", "-c", "exec >&- 2>&-; exec sleep 30"}, {"", 1.0}), TimeoutError);
}

TEST_F(StubRoot, UndecodableOutputAndMissingProgramFailTheCall) {
  EXPECT_THROW(run({"out", "caf\xe9\n"}), UnicodeDecodeError);
  // A NUL would cut the argument or the path short: refused, nothing started.
  const std::string csv = work_.write("t.csv", "a\n");
  EXPECT_THROW(run({"out", std::string("a\0b", 3)}), ValueError);
  EXPECT_THROW(qv5_info(layout_, std::string("t.csv\0x", 7)), ValueError);
  EXPECT_THROW(qv5_query(layout_, "t.csv", std::string("SELECT\0", 7)), ValueError);
  EXPECT_THROW(qv5_compress(layout_, "t.csv", std::string("o\0", 2), "auto", false), ValueError);
  fs::remove(root_.path("qv5"));
  try {
    run({"info", "x"});
    FAIL() << "started a missing program";
  } catch (const OSError& e) {
    EXPECT_STREQ(e.kind(), "FileNotFoundError");
  }
}

TEST_F(StubRoot, ToolsPassAbsolutePathsAndOneArgumentEach) {
  const std::string csv = work_.write("t.csv", "a,b\n1,2\n");
  EXPECT_EQ(qv5_info(layout_, "t.csv"), "cwd: " + root_.dir() + "\n[info]\n[" + csv + "]");
  EXPECT_EQ(qv5_verify_integrity(layout_, csv), "cwd: " + root_.dir() + "\n[integrity]\n[" + csv + "]");
  const std::string sql = "SELECT c0 WHERE c1 = 'it''s \"x\", y'";
  EXPECT_EQ(qv5_query(layout_, "t.csv", sql), "cwd: " + root_.dir() + "\n[sql]\n[" + csv + "]\n[--]\n[" + sql + "]");
  // A statement that looks like an option follows "--", so it stays the query.
  EXPECT_EQ(qv5_query(layout_, "t.csv", "--help"), "cwd: " + root_.dir() + "\n[sql]\n[" + csv + "]\n[--]\n[--help]");
  // A name that starts with "-" reaches the child as a path, not an option.
  const std::string dash = work_.write("-h", "x");
  EXPECT_EQ(qv5_info(layout_, "-h"), "cwd: " + root_.dir() + "\n[info]\n[" + dash + "]");

  // queryable keeps the queryable encoding whatever its size; the default
  // output keeps the input's directory.
  const std::string table = work_.write("table.csv", "a,b\n1,2\n3,4\n5,6\n");
  EXPECT_EQ(qv5_compress(layout_, "table.csv", "", "auto", true),
            "cwd: " + root_.dir() + "\n[compress]\n[qcolumnar]\n[" + table + "]\n[" + work_.path("table.qv5") +
                "]\n[--delim]\n[,]\n[--keep-queryable]");
  // An existing container is replaced as compress would, and its size reported.
  work_.write("given.out", std::string("QV5\x02\x07", 5) + std::string(1229, 'z'));
  EXPECT_EQ(qv5_compress(layout_, csv, "given.out", "auto", false),
            "cwd: " + root_.dir() + "\n[compress]\n[auto]\n[" + csv + "]\n[" + work_.path("given.out") +
                "]\noutput: given.out (1,234 bytes)");
}

TEST_F(StubRoot, ToolsRefuseMissingInputsAndForeignOutputs) {
  const std::string csv = work_.write("t.csv", "a\n");
  fs::create_directory(work_.path("dir"));
  fs::create_symlink(work_.path("gone"), work_.path("dangling"));
  fs::create_symlink(csv, work_.path("link.csv"));
  // Each refusal is an error result in the programs' words: the flag is set
  // though nothing ran. (Every tool over every kind of input: McpSession's
  // EveryToolRefusesAnInputThatIsNoRegularFile.)
  for (const auto& [p, what] : std::vector<std::pair<std::string, std::string>>{
           {"missing.csv", "no such file"}, {"dir", "is a folder"}, {"dangling", "no such file"}}) {
    bool failed[4] = {false, false, false, false};
    const std::string said = "error: " + p + ": " + what;
    EXPECT_EQ(qv5_compress(layout_, p, "", "auto", false, &failed[0]), said);
    EXPECT_EQ(qv5_info(layout_, p, &failed[1]), said);
    EXPECT_EQ(qv5_query(layout_, p, "SELECT c0", &failed[2]), said);
    EXPECT_EQ(qv5_verify_integrity(layout_, p, &failed[3]), said);
    for (bool f : failed) EXPECT_TRUE(f) << p;
  }
  // A link to a regular file counts as one.
  EXPECT_NE(qv5_info(layout_, "link.csv").find("[info]"), std::string::npos);

  // Something at the output path that is no container is never handed over.
  work_.write("notes.txt", "my notes");
  work_.write("short", "QV");
  work_.write("t.qv5", "precious");
  for (const std::string out : {"notes.txt", "short", "dir", "dangling"}) {
    bool failed = false;
    EXPECT_EQ(qv5_compress(layout_, "t.csv", out, "auto", false, &failed),
              "error: output exists and is not a QV-5 container: " + out);
    EXPECT_TRUE(failed) << out;
  }
  EXPECT_EQ(qv5_compress(layout_, "t.csv", "", "auto", false),
            "error: output_path was not given, and the default output t.qv5 already exists; nothing was written "
            "(give output_path to write elsewhere, or to replace that container)");
  EXPECT_EQ(test::TempDir::entries_of(work_.dir()),
            (std::vector<std::string>{"dangling", "dir", "link.csv", "notes.txt", "short", "t.csv", "t.qv5"}));
  // A domain outside the tool's list never reaches the child: an option
  // would run as one, an unknown codec would fail only after the start.
  const std::string domains =
      "; the domains are auto, columnar, json, log, ssh, vcf, osm, jsondoc, dicom, qcolumnar, qjson";
  for (const std::string domain : {"--help", "-h", "", "qjson2", "Auto", "log ", "no-such-codec"}) {
    bool failed = false;
    EXPECT_EQ(qv5_compress(layout_, "t.csv", "fresh.qv5", domain, false, &failed),
              "error: unknown domain '" + domain + "'" + domains);
    EXPECT_TRUE(failed) << domain;
  }
  EXPECT_FALSE(fs::exists(work_.path("fresh.qv5")));
  // A framed stream file may be replaced.
  work_.write("s.qv5", std::string("QV5\x03\x03", 5));
  EXPECT_NE(qv5_compress(layout_, "t.csv", "s.qv5", "log", false).find("\noutput: s.qv5 (5 bytes)"),
            std::string::npos);
}

// A compress asked to be queryable writes the queryable codec that reads
// the input, with the delimiter sniffed from a table; an input neither
// reads, a domain beside queryable that names no queryable codec or one
// that does not read the input is an error call, before anything runs.
TEST_F(StubRoot, QueryableCompressTakesTheCodecThatReadsTheInput) {
  std::string csv = "id,name,price\n", tsv, ndjson, log;
  for (int i = 0; i < 20; ++i) {
    csv += std::to_string(i) + ",n" + std::to_string(i % 3) + "," + std::to_string(i * 7 % 50) + ".5\n";
    tsv += std::to_string(i) + "\tx" + std::to_string(i % 4) + "\n";
    ndjson += R"({"ts": )" + std::to_string(1700000000 + i) + R"(, "user": "u)" + std::to_string(i % 5) + "\"}\n";
    log += "Dec 10 06:55:46 host kernel: message number " + std::to_string(i) + " came\n";
  }
  work_.write("t.csv", csv);
  work_.write("t.tsv", tsv);
  work_.write("e.ndjson", ndjson);
  work_.write("app.log", log);
  // A JSON document: one object over many lines, and an array.
  work_.write("doc.json", "{\n  \"a\": [1, 2, 3],\n  \"b\": {\"c\": \"d\"}\n}\n");
  work_.write("arr.json", "[{\"a\": 1}, {\"a\": 2}]\n");
  // NDJSON of one line is NDJSON all the same (qjson reads it as one row),
  // with or without its line end, a byte-order mark or a CRLF; so is NDJSON
  // whose first line runs past 64 KiB (the file is judged on its first
  // lines).
  work_.write("one.ndjson", "{\"ts\": 1700000000, \"user\": \"u0\"}\n");
  work_.write("one-bare.ndjson", "{\"ts\": 1700000000, \"user\": \"u0\"}");
  work_.write("one-bom.ndjson", "\xEF\xBB\xBF{\"ts\": 1700000000, \"user\": \"u0\"}\r\n");
  work_.write("long-line.ndjson", "{\"pad\": \"" + std::string(70000, 'x') + "\"}\n{\"pad\": \"y\"}\n");
  work_.write("empty.ndjson", "");
  struct Case {
    std::string input, domain;
    std::vector<std::string> codec;  // what the child is given; empty: refused with `refusal`
    std::string refusal;
  };
  const std::string no_queryable = "' names no queryable codec; with queryable the domain is auto, qcolumnar or qjson";
  const std::string neither =
      " is neither a delimited table nor NDJSON, the inputs the queryable codecs read (qcolumnar, qjson); "
      "compress it without queryable";
  const Case cases[] = {
      {"t.csv", "auto", {"qcolumnar", "--delim", ","}, ""},
      {"t.csv", "qcolumnar", {"qcolumnar", "--delim", ","}, ""},
      {"t.tsv", "auto", {"qcolumnar", "--delim", "\t"}, ""},
      {"e.ndjson", "auto", {"qjson"}, ""},
      {"e.ndjson", "qjson", {"qjson"}, ""},
      {"app.log", "auto", {}, "error: app.log" + neither},
      {"doc.json", "auto", {}, "error: doc.json" + neither},
      {"arr.json", "auto", {}, "error: arr.json" + neither},
      {"one.ndjson", "auto", {"qjson"}, ""},
      {"one.ndjson", "qjson", {"qjson"}, ""},
      {"one-bare.ndjson", "auto", {"qjson"}, ""},
      {"one-bom.ndjson", "auto", {"qjson"}, ""},
      {"one.ndjson", "qcolumnar", {}, "error: one.ndjson is NDJSON, which qcolumnar does not read; use qjson or domain auto"},
      {"long-line.ndjson", "auto", {"qjson"}, ""},
      {"empty.ndjson", "auto", {}, "error: empty.ndjson" + neither},
      {"e.ndjson", "qcolumnar", {}, "error: e.ndjson is NDJSON, which qcolumnar does not read; use qjson or domain auto"},
      {"t.csv", "qjson", {}, "error: t.csv is a delimited table, which qjson does not read; use qcolumnar or domain auto"},
      {"t.csv", "log", {}, "error: domain 'log" + no_queryable},
      {"t.csv", "columnar", {}, "error: domain 'columnar" + no_queryable},
      {"e.ndjson", "json", {}, "error: domain 'json" + no_queryable},
      {"t.csv", "qjson2", {}, "error: domain 'qjson2" + no_queryable},
      {"t.csv", "", {}, "error: domain '" + no_queryable},
      {"t.csv", "--help", {}, "error: domain '--help" + no_queryable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " with domain '" + c.domain + "'");
    bool failed = false;
    const std::string text = qv5_compress(layout_, c.input, "o.qv5", c.domain, true, &failed);
    if (c.codec.empty()) {
      EXPECT_EQ(text, c.refusal);
      EXPECT_TRUE(failed);
      continue;
    }
    std::string want = "cwd: " + root_.dir() + "\n[compress]\n[" + c.codec[0] + "]\n[" + work_.path(c.input) + "]\n[" +
                       work_.path("o.qv5") + "]";
    for (size_t i = 1; i < c.codec.size(); ++i) want += "\n[" + c.codec[i] + "]";
    EXPECT_EQ(text, want + "\n[--keep-queryable]");
    EXPECT_FALSE(failed);
  }
  EXPECT_FALSE(fs::exists(work_.path("o.qv5")));
  // Without queryable the domain reaches the child as it is.
  EXPECT_EQ(qv5_compress(layout_, "e.ndjson", "o.qv5", "json", false),
            "cwd: " + root_.dir() + "\n[compress]\n[json]\n[" + work_.path("e.ndjson") + "]\n[" + work_.path("o.qv5") +
                "]");
}

// The protocol layer with the real tools on the stub.
class McpSession : public StubRoot {
 protected:
  void SetUp() override {
    StubRoot::SetUp();
    register_tools(server_, layout_);
  }
  // Feeds `lines` to the server and returns its answers, parsed.
  std::vector<Json> session(const std::vector<std::string>& lines, size_t max_line = MAX_LINE) {
    std::string input;
    for (const std::string& l : lines) input += l + "\n";
    std::istringstream in(input);
    std::ostringstream out;
    server_.serve(in, out, max_line);
    std::vector<Json> answers;
    std::istringstream back(out.str());
    for (std::string line; std::getline(back, line);) answers.push_back(Json::parse(line));
    return answers;
  }
  static std::string call(int id, const std::string& tool, const Json& args) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", args}}}}
        .dump();
  }
  Server server_{"qv5", "0.0"};
};

// A call refused for its arguments, before the tool runs, still gives a
// reader waiting on the FIFO it names as output its end.
TEST_F(McpSession, ACallRefusedForItsArgumentsReleasesTheOutputsReader) {
  work_.write("t.csv", "id\n1\n");
  const std::string fifo = work_.path("out.fifo");
  const Json out = fifo;
  const std::vector<std::string> calls = {
      call(1, "qv5_compress", {{"input_path", "t.csv"}, {"output_path", out}, {"querable", true}}),
      call(2, "qv5_compress", {{"input_path", "t.csv"}, {"output_path", out}, {"queryable", "yes"}}),
      call(3, "qv5_compress", {{"output_path", out}}),
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"qv5_compress","arguments":{"input_path":"t.csv","input_path":"t.csv","output_path":")" +
          fifo + R"("}}})",
  };
  for (const std::string& c : calls) {
    SCOPED_TRACE(c);
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    UniqueFd rd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(rd.get(), 0);
    const auto answers = session({c});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["error"]["code"], -32602) << answers[0].dump();
    pollfd p{rd.get(), POLLIN, 0};
    ASSERT_GE(::poll(&p, 1, 0), 0);
    EXPECT_TRUE(p.revents & POLLHUP) << "the FIFO's reader was left waiting";
  }
}

TEST_F(McpSession, HandshakeListAndCall) {
  const std::string csv = work_.write("t.csv", "a\n");
  const auto answers = session({
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":"two","method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
      R"({"jsonrpc":"2.0","id":3,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})",
      call(5, "qv5_info", {{"qv5_path", csv}}),
  });
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0].dump(),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"qv5","version":"0.0"}}})");
  EXPECT_EQ(answers[1]["id"], "two");
  EXPECT_EQ(answers[1]["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(answers[2].dump(), R"({"jsonrpc":"2.0","id":3,"result":{}})");

  const Json& tools = answers[3]["result"]["tools"];
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]["name"], "qv5_compress");
  EXPECT_EQ(tools[1]["name"], "qv5_info");
  EXPECT_EQ(tools[2]["name"], "qv5_query");
  EXPECT_EQ(tools[3]["name"], "qv5_verify_integrity");
  EXPECT_EQ(tools[0]["inputSchema"].dump(),
            R"({"type":"object","properties":{"input_path":{"type":"string"},"output_path":{"type":"string","default":""},)"
            R"("domain":{"type":"string","enum":["auto","columnar","json","log","ssh","vcf","osm","jsondoc","dicom",)"
            R"("qcolumnar","qjson"],"default":"auto"},"queryable":{"type":"boolean","default":false}},)"
            R"("required":["input_path"],"additionalProperties":false,"allOf":[{"if":{"properties":{"queryable":)"
            R"({"const":true}},"required":["queryable"]},"then":{"properties":{"domain":{"enum":["auto","qcolumnar",)"
            R"("qjson"]}}}}]})");
  EXPECT_EQ(tools[2]["inputSchema"]["required"].dump(), R"(["qv5_path","sql"])");
  EXPECT_EQ(tools[3]["description"],
            "Verify an QV-5 archive's embedded SHA-256 integrity trailer: decompress, recompute the digest,\n"
            "    and confirm the data is byte-for-byte unchanged. Use this to prove an archive is untampered.");

  EXPECT_EQ(answers[4]["id"], 5);
  EXPECT_EQ(answers[4]["result"].dump(),
            Json({{"content", Json::array({{{"type", "text"}, {"text", "cwd: " + root_.dir() + "\n[info]\n[" + csv + "]"}}})},
                  {"isError", false}})
                .dump());
}

// The published schema of qv5_compress lists every domain the tool takes,
// and only those: each value of its enum, with queryable off and on, is
// either served (the call reaches qv5) or forbidden by the schema's own
// condition; a value outside the enum is refused.
TEST_F(McpSession, EveryCallTheCompressSchemaAllowsIsServed) {
  std::string csv = "id,name\n", ndjson;
  for (int i = 0; i < 20; ++i) {
    csv += std::to_string(i) + ",n" + std::to_string(i % 3) + "\n";
    ndjson += R"({"ts": )" + std::to_string(1700000000 + i) + R"(, "user": "u)" + std::to_string(i % 5) + "\"}\n";
  }
  const std::string table = work_.write("t.csv", csv);
  const std::string events = work_.write("e.ndjson", ndjson);
  const auto listed = session({R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"});
  ASSERT_EQ(listed.size(), 1u);
  const Json& schema = listed[0]["result"]["tools"][0]["inputSchema"];
  ASSERT_TRUE(schema["properties"]["domain"].contains("enum")) << schema.dump();
  const Json& domains = schema["properties"]["domain"]["enum"];
  EXPECT_EQ(domains.dump(),
            R"(["auto","columnar","json","log","ssh","vcf","osm","jsondoc","dicom","qcolumnar","qjson"])");
  // Whether the schema's conditions ("if" a member has a value, "then" the
  // members' enums) allow these arguments.
  const auto allowed = [&](const Json& args) {
    for (const Json& rule : schema.value("allOf", Json::array())) {
      bool applies = true;
      for (const auto& [name, want] : rule["if"]["properties"].items())
        applies = applies && args.contains(name) && args[name] == want["const"];
      if (!applies) continue;
      for (const auto& [name, want] : rule["then"]["properties"].items())
        if (args.contains(name) && std::find(want["enum"].begin(), want["enum"].end(), args[name]) == want["enum"].end())
          return false;
    }
    return true;
  };
  int id = 10, served = 0, forbidden = 0;
  for (const Json& domain : domains) {
    for (const bool queryable : {false, true}) {
      const std::string input = domain == "qjson" ? events : table;
      const Json args{{"input_path", input}, {"output_path", work_.path("o.qv5")}, {"domain", domain},
                      {"queryable", queryable}};
      SCOPED_TRACE(args.dump());
      if (!allowed(args)) {
        ++forbidden;
        EXPECT_TRUE(queryable);
        continue;
      }
      const auto answers = session({call(++id, "qv5_compress", args)});
      ASSERT_EQ(answers.size(), 1u);
      const Json& result = answers[0]["result"];
      EXPECT_EQ(result["isError"], false) << result.dump();
      const std::string text = result["content"][0]["text"];
      // The call reached qv5 with a codec, the one named where one was.
      EXPECT_NE(text.find("\n[compress]\n["), std::string::npos) << text;
      if (domain != "auto") {
        EXPECT_NE(text.find("[" + domain.get<std::string>() + "]"), std::string::npos) << text;
      }
      ++served;
    }
  }
  EXPECT_EQ(served, 14);
  EXPECT_EQ(forbidden, 8);
  // What the enum leaves out is refused, as before.
  const auto refused = session({call(99, "qv5_compress", {{"input_path", table}, {"domain", "qjson2"}})});
  EXPECT_EQ(refused[0]["result"]["isError"], true);
}

TEST_F(McpSession, BadMessagesGetTheirErrorAndTheSessionGoesOn) {
  struct Case {
    std::string line;
    int code;  // 0: no answer
  };
  const Case cases[] = {
      {"{not json", -32700},
      // A number beyond a double and nesting beyond the depth limit are
      // parse errors too, not a crash.
      {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":1e999}})", -32700},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
       -32700},
      {"[1,2]", -32600},
      {"42", -32600},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", -32600},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", -32600},
      {R"({"jsonrpc":"2.0","id":1})", -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", -32601},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", -32602},
      {call(1, "qv5_nothing", Json::object()), -32602},
      {call(1, "qv5_info", Json::object()), -32602},
      {call(1, "qv5_info", {{"qv5_path", 7}}), -32602},
      {call(1, "qv5_compress", {{"input_path", "a"}, {"queryable", "true"}}), -32602},
      {call(1, "qv5_compress", {{"input_path", "a"}, {"extra", 1}}), -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"qv5_info","arguments":[1]}})", -32602},
      // Notifications and a client's responses are never answered.
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", 0},
      {R"({"jsonrpc":"2.0","method":"no/such/method"})", 0},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"qv5_nothing"}})", 0},
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    const auto answers = session({c.line, R"({"jsonrpc":"2.0","id":"after","method":"ping"})"});
    ASSERT_EQ(answers.size(), c.code ? 2u : 1u) << c.line;
    if (c.code) {
      EXPECT_EQ(answers[0]["error"]["code"], c.code) << c.line;
    }
    EXPECT_EQ(answers.back()["id"], "after") << c.line;
  }
}

TEST_F(McpSession, OverLongLineIsRefusedUnparsed) {
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  const auto small = session({std::string(100, ' ') + ping, ping}, 64);
  ASSERT_EQ(small.size(), 2u);
  EXPECT_EQ(small[0]["error"]["code"], -32700);
  EXPECT_EQ(small[0]["id"], nullptr);
  EXPECT_EQ(small[1]["id"], 2);
  // At the real limit: one byte more than 16 MiB.
  const auto big = session({std::string(MAX_LINE - ping.size() + 1, ' ') + ping, ping});
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big[0]["error"]["code"], -32700);
  EXPECT_EQ(big[1]["result"], Json::object());
}

TEST_F(McpSession, FailedCallIsReportedAndTheServerGoesOn) {
  const std::string csv = work_.write("t.csv", "a\n");
  fs::remove(root_.path("qv5"));
  const auto answers = session({call(1, "qv5_info", {{"qv5_path", csv}}), call(2, "qv5_info", {{"qv5_path", "nope"}})});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["result"]["isError"], true);
  const std::string text = answers[0]["result"]["content"][0]["text"];
  // One sentence, as the programs give: what happened to which file.
  EXPECT_EQ(text, "error: " + root_.path("qv5") + ": no such file") << text;
  // A check made before any run refuses the call: an error result as well.
  EXPECT_EQ(answers[1]["result"]["isError"], true);
  EXPECT_EQ(answers[1]["result"]["content"][0]["text"], "error: nope: no such file");
}

// Every tool that takes a file, over every input that is no regular file:
// an error result that says what the path is, in the sentence the programs
// give, and nothing run. A tool added without a row fails the test.
TEST_F(McpSession, EveryToolRefusesAnInputThatIsNoRegularFile) {
  struct Tool {
    std::string name;
    std::function<Json(const std::string& path)> arguments;
  };
  const std::vector<Tool> tools = {
      {"qv5_compress", [](const std::string& p) { return Json{{"input_path", p}, {"output_path", "o.qv5"}}; }},
      {"qv5_info", [](const std::string& p) { return Json{{"qv5_path", p}}; }},
      {"qv5_query", [](const std::string& p) { return Json{{"qv5_path", p}, {"sql", "SELECT c0"}}; }},
      {"qv5_verify_integrity", [](const std::string& p) { return Json{{"qv5_path", p}}; }},
  };
  const auto listed = session({R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"});
  ASSERT_EQ(listed.size(), 1u);
  for (const Json& t : listed[0]["result"]["tools"]) {
    bool found = false;
    for (const Tool& tool : tools) found = found || tool.name == t["name"];
    EXPECT_TRUE(found) << t["name"] << " has no row";
  }

  fs::create_directory(work_.path("folder"));
  ASSERT_EQ(::mkfifo(work_.path("fifo").c_str(), 0600), 0);
  fs::create_symlink(work_.path("gone"), work_.path("dangling"));
  fs::create_symlink("/dev/zero", work_.path("zero-link"));
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"folder", "folder: is a folder"},
      {work_.path("folder"), work_.path("folder") + ": is a folder"},
      {"missing.qv5", "missing.qv5: no such file"},
      {"dangling", "dangling: no such file"},
      {"fifo", "fifo: not a regular file"},
      {"/dev/null", "/dev/null: not a regular file"},
      {"/dev/zero", "/dev/zero: not a regular file"},
      {"zero-link", "zero-link: not a regular file"},
      {"folder/../missing.qv5", "folder/../missing.qv5: no such file"},
  };
  for (const Tool& tool : tools) {
    for (const auto& [input, sentence] : inputs) {
      const auto answers = session({call(7, tool.name, tool.arguments(input))});
      ASSERT_EQ(answers.size(), 1u) << tool.name << " " << input;
      EXPECT_EQ(answers[0]["result"]["isError"], true) << tool.name << " " << input;
      EXPECT_EQ(answers[0]["result"]["content"][0]["text"], "error: " + sentence) << tool.name << " " << input;
    }
    // An empty path names no file.
    const auto empty = session({call(8, tool.name, tool.arguments(""))});
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0]["result"]["isError"], true) << tool.name;
    const std::string text = empty[0]["result"]["content"][0]["text"];
    EXPECT_NE(text.find("is empty: no file is named"), std::string::npos) << tool.name << ": " << text;
  }
  // Nothing ran: no output was made.
  EXPECT_FALSE(fs::exists(work_.path("o.qv5")));
}

// A call whose `qv5` run ended with a status other than 0 is an error call;
// its text is still what the run printed.
TEST_F(McpSession, RunStatusSetsIsError) {
  const std::string ok = work_.write("t.csv", "a\n");
  const std::string bad = work_.write("t.fails", "a\n");
  const struct {
    std::string line;
    bool error;
  } cases[] = {
      {call(1, "qv5_info", {{"qv5_path", ok}}), false},
      {call(2, "qv5_info", {{"qv5_path", bad}}), true},
      {call(3, "qv5_query", {{"qv5_path", bad}, {"sql", "SELECT c0"}}), true},
      {call(4, "qv5_verify_integrity", {{"qv5_path", bad}}), true},
      {call(5, "qv5_compress", {{"input_path", bad}, {"output_path", "o.qv5"}}), true},
      {call(6, "qv5_compress", {{"input_path", ok}, {"output_path", "o.qv5"}}), false},
  };
  for (const auto& c : cases) {
    const auto answers = session({c.line});
    ASSERT_EQ(answers.size(), 1u) << c.line;
    EXPECT_EQ(answers[0]["result"]["isError"], c.error) << c.line;
    const std::string text = answers[0]["result"]["content"][0]["text"];
    EXPECT_EQ(text.rfind("cwd: ", 0), 0u) << text;
  }
}

// Under a file-size limit (ulimit -f) the real `qv5` is ended by SIGXFSZ in
// the middle of its write: the call is an error result that says so, and
// neither the output nor a temporary file of the run is left behind. A
// container already at the output path stays as it was and is not reported
// as the run's output.
TEST(McpFileSizeLimit, CompressPastTheLimitIsAClearErrorAndLeavesNothing) {
  test::TempDir work;
  std::string csv = "id,hex,name\n";
  uint64_t x = 88172645463325252ull;
  for (int i = 0; csv.size() < (1u << 20); ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    csv += std::to_string(i) + "," + std::to_string(x) + ",n" + std::to_string(i % 7) + "\n";
  }
  const std::string input = work.write("big.csv", csv);
  const std::string old_container = std::string("QV5\x02\x07", 5) + "an older container";
  work.write("old.qv5", old_container);
  test::TempDir tmp;
  const Layout layout = Layout::from_program(std::string(QV5_BIN_DIR) + "/mcp_server/qv5_mcp", work.dir());
  ASSERT_EQ(::access(layout.qv5.c_str(), X_OK), 0) << layout.qv5;

  struct Case {
    std::string output;
    bool queryable;
  };
  // "": the name the tool chooses, big.qv5, which it held for the child
  // and gives up again.
  for (const Case& c : std::vector<Case>{{"fresh.qv5", false}, {"fresh.qv5", true}, {"old.qv5", false}, {"", false}}) {
    SCOPED_TRACE(c.output + (c.queryable ? " (queryable)" : ""));
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // as qv5_mcp does
    const char* old_tmpdir = std::getenv("TMPDIR");
    const std::string saved_tmpdir = old_tmpdir ? old_tmpdir : "";
    ::setenv("TMPDIR", tmp.dir().c_str(), 1);
    rlimit small{64 << 10, old_limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool failed = false;
    std::string text;
    try {
      text = qv5_compress(layout, "big.csv", c.output, "auto", c.queryable, &failed);
    } catch (const std::exception& e) {
      text = std::string("threw: ") + e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    if (old_tmpdir) ::setenv("TMPDIR", saved_tmpdir.c_str(), 1); else ::unsetenv("TMPDIR");

    EXPECT_TRUE(failed) << text;
    EXPECT_NE(text.find("error: the file size limit (ulimit -f) stopped qv5 compress: no output was written"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("(exit "), std::string::npos) << text;
    EXPECT_EQ(text.find("output: "), std::string::npos) << text;
    EXPECT_EQ(test::TempDir::entries_of(work.dir()), (std::vector<std::string>{"big.csv", "old.qv5"}));
    EXPECT_EQ(read_file(work.path("old.qv5")), old_container);
    EXPECT_EQ(test::TempDir::entries_of(tmp.dir()), std::vector<std::string>{});
  }
  (void)input;
}

// A FIFO named as the output is opened before the call answers anything,
// as every writer opens one: a reader already there gets the container, or
// its end when the call is refused (a missing input, a folder, an unknown
// domain, an input no queryable codec reads, the FIFO itself as the input).
// With no reader the call is refused at once in its own words, without
// waiting for one.
TEST(McpFifoOutput, AReaderOfTheOutputGetsTheContainerOrItsEnd) {
  test::TempDir work;
  std::string csv = "id,name\n";
  for (int i = 0; i < 300; ++i) csv += std::to_string(i) + ",n" + std::to_string(i % 5) + "\n";
  work.write("t.csv", csv);
  work.write("noise.log", test::noise_lines(40));
  ASSERT_EQ(::mkdir(work.path("folder").c_str(), 0755), 0);
  const std::string fifo = work.path("out.fifo");
  const Layout layout = Layout::from_program(std::string(QV5_BIN_DIR) + "/mcp_server/qv5_mcp", work.dir());
  struct Row {
    std::string input, domain;
    bool queryable, reader, failed;
    std::string said;  // a piece of the text
  };
  const std::vector<Row> rows = {
      {"t.csv", "auto", false, true, false, "\noutput: out.fifo (a FIFO: the container went to its reader)"},
      {"t.csv", "qcolumnar", true, true, false, "\noutput: out.fifo (a FIFO: the container went to its reader)"},
      {"nosuch.csv", "auto", false, true, true, "error: nosuch.csv: no such file"},
      {"folder", "auto", false, true, true, "error: folder: is a folder"},
      {"t.csv", "no-such-codec", false, true, true, "error: unknown domain 'no-such-codec'"},
      {"noise.log", "auto", true, true, true, "error: noise.log is neither a delimited table nor NDJSON"},
      {"out.fifo", "auto", false, true, true, "error: out.fifo: not a regular file"},
      {"t.csv", "auto", false, false, true,
       "error: out.fifo: a FIFO that no reader has open; nothing was written (open its reader first: the tool does "
       "not wait for one)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input + " " + r.domain + (r.reader ? ", a reader waiting" : ", no reader"));
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader is there before the call (opened without waiting); a
    // writer that came and went since shows as a hang-up on it.
    UniqueFd rd(r.reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
    if (r.reader) {
      ASSERT_GE(rd.get(), 0);
    }
    bool failed = !r.failed;
    const std::string text = qv5_compress(layout, r.input, "out.fifo", r.domain, r.queryable, &failed);
    EXPECT_EQ(failed, r.failed) << text;
    EXPECT_NE(text.find(r.said), std::string::npos) << text;
    if (!r.reader) continue;
    pollfd p{rd.get(), POLLIN, 0};
    ASSERT_GE(::poll(&p, 1, 0), 0);
    EXPECT_TRUE(p.revents & POLLHUP) << "the FIFO's reader was left waiting; " << text;
    std::string got;
    char buf[1 << 14];
    for (ssize_t n; (n = ::read(rd.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    if (r.failed) {
      EXPECT_EQ(got, "");
    } else {
      // The container, whole: it decodes to the table.
      EXPECT_EQ(got.substr(0, 4), std::string("QV5\x02", 4));
      work.write("got.qv5", got);
      bool bad = true;
      const std::string back = qv5_verify_integrity(layout, "got.qv5", &bad);
      EXPECT_FALSE(bad) << back;
    }
  }
  // Nothing but the inputs and the FIFO: no container beside it.
  EXPECT_EQ(test::TempDir::entries_of(work.dir()),
            (std::vector<std::string>{"folder", "got.qv5", "noise.log", "out.fifo", "t.csv"}));
}

// A name the tool chose replaces nothing: the second of two inputs that
// differ in their extension alone is refused and the first one's container
// stays, and so does a user's file at that name.
TEST(McpDefaultOutput, ANameTheToolChoseReplacesNoFile) {
  test::TempDir work;
  std::string csv = "id,name\n";
  for (int i = 0; i < 200; ++i) csv += std::to_string(i) + ",n" + std::to_string(i % 5) + "\n";
  work.write("typed.csv", csv);
  work.write("typed.ndjson", "{\"id\": 1}\n{\"id\": 2}\n");
  work.write("notes", "plain words\n");
  work.write("notes.qv5", "the user's own notes");
  // Whatever stands at the name, a link that leads nowhere included.
  for (const char* other : {"gone", "folder", "pipe"}) work.write(std::string(other) + ".csv", csv);
  ASSERT_EQ(::symlink("nowhere.qv5", work.path("gone.qv5").c_str()), 0);
  ASSERT_EQ(::mkdir(work.path("folder.qv5").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(work.path("pipe.qv5").c_str(), 0644), 0);
  const Layout layout = Layout::from_program(std::string(QV5_BIN_DIR) + "/mcp_server/qv5_mcp", work.dir());
  struct Row {
    std::string input, domain;
    bool failed;
    std::string said;  // a piece of the text
  };
  const std::string taken = " already exists; nothing was written (give output_path to write elsewhere, or to replace "
                            "that container)";
  const std::vector<Row> rows = {
      {"typed.csv", "auto", false, "output: typed.qv5 ("},
      {"typed.ndjson", "auto", true, "error: output_path was not given, and the default output typed.qv5" + taken},
      {"notes", "auto", true, "error: output_path was not given, and the default output notes.qv5" + taken},
      {"gone.csv", "auto", true, "error: output_path was not given, and the default output gone.qv5" + taken},
      {"folder.csv", "auto", true, "error: output_path was not given, and the default output folder.qv5" + taken},
      {"pipe.csv", "auto", true, "error: output_path was not given, and the default output pipe.qv5" + taken},
  };
  std::string first;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    bool failed = !r.failed;
    const std::string text = qv5_compress(layout, r.input, "", r.domain, false, &failed);
    EXPECT_EQ(failed, r.failed) << text;
    EXPECT_NE(text.find(r.said), std::string::npos) << text;
    if (r.input == "typed.csv") first = read_file(work.path("typed.qv5"));
  }
  // The first container holds the table, and the user's file is untouched
  // (a run that fails leaves nothing at the name: McpFileSizeLimit).
  EXPECT_EQ(read_file(work.path("typed.qv5")), first);
  EXPECT_EQ(read_file(work.path("notes.qv5")), "the user's own notes");
  EXPECT_EQ(test::TempDir::entries_of(work.dir()),
            (std::vector<std::string>{"folder.csv", "folder.qv5", "gone.csv", "gone.qv5", "notes", "notes.qv5",
                                      "pipe.csv", "pipe.qv5", "typed.csv", "typed.ndjson", "typed.qv5"}));
  struct stat st;
  ASSERT_EQ(::lstat(work.path("gone.qv5").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(path_exists(work.path("nowhere.qv5")));
  ASSERT_EQ(::lstat(work.path("pipe.qv5").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The container the name was claimed for has the mode any other output
  // gets, not the claim's.
  ASSERT_EQ(::stat(work.path("typed.qv5").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  bool failed = true;
  const std::string back = qv5_verify_integrity(layout, "typed.qv5", &failed);
  EXPECT_FALSE(failed) << back;
}

// A compress asked to be queryable stays queryable where a raw container
// would be smaller (one row over and over): the next query over it answers,
// and no note points at an option the tool does not take.
TEST(McpQueryable, AQueryableCompressAnswersTheNextQuery) {
  test::TempDir work;
  std::string csv = "ts,name,val\n";
  for (int i = 0; i < 2000; ++i) csv += "1,alpha,2\n";
  work.write("rep.csv", csv);
  const Layout layout = Layout::from_program(std::string(QV5_BIN_DIR) + "/mcp_server/qv5_mcp", work.dir());
  bool failed = true;
  const std::string made = qv5_compress(layout, "rep.csv", "rep.qv5", "auto", true, &failed);
  EXPECT_FALSE(failed) << made;
  EXPECT_EQ(made.find("RAW fallback"), std::string::npos) << made;
  EXPECT_EQ(made.find("keep_queryable"), std::string::npos) << made;
  failed = true;
  const std::string answer = qv5_query(layout, "rep.qv5", "SELECT ts WHERE val = 2", &failed);
  EXPECT_FALSE(failed) << answer;
  EXPECT_NE(answer.find("# matched 2,000 "), std::string::npos) << answer;

  // NDJSON becomes a qjson container whose fields a query names; it used
  // to become a qcolumnar one whose columns were fragments of JSON.
  std::string ndjson;
  for (int i = 0; i < 300; ++i)
    ndjson += R"({"ts": )" + std::to_string(1700000000 + i) + R"(, "kind": ")" + (i % 3 ? "view" : "login") + "\"}\n";
  work.write("e.ndjson", ndjson);
  failed = true;
  const std::string events = qv5_compress(layout, "e.ndjson", "e.qv5", "auto", true, &failed);
  EXPECT_FALSE(failed) << events;
  EXPECT_NE(events.find("[qjson]"), std::string::npos) << events;
  failed = true;
  const std::string info = qv5_info(layout, "e.qv5", &failed);
  EXPECT_FALSE(failed) << info;
  EXPECT_NE(info.find("qjson"), std::string::npos) << info;
  failed = true;
  const std::string logins = qv5_query(layout, "e.qv5", "SELECT ts WHERE kind = 'login'", &failed);
  EXPECT_FALSE(failed) << logins;
  EXPECT_NE(logins.find("# matched 100 "), std::string::npos) << logins;

  // One event is NDJSON too: it used to be refused as neither a table nor
  // NDJSON although qjson reads it.
  work.write("first.ndjson", "{\"ts\": 1700000000, \"kind\": \"login\"}\n");
  failed = true;
  const std::string first = qv5_compress(layout, "first.ndjson", "first.qv5", "auto", true, &failed);
  EXPECT_FALSE(failed) << first;
  failed = true;
  const std::string one = qv5_query(layout, "first.qv5", "SELECT ts WHERE kind = 'login'", &failed);
  EXPECT_FALSE(failed) << one;
  EXPECT_NE(one.find("1700000000\n"), std::string::npos) << one;
  EXPECT_NE(one.find("# matched 1 "), std::string::npos) << one;
}

}  // namespace
}  // namespace qv5::mcp
