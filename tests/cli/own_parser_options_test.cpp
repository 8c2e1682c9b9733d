// The programs that once read their command lines by position, through the
// real programs: every form they take is taken as it says (a statement after
// "--", two ranges on two columns, --cluster-by=val on a real Parquet table,
// --bound=0.25, a flag, frame numbers counted from the start). What each
// refuses is in the option table (option_table_test.cpp, own_parser_rows.cpp);
// the refusals here are those that need this suite's inputs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>

#include "core/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

const std::string BIN = QV5_BIN_DIR;

struct Row {
  std::string program;  // under the build's program folder
  std::vector<std::string> args;
  int status;
  // A fragment of standard error; empty: no error line at all.
  std::string err;
};

test::ProgramResult run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
  return test::run_program(BIN + "/" + program, args, cwd);
}

std::string shown(const Row& r) {
  std::string s = r.program;
  for (const std::string& a : r.args) s += " [" + a + "]";
  return s;
}

// A small Parquet table: `id` 0..9 written in descending order, `val` a
// word whose order differs from the ids'.
void write_parquet(const std::string& path) {
  arrow::Int64Builder ids;
  arrow::StringBuilder vals;
  for (int i = 9; i >= 0; --i) {
    if (!ids.Append(i).ok() || !vals.Append(std::string(1, static_cast<char>('a' + (i * 7) % 10))).ok())
      throw std::runtime_error("arrow append");
  }
  std::shared_ptr<arrow::Array> a, b;
  if (!ids.Finish(&a).ok() || !vals.Finish(&b).ok()) throw std::runtime_error("arrow finish");
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("val", arrow::utf8())});
  auto table = arrow::Table::Make(schema, {a, b});
  auto out = arrow::io::FileOutputStream::Open(path).ValueOrDie();
  if (!parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 1024).ok())
    throw std::runtime_error("parquet write");
  (void)out->Close();
}

// The inputs every row reads, made with the programs themselves. Outputs a
// refused row names start with "no-": none of them may appear.
class OwnParsers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir("qv5-own-parsers-");
    const std::string& d = dir_->dir();
    std::string csv = "id,name,price\n";
    for (int i = 0; i < 30; ++i) csv += std::to_string(i) + ",n" + std::to_string(i % 4) + "," + std::to_string(i) + ".5\n";
    dir_->write("t.csv", csv);
    dir_->write("a.csv", "1,x\n2,y\n3,z\n");
    dir_->write("b.csv", "4,x\n5,y\n");
    std::string y4m = "YUV4MPEG2 W8 H8 F30:1 Cmono\n";
    for (int f = 0; f < 3; ++f) y4m += "FRAME\n" + std::string(64, static_cast<char>(16 * f + 1));
    dir_->write("clip.y4m", y4m);
    dir_->write("col.txt", "1\n2\n3\n4\n100\n");
    write_parquet(dir_->path("t.parquet"));
    std::filesystem::create_directory(dir_->path("no-dir"));
    const std::vector<Row> setup = {
        {"qv5", {"compress", "qcolumnar", "t.csv", "t.qv5", "--keep-queryable"}, 0, ""},
        {"qv5_table", {"tb", "append", "a.csv"}, 0, ""},
        {"qv5", {"media", "build", "clip.y4m", "m.bin"}, 0, ""},
        {"qv5", {"video", "compress", "clip.y4m", "v.qv5v"}, 0, ""},
        {"qv5", {"optimize", "compress", "col.txt", "o.qv5o"}, 0, ""},
        {"lakehouse_adapter", {"to", "t.parquet", "p.qv5"}, 0, ""},
    };
    for (const Row& r : setup) {
      const test::ProgramResult got = run(r.program, r.args, d);
      ASSERT_EQ(got.status, 0) << shown(r) << "\n" << got.out << got.err;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Runs every row; a refused row leaves none of the outputs it names
  // ("no-..."), nor anything beginning with their names.
  static void check_rows(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      const test::ProgramResult got = run(r.program, r.args, dir_->dir());
      EXPECT_EQ(got.status, r.status) << shown(r) << "\n" << got.out << got.err;
      if (r.err.empty())
        EXPECT_EQ(got.err.find("error"), std::string::npos) << shown(r) << "\n" << got.err;
      else
        EXPECT_NE(got.err.find(r.err), std::string::npos) << shown(r) << "\nstderr: " << got.err;
      if (r.status == 0) continue;
      for (const std::string& a : r.args) {
        if (!a.starts_with("no-") || a.starts_with("no-dir")) continue;
        for (const std::string& name : dir_->entries())
          EXPECT_FALSE(name.starts_with(a)) << name << " was made by " << shown(r);
      }
      for (const std::string& name : test::TempDir::entries_of(dir_->path("no-dir")))
        ADD_FAILURE() << "no-dir/" << name << " was made by " << shown(r);
      EXPECT_FALSE(path_exists(dir_->path("no-dir.npy"))) << shown(r);
    }
  }

  static test::TempDir* dir_;
};

test::TempDir* OwnParsers::dir_ = nullptr;

// Readers that take a container and a request by position.
TEST_F(OwnParsers, ReadersTakeTheirWordsAsTheySay) {
  check_rows({
      {"qv5_sql", {"t.qv5", "--", "SELECT id WHERE id < 3"}, 0, ""},
      {"qv5_sql", {"t.qv5", "SELECT *", "--where=id:0:3"}, 2, "qv5_sql: error: unrecognized arguments: --where=id:0:3"},
  });
  const test::ProgramResult r = run("qv5_sql", {"t.qv5", "SELECT id WHERE id < 3"}, dir_->dir());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST_F(OwnParsers, TableTakesOneCsvAndOneRangePerColumn) {
  check_rows({
      {"qv5_table", {"tb", "scan", "c0:0:1", "c1:x:x"}, 0, ""},
      // The words are judged before the folder is looked for.
      {"qv5_table", {"no-tb", "stats", "extra"}, 2, "qv5_table: error: unrecognized arguments: extra"},
      {"qv5_table", {"no-tb", "scan"}, 2, "error: no-tb: no such table"},
  });
  // The two columns' ranges hold together: rows 1 and 2 with c0 <= 2,
  // of which c1 = 'x' keeps row 1.
  const test::ProgramResult both = run("qv5_table", {"tb", "scan", "c0:0:2", "c1:x:x"}, dir_->dir());
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out.rfind("1 rows; ", 0), 0u) << both.out;
}

TEST_F(OwnParsers, LakehouseAdapterTakesItsOptionAsItSays) {
  check_rows({
      // On a table that would convert, the words are refused all the same.
      {"lakehouse_adapter", {"to", "t.parquet", "no-1.qv5", "--clusterby", "val"}, 2,
       "lakehouse_adapter to: error: unrecognized arguments: --clusterby"},
      {"lakehouse_adapter", {"to", "t.parquet", "no-2.qv5", "--cluster-by", "id", "--cluster-by", "val"}, 2,
       "--cluster-by"},
      {"lakehouse_adapter", {"to", "t.parquet", "no-3.qv5", "--cluster-by="}, 2,
       "lakehouse_adapter to: error: argument --cluster-by: an empty column name in ''"},
      {"lakehouse_adapter", {"to", "t.parquet", "c.qv5", "--cluster-by=val"}, 0, ""},
      {"lakehouse_adapter", {"from", "c.qv5", "c.csv"}, 0, ""},
  });
  // --cluster-by=val sorted the rows by val.
  const Bytes csv = read_file(dir_->path("c.csv"));
  std::vector<std::string> vals;
  for (size_t at = 0; at < csv.size();) {
    const size_t nl = csv.find('\n', at);
    const std::string line = csv.substr(at, nl - at);
    vals.push_back(line.substr(line.find(',') + 1));
    at = nl + 1;
  }
  ASSERT_EQ(vals.size(), 10u) << csv;
  EXPECT_TRUE(std::is_sorted(vals.begin(), vals.end())) << csv;
}

TEST_F(OwnParsers, OptimizeTakesOneBoundAboveZero) {
  check_rows({
      {"qv5", {"optimize", "compress", "col.txt", "no-1.qv5o", "--bound", "0"}, 2,
       "qv5 optimize compress: error: argument --bound: must be above 0, got 0"},
      {"qv5-optimize", {"verify"}, 2, "qv5-optimize verify: error: the following arguments are required: IN"},
  });
  // --bound=0.25 is --bound 0.25: a bounded container.
  const test::ProgramResult r =
      run("qv5", {"optimize", "compress", "col.txt", "b.qv5o", "--bound=0.25"}, dir_->dir());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("mode=bounded"), std::string::npos) << r.out;
}

TEST_F(OwnParsers, VideoTakesItsFlag) {
  check_rows({
      // A folder is refused, never made "no-dir.npy" beside it.
      {"qv5", {"video", "decompress", "v.qv5v", "no-dir"}, 2, "error: no-dir: is a folder"},
      {"qv5-video", {"decompress", "v.qv5v", "n.npy", "--narrow"}, 0, ""},
  });
}

TEST_F(OwnParsers, MediaFrameNumbersAreFrameNumbers) {
  check_rows({
      // Negative frame numbers are no longer counted from the end.
      {"qv5", {"media", "get", "m.bin", "-20"}, 2, "qv5 media get: error: argument I: must not be negative, got -20"},
      {"qv5", {"media", "query", "m.bin", "similar", "-1"}, 2,
       "qv5 media query: error: argument I: must not be negative, got -1"},
      {"qv5", {"media", "get", "m.bin", "3"}, 2, "error: no frame 3: the file has 3 frames"},
      {"qv5", {"media", "query", "m.bin", "time", "0"}, 2,
       "qv5 media query: error: the following arguments are required: T1"},
      {"qv5", {"media", "redact", "m.bin", "r.bin", "2,0"}, 0, ""},
      {"qv5", {"media", "query", "m.bin", "motion", "-0.5"}, 0, ""},
  });
}

TEST_F(OwnParsers, PageTakesItsTitle) {
  check_rows({
      {"qv5_page", {"t.csv", "p.html", "--title=Orders"}, 0, ""},
  });
  EXPECT_NE(read_file(dir_->path("p.html")).find("Orders"), std::string::npos);
}

}  // namespace
}  // namespace qv5
