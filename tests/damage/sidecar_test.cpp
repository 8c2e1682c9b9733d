// The schema sidecar of every tool that writes one, changed beside its
// container, through every program that reads it, as a user runs them: a
// sidecar that does not belong to its container is refused, never read as
// the container's names.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "tests/services/delta/fixtures.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/db_cold_tier/fixtures.hpp"

namespace qv5 {
namespace {

using test::TempDir;

const std::string BIN = QV5_BIN_DIR;

void run_ok(const std::string& program, const std::vector<std::string>& args) {
  const test::ProgramResult r = test::run_program(BIN + "/" + program, args);
  ASSERT_EQ(r.status, 0) << program << ": " << r.err;
}

// Two small tables of three columns, written as Parquet.
void two_parquet_files(const std::string& first, const std::string& second) {
  for (const auto& [path, from] : {std::pair{first, 0}, std::pair{second, 100}}) {
    const auto table = test::numbers(from, 30);
    auto out = arrow::io::FileOutputStream::Open(path).ValueOrDie();
    ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out).ok());
    ASSERT_TRUE(out->Close().ok());
  }
}

// A service program on a free port, and one request to it: the status, or
// 0 when it did not start.
int ask_service(const std::string& program, const std::vector<std::string>& args, const std::string& request) {
  test::ServiceProgram service(BIN + "/" + program, args);
  const std::string first = service.line();
  const size_t at = first.rfind(" at http://");
  if (at == std::string::npos) return 0;
  const int port = std::atoi(first.c_str() + first.rfind(':') + 1);
  test::LoopbackClient c(static_cast<uint16_t>(port));
  c.send(request);
  const std::string reply = c.read_all();
  service.finish(SIGINT);
  return reply.size() > 12 ? std::atoi(reply.c_str() + reply.find(' ') + 1) : 0;
}

std::string http_request(const std::string& method, const std::string& target, const std::string& body = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A tool that writes sidecars and a program that reads them. `make` writes
// two archives with the tool under `dir` and names the first's container
// and the second's; `read` reads the first as its user does and says
// whether it was refused.
struct Road {
  std::string name;
  std::function<std::pair<std::string, std::string>(const TempDir&)> make;
  std::function<bool(const TempDir&)> refused;
};

std::vector<Road> roads() {
  const auto tier_root = [](const TempDir& dir) {
    std::filesystem::create_directories(dir.path("root"));
    two_parquet_files(dir.path("root/t.parquet"), dir.path("root/u.parquet"));
    run_ok("parquet_cold_gateway", {"tier", dir.path("root")});
    return std::pair{dir.path("root/t.parquet.qv5"), dir.path("root/u.parquet.qv5")};
  };
  const auto cold_get = [](const TempDir& dir) {
    return ask_service("parquet_cold_gateway",
                       {"serve", dir.path("root"), "--port", "0", "--cache", dir.path("cache")},
                       http_request("GET", "/t.parquet")) != 200;
  };
  const auto s3_args = [](const TempDir& dir) {
    return std::vector<std::string>{"serve", dir.path("root"), "--port", "0", "--cache", dir.path("cache")};
  };
  return {
      {"db_cold_tier archive, read by db_cold_tier query",
       [](const TempDir& dir) {
         std::string rows;
         for (int i = 1; i <= 40; ++i)
           rows += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(1000 + 7 * i) + ", 'L" +
                   std::to_string(i % 3) + "')";
         db_cold_tier::test::sqlite_exec(dir.path("s.db"),
                           {"CREATE TABLE t(id INTEGER, ts INTEGER, level TEXT)", "INSERT INTO t VALUES " + rows});
         std::vector<std::string> made;
         for (const char* before : {"21", "41"}) {
           run_ok("db_cold_tier", {"archive", "--dsn", dir.path("s.db"), "--table", "t", "--watermark", "id",
                                   "--before", before, "--out", dir.path("arc")});
         }
         for (const std::string& name : TempDir::entries_of(dir.path("arc")))
           if (name.ends_with(".qv5")) made.push_back(dir.path("arc/" + name));
         EXPECT_EQ(made.size(), 2u);
         return std::pair{made.at(0), made.at(1)};
       },
       [](const TempDir& dir) {
         return test::run_program(BIN + "/db_cold_tier", {"query", "--out", dir.path("arc"), "--table", "t",
                                                          "--where", "id=5..20", "--limit", "0"})
                    .status != 0;
       }},
      {"delta_qv5 tier, read by delta_qv5 rehydrate",
       [](const TempDir& dir) {
         const std::string t = dir.path("t");
         std::filesystem::create_directories(t + "/_delta_log");
         two_parquet_files(t + "/a.parquet", t + "/b.parquet");
         write_file(t + "/_delta_log/00000000000000000000.json", test::add("a.parquet") + test::add("b.parquet"));
         run_ok("delta_qv5", {"tier", t, "--delete-original"});
         return std::pair{t + "/a.parquet.qv5", t + "/b.parquet.qv5"};
       },
       [](const TempDir& dir) { return test::run_program(BIN + "/delta_qv5", {"rehydrate", dir.path("t")}).status != 0; }},
      {"parquet_cold_gateway tier, read by its GET", tier_root, cold_get},
      {"lakehouse_adapter to, read by parquet_cold_gateway GET",
       [](const TempDir& dir) {
         two_parquet_files(dir.path("t.src.parquet"), dir.path("u.src.parquet"));
         std::filesystem::create_directories(dir.path("root"));
         for (const char* name : {"t", "u"})
           run_ok("lakehouse_adapter", {"to", dir.path(std::string(name) + ".src.parquet"),
                                        dir.path("root/" + std::string(name) + ".parquet.qv5")});
         return std::pair{dir.path("root/t.parquet.qv5"), dir.path("root/u.parquet.qv5")};
       },
       cold_get},
      {"parquet_cold_gateway tier, read by s3_read_gateway GET", tier_root,
       [s3_args](const TempDir& dir) {
         return ask_service("s3_read_gateway", s3_args(dir), http_request("GET", "/qv5/t.parquet")) != 200;
       }},
      {"parquet_cold_gateway tier, read by s3_read_gateway select", tier_root,
       [s3_args](const TempDir& dir) {
         return ask_service("s3_read_gateway", s3_args(dir),
                            http_request("POST", "/qv5/t.parquet?select", "{\"where\": {\"id\": [\"=\", 3]}}")) != 200;
       }},
  };
}

// What is done to the first archive's sidecar.
struct Change {
  std::string name;
  std::function<std::string(const std::string& sidecar, const std::string& other)> apply;
};

std::string replace_first(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

const std::vector<Change>& changes() {
  static const std::vector<Change> all = {
      {"two column names swapped",
       [](const std::string& s, const std::string&) {
         Json j = json_loads(s);
         std::swap(j["columns"][0]["name"], j["columns"][1]["name"]);
         return json_dumps(j);
       }},
      {"one bit of a column name",
       [](const std::string& s, const std::string&) {
         const size_t at = s.find("\"name\": \"") + 9;
         std::string out = s;
         out[at] = static_cast<char>(out[at] ^ 0x01);
         return out;
       }},
      {"another archive's sidecar", [](const std::string&, const std::string& other) { return other; }},
      {"one bit of the seal's member name",
       [](const std::string& s, const std::string&) { return replace_first(s, "\"seal\"", "\"sea\x6d\""); }},
      {"one bit of the seal",
       [](const std::string& s, const std::string&) {
         const size_t at = s.find("\"seal\": \"") + 9;
         std::string out = s;
         out[at] = static_cast<char>(out[at] == 'a' ? 'b' : 'a');
         return out;
       }},
  };
  return all;
}

TEST(Sidecars, EveryToolsSidecarChangedIsRefused) {
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    {
      TempDir dir;
      road.make(dir);
      EXPECT_FALSE(road.refused(dir)) << "the sound archive was refused";
    }
    for (const Change& change : changes()) {
      SCOPED_TRACE(change.name);
      TempDir dir;
      const auto [first, second] = road.make(dir);
      const std::string sidecar = read_file(first + ".schema.json"), other = read_file(second + ".schema.json");
      if (sidecar.find("\"seal\": ") == std::string::npos) {
        ADD_FAILURE() << "written without a seal: " << sidecar;
        continue;
      }
      write_file(first + ".schema.json", change.apply(sidecar, other));
      EXPECT_TRUE(road.refused(dir));
    }
  }
}

// A sidecar sealed by this build, with its seal member deleted: a reader
// whose record of the container says its sidecar was sealed refuses it; one
// whose record is an older build's reads it as an unsealed sidecar and says
// that its names are unchecked. Never answered under swapped names without
// a word.
TEST(Sidecars, ASidecarStrippedOfItsSealIsRefusedOrNoted) {
  struct Reader {
    std::string name;
    size_t road;  // in roads()
    std::string ledger;  // under the test's folder
    std::vector<std::string> args;  // `DIR/` stands for the test's folder
    std::string program;
  };
  const std::vector<Reader> readers = {
      {"db_cold_tier query", 0, "arc/.db_cold_tier_ledger.jsonl",
       {"query", "--out", "DIR/arc", "--table", "t", "--where", "id=5..20", "--limit", "0"}, "db_cold_tier"},
      {"delta_qv5 rehydrate", 1, "t/.qv5_delta_ledger.jsonl", {"rehydrate", "DIR/t"}, "delta_qv5"},
  };
  struct Row {
    std::string name;
    bool strip_seal;
    bool swap_names;
    bool older_ledger;
    enum { answered, refused, noted } want;
  };
  const std::vector<Row> rows = {
      {"sealed and intact", false, false, false, Row::answered},
      {"seal removed, two names swapped", true, true, false, Row::refused},
      {"seal removed", true, false, false, Row::refused},
      {"seal removed, two names swapped, an older build's record", true, true, true, Row::noted},
      {"unsealed, an older build's record", true, false, true, Row::noted},
  };
  const std::vector<Road> all = roads();
  for (const Reader& reader : readers) {
    for (const Row& row : rows) {
      SCOPED_TRACE(reader.name + ": " + row.name);
      TempDir dir;
      const std::string first = all.at(reader.road).make(dir).first;
      Json sidecar = json_loads(read_file(first + ".schema.json"));
      if (row.strip_seal) sidecar.erase("seal");
      if (row.swap_names) std::swap(sidecar["columns"][0]["name"], sidecar["columns"][1]["name"]);
      write_file(first + ".schema.json", json_dumps(sidecar));
      if (row.older_ledger) db_cold_tier::test::ledger_as_older_build_wrote_it(dir.path(reader.ledger));
      std::vector<std::string> args;
      for (const std::string& a : reader.args) args.push_back(a.starts_with("DIR/") ? dir.path(a.substr(4)) : a);
      const test::ProgramResult r = test::run_program(BIN + "/" + reader.program, args);
      const bool note = r.err.find("column names are unchecked") != std::string::npos;
      switch (row.want) {
        case Row::answered:
          EXPECT_EQ(r.status, 0) << r.err;
          EXPECT_FALSE(note) << r.err;
          break;
        case Row::refused:
          EXPECT_EQ(r.status, 2) << r.err;
          // Named where the program names a refused file (delta_qv5 in its
          // report, then a status line on standard error).
          EXPECT_NE((r.out + r.err).find("the schema sidecar of " + first + " carries no seal"), std::string::npos)
              << r.out << r.err;
          break;
        case Row::noted:
          EXPECT_EQ(r.status, 0) << r.err;
          EXPECT_TRUE(note) << r.err;
          EXPECT_NE(r.err.find(first), std::string::npos) << r.err;
          break;
      }
    }
  }
}

}  // namespace
}  // namespace qv5
