// One table of bounds over every road that takes one: each literal ('' 'a'
// 'nan' 'inf' '-inf' '1e3' '0x10' '1.0' 1.5 ' 1' '+1' '-0'), alone, beside a
// number bound and in BETWEEN, and a range open at both ends, on a column of
// whole numbers, of decimals, of text, of dates and of timestamps; and each
// date or time in the forms a person writes one (canonical, short as
// '2008-9-1', 'T'-separated, impossible as '2008-02-30', with an offset, a
// 'Z' or a zone's name, a date followed by a time of day or by other text,
// BC) on the columns of dates, of timestamps and of text; a signed number
// literal ('+5', '- 5') on every column;
// through `qv5 query`, `qv5 sql`, `qv5_sql`, the vault, MCP, `qv5remote`, the
// in-memory reader, the S3 gateway's select, the object store's /sql and
// select, the DuckDB bridge and its pushdown, `qv5_table scan`,
// `db_cold_tier query`, the desktop (a local path and a URL) and the Python
// package. The command lines' range forms (COL:LO:HI, col=LO..HI) read an
// end alike: empty is open, a number form is that number, any other text a
// literal read in the column's type. Each road answers what DuckDB's
// read_csv answers on the same CSV: refused alike (status 2, HTTP 400, an
// MCP error, a refused request in process) or the same number of rows.
// Where this system differs from DuckDB on purpose (a number bound on a
// text column) every road still gives one answer. A program, an MCP tool or
// a vault route added without a row here fails the test.
#include <gtest/gtest.h>

#include <arrow/table.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "engine/qv5.hpp"
#include "interop/duckdb/duckdb_bridge.hpp"
#include "query/vault.hpp"
#include "readers/qv5reader.hpp"
#include "readers/reader_common.hpp"
#include "services/s3_gateway/s3_gateway.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/db_cold_tier/db_cold_tier.hpp"

namespace qv5 {
namespace {

namespace fs = std::filesystem;
namespace duck = duckdb_bridge;

const std::string kBin = QV5_BIN_DIR;

// `src` made a queryable table container at `qv5`, quietly; its path.
std::string queryable_container(const std::string& src, const std::string& qv5) {
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  compress("qcolumnar", src, qv5, o);
  return qv5;
}

// 60 HDFS-like records: an integer pid, a decimal f, a text level, a date
// d and a timestamp ts, both over the months of a year, so that a date
// written short ('2008-9-1') orders otherwise as text than as a date, and
// the dates of d with a two-digit year (yy: '08-03-01'), which a CSV reader
// reads by a format it detects (as 2008).
std::string records() {
  const int pids[] = {13, 143, 148, 26, 35, 1234, 22, 99, 145, 3001, 100, 0};
  const char* fs_[] = {"0.5", "12.25", "150.0", "1000.5", "99.9", "3.0", "250.75", "7.125", "16.0", "1.5", "100.0", "0.0"};
  std::string text = "id,pid,f,level,component,d,ts,yy\n";
  for (int i = 1; i <= 60; ++i) {
    char d[16], ts[32];
    std::snprintf(d, sizeof d, "2008-%02d-%02d", 1 + (i * 5) % 12, 1 + (i * 7) % 28);
    std::snprintf(ts, sizeof ts, "2008-%02d-%02d %02d:%02d:%02d", 1 + (i * 7) % 12, 1 + (i * 3) % 28, (i * 5) % 24,
                  i % 60, (i * 7) % 60);
    text += std::to_string(i) + "," + std::to_string(pids[(i * 7) % 12]) + "," + fs_[(i * 5) % 12] + "," +
            (i % 3 ? "INFO" : "WARN") + ",dfs.DataNode$PacketResponder," + d + "," + ts + "," + (d + 2) + "\n";
  }
  return text;
}

struct Literal {
  const char* sql;   // as SQL writes it
  const char* text;  // its value
  bool quoted;
  bool temporal = false;  // a date or a time, asked of the columns of dates, timestamps and text
};
const Literal kLiterals[] = {
    {"''", "", true},        {"'a'", "a", true},     {"'nan'", "nan", true}, {"'inf'", "inf", true},
    {"'-inf'", "-inf", true}, {"'1e3'", "1e3", true}, {"'0x10'", "0x10", true}, {"'1.0'", "1.0", true},
    {"1.5", "1.5", false},   {"' 1'", " 1", true},   {"'+1'", "+1", true},   {"'-0'", "-0", true},
    {"'2008-09-01'", "2008-09-01", true, true},
    {"'2008-9-1'", "2008-9-1", true, true},
    {"'2008-09-01T12:30:00'", "2008-09-01T12:30:00", true, true},
    {"'2008-02-30'", "2008-02-30", true, true},
    {"'2008-09-01 12:30:00+02'", "2008-09-01 12:30:00+02", true, true},
    {"'2008-09-01 12:30:00Z'", "2008-09-01 12:30:00Z", true, true},
    {"'2008-09-01 12:30:00 UTC'", "2008-09-01 12:30:00 UTC", true, true},
    {"'2008-09-01 12:30:00 Europe/Paris'", "2008-09-01 12:30:00 Europe/Paris", true, true},
    {"'2008-9-1 7:05'", "2008-9-1 7:05", true, true},
    {"'2008-11-10 21:30:00'", "2008-11-10 21:30:00", true, true},
    {"'2008-11-10 25:00:00'", "2008-11-10 25:00:00", true, true},
    // A date and more: a time of day (24:00 too), or anything that is none.
    // DuckDB's cast to DATE reads each by its date, whatever follows it but
    // a digit; its cast to TIMESTAMP takes only a time of day there.
    {"'2008-09-01 10:00'", "2008-09-01 10:00", true, true},
    {"'2008-09-01 24:00:00'", "2008-09-01 24:00:00", true, true},
    {"'2008-09-01 25:00'", "2008-09-01 25:00", true, true},
    {"'2008-09-01 garbage'", "2008-09-01 garbage", true, true},
    {"'2008-09-01 10'", "2008-09-01 10", true, true},
    {"'2008-09-01x'", "2008-09-01x", true, true},
    {"'2008-09-01T'", "2008-09-01T", true, true},
    {"'2008-01-01 23:59:60'", "2008-01-01 23:59:60", true, true},
    {"'2008-09-01 Europe/Paris'", "2008-09-01 Europe/Paris", true, true},
    // A year before the era is written " (BC)", as DuckDB writes it; it reads
    // a bare "BC" as any other text after a date.
    {"'2008-09-01 BC'", "2008-09-01 BC", true, true},
    {"'2008-09-01 (BC)'", "2008-09-01 (BC)", true, true},
    // A sign before a number, with or without a blank, as SQL writes one; the
    // other roads are given the number it is.
    {"+5", "5", false}, {"- 5", "-5", false}, {"- -5", "5", false}, {"+ 150.0", "150.0", false},
};
const char* const kColumns[] = {"pid", "f", "level", "d", "ts", "yy"};
// Whether a column holds text that a CSV reader types as dates or times.
bool temporal_column(const std::string& col) { return col == "d" || col == "ts" || col == "yy"; }

// kOpen: a range without a bound, every row whose cell holds a value (the
// literal is not used).
enum Shape { kAlone, kBeside, kBetween, kOpen };
const char* const kShapeNames[] = {"alone", "beside a number", "in BETWEEN", "open at both ends"};

struct Ask {
  const char* col;
  Literal lit;
  Shape shape;
  std::string where() const {
    const std::string c = col;
    switch (shape) {
      case kAlone: return c + " >= " + lit.sql;
      case kBeside: return c + " >= " + lit.sql + " AND " + c + " <= 100000";
      case kBetween: return c + " BETWEEN " + lit.sql + " AND 100000";
      case kOpen: return c + " IS NOT NULL";
    }
    return "";
  }
  // The bound as a JSON request gives it: a text as a string, a number as one.
  std::string json_lit() const {
    if (shape == kOpen) return "null";
    return lit.quoted ? json_dumps(Json(std::string(lit.text))) : lit.text;
  }
  // [lo, hi] of a JSON request.
  std::string json_range() const {
    return "[" + json_lit() + ", " + (shape == kAlone || shape == kOpen ? "null" : "100000") + "]";
  }
  // A command line's range form: "COL:LO:HI" (`sep` ":") or "col=LO..HI"
  // (`sep` ".."), an empty end open.
  std::string command_line(const std::string& sep) const {
    return std::string(col) + (sep == ":" ? ":" : "=") + (shape == kOpen ? "" : lit.text) + sep +
           (shape == kAlone || shape == kOpen ? "" : "100000");
  }
  std::string shown() const { return where() + "  (" + kShapeNames[shape] + ")"; }
};

// A road's answer: refused, or a number of rows; nullopt when the road
// cannot put this request (said with the road).
struct Outcome {
  bool refused = false;
  int64_t rows = -1;
  std::string said;  // what the road answered, for a failure's message
  bool operator==(const Outcome& o) const { return refused == o.refused && (refused || rows == o.rows); }
};
std::string show(const Outcome& o) { return o.refused ? "refused" : std::to_string(o.rows) + " rows"; }

Outcome refused(std::string said) { return {true, -1, std::move(said)}; }
Outcome rows(int64_t n, std::string said = "") { return {false, n, std::move(said)}; }

using test::count_after;

// A program's answer: status 2 is a refusal, status 0 the count after
// `marker`; any other status is a failure of the test.
Outcome program_outcome(const test::ProgramResult& r, const std::string& marker) {
  if (r.status == 2) return refused(r.err + r.out);
  if (r.status != 0) return {false, -2, "status " + std::to_string(r.status) + ": " + r.err + r.out};
  return rows(count_after(r.out + "\n" + r.err, marker), r.err);
}

// An HTTP answer: 400 a refusal, 200 the JSON member `member`.
Outcome http_outcome(int status, const std::string& body, const char* member) {
  if (status == 400) return refused(body);
  if (status != 200) return {false, -2, "HTTP " + std::to_string(status) + ": " + body};
  const Json doc = json_loads(body);
  return doc.contains(member) ? rows(doc[member].get<int64_t>(), body) : Outcome{false, -2, body};
}

// An answer in process: a refused request (or the SQL front end's refusal)
// is a refusal; any other error fails the test.
Outcome in_process(const std::function<int64_t()>& run) {
  try {
    return rows(run());
  } catch (const RequestRefused& e) {
    return refused(e.what());
  } catch (const std::exception& e) {
    return {false, -2, std::string("error: ") + e.what()};
  }
}

// Status and body of one curl request.
std::pair<int, std::string> curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", "-o", "-", "-w", "\n%{http_code}"});
  const test::ProgramResult r = test::run_program("/usr/bin/curl", args);
  const size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {0, r.out};
  return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl)};
}

// A service program and the port its first line names after `marker`.
struct Service {
  Service(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
          const std::string& marker)
      : program(exe, args, env) {
    banner = program.line();
    const size_t at = banner.find(marker);
    if (at != std::string::npos) port = std::atoi(banner.c_str() + at + marker.size());
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  test::ServiceProgram program;
  std::string banner;
  int port = 0;
};

// One road: its name, the program of the build it is (or runs in), and how
// it answers an ask (nullopt where it cannot put it).
struct Road {
  std::string name;
  std::string program;
  std::function<std::optional<Outcome>(const Ask&)> answer;
};

// A value that the command lines read as a number (an optional "-",
// digits, an optional point and digits) cannot be given there as quoted
// text, an empty one is an open end, and one holding ".." cannot be given to
// col=LO..HI at all; one holding ":" is given to COL:LO:HI, which refuses
// it in a sentence naming the colon. Every command line puts a range open at both ends.
bool command_line_can_put(const Ask& a, const std::string& sep) {
  if (a.shape == kOpen) return true;
  if (!a.lit.quoted) return true;
  if (std::string(a.lit.text).empty() || (sep != ":" && std::string(a.lit.text).find(sep) != std::string::npos))
    return false;
  const bool number_form = std::holds_alternative<std::string>(detail::typed_bound(a.lit.text)) == false;
  const std::string col = a.col;
  return !(number_form && (col == "level" || temporal_column(col)));
}

// The services a table of roads asks: the object store holding `src` as
// qv5/m.csv, and the desktop with the session its page names.
struct Services {
  Services(const test::TempDir& dir, const std::string& src)
      : store(kBin + "/qv5_cloud", {"serve", dir.path("store"), "--port", "0"},
              {"QV5_CLOUD_TOKEN=t", "QV5_CLOUD_ACCESS_KEY", "QV5_CLOUD_SECRET_KEY", "QV5_CLOUD_MAX_ROWS"},
              " at http://127.0.0.1:"),
        desk_out("qv5-roads-desk-"),
        desk_tmp("qv5-roads-tmp-"),
        desktop(kBin + "/qv5_desktop", {"--port", "0", "--no-browser", "--outdir", desk_out.dir()},
                {"TMPDIR=" + desk_tmp.dir()}, "http://127.0.0.1:") {
    uploaded = store.port != 0 && curl({"-T", src, store.url("/qv5/m.csv")}).first == 200;
    if (desktop.port == 0) return;
    const std::string page = curl({desktop.url("/")}).second;
    const size_t at = page.find("name=\"qv5-session\" content=\"");
    if (at != std::string::npos) session = page.substr(at + 28, 32);
  }
  bool up() const { return uploaded && !session.empty(); }
  Service store;
  test::TempDir desk_out, desk_tmp;
  Service desktop;
  std::string session;
  bool uploaded = false;
};

// Programs that take no bound at all, and why.
const std::map<std::string, const char*> kNoBound = {
    {"qv5reader", "prints a container's schema; its reader (QV5Reader) is the 'qv5reader' road"},
    {"qv5_arrow", "takes columns, no bound; the library under it is the Python package's road"},
    {"lakehouse_adapter", "converts whole Parquet and ORC files"},
    {"qv5_attest", "attests a table's files"},
    {"qv5_bundle", "bundles and lists files"},
    {"qv5_live", "appends a growing file to a table"},
    {"qv5_doctor", "scans files for damage"},
    {"qv5_migrate", "converts folders of files"},
    {"qv5_watch", "watches folders"},
    {"qv5-optimize", "compresses media"},
    {"qv5-video", "compresses video"},
    {"qv5-tier", "moves objects between tiers"},
    {"delta_qv5", "tiers and lists Delta tables"},
    {"parquet_cold_gateway", "tiers and serves Parquet objects whole"},
    {"columnar_codec_harness", "codec harness"},
    {"json_derive_codec_harness", "codec harness"},
    {"json_shred_codec_harness", "codec harness"},
    {"log_template_codec_harness", "codec harness"},
    {"sshd_log_codec_harness", "codec harness"},
    {"osm_codec_harness", "codec harness"},
    {"osm_columnar_codec_harness", "codec harness"},
};
// Roads another table covers, and which.
const std::map<std::string, const char*> kCoveredElsewhere = {
    {"qv5_page", "the search page's bounds: PageBounds in tests/apps/page"},
};
// MCP tools that take no bound.
const std::set<std::string> kToolsWithoutBound = {"qv5_compress", "qv5_info", "qv5_verify_integrity"};

const std::string kMcpInit =
    R"({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": "2024-11-05", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})"
    "\n";

// The JSON-RPC replies of one MCP session fed `calls` (one per line).
std::vector<Json> mcp_session(const std::string& in_path, const std::string& calls) {
  write_file(in_path, kMcpInit + calls);
  const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  const test::ProgramResult r = test::start_program(kBin + "/mcp_server/qv5_mcp", {}, "", {}, in).wait();
  if (in >= 0) ::close(in);
  std::vector<Json> out;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(start, end - start);
    if (!line.empty()) out.push_back(json_loads(line));
    start = end + 1;
  }
  return out;
}

// MCP's qv5_query answers to `statements`, each on its container of
// `paths`, in one session, by their positions.
std::map<size_t, Outcome> mcp_answers(const std::string& in_path, const std::vector<std::string>& paths,
                                      const std::vector<std::string>& statements) {
  std::string calls;
  for (size_t i = 0; i < statements.size(); ++i)
    calls += json_dumps(Json{{"jsonrpc", "2.0"}, {"id", i + 1}, {"method", "tools/call"},
                             {"params", {{"name", "qv5_query"},
                                         {"arguments", {{"qv5_path", paths[i]}, {"sql", statements[i]}}}}}}) +
             "\n";
  std::map<size_t, Outcome> out;
  for (const Json& reply : mcp_session(in_path, calls)) {
    if (!reply.contains("id") || reply["id"].get<int64_t>() == 0 || !reply.contains("result")) continue;
    const Json& res = reply["result"];
    const std::string text = res["content"][0]["text"].get<std::string>();
    out[reply["id"].get<size_t>() - 1] =
        res.value("isError", false) ? refused(text) : rows(count_after(text, "# matched "), text);
  }
  return out;
}
// ... every one on `qv5`.
std::map<size_t, Outcome> mcp_answers(const std::string& in_path, const std::string& qv5,
                                      const std::vector<std::string>& statements) {
  return mcp_answers(in_path, std::vector<std::string>(statements.size(), qv5), statements);
}

// The Python package's answers to `cases` (each {"col": NAME, "range": [LO,
// HI]}) on `qv5`, in one run, by their positions: none where the package is
// not run (a sanitizer build).
std::vector<Outcome> python_answers([[maybe_unused]] const test::TempDir& dir, [[maybe_unused]] const std::string& qv5,
                                    [[maybe_unused]] const Json& cases) {
  std::vector<Outcome> out;
#ifdef QV5_PYTHON
  const std::string script = dir.write("roads.py", R"(import json, sys
sys.path.insert(0, sys.argv[1])
import qv5_arrow
out = []
for c in json.load(open(sys.argv[3], encoding="utf-8")):
    lo, hi = c["range"]
    try:
        out.append(qv5_arrow.to_arrow(sys.argv[2], where={c["col"]: (lo, hi)}).num_rows)
    except ValueError as e:
        out.append("refused: " + str(e))
    except Exception as e:
        out.append("error: " + type(e).__name__ + ": " + str(e))
print(json.dumps(out))
)");
  const test::ProgramResult r = test::run_program(QV5_PYTHON, {"-B", script, QV5_PYTHON_DIR, qv5,
                                                               dir.write("cases.json", json_dumps(cases))});
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return out;
  for (const Json& v : json_loads(r.out))
    out.push_back(!v.is_string()                               ? rows(v.get<int64_t>())
                  : v.get<std::string>().starts_with("refused") ? refused(v.get<std::string>())
                                                                : Outcome{false, -2, v.get<std::string>()});
#endif
  return out;
}

// A table of one segment holding `src`, for `qv5_table scan`, at `table`.
void one_segment_table(const test::TempDir& dir, const std::string& src, std::string& table) {
  table = dir.path("table");
  const test::ProgramResult r = test::run_program(kBin + "/qv5_table", {table, "append", src});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
}

// `db_cold_tier`'s archives, at `archives`, of the database table `m` that
// `statements` make in SQLite: its rows up to a `watermark` of 1000.
void archived_table(const test::TempDir& dir, const std::vector<std::string>& statements, const std::string& watermark,
                    std::string& archives) {
  archives = dir.path("archives");
  auto conn = db_cold_tier::open_sqlite(dir.path("m.db"));
  for (const std::string& sql : statements) conn->cursor()->execute(sql, {});
  conn->commit();
  conn->close();
  const test::ProgramResult r =
      test::run_program(kBin + "/db_cold_tier", {"archive", "--dsn", dir.path("m.db"), "--table", "m", "--watermark",
                                                 watermark, "--before", "1000", "--out", archives});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
}

// The roads the tables of bounds over every road ask, opened once on one or
// more CSVs, their queryable containers and the rows of the first in a
// database table: the object store holding each CSV and the desktop, an
// HTTP server of each container (qv5remote, the desktop's URL road), the S3
// gateway, and, on the first file, the in-memory reader, a table of one
// segment for `qv5_table scan`, the container attached to DuckDB as `t`,
// and `db_cold_tier`'s archives of the database table.
struct Roads {
  // One file: its CSV, its container, and the name the roads that take a
  // file by name know it by (NAME.csv in the store, /NAME.qv5 on the HTTP
  // server, NAME to the S3 gateway).
  struct File {
    std::string name, src, qv5;
  };
  // `statements` make the database table `m` in SQLite; its rows are
  // archived up to an id of 1000. Without statements there are no archives.
  void open(const test::TempDir& dir, const std::vector<File>& files, duck::Database& db,
            const std::vector<std::string>& statements) {
    services.emplace(dir, files.front().src);
    ASSERT_TRUE(services->up()) << services->store.banner << services->desktop.banner;
    for (const File& f : files) {
      if (f.name != "m") {
        ASSERT_EQ(curl({"-T", f.src, store().url("/qv5/" + f.name + ".csv")}).first, 200) << f.name;
      }
      served["/" + f.name + ".qv5"] = read_file(f.qv5);
      fs::copy_file(f.qv5, s3_root.path(f.name + ".qv5"));
    }
    // The map is whole before the server starts, which only reads it.
    server = std::make_unique<qv5::testing::HttpServer>([this](const qv5::testing::HttpRequest& r) {
      const auto it = served.find(r.target.substr(0, r.target.find('?')));
      return qv5::testing::serve_bytes(r, it == served.end() ? Bytes() : it->second);
    });
    remote_url = url(files.front().name);
    s3::S3GatewayOptions go;
    go.cache_dir = s3_cache.path("cache");
    gateway = std::make_unique<s3::S3Gateway>(s3_root.dir(), go);
    reader.emplace(files.front().qv5);
    ASSERT_NO_FATAL_FAILURE(one_segment_table(dir, files.front().src, table));
    duck::attach_qv5(db.connection(), "t", files.front().qv5);
    if (!statements.empty()) {
      ASSERT_NO_FATAL_FAILURE(archived_table(dir, statements, "id", archives));
    }
  }
  const Service& store() const { return services->store; }
  const Service& desktop() const { return services->desktop; }
  const std::string& session() const { return services->session; }
  // The HTTP server's URL of the container named `name`.
  std::string url(const std::string& name) const { return server->url("/" + name + ".qv5"); }

  std::optional<Services> services;
  std::map<std::string, Bytes> served;
  std::unique_ptr<qv5::testing::HttpServer> server;
  std::string remote_url;
  test::TempDir s3_root{"qv5-roads-s3-"}, s3_cache{"qv5-roads-s3c-"};
  std::unique_ptr<s3::S3Gateway> gateway;
  std::optional<QV5Reader> reader;
  std::string table, archives;
};

TEST(BoundRoads, EveryRoadReadsABoundAsDuckDBDoes) {
  test::TempDir dir("qv5-bound-roads-");
  const std::string src = dir.write("m.csv", records());
  const std::string qv5 = queryable_container(src, dir.path("m.qv5"));

  std::vector<Ask> asks;
  for (const char* col : kColumns) {
    for (const Literal& lit : kLiterals)
      if ((!lit.temporal && std::string(col) != "yy") || temporal_column(col) || std::string(col) == "level")
        for (Shape s : {kAlone, kBeside, kBetween}) asks.push_back({col, lit, s});
    asks.push_back({col, kLiterals[0], kOpen});
  }

  // DuckDB's answers on the CSV as its read_csv types it.
  duck::Database db;
  std::vector<Outcome> truth;
  for (const Ask& a : asks) {
    try {
      const ValueList r =
          duck::query_rows(db.connection(), "SELECT count(*) FROM read_csv('" + src + "') WHERE " + a.where());
      truth.push_back(rows(r.at(0).as<ValueTuple>().items.at(0).as<int64_t>()));
    } catch (const std::exception& e) {
      truth.push_back(refused(e.what()));
    }
  }

  // Batched roads answer every ask in one run: MCP and the Python package.
  std::map<std::string, Outcome> mcp;
  {
    std::vector<std::string> statements;
    std::vector<size_t> asked;
    for (size_t i = 0; i < asks.size(); ++i)
      if (asks[i].shape != kOpen) {
        statements.push_back("SELECT id WHERE " + asks[i].where());
        asked.push_back(i);
      }
    for (const auto& [k, o] : mcp_answers(dir.path("mcp.in"), qv5, statements)) mcp[asks[asked[k]].shown()] = o;
  }
  std::map<std::string, Outcome> python;
  {
    Json cases = Json::array();
    for (const Ask& a : asks) cases.push_back(Json{{"col", a.col}, {"range", json_loads(a.json_range())}});
    const std::vector<Outcome> got = python_answers(dir, qv5, cases);
    for (size_t i = 0; i < got.size(); ++i) python[asks[i].shown()] = got[i];
  }

  // The other roads; the database table holds the CSV's rows.
  std::vector<std::string> statements = {
      "CREATE TABLE m(id INTEGER, pid INTEGER, f REAL, level TEXT, component TEXT, d TEXT, ts TEXT, yy TEXT)"};
  {
    const std::string text = records();
    size_t at = text.find('\n') + 1;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      std::vector<std::string> cells;
      for (size_t s = at;;) {
        const size_t comma = text.find(',', s);
        if (comma == std::string::npos || comma > end) {
          cells.push_back(text.substr(s, end - s));
          break;
        }
        cells.push_back(text.substr(s, comma - s));
        s = comma + 1;
      }
      statements.push_back("INSERT INTO m VALUES (" + cells[0] + ", " + cells[1] + ", " + cells[2] + ", '" + cells[3] +
                           "', '" + cells[4] + "', '" + cells[5] + "', '" + cells[6] + "', '" + cells[7] + "')");
      at = end + 1;
    }
  }
  Roads fixture;
  ASSERT_NO_FATAL_FAILURE(fixture.open(dir, {{"m", src, qv5}}, db, statements));
  const Service& store = fixture.store();
  const Service& desktop = fixture.desktop();
  const std::string& session = fixture.session();
  const std::string& remote_url = fixture.remote_url;
  s3::S3Gateway& gateway = *fixture.gateway;
  const QV5Reader& reader = *fixture.reader;
  const std::string& table = fixture.table;
  const std::string& archives = fixture.archives;

  const auto range_of = [](const Ask& a) {
    return Predicate::between(detail::json_pred_value(json_loads(a.json_lit())),
                              a.shape == kAlone || a.shape == kOpen ? PredValue{} : PredValue(BigInt(100000)));
  };
  // The SQL the SQL roads take has no IS NOT NULL: a range open at both ends
  // is for the other roads.
  const auto sql_stmt = [](const Ask& a) { return "SELECT id WHERE " + a.where(); };
  const auto sql_puts = [](const Ask& a) { return a.shape != kOpen; };
  const std::vector<Road> roads = {
      {"qv5 query", "qv5",
       [&](const Ask& a) -> std::optional<Outcome> {
         if (!command_line_can_put(a, ":")) return std::nullopt;
         return program_outcome(
             test::run_program(kBin + "/qv5", {"query", qv5, "--where=" + a.command_line(":"), "--limit", "0"}),
             "# matched ");
       }},
      {"qv5 sql", "qv5",
       [&](const Ask& a) -> std::optional<Outcome> {
         if (!sql_puts(a)) return std::nullopt;
         return program_outcome(test::run_program(kBin + "/qv5", {"sql", qv5, "--", sql_stmt(a)}), "# matched ");
       }},
      {"qv5_sql", "qv5_sql",
       [&](const Ask& a) -> std::optional<Outcome> {
         if (!sql_puts(a)) return std::nullopt;
         return program_outcome(test::run_program(kBin + "/qv5_sql", {qv5, sql_stmt(a)}), "# matched ");
       }},
      {"vault (qv5 vault serve)", "qv5",
       [&](const Ask& a) -> std::optional<Outcome> {
         if (!sql_puts(a)) return std::nullopt;
         http::Request req;
         req.method = "POST";
         req.target = "/query";
         req.body = json_dumps(Json{{"sql", sql_stmt(a)}});
         const http::Response r = vault::handle(qv5, vault::VaultOptions{}, req);
         return http_outcome(r.status, r.body, "matched");
       }},
      {"MCP qv5_query", "mcp_server/qv5_mcp",
       [&](const Ask& a) -> std::optional<Outcome> {
         if (a.shape == kOpen) return std::nullopt;
         return mcp.at(a.shown());
       }},
      {"qv5remote", "qv5remote",
       [&](const Ask& a) -> std::optional<Outcome> {
         return program_outcome(
             test::run_program(kBin + "/qv5remote", {remote_url, "{\"" + std::string(a.col) + "\": " + a.json_range() + "}"}),
             "... ");
       }},
      {"in-memory reader (QV5Reader)", "qv5reader",
       [&](const Ask& a) -> std::optional<Outcome> {
         return in_process([&] {
           PredicateMap where;
           where.set(reader.resolve(ColumnRef(std::string(a.col))), range_of(a));
           return static_cast<int64_t>(reader.scan(where).rows.size());
         });
       }},
      {"S3 gateway select", "s3_read_gateway",
       [&](const Ask& a) -> std::optional<Outcome> {
         auto [status, answer] = gateway.select("m", JsonRequest("{\"where\": {\"" + std::string(a.col) + "\": " + a.json_range() + "}}"));
         return http_outcome(status, answer.dump(), "row_count");
       }},
      {"store /sql", "qv5_cloud",
       [&](const Ask& a) -> std::optional<Outcome> {
         if (!sql_puts(a)) return std::nullopt;
         auto [status, body] = curl({"-X", "POST", "-H", "Authorization: Bearer t", "-H", "Content-Type:", "--data-binary",
                                     json_dumps(Json{{"sql", "SELECT id FROM m.csv WHERE " + a.where()}}), store.url("/sql")});
         return http_outcome(status, body, "row_count");
       }},
      {"store select", "qv5_cloud",
       [&](const Ask& a) -> std::optional<Outcome> {
         auto [status, body] = curl({"-X", "POST", "-H", "Content-Type:", "--data-binary",
                                     "{\"where\": {\"" + std::string(a.col) + "\": " + a.json_range() + "}}",
                                     store.url("/qv5/m.csv?select")});
         return http_outcome(status, body, "row_count");
       }},
      {"DuckDB bridge pushdown", "qv5_duckdb",
       [&](const Ask& a) -> std::optional<Outcome> {
         return in_process([&] {
           duck::ReadOptions ro;
           const ColumnRef col = std::string(a.col);
           ro.where.push_back({col, range_of(a)});
           return static_cast<int64_t>(duck::read_qv5(qv5, ro).table->num_rows());
         });
       }},
      {"qv5_duckdb", "qv5_duckdb",
       [&](const Ask& a) -> std::optional<Outcome> {
         const test::ProgramResult r =
             test::run_program(kBin + "/qv5_duckdb", {qv5, "SELECT 'n=' || count(*) FROM t WHERE " + a.where()});
         if (r.status != 0) return refused(r.err + r.out);
         return rows(count_after(r.out, "n="), r.out);
       }},
      {"qv5_table scan", "qv5_table",
       [&](const Ask& a) -> std::optional<Outcome> {
         if (!command_line_can_put(a, ":")) return std::nullopt;
         const test::ProgramResult r = test::run_program(kBin + "/qv5_table", {table, "scan", a.command_line(":")});
         if (r.status == 2) return refused(r.err + r.out);
         if (r.status != 0) return Outcome{false, -2, r.err + r.out};
         return rows(std::atoll(r.out.c_str()), r.out);
       }},
      {"db_cold_tier query", "db_cold_tier",
       [&](const Ask& a) -> std::optional<Outcome> {
         if (!command_line_can_put(a, "..")) return std::nullopt;
         return program_outcome(test::run_program(kBin + "/db_cold_tier", {"query", "--out", archives, "--table", "m",
                                                                           "--where", a.command_line(".."),
                                                                           "--select", "id", "--limit", "1000"}),
                                "-- ");
       }},
      {"desktop /api/query", "qv5_desktop",
       [&](const Ask& a) -> std::optional<Outcome> {
         auto [status, body] = curl({"-X", "POST", "-H", "X-QV5-Session: " + session, "-H", "Content-Type: application/json",
                                     "--data-binary",
                                     "{\"path\": " + json_dumps(Json(qv5)) + ", \"limit\": 1000, \"where\": {\"" +
                                         std::string(a.col) + "\": " + a.json_range() + "}}",
                                     desktop.url("/api/query")});
         return http_outcome(status, body, "row_count");
       }},
      {"desktop /api/query (url)", "qv5_desktop",
       [&](const Ask& a) -> std::optional<Outcome> {
         auto [status, body] = curl({"-X", "POST", "-H", "X-QV5-Session: " + session, "-H", "Content-Type: application/json",
                                     "--data-binary",
                                     "{\"url\": " + json_dumps(Json(remote_url)) + ", \"limit\": 1000, \"where\": {\"" +
                                         std::string(a.col) + "\": " + a.json_range() + "}}",
                                     desktop.url("/api/query")});
         return http_outcome(status, body, "row_count");
       }},
      {"Python package (qv5_arrow)", "qv5_arrow",
       // Without the project's Python (a sanitizer build) the package is not run.
       [&](const Ask& a) -> std::optional<Outcome> {
         const auto it = python.find(a.shown());
         return it == python.end() ? std::nullopt : std::optional<Outcome>(it->second);
       }},
  };

  // Every program of the build has a road, takes no bound, or is covered by
  // another table; every MCP tool and every vault route likewise.
  std::set<std::string> known;
  for (const Road& r : roads) known.insert(fs::path(r.program).filename().string());
  for (const auto& [name, why] : kNoBound) known.insert(name);
  for (const auto& [name, why] : kCoveredElsewhere) known.insert(name);
  for (const std::string& p : test::built_program_paths(kBin)) {
    const std::string name = fs::path(p).filename().string();
    EXPECT_TRUE(known.count(name)) << name << " has no row: give it a road, or say why it takes no bound";
  }
  {
    const std::vector<Json> replies =
        mcp_session(dir.path("tools.in"), R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})" "\n");
    bool listed = false;
    for (const Json& reply : replies)
      if (reply.value("id", 0) == 1)
        for (const Json& tool : reply["result"]["tools"]) {
          listed = true;
          const std::string name = tool["name"].get<std::string>();
          EXPECT_TRUE(name == "qv5_query" || kToolsWithoutBound.count(name)) << "MCP tool " << name << " has no row";
        }
    EXPECT_TRUE(listed) << "the MCP server listed no tool";
  }
  for (const vault::Route& r : vault::routes())
    EXPECT_TRUE(std::string(r.target) == "/query" || std::string(r.target) == "/health")
        << "vault route " << r.target << " has no row";

  for (size_t i = 0; i < asks.size(); ++i) {
    const Ask& a = asks[i];
    const std::string col = a.col;
    // Where this system differs from DuckDB on purpose, every road still
    // gives one answer: a number bound on a text column compares
    // numerically (a cell that is no number matches nothing) where DuckDB
    // casts every cell and refuses, and so does a quoted bound that reads as
    // a number beside it (the column may hold numbers with empty cells).
    // A column of dates or times is no text column: there every bound is
    // DuckDB's.
    const std::optional<PredValue> num = a.lit.quoted ? detail::number_value(a.lit.text) : std::nullopt;
    const bool reads_as_number = !a.lit.quoted || (num && !(std::holds_alternative<double>(*num) &&
                                                            std::isnan(std::get<double>(*num))));
    // On dates a CSV reader reads by a format it detects from the values
    // (two-digit years), every bound is refused where DuckDB answers.
    const bool on_purpose =
        a.shape != kOpen && ((col == "level" && (a.shape == kAlone ? !a.lit.quoted : reads_as_number)) || col == "yy");
    std::optional<Outcome> first;
    std::string first_road;
    for (const Road& road : roads) {
      // DuckDB over the bridge answers as DuckDB, on purpose or not.
      if (on_purpose && road.name == "qv5_duckdb") continue;
      const std::optional<Outcome> got = road.answer(a);
      if (!got) continue;
      SCOPED_TRACE(road.name + " on " + a.shown());
      EXPECT_NE(got->rows, -2) << got->said;
      if (got->rows == -2) continue;
      // COL:LO:HI cannot carry a bound holding a colon: refused, the colon named.
      if ((road.name == "qv5 query" || road.name == "qv5_table scan") && a.shape != kOpen &&
          std::string(a.lit.text).find(':') != std::string::npos) {
        EXPECT_TRUE(got->refused && got->said.find("holds a ':' in a bound") != std::string::npos &&
                    got->said.find("qv5 sql") != std::string::npos)
            << got->said;
        continue;
      }
      if (!on_purpose) {
        EXPECT_EQ(show(*got), show(truth[i])) << "DuckDB: " << truth[i].said << "\nroad: " << got->said;
      } else if (col == "yy") {
        EXPECT_TRUE(got->refused) << "DuckDB: " << show(truth[i]) << "\nroad: " << got->said;
      } else if (first) {
        EXPECT_EQ(show(*got), show(*first)) << "unlike " << first_road << "\nroad: " << got->said;
      } else {
        first = got;
        first_road = road.name;
      }
    }
  }
}

// Cells DuckDB's read_csv types with care, each bound on every road of a
// request: hex and binary whole numbers and a "-" before a leading zero
// (0x10 is 16, -05 is -5), under a number bound and under one written as
// text; a headerless file whose first line is 0x10 above whole numbers,
// which is a row no zone map of its row group holds; "nan" beside decimals
// (a double); times of day, which compare as times (8:00:00 lies before
// 09:45:00). Each road answers read_csv's count.
TEST(BoundRoads, EveryRoadTypesCellsAsReadCsvDoes) {
  struct Case {
    const char* name;
    const char* text;
    const char* col;
    const char* where;  // as SQL writes it
    const char* range;  // [lo, hi] of a JSON request
    const char* csv_options = "";
  };
  const Case cases[] = {
      {"hex", "id,n\n1,5\n2,0x10\n3,-05\n4,7\n5,0b101\n", "n", "n BETWEEN 5 AND 100", "[5, 100]"},
      {"hex_text", "id,n\n1,5\n2,0x10\n3,-05\n4,7\n5,0b101\n", "n", "n BETWEEN '5' AND '100'", "[\"5\", \"100\"]"},
      {"signed_zeros", "id,n\n1,5\n2,-05\n3,-0007\n4,7\n", "n", "n BETWEEN '-6' AND '-1'", "[\"-6\", \"-1\"]"},
      {"hex_first", "0x10,a\n5,b\n7,c\n", "c0", "c0 BETWEEN 10 AND 20", "[10, 20]", ", names = ['c0', 'c1']"},
      {"nan", "id,x\n1,1.5\n2,nan\n3,100.5\n4,3\n", "x", "x BETWEEN '2' AND '200'", "[\"2\", \"200\"]"},
      {"times", "id,t\n1,09:30:00\n2,10:15:00\n3,8:00:00\n", "t", "t BETWEEN '07:00:00' AND '09:45:00'",
       "[\"07:00:00\", \"09:45:00\"]"},
  };
  test::TempDir dir("qv5-typed-roads-");
  duck::Database db;
  std::vector<Roads::File> files;
  std::vector<std::string> statements;
  std::vector<int64_t> truth;
  for (const Case& c : cases) {
    const std::string src = dir.write(std::string(c.name) + ".csv", c.text);
    files.push_back({c.name, src, queryable_container(src, dir.path(std::string(c.name) + ".qv5"))});
    const ValueList r = duck::query_rows(db.connection(), "SELECT count(*) FROM read_csv('" + src + "'" +
                                                             c.csv_options + ") WHERE " + c.where);
    truth.push_back(r.at(0).as<ValueTuple>().items.at(0).as<int64_t>());
    statements.push_back(std::string("SELECT * WHERE ") + c.where);
  }
  std::vector<std::string> containers;
  for (const Roads::File& f : files) containers.push_back(f.qv5);
  const std::map<size_t, Outcome> mcp = mcp_answers(dir.path("mcp.in"), containers, statements);
  // No database table: these roads take a file of their own per case.
  Roads fixture;
  ASSERT_NO_FATAL_FAILURE(fixture.open(dir, files, db, {}));
  const Service& store = fixture.store();
  s3::S3Gateway& gateway = *fixture.gateway;

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string qv5 = containers[i];
    const std::string json_where = "{\"" + std::string(c.col) + "\": " + c.range + "}";
    const Json range = json_loads(c.range);
    std::vector<std::pair<std::string, Outcome>> got;
    got.emplace_back("qv5 sql", program_outcome(test::run_program(kBin + "/qv5", {"sql", qv5, "--", std::string("SELECT * WHERE ") + c.where}),
                                                "# matched "));
    {
      http::Request req;
      req.method = "POST";
      req.target = "/query";
      req.body = json_dumps(Json{{"sql", std::string("SELECT * WHERE ") + c.where}});
      const http::Response r = vault::handle(qv5, vault::VaultOptions{}, req);
      got.emplace_back("vault", http_outcome(r.status, r.body, "matched"));
    }
    got.emplace_back("MCP qv5_query", mcp.count(i) ? mcp.at(i) : Outcome{false, -2, "no reply"});
    got.emplace_back("qv5remote", program_outcome(test::run_program(kBin + "/qv5remote",
                                                                     {fixture.url(c.name), json_where}),
                                                  "... "));
    got.emplace_back("in-memory reader", in_process([&] {
                       const QV5Reader reader(qv5);
                       PredicateMap where;
                       where.set(reader.resolve(ColumnRef(std::string(c.col))),
                                 Predicate::between(detail::json_pred_value(range[0]), detail::json_pred_value(range[1])));
                       return static_cast<int64_t>(reader.scan(where).rows.size());
                     }));
    {
      auto [status, answer] = gateway.select(c.name, JsonRequest("{\"where\": " + json_where + "}"));
      got.emplace_back("S3 gateway select", http_outcome(status, answer.dump(), "row_count"));
    }
    {
      auto [status, body] = curl({"-X", "POST", "-H", "Authorization: Bearer t", "-H", "Content-Type:", "--data-binary",
                                  json_dumps(Json{{"sql", "SELECT * FROM " + std::string(c.name) + ".csv WHERE " + c.where}}),
                                  store.url("/sql")});
      got.emplace_back("store /sql", http_outcome(status, body, "row_count"));
    }
    {
      auto [status, body] = curl({"-X", "POST", "-H", "Content-Type:", "--data-binary", "{\"where\": " + json_where + "}",
                                  store.url("/qv5/" + std::string(c.name) + ".csv?select")});
      got.emplace_back("store select", http_outcome(status, body, "row_count"));
    }
    {
      auto [status, body] = curl({"-X", "POST", "-H", "X-QV5-Session: " + fixture.session(), "-H",
                                  "Content-Type: application/json", "--data-binary",
                                  "{\"path\": " + json_dumps(Json(qv5)) + ", \"limit\": 1000, \"where\": " + json_where + "}",
                                  fixture.desktop().url("/api/query")});
      got.emplace_back("desktop /api/query", http_outcome(status, body, "row_count"));
    }
    for (const auto& [road, outcome] : got)
      EXPECT_EQ(show(outcome), show(rows(truth[i]))) << road << " on " << c.name << " (" << c.where << ")\n" << outcome.said;
  }
}

// A bound sent as a JSON number keeps its digits on every road that reads
// JSON, as the command line's bound does: an integer near 2^63 (which a
// double rounds to 2^63), one near -2^63 and a fraction between them, as a
// range and as [N, N], on columns of 64-bit integers (BIGINT to a CSV
// reader, which compares them exactly), and a number past a double's range
// (1E400).
TEST(BoundRoads, AJsonNumberKeepsItsDigitsOnEveryJsonRoad) {
  test::TempDir dir("qv5-bound-digits-");
  // huge: 9223372036854775600 + i (all below 2^63, which a double of any of
  // them is); low: -(9223372036854775600 + i).
  // ok: true on the even rows, false on the odd ones (a bool column).
  std::string csv = "id,huge,low,ok\n";
  for (int i = 0; i < 200; ++i) {
    char row[112];
    std::snprintf(row, sizeof row, "%d,%llu,-%llu,%s\n", i,
                  static_cast<unsigned long long>(9223372036854775600ULL + static_cast<unsigned>(i)),
                  static_cast<unsigned long long>(9223372036854775600ULL + static_cast<unsigned>(i)),
                  i % 2 ? "false" : "true");
    csv += row;
  }
  const std::string src = dir.write("d.csv", csv);
  const std::string qv5 = queryable_container(src, dir.path("d.qv5"));

  struct Ask {
    const char* col;
    const char* range;  // [lo, hi] as JSON
    const char* where;  // the same as the command line writes it
    int64_t rows;
  };
  const Ask asks[] = {
      {"huge", "[9223372036854775700, null]", "huge:9223372036854775700:", 100},
      {"huge", "[9223372036854775700, 9223372036854775700]", "huge:9223372036854775700:9223372036854775700", 1},
      // A fraction keeps its exact value too.
      {"huge", "[9223372036854775699.5, null]", "huge:9223372036854775699.5:", 100},
      // The largest 64-bit integer, which the JSON reader holds exactly.
      {"huge", "[9223372036854775807, null]", "huge:9223372036854775807:", 0},
      {"low", "[null, -9223372036854775700]", "low::-9223372036854775700", 100},
      {"low", "[-9223372036854775700, -9223372036854775700]", "low:-9223372036854775700:-9223372036854775700", 1},
      // An exponent form is the same number: its digits stand too.
      {"huge", "[9.2233720368547757000e18, null]", "huge:9.2233720368547757000e18:", 100},
      {"huge", "[9223372036854775700E0, 9223372036854775700e+0]",
       "huge:9223372036854775700E0:9223372036854775700e+0", 1},
      {"low", "[-92233720368547757.00e2, -922337203685477570000e-2]",
       "low:-92233720368547757.00e2:-922337203685477570000e-2", 1},
      // A number past a double's range is a number too, read from its text
      // as the command line reads it, never refused as no JSON.
      {"huge", "[1E400, null]", "huge:1E400:", 0},
      {"huge", "[null, 1e400]", "huge::1e400", 200},
      {"low", "[-1E400, null]", "low:-1E400:", 200},
      {"low", "[-1e+999, -1E400]", "low:-1e+999:-1E400", 0},
      // A boolean is the text a bool column's cells hold.
      {"ok", "[true, true]", "ok:true:true", 100},
      {"ok", "[\"=\", false]", "ok:false:false", 100},
  };

  duck::Database db;
  Roads fixture;
  ASSERT_NO_FATAL_FAILURE(fixture.open(dir, {{"d", src, qv5}}, db, {}));
  const Service& store = fixture.store();
  const Service& desktop = fixture.desktop();
  const std::string& session = fixture.session();
  s3::S3Gateway& gateway = *fixture.gateway;

  const auto where_body = [](const Ask& a) { return "{\"where\": {\"" + std::string(a.col) + "\": " + a.range + "}}"; };
  const std::vector<std::pair<std::string, std::function<Outcome(const Ask&)>>> roads = {
      {"qv5 query (the command line)",
       [&](const Ask& a) {
         return program_outcome(test::run_program(kBin + "/qv5", {"query", qv5, "--where=" + std::string(a.where), "--limit", "0"}),
                                "# matched ");
       }},
      {"qv5remote",
       [&](const Ask& a) {
         return program_outcome(
             test::run_program(kBin + "/qv5remote", {fixture.remote_url, "{\"" + std::string(a.col) + "\": " + a.range + "}"}),
             "... ");
       }},
      {"S3 gateway select",
       [&](const Ask& a) {
         http::Request req;
         req.method = "POST";
         req.target = "/qv5/d?select";
         req.body = where_body(a);
         req.peer = "127.0.0.1";
         const http::Response r = gateway.handle(req);
         return http_outcome(r.status, std::string(r.payload()), "row_count");
       }},
      {"store select",
       [&](const Ask& a) {
         auto [status, body] = curl({"-X", "POST", "-H", "Content-Type:", "--data-binary", where_body(a),
                                     store.url("/qv5/d.csv?select")});
         return http_outcome(status, body, "row_count");
       }},
      {"desktop /api/query",
       [&](const Ask& a) {
         auto [status, body] = curl({"-X", "POST", "-H", "X-QV5-Session: " + session, "-H", "Content-Type: application/json",
                                     "--data-binary",
                                     "{\"path\": " + json_dumps(Json(qv5)) + ", \"limit\": 1000, \"where\": {\"" +
                                         std::string(a.col) + "\": " + a.range + "}}",
                                     desktop.url("/api/query")});
         return http_outcome(status, body, "row_count");
       }},
  };
  for (const Ask& a : asks)
    for (const auto& [name, answer] : roads) {
      SCOPED_TRACE(name + ": " + a.col + " " + a.range);
      const Outcome got = answer(a);
      EXPECT_EQ(show(got), show(rows(a.rows))) << got.said;
    }
}

// A float NaN or infinity, which only the roads that take a typed number in
// process can put (the Python package, the in-memory reader, the DuckDB
// bridge's pushdown), reads as its text does on every road: refused on a
// column of whole numbers, compared on one of decimals.
TEST(BoundRoads, AFloatNaNOrInfinityReadsAsItsText) {
  test::TempDir dir("qv5-bound-floats-");
  const std::string src = dir.write("m.csv", records());
  const std::string qv5 = queryable_container(src, dir.path("m.qv5"));
  struct Ask {
    const char* col;
    const char* word;
    bool beside;
  };
  std::vector<Ask> asks;
  for (const char* col : {"pid", "f"})
    for (const char* word : {"nan", "inf", "-inf"})
      for (bool beside : {false, true}) asks.push_back({col, word, beside});
  const auto shown = [](const Ask& a, bool as_float) {
    return std::string(a.col) + " from " + (as_float ? "float " : "text ") + a.word + (a.beside ? " to 100000" : "");
  };
  const auto hi = [](const Ask& a) { return a.beside ? PredValue(BigInt(100000)) : PredValue{}; };

  const QV5Reader reader(qv5);
  std::map<std::string, std::map<std::string, Outcome>> got;  // road -> ask -> outcome
  for (const Ask& a : asks)
    for (bool as_float : {false, true}) {
      const PredValue lo = as_float ? PredValue(std::strtod(a.word, nullptr)) : PredValue(std::string(a.word));
      got["in-memory reader"][shown(a, as_float)] = in_process([&] {
        PredicateMap where;
        where.set(reader.resolve(ColumnRef(std::string(a.col))), Predicate::between(lo, hi(a)));
        return static_cast<int64_t>(reader.scan(where).rows.size());
      });
      got["DuckDB bridge pushdown"][shown(a, as_float)] = in_process([&] {
        duck::ReadOptions ro;
        ro.where.push_back({ColumnRef(std::string(a.col)), Predicate::between(lo, hi(a))});
        return static_cast<int64_t>(duck::read_qv5(qv5, ro).table->num_rows());
      });
    }
#ifdef QV5_PYTHON
  {
    Json cases = Json::array();
    for (const Ask& a : asks)
      for (bool as_float : {false, true})
        cases.push_back(Json{{"col", a.col}, {"word", a.word}, {"float", as_float}, {"beside", a.beside}});
    const std::string script = dir.write("floats.py", R"(import json, sys
sys.path.insert(0, sys.argv[1])
import qv5_arrow
out = []
for c in json.load(open(sys.argv[3])):
    lo = float(c["word"]) if c["float"] else c["word"]
    try:
        out.append(qv5_arrow.to_arrow(sys.argv[2], where={c["col"]: (lo, 100000 if c["beside"] else None)}).num_rows)
    except ValueError as e:
        out.append("refused: " + str(e))
    except Exception as e:
        out.append("error: " + type(e).__name__ + ": " + str(e))
print(json.dumps(out))
)");
    const test::ProgramResult r = test::run_program(QV5_PYTHON, {"-B", script, QV5_PYTHON_DIR, qv5,
                                                                 dir.write("cases.json", json_dumps(cases))});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json answers = json_loads(r.out);
    size_t i = 0;
    for (const Ask& a : asks)
      for (bool as_float : {false, true}) {
        const Json& v = answers.at(i++);
        got["Python package (qv5_arrow)"][shown(a, as_float)] =
            !v.is_string()                             ? rows(v.get<int64_t>())
            : v.get<std::string>().starts_with("refused") ? refused(v.get<std::string>())
                                                          : Outcome{false, -2, v.get<std::string>()};
      }
  }
#endif
  for (const auto& [road, answers] : got)
    for (const Ask& a : asks) {
      SCOPED_TRACE(road + ": " + shown(a, true));
      const Outcome& text = answers.at(shown(a, false));
      const Outcome& number = answers.at(shown(a, true));
      EXPECT_NE(number.rows, -2) << number.said;
      EXPECT_EQ(show(number), show(text)) << "as text: " << text.said << "\nas a float: " << number.said;
      // Whole numbers meet no NaN and no infinity in any form.
      if (std::string(a.col) == "pid") {
        EXPECT_TRUE(number.refused) << number.said;
      }
    }
}

}  // namespace
}  // namespace qv5

namespace qv5 {
namespace {

// DuckDB's reading of a text as a bound on a column of dates or times, and
// this system's (time_bound): the day or microsecond it is, "inf" or "-inf",
// or "refused". Timestamps with a zone are asked only where the text names
// its zone (DuckDB reads any other in its own zone, which this system
// refuses to guess).
TEST(DatesAndTimes, ABoundReadsAsDuckDBCastsIt) {
  const char* const texts[] = {
      "2024-01-31", "2024-1-31", "2024-1-1", "24-01-31", "2024/01/31", "2024\\01\\31", "2024 01 31", "2024-01/31",
      "2024.01.31", "20240131", "2024-01", "2024", "", " ", "  2024-01-31  ", "2024-01-31abc", "2024-01-310",
      "2024-02-29", "2023-02-29", "2024-02-30", "2024-13-01", "2024-00-10", "2024-01-00", "0000-01-01",
      "-0044-03-15", "0044-03-15 (BC)", "0044-03-15 (bc)", "0000-03-15 (BC)", "1-01-01", "99999-12-31",
      "5881580-07-10", "5881580-07-11", "-5877641-06-25", "-5877641-06-24", "infinity", "-infinity", "inf", "-inf",
      "INFINITY", "infin", "epoch", "EPOCH", "epoch ", "epo", "nan", "a", "2024-01-31 10:00:00",
      "2024-01-31T10:00:00", "2024-01-31T10:00", "2024-01-31 10:00", "2024-01-31 10:", "2024-01-31 10",
      "2024-01-31 9:5:7", "2024-01-31 10:00:00.5", "2024-01-31 10:00:00.123456789", "2024-01-31 10:00:00.",
      "2024-01-31 24:00:00", "2024-01-31 24:00:01", "2024-01-31 23:60:00", "2024-01-31 23:59:60",
      "2024-01-31 100:00:00", "2024-01-31  10:00:00", "2024-01-31 10:00:00 ", "2024-01-31 10:00 ",
      "2024-01-31 10:00:00Z", "2024-01-31 10:00:00z", "2024-01-31 10:00:00+02", "2024-01-31 10:00:00-02",
      "2024-01-31 10:00:00+0230", "2024-01-31 10:00:00+02:30", "2024-01-31 10:00:00-02:30:15",
      "2024-01-31 10:00:00+2", "2024-01-31 10:00:00 +02", "2024-01-31 10:00:00 UTC", "2024-01-31 10:00:00 utc",
      "2024-01-31 10:00:00 GMT", "2024-01-31 10:00:00 Europe/Paris", "2024-01-31 10:00:00x",
      "2024-01-31 10:00:00 UTC x", "2024-01-31 10:00:00Z ", "2024-01-31T10:00:00.25+01:00",
      "294247-01-10 04:00:54.775806", "294247-01-10 04:00:54.775807", "-290308-12-21 19:59:05.224193",
      "2024-01-31 10:00:00 (BC)", "infinity 10:00", "epoch 10:00",
      // A date and more than a time of day.
      "2024-02-01 25:00", "2024-02-01 garbage", "2024-02-01x", "2024-02-01T", "2024-02-01 ", "2024-02-01\t",
      "2020-01-01 Europe/Paris", "2024-03-01 BC", "2024-03-01 AD", "2024-03-01 (BC)", "2024-03-01 (BC) 10:00",
      "2024-03-01 (BC)x", "2024-02-01 10:00 Europe/Paris", "2024-02-01 10:00:00 UTC", "2024-02-01T10:00:00-05",
      "2024-02-01 10:00:00.5Z", "2024-02-01 10:", "5881580-07-10 10:00",
  };
  duck::Database db;
  const auto ask = [&](const std::string& sql) -> std::string {
    try {
      return duck::query_rows(db.connection(), sql).at(0).as<ValueTuple>().items.at(0).as<std::string>();
    } catch (const std::exception&) {
      return "refused";
    }
  };
  const auto ours = [](const std::string& text, TimeKind kind) -> std::string {
    try {
      const PredValue v = detail::time_bound(PredValue(text), kind, 0);
      const BigInt& b = std::get<BigInt>(v);
      if (b == BigInt(INT64_MAX)) return "inf";
      if (b == BigInt(-INT64_MAX)) return "-inf";
      return b.str();
    } catch (const RequestRefused&) {
      return "refused";
    }
  };
  const auto quoted = [](const std::string& t) {
    std::string q = "'";
    for (char c : t) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
  };
  duck::query_rows(db.connection(), "SET TimeZone = 'UTC'");
  std::set<std::string> answers;
  for (const std::string text : texts) {
    SCOPED_TRACE(quoted(text));
    const std::string x = "CAST(" + quoted(text) + " AS ";
    const std::string date = ask("SELECT CASE WHEN isinf(x) THEN (CASE WHEN x > DATE '1970-01-01' THEN 'inf' ELSE "
                                 "'-inf' END) ELSE CAST(x - DATE '1970-01-01' AS VARCHAR) END FROM (SELECT " + x +
                                 "DATE) AS x)");
    EXPECT_EQ(ours(text, TimeKind::date), date) << "as a date";
    const auto stamp = [&](const char* type) {
      return ask(std::string("SELECT CASE WHEN isinf(x) THEN (CASE WHEN x > TIMESTAMP '1970-01-01' THEN 'inf' ELSE "
                             "'-inf' END) ELSE CAST(epoch_us(x) AS VARCHAR) END FROM (SELECT ") + x + type + ") AS x)");
    };
    EXPECT_EQ(ours(text, TimeKind::timestamp), stamp("TIMESTAMP")) << "as a timestamp";
    // A zone given by name or not at all is refused on purpose.
    const std::string zoned = ours(text, TimeKind::timestamptz);
    if (zoned != "refused") {
      EXPECT_EQ(zoned, stamp("TIMESTAMPTZ")) << "as a timestamp with a time zone";
    }
    answers.insert(date);
  }
  // Each kind of answer is there: refusals, days, and the infinities.
  EXPECT_TRUE(answers.count("refused") && answers.count("inf") && answers.count("-inf") && answers.size() > 10);
}

// The type DuckDB's read_csv gives a column of values, and TimeJudge's, as
// far as dates and times go (values in file order, a blank line a null),
// and each value as both read it. Where the reader reads a column by a
// format it detects from the values (a two-digit year as 19xx or 20xx, one
// way of writing a date after another), TimeJudge says so (by_format), and
// DuckDB's reading indeed is not each value's own: the file is refused, read
// as text, or its values differ.
TEST(DatesAndTimes, AColumnIsTypedAsACsvReaderTypesIt) {
  struct Case {
    std::vector<const char*> values;
    bool by_format = false;
  };
  const Case cases[] = {
      {{"2024-01-02", "2024-2-1", "2024-12-31"}},
      {{"2024/01/02", "2024/1/3"}},
      {{"2024-01-02", "", "2024-01-03"}},
      {{"  2024-01-02", "2024-01-03  "}},
      {{"infinity", "2024-01-02", "-infinity"}},
      {{"2024-01-02 10:00:00", "2024-01-03T11:00"}},
      {{"2024-01-02 10:00:00", "2024-01-02", "2024-01-02 24:00:00"}},
      {{"2024-01-02", "2024-01-02 10:00:00"}},
      {{"2024-01-02 10:00:00 UTC", "2024-01-03 10:00:00"}},
      {{"2024-01-02 10:00:00+02", "2024-01-02 10:00:00Z"}},
      {{"2024-01-02 10:00:00Z", "2024-01-02 11:00:00-05:30"}},
      {{"2024-01-02 10:00:00", "2024-01-02 11:00:00+01"}},
      {{"2024-01-02", "x"}},
      {{"2024-02-30", "2024-01-02"}},
      {{"2024-01-02", "2024-01-02 10"}},
      {{"10:00:00", "11:00:00"}},
      {{"1", "2"}},
      {{"2024-01-02", "2024\\01\\03", "0024-01-05 (BC)"}},
      {{"0024-01-02", "024-01-03", "12345-01-04", "2024-1-5"}},
      {{"2024 01 02", "2024 1 3"}},
      // Two-digit years: read as 20xx or 19xx by the format the values allow.
      {{"24-01-05", "99-12-31"}, true},
      {{"24-01-05 10:00:00", "69-02-01 11:00:00"}, true},
      {{"24/01/05", "24/02/06"}, true},
      // One way of writing a date after another.
      {{"2024-01-05", "2024/01/06"}, true},
      {{"2024/01/05", "2024-01-06"}, true},
      {{"2024 01 05", "2024-01-06"}, true},
      {{"2024-01-05", "24-01-06"}, true},
      {{"0024-01-05", "24-01-06"}, true},
      {{"2024-01-05 10:00:00", "2024/01/06 10:00:00"}, true},
      {{"2024/01/05 10:00:00", "2024-01-06 10:00:00"}, true},
      // Timestamps with another separator, read by formats that ask for a
      // time written in full.
      {{"2024/01/02 10:00:00", "2024/1/3 11:00"}, true},
  };
  test::TempDir dir("qv5-time-judge-");
  duck::Database db;
  duck::query_rows(db.connection(), "SET TimeZone = 'UTC'");
  const auto one = [&](const std::string& sql) {
    return duck::query_rows(db.connection(), sql).at(0).as<ValueTuple>().items.at(0).as<std::string>();
  };
  for (const Case& c : cases) {
    std::string csv = "v,n\n";
    detail::TimeJudge judge;
    for (const char* v : c.values) {
      csv += std::string(v) + ",1\n";
      if (*v) judge.add(v);
    }
    SCOPED_TRACE(csv);
    const std::string path = dir.write("c.csv", csv);
    const std::string from = " FROM read_csv('" + path + "', header = true)";
    // DuckDB's type and values ("null" for a null), or "refused".
    std::string duck_type = "refused";
    std::vector<std::string> duck_values;
    try {
      duck_type = one("SELECT typeof(v)" + from + " LIMIT 1");
      const std::string value =
          duck_type == "DATE"        ? "CAST(v - DATE '1970-01-01' AS VARCHAR)"
          : duck_type == "TIMESTAMP" ? "CAST(epoch_us(v) AS VARCHAR)"
                                     : "";
      if (!value.empty())
        for (const Value& row : duck::query_rows(db.connection(), "SELECT CASE WHEN v IS NULL THEN 'null' WHEN "
                                                                  "isinf(v) THEN 'inf' ELSE " + value + " END" + from))
          duck_values.push_back(row.as<ValueTuple>().items.at(0).as<std::string>());
    } catch (const std::exception&) {
      duck_type = "refused";
    }
    // Each value as this system reads it in a column of `kind`.
    const auto ours_values = [&](TimeKind kind) {
      std::vector<std::string> out;
      for (const char* v : c.values) {
        const std::optional<int64_t> t = detail::time_value(v, kind);
        out.push_back(!t ? "null" : *t == INT64_MAX || *t == -INT64_MAX ? "inf" : std::to_string(*t));
      }
      return out;
    };
    const TimeKind kind = judge.kind();
    if (c.by_format) {
      EXPECT_EQ(kind, TimeKind::by_format) << "DuckDB: " << duck_type;
      const bool each_its_own = (duck_type == "DATE" && duck_values == ours_values(TimeKind::date)) ||
                                (duck_type == "TIMESTAMP" && duck_values == ours_values(TimeKind::timestamp));
      EXPECT_FALSE(each_its_own) << "DuckDB reads each value as its own: " << duck_type;
      continue;
    }
    const std::string ours = kind == TimeKind::date                                        ? "DATE"
                             : kind == TimeKind::timestamp                                 ? "TIMESTAMP"
                             : kind == TimeKind::timestamptz || kind == TimeKind::unreadable ? "TIMESTAMP WITH TIME ZONE"
                                                                                           : "other";
    const bool duck_time = duck_type == "DATE" || duck_type == "TIMESTAMP" || duck_type == "TIMESTAMP WITH TIME ZONE";
    EXPECT_EQ(ours, duck_time ? duck_type : "other") << "DuckDB: " << duck_type;
    if (kind == TimeKind::date || kind == TimeKind::timestamp) {
      EXPECT_EQ(ours_values(kind), duck_values);
    }
  }
}


// A range form that splits at every colon (`qv5 query --where COL:LO:HI`,
// `qv5_table scan col:lo:hi`) cannot carry a bound holding one, as a time
// of day does. Every range whose colon may belong to a bound is refused
// there, on every column type, with one sentence whose hint writes the
// user's own bounds with the operator each end stands for; a range of two
// numbers is honoured on a column of numbers. The roads that take a bound
// whole (qv5 sql, qv5remote, the store's /sql and select, the desktop, MCP)
// answer the bound the user meant as DuckDB answers it.
TEST(BoundRoads, AColonTheRangeFormsCannotCarryIsRefusedThereAndTakenWholeElsewhere) {
  test::TempDir dir("qv5-colon-roads-");
  std::string csv = "id,n,name,d,ts,t,my col\n";
  for (int i = 1; i <= 30; ++i) {
    char row[160];
    std::snprintf(row, sizeof row, "%d,%d.5,w%d,2024-01-%02d,2024-01-%02d %02d:00:00,%02d:%02d:00,2024-01-%02d %02d:00:00\n",
                  i, i, i, i, 1 + i / 3, (i * 5) % 24, 6 + i / 2, (i * 15) % 60, 1 + i / 3, (i * 5) % 24);
    csv += row;
  }
  const std::string src = dir.write("m.csv", csv);
  const std::string qv5 = queryable_container(src, dir.path("m.qv5"));

  // The request as a whole-bound road takes it: a column and its ends (a
  // text, a number, or open).
  struct Whole {
    const char* col;
    std::optional<std::string> lo, hi;
    bool numbers = false;
    std::string sql_col() const {
      return std::string(col).find(' ') == std::string::npos ? col : "\"" + std::string(col) + "\"";
    }
    std::string lit(const std::string& v) const { return numbers ? v : "'" + v + "'"; }
    std::string where() const {
      if (lo && hi) return sql_col() + " BETWEEN " + lit(*lo) + " AND " + lit(*hi);
      return sql_col() + (lo ? " >= " + lit(*lo) : " <= " + lit(*hi));
    }
    std::string json_range() const {
      const auto end = [&](const std::optional<std::string>& v) {
        return !v ? std::string("null") : numbers ? *v : json_dumps(Json(*v));
      };
      return "{" + json_dumps(Json(col)) + ": [" + end(lo) + ", " + end(hi) + "]}";
    }
  };
  struct Case {
    std::string range;        // as typed after --where
    const char* hint;         // the refusal's hint; nullptr where the range is honoured
    Whole whole;              // what the range or its hint asks, for the roads that take a bound whole
  };
  const Case cases[] = {
      // Two colons whose second is a time of day's: a column and a time as
      // much as a range. Two numbers are the range on a column of numbers
      // alone; on text, dates, timestamps and times of day they are refused.
      {"t:10:30", "t = '10:30' (or >=, <=), or for the numbers WHERE t BETWEEN 10 AND 30", {"t", "10:30", {}}},
      {"name:10:30", "name = '10:30' (or >=, <=), or for the numbers WHERE name BETWEEN 10 AND 30",
       {"name", "10:30", {}}},
      {"d:10:30", "d = '10:30' (or >=, <=), or for the numbers WHERE d BETWEEN 10 AND 30", {"d", "2024-01-10", {}}},
      {"ts:10:30", "ts = '10:30' (or >=, <=), or for the numbers WHERE ts BETWEEN 10 AND 30",
       {"ts", "2024-01-05 10:30", {}}},
      {"id:10:20", nullptr, {"id", "10", "20", true}},
      {"n:10:30", nullptr, {"n", "10", "30", true}},
      {"id:0:30", nullptr, {"id", "0", "30", true}},
      {"id:10:", nullptr, {"id", "10", {}, true}},
      {"id::20", nullptr, {"id", {}, "20", true}},
      // A time of day split in two: a text and a number on any column.
      {"ts:2024-01-05 10:00", "ts = '2024-01-05 10:00' (or >=, <=)", {"ts", "2024-01-05 10:00", {}}},
      {"d:2024-01-05 10:00", "d = '2024-01-05 10:00' (or >=, <=)", {"d", "2024-01-05", {}}},
      {"n:2024-01-05 10:00", "n = '2024-01-05 10:00' (or >=, <=)", {"n", "5", {}, true}},
      {"name:w1 10:00", "name = 'w1 10:00' (or >=, <=)", {"name", "w1 10:00", {}}},
      {"t:10:30:00", "t = '10:30:00' (or >=, <=)", {"t", "10:30:00", {}}},
      // More than two colons: the user's own ends, each with its operator;
      // where more than one colon could part them, every reading.
      {"ts:2024-01-03 10:00:2024-01-05 10:00", "ts >= '2024-01-03 10:00' AND ts <= '2024-01-05 10:00'",
       {"ts", "2024-01-03 10:00", "2024-01-05 10:00"}},
      {"ts:2024-01-03:2024-01-05 10:00", "ts >= '2024-01-03' AND ts <= '2024-01-05 10:00'",
       {"ts", "2024-01-03", "2024-01-05 10:00"}},
      {"t:10:00:11:00", "t >= '10:00' AND t <= '11:00'", {"t", "10:00", "11:00"}},
      {"t:08:00:00:13:30:00", "t >= '08:00:00' AND t <= '13:30:00'", {"t", "08:00:00", "13:30:00"}},
      {"ts:10:00:20", "ts = '10:00:20' (or >=, <=)", {"t", "10:00:20", {}}},
      {"t:08:00:00:", "t >= '08:00:00'", {"t", "08:00:00", {}}},
      {"t::11:00:00", "t <= '11:00:00'", {"t", {}, "11:00:00"}},
      {"ts:2024-01-31 10:00:", "ts >= '2024-01-31 10:00'", {"ts", "2024-01-31 10:00", {}}},
      {"ts::2024-01-31 10:00", "ts <= '2024-01-31 10:00'", {"ts", {}, "2024-01-31 10:00"}},
      {"ts::it's 10:00", "ts <= 'it''s 10:00'", {"ts", {}, "2024-01-05"}},
      {"id:2024-01-05 10:00:", "id >= '2024-01-05 10:00'", {"id", "5", {}, true}},
      {"my col:2024-01-03 10:00:", "\"my col\" >= '2024-01-03 10:00'", {"my col", "2024-01-03 10:00", {}}},
  };

  // The roads that take a bound whole, and the table for `qv5_table scan`.
  duck::Database db;
  Roads fixture;
  ASSERT_NO_FATAL_FAILURE(fixture.open(dir, {{"m", src, qv5}}, db, {}));
  const Service& store = fixture.store();
  const Service& desktop = fixture.desktop();
  const std::string& session = fixture.session();
  const std::string& remote_url = fixture.remote_url;
  const std::string& table = fixture.table;
  std::map<std::string, Outcome> mcp;
  {
    std::vector<std::string> statements;
    for (const Case& c : cases) statements.push_back("SELECT id WHERE " + c.whole.where());
    for (const auto& [i, o] : mcp_answers(dir.path("mcp.in"), qv5, statements)) mcp[cases[i].range] = o;
  }

  struct ColonRoad {
    std::string name;
    std::function<Outcome(const std::string& range)> answer;
  };
  const std::vector<ColonRoad> colon_roads = {
      {"qv5 query", [&](const std::string& range) {
         return program_outcome(test::run_program(kBin + "/qv5", {"query", qv5, "--where=" + range, "--limit", "0"}),
                                "# matched ");
       }},
      {"qv5_table scan", [&](const std::string& range) {
         const test::ProgramResult r = test::run_program(kBin + "/qv5_table", {table, "scan", range});
         if (r.status == 2) return refused(r.err + r.out);
         if (r.status != 0) return Outcome{false, -2, r.err + r.out};
         return rows(std::atoll(r.out.c_str()), r.out);
       }},
  };
  struct WholeRoad {
    std::string name;
    std::function<Outcome(const Case&)> answer;
  };
  const std::vector<WholeRoad> whole_roads = {
      {"qv5 sql", [&](const Case& c) {
         return program_outcome(test::run_program(kBin + "/qv5", {"sql", qv5, "--", "SELECT id WHERE " + c.whole.where()}),
                                "# matched ");
       }},
      {"qv5remote", [&](const Case& c) {
         return program_outcome(test::run_program(kBin + "/qv5remote", {remote_url, c.whole.json_range()}), "... ");
       }},
      {"store /sql", [&](const Case& c) {
         auto [status, body] = curl({"-X", "POST", "-H", "Authorization: Bearer t", "-H", "Content-Type:", "--data-binary",
                                     json_dumps(Json{{"sql", "SELECT id FROM m.csv WHERE " + c.whole.where()}}),
                                     store.url("/sql")});
         return http_outcome(status, body, "row_count");
       }},
      {"store select", [&](const Case& c) {
         auto [status, body] = curl({"-X", "POST", "-H", "Content-Type:", "--data-binary",
                                     "{\"where\": " + c.whole.json_range() + "}", store.url("/qv5/m.csv?select")});
         return http_outcome(status, body, "row_count");
       }},
      {"desktop /api/query", [&](const Case& c) {
         auto [status, body] = curl({"-X", "POST", "-H", "X-QV5-Session: " + session, "-H",
                                     "Content-Type: application/json", "--data-binary",
                                     "{\"path\": " + json_dumps(Json(qv5)) + ", \"limit\": 1000, \"where\": " +
                                         c.whole.json_range() + "}",
                                     desktop.url("/api/query")});
         return http_outcome(status, body, "row_count");
       }},
      {"MCP qv5_query", [&](const Case& c) { return mcp.at(c.range); }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    std::optional<int64_t> truth;
    try {
      const ValueList r = duck::query_rows(db.connection(),
                                           "SELECT count(*) FROM read_csv('" + src + "') WHERE " + c.whole.where());
      truth = r.at(0).as<ValueTuple>().items.at(0).as<int64_t>();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "DuckDB refuses " << c.whole.where() << ": " << e.what();
      continue;
    }
    for (const ColonRoad& road : colon_roads) {
      const Outcome got = road.answer(c.range);
      if (c.hint) {
        const std::string want = "error: " + py_repr_str(c.range) +
                                 " holds a ':' in a bound, which COL:LO:HI cannot carry (it splits at every ':'); "
                                 "write a time of day in qv5 sql, as WHERE " + c.hint + "\n";
        EXPECT_TRUE(got.refused && got.said == want) << road.name << ": " << got.said << "\nwant: " << want;
      } else {
        EXPECT_EQ(show(got), std::to_string(*truth) + " rows") << road.name << ": " << got.said;
      }
    }
    for (const WholeRoad& road : whole_roads) {
      const Outcome got = road.answer(c);
      EXPECT_EQ(show(got), std::to_string(*truth) + " rows") << road.name << " on " << c.whole.where() << ": " << got.said;
    }
  }
}


// A column named in double quotes reads as DuckDB reads it (a doubled quote
// inside is one quote) on every SQL road: qv5 sql, qv5_sql, the vault, MCP
// and the store's /sql, which once took it where qv5 sql refused it.
TEST(BoundRoads, AQuotedColumnNameReadsAsDuckDBReadsItOnEverySqlRoad) {
  test::TempDir dir("qv5-quoted-names-");
  const std::string src = dir.write("m.csv", "id,a b,\"x\"\"y\"\n1,2,3\n5,6,7\n9,10,11\n13,14,15\n");
  const std::string qv5 = queryable_container(src, dir.path("m.qv5"));
  const Services services(dir, src);
  ASSERT_TRUE(services.up()) << services.store.banner << services.desktop.banner;
  const Service& store = services.store;

  // The select list and the condition, as the statement writes them.
  const std::pair<const char*, const char*> statements[] = {
      {"\"a b\"", "\"a b\" > 3"},
      {"\"x\"\"y\"", "\"x\"\"y\" >= 7 AND \"x\"\"y\" <= 11"},
      {"id, \"a b\"", "\"id\" BETWEEN 2 AND 9"},
      {"\"a b\"", "\"a b\" = '6'"},
  };
  std::vector<std::string> sql;
  for (const auto& [select, where] : statements) sql.push_back(std::string("SELECT ") + select + " WHERE " + where);
  const std::map<size_t, Outcome> mcp = mcp_answers(dir.path("mcp.in"), qv5, sql);

  duck::Database db;
  for (size_t i = 0; i < std::size(statements); ++i) {
    const std::string select = statements[i].first, where = statements[i].second;
    SCOPED_TRACE("SELECT " + select + " WHERE " + where);
    const ValueList r = duck::query_rows(db.connection(),
                                         "SELECT count(*) FROM read_csv('" + src + "') WHERE " + where);
    const std::string truth = std::to_string(r.at(0).as<ValueTuple>().items.at(0).as<int64_t>()) + " rows";
    const std::string stmt = "SELECT " + select + " WHERE " + where;
    const test::ProgramResult cli = test::run_program(kBin + "/qv5", {"sql", qv5, "--", stmt});
    EXPECT_EQ(show(program_outcome(cli, "# matched ")), truth) << cli.err;
    EXPECT_EQ(show(program_outcome(test::run_program(kBin + "/qv5_sql", {qv5, stmt}), "# matched ")), truth);
    http::Request req;
    req.method = "POST";
    req.target = "/query";
    req.body = json_dumps(Json{{"sql", stmt}});
    const http::Response v = vault::handle(qv5, vault::VaultOptions{}, req);
    EXPECT_EQ(show(http_outcome(v.status, v.body, "matched")), truth) << v.body;
    EXPECT_EQ(show(mcp.at(i)), truth) << mcp.at(i).said;
    auto [status, body] = curl({"-X", "POST", "-H", "Authorization: Bearer t", "-H", "Content-Type:", "--data-binary",
                                json_dumps(Json{{"sql", "SELECT " + select + " FROM m.csv WHERE " + where}}),
                                store.url("/sql")});
    EXPECT_EQ(show(http_outcome(status, body, "row_count")), truth) << body;
  }
  // The select list names the columns as the statement reads them: an
  // extract's header holds the names, not their quotes.
  const std::string out = dir.path("x.qv5");
  const test::ProgramResult ex =
      test::run_program(kBin + "/qv5", {"sql", qv5, "--extract", out, "--", "SELECT \"x\"\"y\", id WHERE id > 3"});
  ASSERT_EQ(ex.status, 0) << ex.err;
  EXPECT_EQ(QV5Reader(out).column_names(), (std::vector<Bytes>{"x\"y", "id"}));
}


// A name in double quotes is a name whatever its characters, as DuckDB reads
// it: "1" is the column headed 1, never the second column, and a name of
// more digits than any position holds is still that column's name.
TEST(BoundRoads, AQuotedNameOfDigitsIsANameOnEverySqlRoad) {
  test::TempDir dir("qv5-digit-names-");
  const std::string src = dir.write("m.csv", "1,0.5\n10,20\n30,40\n");
  const std::string wide = dir.write("h.csv", "99999999999999999999,a\n1,b\n2,c\n");
  const std::map<std::string, std::string> containers = {
      {"m.csv", queryable_container(src, dir.path("m.qv5"))}, {"h.csv", queryable_container(wide, dir.path("h.qv5"))}};
  const Services services(dir, src);
  ASSERT_TRUE(services.up()) << services.store.banner << services.desktop.banner;
  const Service& store = services.store;
  ASSERT_EQ(curl({"-T", wide, store.url("/qv5/h.csv")}).first, 200);

  struct Statement {
    const char* file;
    const char* select;
    const char* where;
  };
  const Statement statements[] = {
      {"m.csv", "\"1\"", "\"1\" > 15"},
      {"m.csv", "\"0.5\", \"1\"", "\"1\" BETWEEN 10 AND 25"},
      {"h.csv", "a", "\"99999999999999999999\" >= 2"},
      {"h.csv", "\"99999999999999999999\"", "\"99999999999999999999\" = 1"},
  };
  std::vector<std::string> paths, sql;
  for (const Statement& st : statements) {
    paths.push_back(containers.at(st.file));
    sql.push_back(std::string("SELECT ") + st.select + " WHERE " + st.where);
  }
  const std::map<size_t, Outcome> mcp = mcp_answers(dir.path("mcp.in"), paths, sql);

  duck::Database db;
  for (size_t i = 0; i < std::size(statements); ++i) {
    const Statement& st = statements[i];
    const std::string qv5 = containers.at(st.file);
    const std::string select = st.select, where = st.where, stmt = "SELECT " + select + " WHERE " + where;
    SCOPED_TRACE(std::string(st.file) + ": " + stmt);
    // The selected values too, so that a column read as another shows.
    std::string truth;
    for (const Value& row : duck::query_rows(db.connection(), "SELECT CAST(" + select.substr(0, select.find(',')) +
                                                                  " AS VARCHAR) FROM read_csv('" +
                                                                  dir.path(st.file) + "') WHERE " + where))
      truth += row.as<ValueTuple>().items.at(0).as<std::string>() + "\n";
    const std::string count = std::to_string(std::count(truth.begin(), truth.end(), '\n')) + " rows";
    const test::ProgramResult cli = test::run_program(kBin + "/qv5", {"sql", qv5, "--", stmt});
    EXPECT_EQ(show(program_outcome(cli, "# matched ")), count) << cli.err;
    std::string first;  // the first selected column of each row the program prints
    for (size_t at = 0; at < cli.out.size();) {
      const size_t end = cli.out.find('\n', at);
      const std::string line = cli.out.substr(at, end - at);
      if (!line.empty() && line[0] != '#' && line.find("--") != 0) first += line.substr(0, line.find(',')) + "\n";
      at = end == std::string::npos ? cli.out.size() : end + 1;
    }
    EXPECT_EQ(first, truth) << cli.out;
    EXPECT_EQ(show(program_outcome(test::run_program(kBin + "/qv5_sql", {qv5, stmt}), "# matched ")), count);
    http::Request req;
    req.method = "POST";
    req.target = "/query";
    req.body = json_dumps(Json{{"sql", stmt}});
    const http::Response v = vault::handle(qv5, vault::VaultOptions{}, req);
    EXPECT_EQ(show(http_outcome(v.status, v.body, "matched")), count) << v.body;
    EXPECT_EQ(show(mcp.at(i)), count) << mcp.at(i).said;
    auto [status, body] = curl({"-X", "POST", "-H", "Authorization: Bearer t", "-H", "Content-Type:", "--data-binary",
                                json_dumps(Json{{"sql", "SELECT " + select + " FROM " + st.file + " WHERE " + where}}),
                                store.url("/sql")});
    EXPECT_EQ(show(http_outcome(status, body, "row_count")), count) << body;
  }
  // Unquoted digits stay a position, as the subset's manual gives them:
  // column 1 is the one headed 0.5.
  const test::ProgramResult at = test::run_program(kBin + "/qv5", {"sql", containers.at("m.csv"), "--", "SELECT 1 WHERE 1 > 25"});
  EXPECT_EQ(show(program_outcome(at, "# matched ")), "1 rows") << at.err;
}

// A column name is matched as DuckDB matches an identifier, quoted or not:
// its letters A-Z and a-z alike, any other byte as written; of two header
// names that differ only in case (or repeat) the first answers to the name
// and the second to the one read_csv gives it (x, X_1). Each name, as a
// bound's column, on every road that takes one: the same rows as DuckDB's
// read_csv, or refused alike; the store's /sql and select label the column
// as DuckDB names it.
// An answer in process where a name may be unknown: the reader's
// UnknownColumn is its refusal, as the programs print it.
Outcome named_in_process(const std::function<int64_t()>& run) {
  try {
    return rows(run());
  } catch (const UnknownColumn& e) {
    return refused(e.plain());
  } catch (const RequestRefused& e) {
    return refused(e.what());
  } catch (const std::exception& e) {
    return {false, -2, std::string("error: ") + e.what()};
  }
}

TEST(BoundRoads, AColumnNameMatchesAsDuckDBMatchesItOnEveryRoad) {
  test::TempDir dir("qv5-name-case-");
  // Each column's values differ, so that the rows at or above 30 tell which
  // column a name was read as: id 1, Num 26, x 16, X 21, v 25, é 27.
  std::string csv = "id,Num,x,X,v,\xC3\xA9\n";
  for (int i = 1; i <= 30; ++i)
    csv += std::to_string(i) + "," + std::to_string(7 * i) + "," + std::to_string(2 * i) + "," +
           std::to_string(3 * i) + "," + std::to_string(5 * i) + "," + std::to_string(11 * i) + "\n";
  const std::string src = dir.write("m.csv", csv);
  const std::string qv5 = queryable_container(src, dir.path("m.qv5"));

  struct Name {
    const char* sql;    // as SQL writes it
    const char* plain;  // as the other roads take it
    bool csv_only;      // a name of the second of x and X, which the database's table lacks
  };
  const Name names[] = {
      {"ID", "ID", false},        {"\"ID\"", "ID", false},   {"Id", "Id", false},     {"num", "num", false},
      {"\"NUM\"", "NUM", false},  {"x", "x", false},         {"X", "X", false},       {"\"X\"", "X", false},
      {"x_1", "x_1", true},       {"\"X_1\"", "X_1", true},  {"V", "V", false},       {"nosuch", "nosuch", false},
      {"\"\xC3\xA9\"", "\xC3\xA9", false},                  {"\"\xC3\x89\"", "\xC3\x89", false},
  };
  const auto where = [](const Name& n) { return std::string(n.sql) + " >= 30"; };
  const auto json_where = [](const Name& n) { return "{" + json_dumps(Json(n.plain)) + ": [30, null]}"; };

  duck::Database db;
  std::vector<Outcome> truth;
  std::vector<std::string> label;  // the name DuckDB gives the selected column
  for (const Name& n : names) {
    try {
      const ValueList r =
          duck::query_rows(db.connection(), "SELECT count(*) FROM read_csv('" + src + "') WHERE " + where(n));
      truth.push_back(rows(r.at(0).as<ValueTuple>().items.at(0).as<int64_t>()));
      label.push_back(duck::query_rows(db.connection(), "DESCRIBE SELECT " + std::string(n.sql) + " FROM read_csv('" +
                                                            src + "')")
                          .at(0)
                          .as<ValueTuple>()
                          .items.at(0)
                          .as<std::string>());
    } catch (const std::exception& e) {
      truth.push_back(refused(e.what()));
      label.emplace_back();
    }
  }

  std::vector<std::string> statements;
  for (const Name& n : names) statements.push_back("SELECT id WHERE " + where(n));
  const std::map<size_t, Outcome> mcp = mcp_answers(dir.path("mcp.in"), qv5, statements);
  Json cases = Json::array();
  for (const Name& n : names) cases.push_back(Json{{"col", n.plain}, {"range", Json::array({30, nullptr})}});
  const std::vector<Outcome> python = python_answers(dir, qv5, cases);

  // The same rows in a database table, whose names SQLite keeps distinct
  // past their case: id, Num, x, v, é.
  std::vector<std::string> rows_sql = {
      "CREATE TABLE m(id INTEGER, Num INTEGER, x INTEGER, v INTEGER, \"\xC3\xA9\" INTEGER)"};
  for (int i = 1; i <= 30; ++i)
    rows_sql.push_back("INSERT INTO m VALUES (" + std::to_string(i) + ", " + std::to_string(7 * i) + ", " +
                       std::to_string(2 * i) + ", " + std::to_string(5 * i) + ", " + std::to_string(11 * i) + ")");
  Roads fixture;
  ASSERT_NO_FATAL_FAILURE(fixture.open(dir, {{"m", src, qv5}}, db, rows_sql));
  const Service& store = fixture.store();
  const Service& desktop = fixture.desktop();
  const std::string& session = fixture.session();
  const std::string& remote_url = fixture.remote_url;
  s3::S3Gateway& gateway = *fixture.gateway;
  const QV5Reader& reader = *fixture.reader;
  const std::string& table = fixture.table;
  const std::string& archives = fixture.archives;

  const auto from_30 = Predicate::between(PredValue(BigInt(30)), PredValue{});
  using Answer = std::function<std::optional<Outcome>(size_t)>;
  const std::vector<std::pair<std::string, Answer>> roads = {
      {"qv5 query --where", [&](size_t i) -> std::optional<Outcome> {
         return program_outcome(test::run_program(kBin + "/qv5", {"query", qv5, "--where=" + std::string(names[i].plain) +
                                                                                    ":30:", "--limit", "0"}),
                                "# matched ");
       }},
      {"qv5 query --select", [&](size_t i) -> std::optional<Outcome> {
         // The select list alone: every row, or refused.
         const Outcome o = program_outcome(
             test::run_program(kBin + "/qv5", {"query", qv5, "--select", names[i].plain, "--limit", "0"}), "# matched ");
         return o.refused ? o : rows(o.rows == 30 ? truth[i].rows : -3, o.said);
       }},
      {"qv5 sql", [&](size_t i) -> std::optional<Outcome> {
         return program_outcome(
             test::run_program(kBin + "/qv5", {"sql", qv5, "--", "SELECT " + std::string(names[i].sql) + " WHERE " +
                                                                      where(names[i])}),
             "# matched ");
       }},
      {"qv5_sql", [&](size_t i) -> std::optional<Outcome> {
         return program_outcome(test::run_program(kBin + "/qv5_sql", {qv5, "SELECT id WHERE " + where(names[i])}),
                                "# matched ");
       }},
      {"vault", [&](size_t i) -> std::optional<Outcome> {
         http::Request req;
         req.method = "POST";
         req.target = "/query";
         req.body = json_dumps(Json{{"sql", "SELECT id WHERE " + where(names[i])}});
         const http::Response r = vault::handle(qv5, vault::VaultOptions{}, req);
         return http_outcome(r.status, r.body, "matched");
       }},
      {"MCP qv5_query", [&](size_t i) -> std::optional<Outcome> { return mcp.at(i); }},
      {"qv5remote", [&](size_t i) -> std::optional<Outcome> {
         return program_outcome(test::run_program(kBin + "/qv5remote", {remote_url, json_where(names[i])}), "... ");
       }},
      {"in-memory reader", [&](size_t i) -> std::optional<Outcome> {
         return named_in_process([&] {
           PredicateMap w;
           w.set(reader.resolve(ColumnRef(std::string(names[i].plain))), from_30);
           return static_cast<int64_t>(reader.scan(w).rows.size());
         });
       }},
      {"S3 gateway select", [&](size_t i) -> std::optional<Outcome> {
         auto [status, answer] = gateway.select("m", JsonRequest("{\"where\": " + json_where(names[i]) + "}"));
         return http_outcome(status, answer.dump(), "row_count");
       }},
      {"store /sql", [&](size_t i) -> std::optional<Outcome> {
         auto [status, body] = curl({"-X", "POST", "-H", "Authorization: Bearer t", "-H", "Content-Type:", "--data-binary",
                                     json_dumps(Json{{"sql", "SELECT " + std::string(names[i].sql) + " FROM m.csv WHERE " +
                                                                 where(names[i])}}),
                                     store.url("/sql")});
         if (status == 200 && !truth[i].refused) {
           EXPECT_EQ(json_loads(body)["columns"], Json::array({label[i]})) << "store /sql labels " << names[i].sql;
         }
         return http_outcome(status, body, "row_count");
       }},
      {"store select", [&](size_t i) -> std::optional<Outcome> {
         auto [status, body] = curl({"-X", "POST", "-H", "Content-Type:", "--data-binary",
                                     "{\"select\": [" + json_dumps(Json(names[i].plain)) + "], \"where\": " +
                                         json_where(names[i]) + "}",
                                     store.url("/qv5/m.csv?select")});
         if (status == 200 && !truth[i].refused) {
           EXPECT_EQ(json_loads(body)["columns"], Json::array({label[i]})) << "store select labels " << names[i].plain;
         }
         return http_outcome(status, body, "row_count");
       }},
      {"DuckDB bridge pushdown", [&](size_t i) -> std::optional<Outcome> {
         return named_in_process([&] {
           duck::ReadOptions ro;
           ro.where.push_back({ColumnRef(std::string(names[i].plain)), from_30});
           return static_cast<int64_t>(duck::read_qv5(qv5, ro).table->num_rows());
         });
       }},
      {"qv5_duckdb", [&](size_t i) -> std::optional<Outcome> {
         const test::ProgramResult r =
             test::run_program(kBin + "/qv5_duckdb", {qv5, "SELECT 'n=' || count(*) FROM t WHERE " + where(names[i])});
         if (r.status != 0) return refused(r.err + r.out);
         return rows(count_after(r.out, "n="), r.out);
       }},
      {"qv5_table scan", [&](size_t i) -> std::optional<Outcome> {
         const test::ProgramResult r =
             test::run_program(kBin + "/qv5_table", {table, "scan", std::string(names[i].plain) + ":30:"});
         if (r.status == 2) return refused(r.err + r.out);
         if (r.status != 0) return Outcome{false, -2, r.err + r.out};
         return rows(std::atoll(r.out.c_str()), r.out);
       }},
      {"db_cold_tier query", [&](size_t i) -> std::optional<Outcome> {
         if (names[i].csv_only) return std::nullopt;
         return program_outcome(test::run_program(kBin + "/db_cold_tier",
                                                  {"query", "--out", archives, "--table", "m", "--where",
                                                   std::string(names[i].plain) + "=30..", "--select", "id", "--limit",
                                                   "1000"}),
                                "-- ");
       }},
      {"desktop /api/query", [&](size_t i) -> std::optional<Outcome> {
         auto [status, body] = curl({"-X", "POST", "-H", "X-QV5-Session: " + session, "-H", "Content-Type: application/json",
                                     "--data-binary",
                                     "{\"path\": " + json_dumps(Json(qv5)) + ", \"limit\": 1000, \"where\": " +
                                         json_where(names[i]) + "}",
                                     desktop.url("/api/query")});
         return http_outcome(status, body, "row_count");
       }},
      {"desktop /api/query (url)", [&](size_t i) -> std::optional<Outcome> {
         auto [status, body] = curl({"-X", "POST", "-H", "X-QV5-Session: " + session, "-H", "Content-Type: application/json",
                                     "--data-binary",
                                     "{\"url\": " + json_dumps(Json(remote_url)) + ", \"limit\": 1000, \"where\": " +
                                         json_where(names[i]) + "}",
                                     desktop.url("/api/query")});
         return http_outcome(status, body, "row_count");
       }},
      {"Python package (qv5_arrow)", [&](size_t i) -> std::optional<Outcome> {
         return i < python.size() ? std::optional<Outcome>(python[i]) : std::nullopt;
       }},
  };
  for (size_t i = 0; i < std::size(names); ++i)
    for (const auto& [road, answer] : roads) {
      SCOPED_TRACE(road + " on " + where(names[i]));
      const std::optional<Outcome> got = answer(i);
      if (!got) continue;
      EXPECT_NE(got->rows, -2) << got->said;
      EXPECT_EQ(show(*got), show(truth[i])) << "DuckDB: " << truth[i].said << "\nroad: " << got->said;
      // An unknown name is refused in the words every road uses.
      if (truth[i].refused && got->refused && road != "qv5_duckdb" && road != "Python package (qv5_arrow)") {
        EXPECT_NE(got->said.find("unknown column"), std::string::npos) << got->said;
      }
    }

  // Two spellings of one name are one column's bounds, as in DuckDB: ids
  // 10 to 20.
  const std::string both = "Id >= 10 AND \"ID\" <= 20";
  const int64_t want = duck::query_rows(db.connection(), "SELECT count(*) FROM read_csv('" + src + "') WHERE " + both)
                           .at(0)
                           .as<ValueTuple>()
                           .items.at(0)
                           .as<int64_t>();
  ASSERT_EQ(want, 11);
  const std::vector<std::pair<std::string, Outcome>> spellings = {
      {"qv5 sql", program_outcome(test::run_program(kBin + "/qv5", {"sql", qv5, "--", "SELECT id WHERE " + both}),
                                  "# matched ")},
      {"qv5 query", program_outcome(test::run_program(kBin + "/qv5", {"query", qv5, "--where=Id:10:", "--where=ID::20",
                                                                      "--limit", "0"}),
                                    "# matched ")},
      {"store /sql", [&] {
         auto [status, body] = curl({"-X", "POST", "-H", "Authorization: Bearer t", "-H", "Content-Type:", "--data-binary",
                                     json_dumps(Json{{"sql", "SELECT id FROM m.csv WHERE " + both}}), store.url("/sql")});
         return http_outcome(status, body, "row_count");
       }()},
      {"db_cold_tier query",
       program_outcome(test::run_program(kBin + "/db_cold_tier", {"query", "--out", archives, "--table", "m", "--where",
                                                                  "Id=10..", "--where", "ID=..20", "--select", "id",
                                                                  "--limit", "1000"}),
                       "-- ")},
  };
  for (const auto& [road, got] : spellings) EXPECT_EQ(show(got), show(rows(want))) << road << ": " << got.said;
}

// An NDJSON document's keys, and the dotted paths of nested ones, are matched
// as DuckDB's read_json matches them: "ID" is the key "id", "user.id" the
// nested key "ID", and of two keys that differ only in case the first answers
// to the name and the second to the one read_json gives it (a, A_1).
TEST(BoundRoads, AKeyOfAJsonDocumentMatchesAsDuckDBMatchesIt) {
  test::TempDir dir("qv5-key-case-");
  std::string text;
  for (int i = 1; i <= 30; ++i)
    text += "{\"id\": " + std::to_string(i) + ", \"Num\": " + std::to_string(7 * i) + ", \"a\": " +
            std::to_string(2 * i) + ", \"A\": " + std::to_string(3 * i) + ", \"user\": {\"ID\": " +
            std::to_string(5 * i) + "}}\n";
  const std::string src = dir.write("m.ndjson", text);
  const std::string qv5 = dir.path("m.qv5");
  {
    CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    compress("qjson", src, qv5, o);
  }
  const char* const names[] = {"ID", "\"ID\"", "NUM", "a", "A", "A_1", "a_1", "user.id", "USER.ID", "nosuch"};
  const auto plain = [](std::string n) { return n.front() == '"' ? n.substr(1, n.size() - 2) : n; };
  const Bytes bytes = read_file(qv5);
  qv5::testing::HttpServer server([&](const qv5::testing::HttpRequest& r) { return qv5::testing::serve_bytes(r, bytes); });
  const QV5Reader reader(qv5);
  duck::Database db;
  for (const char* name : names) {
    const std::string sql = std::string(name) + " >= 30";
    SCOPED_TRACE(sql);
    Outcome truth;
    try {
      truth = rows(duck::query_rows(db.connection(), "SELECT count(*) FROM read_json('" + src + "') WHERE " + sql)
                       .at(0)
                       .as<ValueTuple>()
                       .items.at(0)
                       .as<int64_t>());
    } catch (const std::exception& e) {
      truth = refused(e.what());
    }
    const std::vector<std::pair<std::string, Outcome>> got = {
        {"qv5 sql", program_outcome(test::run_program(kBin + "/qv5", {"sql", qv5, "--", "SELECT id WHERE " + sql}),
                                    "# matched ")},
        {"qv5 query", program_outcome(test::run_program(kBin + "/qv5", {"query", qv5, "--where=" + plain(name) + ":30:",
                                                                        "--limit", "0"}),
                                      "# matched ")},
        {"qv5remote", program_outcome(test::run_program(kBin + "/qv5remote",
                                                        {server.url("/m.qv5"),
                                                         "{" + json_dumps(Json(plain(name))) + ": [30, null]}"}),
                                      "... ")},
        {"in-memory reader", named_in_process([&] {
           PredicateMap w;
           w.set(reader.resolve(ColumnRef(plain(name))), Predicate::between(PredValue(BigInt(30)), PredValue{}));
           return static_cast<int64_t>(reader.scan(w).rows.size());
         })},
    };
    for (const auto& [road, o] : got) {
      EXPECT_NE(o.rows, -2) << road << ": " << o.said;
      EXPECT_EQ(show(o), show(truth)) << road << "\nDuckDB: " << truth.said << "\nroad: " << o.said;
    }
  }
}

// The names a header's columns answer to are the names DuckDB's read_csv
// gives them: a name an earlier column has, its letters' case aside, made
// distinct by "_" and a count, that name itself made distinct again.
TEST(BoundRoads, AHeadersColumnsAnswerToTheNamesDuckDBGivesThem) {
  test::TempDir dir("qv5-answering-names-");
  const std::vector<std::vector<Bytes>> headers = {
      {"a", "A"},           {"a", "a", "a"},      {"a", "A", "a_1"},       {"a", "a_2", "a", "a", "A_1"},
      {"a", "a_1", "a"},    {"B", "b", "x"},      {"id", "ID", "Id", "iD"}, {"x_1", "x", "X"},
      {"\xC3\xA9", "\xC3\x89"},
  };
  duck::Database db;
  for (const std::vector<Bytes>& header : headers) {
    std::string line, row;
    for (size_t i = 0; i < header.size(); ++i) {
      line += (i ? "," : "") + header[i];
      row += (i ? "," : "") + std::to_string(i);
    }
    SCOPED_TRACE(line);
    const std::string src = dir.write("h.csv", line + "\n" + row + "\n" + row + "\n");
    std::vector<Bytes> duck_names;
    for (const Value& r : duck::query_rows(db.connection(), "DESCRIBE SELECT * FROM read_csv('" + src + "')"))
      duck_names.push_back(r.as<ValueTuple>().items.at(0).as<std::string>());
    EXPECT_EQ(detail::answering_names(header), duck_names);
    // Each name DuckDB gives, in any case, is its own column.
    for (size_t i = 0; i < duck_names.size(); ++i) {
      std::string upper = duck_names[i];
      for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      EXPECT_EQ(detail::answering_position(header, upper), std::optional<int64_t>(static_cast<int64_t>(i))) << upper;
    }
  }
}


// A column of whole numbers past 64 bits, or of small ones beside one such,
// or of decimals beside whole numbers past 2^53, is DOUBLE to DuckDB's
// read_csv, which compares doubles: two integers one double holds are one
// value, and a bound compares by its double. An ordinary BIGINT column
// compares a bound past 64 bits exactly. Each bound on every road that takes
// it, as DuckDB answers it: the command lines' range forms (=, >=, <= and
// BETWEEN, written as numbers), the SQL roads (strict bounds and quoted
// texts too), the JSON roads and the archives of a database table.
TEST(BoundRoads, AColumnOfDoublesComparesAsDuckDBComparesIt) {
  test::TempDir dir("qv5-doubles-roads-");
  const char* const kRows[] = {
      "1,99999999999999999999,5,9223372036854775807,12345678901234567",
      "2,100000000000000000001,7,5,1.5",
      "3,100000000000000000000,100000000000000000001,-9223372036854775808,12345678901234568",
      "4,5,9,9223372036854775806,2.5",
      "5,18446744073709551617,12,7,12345678901234566",
      "6,18446744073709551616,3,100,0.5",
      "7,-99999999999999999999,1,-5,-12345678901234567",
      "8,123,2,0,3",
      // The nearest double of 100000000003000000000 lies below it; DuckDB
      // holds the literal as a HUGEINT's double, which lies above.
      "9,100000000003000000000,4,1,4",
  };
  std::string csv = "id,n,m,b,d\n";
  for (const char* r : kRows) csv += std::string(r) + "\n";
  const std::string src = dir.write("m.csv", csv);
  const std::string qv5 = queryable_container(src, dir.path("m.qv5"));

  struct Bound {
    const char* col;
    const char* op;  // =, >=, <=, >, <, or BETWEEN
    const char* lo;  // as SQL writes it: a number, or a text in quotes
    const char* hi = nullptr;
    std::string where() const {
      return std::string(col) + " " + op + " " + lo + (hi ? std::string(" AND ") + hi : "");
    }
    bool strict() const { return std::string(op) == ">" || std::string(op) == "<"; }
    bool quoted() const { return lo[0] == '\'' || (hi && hi[0] == '\''); }
    // [lo, hi] of a JSON request; an equality is the range of one value.
    std::string json_range() const {
      const auto lit = [](const char* v) {
        return v[0] == '\'' ? json_dumps(Json(std::string(v + 1, std::strlen(v) - 2))) : std::string(v);
      };
      const std::string o = op;
      if (o == "=") return "[" + lit(lo) + ", " + lit(lo) + "]";
      if (o == ">=") return "[" + lit(lo) + ", null]";
      if (o == "<=") return "[null, " + lit(lo) + "]";
      return "[" + lit(lo) + ", " + lit(hi) + "]";
    }
    // The command lines' form: "COL:LO:HI" (`sep` ":") or "col=LO..HI".
    std::string command_line(const std::string& sep) const {
      const std::string o = op, c = col;
      const std::string ends = o == "=" ? (sep == ":" ? std::string(lo) + ":" + lo : std::string(lo))
                               : o == ">=" ? std::string(lo) + sep
                               : o == "<=" ? sep + lo
                                           : std::string(lo) + sep + hi;
      return c + (sep == ":" ? ":" : "=") + ends;
    }
  };
  const Bound bounds[] = {
      {"n", "=", "99999999999999999999"},
      {"n", "=", "100000000000000000001"},
      {"n", ">=", "100000000000000000001"},
      {"n", ">", "99999999999999999999"},
      {"n", "BETWEEN", "99999999999999999999", "100000000000000000000"},
      {"n", "=", "'100000000000000000001'"},
      {"n", ">", "99999999999999991000"},
      {"n", "<", "18446744073709551616"},
      {"n", ">=", "18446744073709551617"},
      {"n", "<=", "-99999999999999999998"},
      {"n", "BETWEEN", "'9'", "'99999999999999999999999'"},
      {"n", ">=", "100000000003000000000"},
      {"n", "=", "100000000003000000000"},
      {"n", "<=", "'100000000003000000000'"},
      {"m", ">=", "100000000000000000000"},
      {"m", "=", "7"},
      {"m", "=", "100000000000000000000"},
      {"m", "<", "100000000000000000001"},
      {"m", "BETWEEN", "2", "9"},
      {"b", ">=", "9223372036854775808"},
      {"b", "<", "99999999999999999999"},
      {"b", ">", "9223372036854775806.5"},
      {"b", "<=", "-9223372036854775809"},
      {"b", "=", "9223372036854775807"},
      {"b", ">=", "9223372036854775806"},
      {"d", "=", "12345678901234567"},
      {"d", ">", "12345678901234567"},
      {"d", "BETWEEN", "12345678901234566", "12345678901234566"},
      {"d", "<=", "1.5"},
      {"d", ">=", "12345678901234567.4"},
      {"d", "=", "'12345678901234568'"},
  };

  duck::Database db;
  std::vector<Outcome> truth;
  for (const Bound& b : bounds) {
    try {
      const ValueList r = duck::query_rows(db.connection(), "SELECT count(*) FROM read_csv('" + src + "') WHERE " + b.where());
      truth.push_back(rows(r.at(0).as<ValueTuple>().items.at(0).as<int64_t>()));
    } catch (const std::exception& e) {
      truth.push_back(refused(e.what()));
    }
  }
  // The columns are what the bounds are about: DOUBLE, DOUBLE, BIGINT, DOUBLE.
  {
    std::string types;
    for (const Value& r : duck::query_rows(db.connection(), "DESCRIBE SELECT n, m, b, d FROM read_csv('" + src + "')"))
      types += r.as<ValueTuple>().items.at(1).as<std::string>() + " ";
    ASSERT_EQ(types, "DOUBLE DOUBLE BIGINT DOUBLE ");
  }

  std::vector<std::string> statements;
  for (const Bound& b : bounds) statements.push_back("SELECT id WHERE " + b.where());
  const std::map<size_t, Outcome> mcp = mcp_answers(dir.path("mcp.in"), qv5, statements);
  // The same rows in a database table, the numbers past 64 bits as text.
  std::vector<std::string> rows_sql = {"CREATE TABLE m(id INTEGER, n TEXT, m TEXT, b INTEGER, d TEXT)"};
  for (const char* r : kRows) {
    std::vector<std::string> cells;
    std::string row = r;
    for (size_t at = 0;;) {
      const size_t comma = row.find(',', at);
      cells.push_back(row.substr(at, comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    rows_sql.push_back("INSERT INTO m VALUES (" + cells[0] + ", '" + cells[1] + "', '" + cells[2] + "', " + cells[3] +
                       ", '" + cells[4] + "')");
  }
  Roads fixture;
  ASSERT_NO_FATAL_FAILURE(fixture.open(dir, {{"m", src, qv5}}, db, rows_sql));
  const Service& store = fixture.store();
  const std::string& table = fixture.table;
  const std::string& archives = fixture.archives;

  // Each road, or nullopt where it cannot put the bound: the command lines
  // and the JSON requests take no strict bound, and the command lines no
  // number written as text.
  using Answer = std::function<std::optional<Outcome>(const Bound&, size_t)>;
  const std::vector<std::pair<std::string, Answer>> roads = {
      {"qv5 query", [&](const Bound& b, size_t) -> std::optional<Outcome> {
         if (b.strict() || b.quoted()) return std::nullopt;
         return program_outcome(
             test::run_program(kBin + "/qv5", {"query", qv5, "--where=" + b.command_line(":"), "--limit", "0"}),
             "# matched ");
       }},
      {"qv5 sql", [&](const Bound& b, size_t) -> std::optional<Outcome> {
         return program_outcome(test::run_program(kBin + "/qv5", {"sql", qv5, "--", "SELECT id WHERE " + b.where()}),
                                "# matched ");
       }},
      {"MCP qv5_query", [&](const Bound&, size_t i) -> std::optional<Outcome> { return mcp.at(i); }},
      {"store /sql", [&](const Bound& b, size_t) -> std::optional<Outcome> {
         auto [status, body] = curl({"-X", "POST", "-H", "Authorization: Bearer t", "-H", "Content-Type:", "--data-binary",
                                     json_dumps(Json{{"sql", "SELECT id FROM m.csv WHERE " + b.where()}}),
                                     store.url("/sql")});
         return http_outcome(status, body, "row_count");
       }},
      {"store select", [&](const Bound& b, size_t) -> std::optional<Outcome> {
         if (b.strict()) return std::nullopt;
         auto [status, body] = curl({"-X", "POST", "-H", "Content-Type:", "--data-binary",
                                     "{\"where\": {\"" + std::string(b.col) + "\": " + b.json_range() + "}}",
                                     store.url("/qv5/m.csv?select")});
         return http_outcome(status, body, "row_count");
       }},
      {"qv5remote", [&](const Bound& b, size_t) -> std::optional<Outcome> {
         if (b.strict()) return std::nullopt;
         return program_outcome(test::run_program(kBin + "/qv5remote", {fixture.remote_url, "{\"" + std::string(b.col) +
                                                                                                  "\": " + b.json_range() + "}"}),
                                "... ");
       }},
      {"desktop /api/query", [&](const Bound& b, size_t) -> std::optional<Outcome> {
         if (b.strict()) return std::nullopt;
         auto [status, body] = curl({"-X", "POST", "-H", "X-QV5-Session: " + fixture.session(), "-H",
                                     "Content-Type: application/json", "--data-binary",
                                     "{\"path\": " + json_dumps(Json(qv5)) + ", \"limit\": 1000, \"where\": {\"" +
                                         std::string(b.col) + "\": " + b.json_range() + "}}",
                                     fixture.desktop().url("/api/query")});
         return http_outcome(status, body, "row_count");
       }},
      {"qv5_table scan", [&](const Bound& b, size_t) -> std::optional<Outcome> {
         if (b.strict() || b.quoted()) return std::nullopt;
         const test::ProgramResult r = test::run_program(kBin + "/qv5_table", {table, "scan", b.command_line(":")});
         if (r.status == 2) return refused(r.err + r.out);
         if (r.status != 0) return Outcome{false, -2, r.err + r.out};
         return rows(std::atoll(r.out.c_str()), r.out);
       }},
      {"db_cold_tier query", [&](const Bound& b, size_t) -> std::optional<Outcome> {
         if (b.strict() || b.quoted()) return std::nullopt;
         return program_outcome(test::run_program(kBin + "/db_cold_tier", {"query", "--out", archives, "--table", "m",
                                                                           "--where", b.command_line(".."), "--select",
                                                                           "id", "--limit", "1000"}),
                                "-- ");
       }},
  };
  for (size_t i = 0; i < std::size(bounds); ++i)
    for (const auto& [name, answer] : roads) {
      SCOPED_TRACE(name + ": " + bounds[i].where());
      const std::optional<Outcome> got = answer(bounds[i], i);
      if (!got) continue;
      EXPECT_EQ(show(*got), show(truth[i])) << "DuckDB: " << truth[i].said << "\nroad: " << got->said;
    }
}


// Bare digits are a position and a name in double quotes is a name, digits
// or not, on every road that takes a column as COL:LO:HI, COL:VALUE or
// col=LO..HI, as qv5 sql reads them: the column headed 2 is `"2"`, and `2`
// the third column. Digits past every position, where a column is headed by
// them, are refused with a sentence that says how that column is named.
TEST(BoundRoads, AColumnOfDigitsIsNamedAsTheSqlRoadNamesIt) {
  test::TempDir dir("qv5-digit-columns-");
  const char* const kHeader = "k,2,1,99999999999999999999";
  std::string csv = std::string(kHeader) + "\n";
  for (int i = 1; i <= 4; ++i)
    csv += std::to_string(i) + "," + std::to_string(10 * i) + "," + std::to_string(100 * i) + "," +
           std::to_string(1000 * i) + "\n";
  const std::string src = dir.write("m.csv", csv);
  const std::string qv5 = queryable_container(src, dir.path("m.qv5"));
  // Only the roads that take a column as COL:LO:HI or col=LO..HI: a table of
  // one segment and the archives of the same rows, kept by k.
  std::string table, archives;
  ASSERT_NO_FATAL_FAILURE(one_segment_table(dir, src, table));
  std::vector<std::string> rows_sql = {
      "CREATE TABLE m(k INTEGER, \"2\" INTEGER, \"1\" INTEGER, \"99999999999999999999\" INTEGER)"};
  for (int i = 1; i <= 4; ++i)
    rows_sql.push_back("INSERT INTO m VALUES (" + std::to_string(i) + ", " + std::to_string(10 * i) + ", " +
                       std::to_string(100 * i) + ", " + std::to_string(1000 * i) + ")");
  ASSERT_NO_FATAL_FAILURE(archived_table(dir, rows_sql, "k", archives));

  struct Case {
    const char* col;  // as every road writes it: bare, or in double quotes
    const char* lo;
    const char* hi;
  };
  const Case cases[] = {
      {"2", "20", "30"},     {"\"2\"", "20", "30"},   {"1", "200", "300"}, {"\"1\"", "200", "300"},
      {"3", "2000", ""},     {"99999999999999999999", "2000", ""},         {"\"99999999999999999999\"", "2000", ""},
      {"\"k\"", "2", "3"},
  };
  for (const Case& c : cases) {
    const std::string col = c.col, lo = c.lo, hi = c.hi;
    SCOPED_TRACE(col + ":" + lo + ":" + hi);
    const std::string where = col + (hi.empty() ? " >= " + lo : " BETWEEN " + lo + " AND " + hi);
    const Outcome sql =
        program_outcome(test::run_program(kBin + "/qv5", {"sql", qv5, "--", "SELECT k WHERE " + where}), "# matched ");
    const std::vector<std::pair<std::string, Outcome>> got = {
        {"qv5 query --where",
         program_outcome(test::run_program(kBin + "/qv5", {"query", qv5, "--where=" + col + ":" + lo + ":" + hi, "--limit", "0"}),
                         "# matched ")},
        {"qv5 query --eq",
         program_outcome(test::run_program(kBin + "/qv5", {"query", qv5, "--eq=" + col + ":" + lo, "--limit", "0"}),
                         "# matched ")},
        {"qv5_table scan", [&] {
           const test::ProgramResult r = test::run_program(kBin + "/qv5_table", {table, "scan", col + ":" + lo + ":" + hi});
           if (r.status == 2) return refused(r.err + r.out);
           if (r.status != 0) return Outcome{false, -2, r.err + r.out};
           return rows(std::atoll(r.out.c_str()), r.out);
         }()},
        {"db_cold_tier query",
         program_outcome(test::run_program(kBin + "/db_cold_tier", {"query", "--out", archives, "--table", "m", "--where",
                                                                    col + "=" + lo + ".." + hi, "--select", "k", "--limit",
                                                                    "1000"}),
                         "-- ")},
    };
    const Outcome eq_sql = program_outcome(
        test::run_program(kBin + "/qv5", {"sql", qv5, "--", "SELECT k WHERE " + col + " = " + lo}), "# matched ");
    for (const auto& [road, o] : got) {
      SCOPED_TRACE(road);
      const Outcome& want = road == "qv5 query --eq" ? eq_sql : sql;
      EXPECT_EQ(show(o), show(want)) << "qv5 sql: " << want.said << "\nroad: " << o.said;
      // Digits past every position are refused naming the quoted form.
      if (col == "99999999999999999999") {
        EXPECT_NE(o.said.find("\"99999999999999999999\""), std::string::npos) << o.said;
      }
    }
  }
}

}  // namespace
}  // namespace qv5
