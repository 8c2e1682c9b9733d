// Queryable NDJSON containers through the three readers, the qv5remote
// program and the qv5 command line: field names, resolution by name, and
// answers equal to a filter over the generated lines.
#include <gtest/gtest.h>

#include "readers/qv5reader.hpp"
#include "readers/range_reader.hpp"
#include "readers/remote.hpp"
#include "tests/readers/support.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/http_server.hpp"

namespace qv5 {
namespace {

// 40 lines of events, every tenth one not JSON; ts = 1000 + i.
std::string events() {
  std::string s;
  // One full line, for i = 8: ts 1008, id 8 % 7 = 1, name "n2" from 8 % 3, v 8.5. The lines at i =
  // 9, 19, 29 and 39 are the ones that are not JSON, which leaves 36 of the 40 to become rows.
  for (int i = 0; i < 40; ++i) {
    if (i % 10 == 9) {
      s += "-- rotated --\n";
      continue;
    }
    s += "{\"ts\":" + std::to_string(1000 + i) + ",\"user\":{\"id\":" + std::to_string(i % 7) +
         ",\"name\":\"n" + std::to_string(i % 3) + "\"},\"v\":" + std::to_string(i) + ".5}\n";
  }
  return s;
}

// The (id) cells of the JSON lines whose ts lies in [lo, hi].
std::vector<std::vector<std::string>> ids_between(int lo, int hi) {
  std::vector<std::vector<std::string>> out;
  // Skips the same i as events() does, so 1012 to 1021 gives nine rows, not ten: i = 19 has no ts.
  // The two functions have to change together.
  for (int i = 0; i < 40; ++i)
    if (i % 10 != 9 && 1000 + i >= lo && 1000 + i <= hi) out.push_back({std::to_string(i % 7)});
  return out;
}

// Copies the cells into plain strings so that any reader's answer compares with ids_between, row
// order included.
std::vector<std::vector<std::string>> rows_of(const QueryResult& r) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : r.rows) out.emplace_back(row.begin(), row.end());
  return out;
}

// The container is built once and shared by all the tests here. They write their own files beside
// it under other names; e.qv5 and e.ndjson must stay as they are, since later tests read both
// again.
class QjsonReaders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    std::string src = dir_->write("e.ndjson", events());
    CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    // Small enough that a narrow ts range leaves whole groups unread: 36 rows in groups of 8 make
    // five groups, the last one holding 4.
    o.row_group = 8;
    compress("qjson", src, dir_->path("e.qv5"), o);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path() { return dir_->path("e.qv5"); }
  // Runs inside the test directory, so the arguments can name files without a path.
  static test::ProgramResult qv5(const std::vector<std::string>& args) {
    return test::run_program(QV5_BIN_DIR "/qv5", args, dir_->dir());
  }
  static inline test::TempDir* dir_ = nullptr;
};

// A nested field appears under its last key alone: user.id is listed as "id".
const std::vector<Bytes> kFields = {"ts", "id", "name", "v"};

TEST_F(QjsonReaders, InMemoryReader) {
  QV5Reader r(path());
  EXPECT_EQ(r.kind(), "qjson");
  EXPECT_EQ(r.fields(), kFields);
  EXPECT_EQ(r.column_names(), kFields);
  // 76 is the length of the expected prefix and changes with it. Whatever keys follow are left
  // open, except that the next check wants the field list last, right before the closing brace.
  EXPECT_EQ(py_repr(Value(r.schema())).substr(0, 76),
            "{'kind': 'qjson', 'rows': 40, 'structured': 36, 'verbatim': 4, 'columns': 4,");
  EXPECT_NE(py_repr(Value(r.schema())).find("'fields': ['ts', 'id', 'name', 'v']}"), std::string::npos);
  EXPECT_EQ(r.resolve(std::string("name")), 2);
  // No field is called "3", so the text is taken as a column position.
  EXPECT_EQ(r.resolve(std::string("3")), 3);
  // A nested field is also named by its dotted path.
  EXPECT_EQ(r.resolve(std::string("user.id")), 1);
  try {
    r.resolve(std::string("user.age"));
    ADD_FAILURE() << "resolved";
  } catch (const KeyError& e) {
    // The message arrives wrapped in double quotes, which are part of what() and so of the
    // expected text.
    EXPECT_EQ(std::string(e.what()),
              "\"unknown column/field 'user.age'; available: ['ts', 'id', 'name', 'v']\"");
  }
  PredicateMap where;
  where.set(0, Predicate::between(BigInt(1012), BigInt(1021)));
  QueryResult q = r.scan(where, std::vector<int64_t>{1});
  // The ids expected are 5, 6, 0, 1, 2, 3, 4, 6, 0.
  EXPECT_EQ(rows_of(q), ids_between(1012, 1021));
  // Among the JSON lines alone, ts 1012 is at position 11 and 1021 at position 19, counting from
  // 0, so the matches lie in the second and third groups.
  EXPECT_EQ(q.stats.at("groups_skipped").as<int64_t>(), 3);  // 5 groups of 8, two touched
  auto bounds = r.column_bounds(0);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->first, 1000);
  // 1038 and not 1039, because the last line of the source is not JSON and adds nothing to the
  // bounds.
  EXPECT_EQ(bounds->second, 1038);
  EXPECT_TRUE(r.is_monotonic(0));
}

TEST_F(QjsonReaders, RangeReader) {
  RangeReader r(path());
  EXPECT_EQ(r.kind(), "qjson");
  EXPECT_EQ(r.fields(), kFields);
  // This scan takes columns by name, for the filter and the selection alike, where the in-memory
  // test passes positions.
  RefPredicates where{{std::string("ts"), Predicate::between(BigInt(1012), BigInt(1021))}};
  QueryResult q = r.scan(where, std::vector<ColumnRef>{std::string("id")});
  EXPECT_EQ(rows_of(q), ids_between(1012, 1021));
  // Strictly less: a reader that fetched every block would still give the right rows but fail
  // here.
  EXPECT_LT(q.stats.at("block_bytes_read").as<int64_t>(), q.stats.at("total_block_bytes").as<int64_t>());
}

TEST_F(QjsonReaders, RemoteReaderAndProgram) {
  // Declared before the server, whose handler holds a reference to it, so the bytes outlive the
  // server.
  const Bytes data = read_file(path());
  qv5::testing::HttpServer server([&](const qv5::testing::HttpRequest& req) {
    return qv5::testing::serve_bytes(req, data, qv5::testing::RangeMode::kHonour);
  });
  const std::string url = server.url("/e.qv5");
  RemoteQV5 r(url);
  EXPECT_EQ(r.fields(), kFields);
  EXPECT_EQ(r.resolve(std::string("v")), 3);
  EXPECT_EQ(r.resolve(int64_t(1)), 1);
  EXPECT_THROW(r.resolve(std::string("nope")), KeyError);
  // The remote query is given positions, so the name is resolved first.
  PredicateMap where;
  where.set(r.resolve(std::string("ts")), Predicate::between(BigInt(1012), BigInt(1021)));
  EXPECT_EQ(rows_of(r.query(where, std::vector<int64_t>{1})), ids_between(1012, 1021));

  // The program takes field names as keys on a qjson container.
  test::ProgramResult p = test::run_program(QV5_BIN_DIR "/qv5remote", {url, "{\"ts\": [1036, null]}"});
  EXPECT_EQ(p.status, 0) << p.err;
  const auto lines = test::lines_of(p.out);
  // The null bound is open, so ts 1036, 1037 and 1038 match. Stopping here on a wrong count keeps
  // the indexing below within range.
  ASSERT_EQ(lines.size(), 5u) << p.out;
  // The schema the local reader states, key for key.
  EXPECT_EQ(lines[0], "schema: " + py_repr(Value(QV5Reader(path()).schema())));
  EXPECT_NE(lines[0].find("'fields': ['ts', 'id', 'name', 'v']"), std::string::npos) << lines[0];
  // i = 36 gives id 36 % 7 = 1 and name 36 % 3 = 0. The text cell is shown with its JSON quotes,
  // the numbers without.
  EXPECT_EQ(lines[1], "('1036', '1', '\"n0\"', '36.5')");
  EXPECT_EQ(lines[2], "('1037', '2', '\"n1\"', '37.5')");
  p = test::run_program(QV5_BIN_DIR "/qv5remote", {url, "{\"nope\": [1, 2]}"});
  EXPECT_EQ(p.status, 2);
  EXPECT_EQ(p.err, "error: unknown column 'nope'; the columns are 'ts', 'id', 'name', 'v'\n");
}

// Truncated, flipped and extended copies of a real container: the readers
// open and query them or fail with a library error.
TEST_F(QjsonReaders, DamagedContainersFailCleanly) {
  const Bytes good = read_file(path());
  int opened = 0;
  for (const Bytes& bad : test::mutated_copies(good, good.size() / 50, good.size() / 80, "\x80\x80")) {
    // Each damaged copy goes under the same name, so both readers below get the same bytes.
    const std::string p = dir_->write("bad.qv5", bad);
    for (int reader = 0; reader < 2; ++reader) {
      // Only the library's Error is swallowed; any other exception leaves the test body and fails
      // the test. The rows of a scan that succeeds are not compared with anything.
      try {
        PredicateMap where;
        where.set(0, Predicate::between(BigInt(1012), BigInt(1021)));
        if (reader == 0) {
          QV5Reader r(p);
          (void)r.scan(where);
        } else {
          RangeReader r(p);
          (void)r.scan({{int64_t(0), Predicate::between(BigInt(1012), BigInt(1021))}});
        }
        // Reached only when both the opening and the scan went through.
        ++opened;
      } catch (const Error&) {
      }
    }
  }
  EXPECT_GT(opened, 0);  // flips in block bodies that no query reads go unnoticed
}

TEST_F(QjsonReaders, CommandLine) {
  // Cells come out in the order of --select, not of the columns: the first line is "5,1012".
  test::ProgramResult p = qv5({"query", "e.qv5", "--where", "ts:1012:1021", "--select", "id,ts"});
  EXPECT_EQ(p.status, 0) << p.err;
  std::string want;
  for (int i = 12; i <= 21; ++i)
    if (i % 10 != 9) want += std::to_string(i % 7) + "," + std::to_string(1000 + i) + "\n";
  EXPECT_EQ(p.out, want);
  EXPECT_NE(p.err.find("# matched 9 rows | scanned 2/5 row-groups (skipped 3)"), std::string::npos) << p.err;

  // The filter value is written without the JSON quotes that the cell itself carries.
  p = qv5({"query", "e.qv5", "--eq", "name:n2", "--select", "ts", "--extract", "x.qv5"});
  ASSERT_EQ(p.status, 0) << p.err;
  p = qv5({"query", "x.qv5", "--where", "ts:1000:1010"});
  std::string got = p.out;
  std::erase(got, '\r');  // line ends of the extract are the extract's business
  // Names are n2 where i % 3 is 2, so up to ts 1010 only i = 2, 5 and 8 remain. The extract holds
  // the ts column alone, hence one cell a line without any --select.
  EXPECT_EQ(got, "1002\n1005\n1008\n") << p.err;

  p = qv5({"info", "e.qv5"});
  EXPECT_NE(p.out.find("queryable   : yes (qjson)\nrows        : 40  (structured 36)\n"
                       "verbatim    : 4 of 40 lines not searched (stored verbatim)\n"
                       "columns     : 4   row-groups: 5 (size 8)\n"
                       "coltypes    : c0:int, c1:int, c2:text, c3:dec\n"),
            std::string::npos)
      << p.out;

  // The bounded-memory compress writes the batch container's bytes.
  p = qv5({"compress", "qjson", "e.ndjson", "s.qv5", "--stream", "--row-group", "8"});
  ASSERT_EQ(p.status, 0) << p.err;
  // Equal bytes need equal settings: the row group of 8 on the command line has to match the one
  // in SetUpTestSuite.
  EXPECT_EQ(read_file(dir_->path("s.qv5")), read_file(path()));
  p = qv5({"decompress", "s.qv5", "back.ndjson"});
  ASSERT_EQ(p.status, 0) << p.err;
  // The lines that are not JSON must come back too, each in its place.
  EXPECT_EQ(read_file(dir_->path("back.ndjson")), events());
}

// The multi-template codec round-trips through the command line; its
// containers are refused by the query command.
TEST_F(QjsonReaders, MultiTemplateContainers) {
  std::string mixed = events();
  // A second record shape, which accounts for the two templates; its 12 lines and the 36 events
  // make the 48 structured ones.
  for (int i = 0; i < 12; ++i) mixed += "{\"heartbeat\":" + std::to_string(i) + "}\n";
  dir_->write("m.ndjson", mixed);
  test::ProgramResult p = qv5({"compress", "qjson2", "m.ndjson", "m.qv5", "--keep-queryable"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("'templates': 2, 'verbatim': 4, 'structured': 48"), std::string::npos) << p.out;
  p = qv5({"decompress", "m.qv5", "m.back"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(read_file(dir_->path("m.back")), mixed);
  p = qv5({"query", "m.qv5"});
  // Refused even though it was compressed with --keep-queryable, and with status 3, where an
  // unknown column gives 2.
  EXPECT_EQ(p.status, 3);
  EXPECT_NE(p.err.find("m.qv5 holds NDJSON in a qjson2 container, which answers no query"), std::string::npos) << p.err;
}

}  // namespace
}  // namespace qv5
