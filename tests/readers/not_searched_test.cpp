// Lines a queryable container keeps verbatim are never tested by a query:
// every reader counts them in its statistics and every program says how many
// it left out, so a partial answer never passes for a whole one. And qjson
// field names: a key that nested objects share is refused, a dotted path
// names one field.
#include <gtest/gtest.h>

#include "readers/qv5reader.hpp"
#include "readers/range_reader.hpp"
#include "readers/remote.hpp"
#include "tests/readers/support.hpp"
#include "tests/support/http_server.hpp"

namespace qv5 {
namespace {

using qv5::testing::HttpRequest;
using qv5::testing::HttpServer;

// The third record has a field the others lack: its line is kept verbatim.
const char* const kR1 = "{\"a\":1,\"k\":\"x\"}\n{\"a\":2,\"k\":\"x\"}\n{\"a\":3,\"k\":\"y\",\"extra\":1}\n";
// Plain splitting: the line with a third cell is kept verbatim.
const char* const kCells = "a,b\n1,2\n3,4,5\n6,7\n";
const char* const kClean = "a,b\n1,2\n3,4\n";
// Two fields share the key "id".
const char* const kNested =
    "{\"user\":{\"id\":1,\"name\":\"ann\"},\"item\":{\"id\":10},\"id\":7}\n"
    "{\"user\":{\"id\":2,\"name\":\"bob\"},\"item\":{\"id\":20},\"id\":8}\n";

class NotSearched : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    auto compress_as = [](const std::string& codec, const std::string& name, const char* text) {
      CompressOptions o;
      o.quiet = true;
      o.keep_queryable = true;
      compress(codec, dir_->write(name + ".src", text), dir_->path(name + ".qv5"), o);
    };
    compress_as("qjson", "r1", kR1);
    compress_as("qcolumnar", "cells", kCells);
    compress_as("qcolumnar", "clean", kClean);
    compress_as("qjson", "nested", kNested);
    server_ = new HttpServer([](const HttpRequest& r) {
      const std::string name = r.target.substr(r.target.rfind('/') + 1);
      return qv5::testing::serve_bytes(r, read_file(dir_->path(name)));
    });
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static test::ProgramResult run(const std::string& program, const std::vector<std::string>& args) {
    return test::run_program(std::string(QV5_BIN_DIR "/") + program, args, dir_->dir());
  }
  static std::string path(const std::string& name) { return dir_->path(name); }
  static std::string url(const std::string& name) { return server_->url("/" + name); }

  static inline test::TempDir* dir_ = nullptr;
  static inline HttpServer* server_ = nullptr;
};

int64_t stat(const Stats& s, const char* key) { return s.at(key).as<int64_t>(); }

TEST_F(NotSearched, EveryReaderCountsTheVerbatimLines) {
  struct Case {
    const char* file;
    int64_t lines, not_searched;
  } cases[] = {{"r1.qv5", 3, 1}, {"cells.qv5", 4, 1}, {"clean.qv5", 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    RangeReader range(path(c.file));
    RemoteQV5 remote(url(c.file));
    const Stats results[] = {QV5Reader(path(c.file)).scan().stats, range.scan().stats, remote.query().stats};
    for (const Stats& s : results) {
      EXPECT_EQ(stat(s, "lines"), c.lines);
      EXPECT_EQ(stat(s, "lines_not_searched"), c.not_searched);
      const auto note = detail::not_searched_note(s);
      if (c.not_searched) {
        EXPECT_EQ(note, std::to_string(c.not_searched) + " of " + std::to_string(c.lines) +
                            " lines not searched (stored verbatim)");
      } else {
        EXPECT_FALSE(note);
      }
    }
    EXPECT_EQ(*QV5Reader(path(c.file)).schema().find("verbatim"), Value(c.not_searched));
    EXPECT_EQ(*remote.schema().find("verbatim"), Value(c.not_searched));
  }
  EXPECT_EQ(detail::not_searched_message(1518, 2000000), "1,518 of 2,000,000 lines not searched (stored verbatim)");
}

TEST_F(NotSearched, ProgramsSayWhatTheyLeftOut) {
  const std::string r1 = "# 1 of 3 lines not searched (stored verbatim)\n";
  const std::string cells = "# 1 of 4 lines not searched (stored verbatim)\n";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string out;   // standard output
    std::string note;  // the end of standard error; empty: no note at all
  } cases[] = {
      // The record with k = y is the verbatim one: zero matches, and the
      // answer says it did not look everywhere.
      {"qv5", {"query", "r1.qv5", "--eq", "k:y"}, "", r1},
      {"qv5", {"query", "r1.qv5", "--eq", "k:x"}, "1,\"x\"\n2,\"x\"\n", r1},
      {"qv5", {"query", "cells.qv5", "--where", "a:0:10"}, "1,2\n6,7\n", cells},
      {"qv5", {"query", "clean.qv5"}, "1,2\n3,4\n", ""},
      {"qv5", {"sql", "r1.qv5", "SELECT * WHERE a >= 1"}, "1,\"x\"\n2,\"x\"\n", r1},
      {"qv5", {"sql", "cells.qv5", "SELECT b WHERE a = 6"}, "7\n", cells},
      {"qv5", {"sql", "clean.qv5", "SELECT b WHERE a = 3"}, "4\n", ""},
      // An extract leaves the same lines out.
      {"qv5", {"query", "cells.qv5", "--where", "a:0:10", "--extract", "q.qv5"}, "", cells},
      {"qv5", {"sql", "cells.qv5", "SELECT b WHERE a >= 0", "--extract", "s.qv5"}, "", cells},
      {"qv5remote", {url("r1.qv5")}, "", r1},
      {"qv5remote", {url("clean.qv5")}, "", ""},
      // The DuckDB bridge's table leaves the same lines out, whatever is asked.
      {"qv5_duckdb", {"r1.qv5"}, "", r1},
      {"qv5_duckdb", {"cells.qv5", "SELECT b FROM t WHERE a = 6"}, "", cells},
      {"qv5_duckdb", {"clean.qv5"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const auto r = run(c.program, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.program != "qv5remote" && c.program != "qv5_duckdb" && c.args.size() < 5) {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.note.empty()) {
      EXPECT_EQ(r.err.find("not searched"), std::string::npos) << r.err;
    } else {
      ASSERT_GE(r.err.size(), c.note.size()) << r.err;
      EXPECT_EQ(r.err.substr(r.err.size() - c.note.size()), c.note) << r.err;
    }
  }
}

TEST_F(NotSearched, InfoShowsTheVerbatimCount) {
  struct Case {
    const char* file;
    const char* line;
  } cases[] = {
      {"r1.qv5", "verbatim    : 1 of 3 lines not searched (stored verbatim)\n"},
      {"cells.qv5", "verbatim    : 1 of 4 lines not searched (stored verbatim)\n"},
      {"clean.qv5", "verbatim    : 0 (every line is searched)\n"},
  };
  for (const Case& c : cases) {
    const auto r = run("qv5", {"info", c.file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
  }
}

TEST_F(NotSearched, SharedKeysAreAmbiguousAndDottedPathsResolve) {
  const std::string ambiguous = "ambiguous column 'id': use user.id or item.id, or an index";
  QV5Reader mem(path("nested.qv5"));
  RangeReader range(path("nested.qv5"));
  RemoteQV5 remote(url("nested.qv5"));
  EXPECT_EQ(mem.fields(), (std::vector<Bytes>{"id", "name", "id", "id"}));
  EXPECT_EQ(mem.field_paths(), (std::vector<Bytes>{"user.id", "user.name", "item.id", "id"}));
  struct Case {
    const char* name;
    int64_t col;  // -1: refused as ambiguous
  } cases[] = {{"user.id", 0}, {"user.name", 1}, {"name", 1}, {"item.id", 2}, {"2", 2}, {"id", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mem.resolve(std::string(c.name)), c.col);
    EXPECT_EQ(range.resolve(std::string(c.name)), c.col);
    EXPECT_EQ(remote.resolve(std::string(c.name)), c.col);
  }

  // A key shared by nested fields only: no top-level field owns the name.
  const std::vector<Bytes> names{"id", "name", "id"}, paths{"user.id", "user.name", "item.id"};
  EXPECT_EQ(detail::field_position(names, paths, "item.id"), 2);
  EXPECT_FALSE(detail::field_position(names, paths, "nope"));
  try {
    detail::field_position(names, paths, "id");
    ADD_FAILURE() << "an ambiguous name resolved";
  } catch (const KeyError& e) {
    EXPECT_NE(std::string(e.what()).find(ambiguous), std::string::npos) << e.what();
  }
  // Two fields with one path (a repeated key) can only be told apart by index.
  try {
    detail::field_position({"a", "a"}, {"a", "a"}, "a");
    ADD_FAILURE() << "a repeated key resolved";
  } catch (const KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("ambiguous column 'a': use an index"), std::string::npos)
        << e.what();
  }
}

TEST_F(NotSearched, ProgramsRefuseAmbiguousNames) {
  dir_->write("shared.ndjson", "{\"user\":{\"id\":1},\"item\":{\"id\":10}}\n{\"user\":{\"id\":2},\"item\":{\"id\":20}}\n");
  ASSERT_EQ(run("qv5", {"compress", "qjson", "shared.ndjson", "shared.qv5", "--keep-queryable"}).status, 0);
  auto r = run("qv5", {"query", "shared.qv5", "--eq", "id:10"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ambiguous column 'id': use user.id or item.id, or an index"), std::string::npos) << r.err;

  r = run("qv5", {"query", "shared.qv5", "--eq", "item.id:20", "--select", "user.id"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2\n");
  r = run("qv5", {"sql", "shared.qv5", "SELECT user.id WHERE item.id = 10"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  r = run("qv5", {"sql", "shared.qv5", "SELECT user.id WHERE id = 10"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("ambiguous column 'id'"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qv5
