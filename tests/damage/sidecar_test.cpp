// The schema sidecar of every tool that writes one, changed beside its
// container, through every program that reads it, as a user runs them: a
// sidecar that does not belong to its container is refused, never read as
// the container's names.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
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

// A service program on a free port and one request to it: the whole reply,
// or "" when it did not start.
std::string service_reply(const std::string& program, const std::vector<std::string>& args,
                          const std::string& request) {
  test::ServiceProgram service(BIN + "/" + program, args);
  const std::string first = service.line();
  if (first.rfind(" at http://") == std::string::npos) return "";
  const int port = std::atoi(first.c_str() + first.rfind(':') + 1);
  test::LoopbackClient c(static_cast<uint16_t>(port));
  c.send(request);
  std::string reply = c.read_all();
  service.finish(SIGINT);
  return reply;
}

// What a reader made of the container: its exit status (or HTTP status),
// and everything it said (standard output and error, or the whole reply).
struct Answer {
  int status = 0;
  std::string said;
};

// A sidecar sealed by this build, with its seal member deleted: a reader
// whose record of the container says its sidecar was sealed refuses it
// (status 2, a sentence naming the sidecar); one whose record is an older
// build's, or that keeps no record (the gateways), reads it as an unsealed
// sidecar and says that its names are unchecked. Never answered under
// swapped names without a word. A sidecar removed where its tool wrote one
// is refused alike, and the tool's folder moved or copied elsewhere keeps
// its record: the names are right there, or refused.
TEST(Sidecars, ASidecarStrippedOfItsSealIsRefusedOrNoted) {
  struct Reader {
    std::string name;
    // Writes the container with its tool under the folder and names it.
    std::function<std::string(const TempDir&)> make;
    std::string ledger;  // the tool's record under the folder; "": it keeps none
    // Reads the container (standing at `container`) where the tool's folder
    // (the first part of `ledger`, or "root") is now `folder` under the
    // scratch folder.
    std::function<Answer(const TempDir&, const std::string& folder, const std::string& container)> read;
    bool gateway = false;  // answers in HTTP statuses, in its own words
  };
  const std::vector<Road> all = roads();
  const auto program = [](const std::string& name, const std::vector<std::string>& args) {
    const test::ProgramResult r = test::run_program(BIN + "/" + name, args);
    return Answer{r.status, r.out + r.err};
  };
  const auto service = [](const std::string& name, const std::string& prefix, const std::string& method,
                          const std::string& target, const std::string& body) {
    return [=](const TempDir& dir, const std::string& folder, const std::string&) {
      const std::string reply =
          service_reply(name, {"serve", dir.path(folder), "--port", "0", "--cache", dir.path("cache")},
                        http_request(method, prefix + target, body));
      return Answer{reply.size() > 12 ? std::atoi(reply.c_str() + reply.find(' ') + 1) : 0, reply};
    };
  };
  const auto tier_root = [&](const TempDir& dir) { return all.at(2).make(dir).first; };
  const auto delta_table = [&](const TempDir& dir) { return all.at(1).make(dir).first; };
  // A delta table whose data files are not named "*.parquet".
  const auto delta_dat_table = [](const TempDir& dir) {
    const std::string t = dir.path("t");
    std::filesystem::create_directories(t + "/_delta_log");
    two_parquet_files(t + "/a.dat", t + "/b.dat");
    write_file(t + "/_delta_log/00000000000000000000.json", test::add("a.dat") + test::add("b.dat"));
    run_ok("delta_qv5", {"tier", t, "--delete-original"});
    return t + "/a.dat.qv5";
  };
  const std::vector<Reader> readers = {
      {"db_cold_tier query", [&](const TempDir& dir) { return all.at(0).make(dir).first; },
       "arc/.db_cold_tier_ledger.jsonl",
       [&](const TempDir& dir, const std::string& folder, const std::string&) {
         return program("db_cold_tier",
                        {"query", "--out", dir.path(folder), "--table", "t", "--where", "id=5..20", "--limit", "0"});
       }},
      {"db_cold_tier query without --where", [&](const TempDir& dir) { return all.at(0).make(dir).first; },
       "arc/.db_cold_tier_ledger.jsonl",
       [&](const TempDir& dir, const std::string& folder, const std::string&) {
         return program("db_cold_tier", {"query", "--out", dir.path(folder), "--table", "t"});
       }},
      {"db_cold_tier resolve --keep",
       [](const TempDir& dir) {
         // A run killed after its commit, a row written at an archived
         // time since: the next run leaves the container to a person.
         const std::string db = dir.path("s.db"), out = dir.path("arc");
         db_cold_tier::test::sqlite_exec(db, {"CREATE TABLE ev(ts INTEGER, msg TEXT)",
                                              "INSERT INTO ev VALUES (1, 'a'), (2, 'b'), (3, 'c')"});
         std::vector<std::string> args{"archive", "--dsn", db,  "--table", "ev", "--watermark", "ts",
                                       "--before", "4",  "--out", out, "--delete"};
         const test::ProgramResult killed =
             test::run_program(BIN + "/db_cold_tier", args, "", {"QV5_DB_COLD_TIER_STOP_AT=committed"});
         EXPECT_EQ(killed.status, 137) << killed.err;
         db_cold_tier::test::sqlite_exec(db, {"INSERT INTO ev VALUES (3, 'late')"});
         args[8] = "1";
         run_ok("db_cold_tier", args);
         const std::vector<Json> open = db_cold_tier::unsettled_records(out, "ev");
         EXPECT_EQ(open.size(), 1u);
         const std::string name = open.at(0)["qv5"].get<std::string>();
         const std::string aside = out + "/.db_cold_tier_unsettled/" + name;
         return path_exists(aside) ? aside : out + "/" + name;
       },
       "arc/.db_cold_tier_ledger.jsonl",
       [&](const TempDir& dir, const std::string& folder, const std::string& container) {
         return program("db_cold_tier", {"resolve", "--out", dir.path(folder), "--table", "ev", "--qv5",
                                         container.substr(container.rfind('/') + 1), "--dsn", dir.path("s.db"),
                                         "--keep"});
       }},
      {"delta_qv5 rehydrate", [&](const TempDir& dir) { return all.at(1).make(dir).first; },
       "t/.qv5_delta_ledger.jsonl",
       [&](const TempDir& dir, const std::string& folder, const std::string&) {
         return program("delta_qv5", {"rehydrate", dir.path(folder)});
       }},
      {"parquet_cold_gateway GET", tier_root, "", service("parquet_cold_gateway", "", "GET", "/t.parquet", "")},
      {"s3_read_gateway GET", tier_root, "", service("s3_read_gateway", "/qv5", "GET", "/t.parquet", "")},
      {"s3_read_gateway select", tier_root, "",
       service("s3_read_gateway", "/qv5", "POST", "/t.parquet?select", "{\"where\": {\"id\": [\"=\", 3]}}")},
      // The gateways serving a tiered delta table from its root: the
      // table's ledger records which sidecars were sealed.
      {"parquet_cold_gateway GET of a delta table", delta_table, "t/.qv5_delta_ledger.jsonl",
       service("parquet_cold_gateway", "", "GET", "/a.parquet", ""), true},
      {"s3_read_gateway GET of a delta table", delta_table, "t/.qv5_delta_ledger.jsonl",
       service("s3_read_gateway", "/qv5", "GET", "/a.parquet", ""), true},
      {"s3_read_gateway select of a delta table", delta_table, "t/.qv5_delta_ledger.jsonl",
       service("s3_read_gateway", "/qv5", "POST", "/a.parquet?select", "{\"where\": {\"id\": [\"=\", 3]}}"),
       true},
      {"s3_read_gateway select of a delta table's file not named *.parquet", delta_dat_table,
       "t/.qv5_delta_ledger.jsonl",
       service("s3_read_gateway", "/qv5", "POST", "/a.dat?select", "{\"limit\": 5}"), true},
      // And serving db_cold_tier's archive directory, where its ledger sits.
      {"s3_read_gateway select of a db_cold_tier archive", [&](const TempDir& dir) { return all.at(0).make(dir).first; },
       "arc/.db_cold_tier_ledger.jsonl",
       [](const TempDir& dir, const std::string& folder, const std::string& container) {
         const std::string key = container.substr(container.rfind('/') + 1, container.size() - container.rfind('/') - 5);
         const std::string reply =
             service_reply("s3_read_gateway", {"serve", dir.path(folder), "--port", "0", "--cache", dir.path("cache")},
                           http_request("POST", "/qv5/" + key + "?select", "{\"limit\": 5}"));
         return Answer{reply.size() > 12 ? std::atoi(reply.c_str() + reply.find(' ') + 1) : 0, reply};
       },
       true},
  };
  // Where the tool's folder stands when it is read.
  enum Where { in_place, moved, copied };
  struct Row {
    std::string name;
    bool strip_seal;
    bool swap_names;
    bool older_record;
    bool word_cut;  // the record's "sidecar_sealed" deleted, its chain left as it was
    bool removed = false;  // the sidecar deleted
    Where where = in_place;
    enum { answered, refused, noted, ledger_refused, missing } want;  // where the tool keeps a record
  };
  const std::vector<Row> rows = {
      {"sealed and intact", false, false, false, false, false, in_place, Row::answered},
      {"seal removed, two names swapped", true, true, false, false, false, in_place, Row::refused},
      {"seal removed", true, false, false, false, false, in_place, Row::refused},
      {"seal removed, two names swapped, an older build's record", true, true, true, false, false, in_place,
       Row::noted},
      {"unsealed, an older build's record", true, false, true, false, false, in_place, Row::noted},
      {"seal removed, names swapped, the record's word cut out", true, true, false, true, false, in_place,
       Row::ledger_refused},
      {"sidecar removed", false, false, false, false, true, in_place, Row::missing},
      {"sidecar removed, an older build's record", false, false, true, false, true, in_place, Row::missing},
      {"folder moved, sealed and intact", false, false, false, false, false, moved, Row::answered},
      {"folder copied, sealed and intact", false, false, false, false, false, copied, Row::answered},
      {"folder moved, seal removed, two names swapped", true, true, false, false, false, moved, Row::refused},
      {"folder copied, seal removed, two names swapped", true, true, false, false, false, copied, Row::refused},
      {"folder moved, seal removed, two names swapped, an older build's record", true, true, true, false, false,
       moved, Row::noted},
      {"folder moved, sidecar removed", false, false, false, false, true, moved, Row::missing},
      {"folder copied, sidecar removed", false, false, false, false, true, copied, Row::missing},
  };
  for (const Reader& reader : readers) {
    for (const Row& row : rows) {
      // Without a record, the older build's rows are those above.
      if ((row.older_record || row.word_cut) && reader.ledger.empty()) continue;
      // An archive of an older db_cold_tier may carry its names in its first
      // row, with no sidecar: only a record of this build says one was
      // written. Delta tiering has always written one.
      if (row.removed && row.older_record && reader.ledger.starts_with("arc/")) continue;
      SCOPED_TRACE(reader.name + ": " + row.name);
      TempDir dir;
      std::string container = reader.make(dir);
      Json sidecar = json_loads(read_file(container + ".schema.json"));
      ASSERT_TRUE(sidecar.contains("seal"));
      if (row.strip_seal) sidecar.erase("seal");
      if (row.swap_names) std::swap(sidecar["columns"][0]["name"], sidecar["columns"][1]["name"]);
      write_file(container + ".schema.json", json_dumps(sidecar));
      if (row.removed) std::filesystem::remove(container + ".schema.json");
      if (row.older_record) db_cold_tier::test::ledger_as_older_build_wrote_it(dir.path(reader.ledger));
      if (row.word_cut) {
        std::string text = read_file(dir.path(reader.ledger));
        for (size_t at; (at = text.find("\"sidecar_sealed\": true, ")) != std::string::npos;)
          text.erase(at, std::string("\"sidecar_sealed\": true, ").size());
        write_file(dir.path(reader.ledger), text);
      }
      std::string folder = reader.ledger.empty() ? "root" : reader.ledger.substr(0, reader.ledger.find('/'));
      if (row.where != in_place) {
        // `mv t t2` or `cp -a t t2`: the container is found under the new
        // name, and a copy leaves the first folder as it was.
        const std::string to = folder + "2";
        if (row.where == moved)
          std::filesystem::rename(dir.path(folder), dir.path(to));
        else
          std::filesystem::copy(dir.path(folder), dir.path(to),
                                std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
        container = dir.path(to) + container.substr(dir.path(folder).size());
        folder = to;
      }
      const Answer a = reader.read(dir, folder, container);
      const std::string base = container.substr(container.rfind('/') + 1);
      const bool noted = a.said.find("schema sidecar of") != std::string::npos &&
                         a.said.find("column names are unchecked") != std::string::npos &&
                         a.said.find(base) != std::string::npos;
      const bool ok = a.status == 0 || a.status == 200;
      auto want = row.want;
      if (want == Row::refused && reader.ledger.empty()) want = Row::noted;
      switch (want) {
        case Row::answered:
          EXPECT_TRUE(ok) << a.status << "\n" << a.said;
          EXPECT_FALSE(noted) << a.said;
          break;
        case Row::refused:
          if (reader.gateway) {
            EXPECT_EQ(a.status, 500) << a.said;
            EXPECT_FALSE(noted) << a.said;
            break;
          }
          EXPECT_EQ(a.status, 2) << a.said;
          EXPECT_NE(a.said.find("the schema sidecar of " + container + " carries no seal"), std::string::npos)
              << a.said;
          break;
        case Row::ledger_refused:
          if (reader.gateway) {
            EXPECT_EQ(a.status, 500) << a.said;
            EXPECT_FALSE(noted) << a.said;
            break;
          }
          EXPECT_EQ(a.status, 2) << a.said;
          EXPECT_NE(a.said.find(reader.ledger.substr(reader.ledger.find('/') + 1)), std::string::npos) << a.said;
          EXPECT_FALSE(noted) << a.said;
          break;
        case Row::noted:
          EXPECT_TRUE(ok) << a.status << "\n" << a.said;
          EXPECT_TRUE(noted) << a.said;
          break;
        case Row::missing:
          EXPECT_TRUE(a.status == 2 || (a.status >= 400 && a.status < 600)) << a.status << "\n" << a.said;
          // The gateways answer in their own words, which name no path.
          if (!reader.ledger.empty() && !reader.gateway) {
            EXPECT_NE(a.said.find("the schema sidecar of " + container + " is missing"), std::string::npos) << a.said;
          }
          // Nothing written back for it, nor committed.
          if (reader.ledger.starts_with("t/") && !reader.gateway) {
            EXPECT_FALSE(path_exists(container.substr(0, container.size() - 4)));
            EXPECT_EQ(read_file(dir.path(folder + "/_delta_log/00000000000000000001.json")).find(
                          container.substr(container.rfind('/') + 1, container.size() - container.rfind('/') - 5)),
                      std::string::npos);
          }
          break;
      }
    }
  }
}

}  // namespace
}  // namespace qv5
