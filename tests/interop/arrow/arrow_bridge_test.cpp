/*
 * Checks that archives turned into Arrow data, in memory, as files, through the C entry or by the
 * two command-line programs, hold the same rows and report the same problems. The fixture
 * compresses a small table, the tests convert it or archives of their own, and Arrow's own readers
 * load the files again. The table from to_arrow serves as the reference for the written files.
 * Failure cases also look at what is left on disk, since a refused conversion must not leave a
 * partial file.
 */
#include "interop/arrow/arrow_bridge.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "engine/qv5.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::arrow_bridge {
namespace {

using test::TempDir;

const std::string QV5 = std::string(QV5_BIN_DIR) + "/qv5";
const std::string PROGRAM = std::string(QV5_BIN_DIR) + "/qv5_arrow";

// Unwraps an Arrow result, or throws with the status text so that the running test fails with
// Arrow's own message.
template <typename T>
T ok(arrow::Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.status().ToString());
  return std::move(r).ValueUnsafe();
}

// Gives each test ten rows, "0,w0" to "9,w9", without a header, so the columns are called c0 and
// c1. Row groups of 4 split them 4, 4, 2. `plain` has the archive suffix but is ordinary text, for
// the tests of refused input.
class ArrowBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string csv;
    for (int i = 0; i < 10; ++i) csv += std::to_string(i) + ",w" + std::to_string(i) + "\n";
    const std::string src = dir.write("t.csv", csv);
    CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    o.row_group = 4;
    archive = dir.path("t.qv5");
    compress("qcolumnar", src, archive, o);
    plain = dir.write("plain.qv5", "not a container\n");
  }
  TempDir dir;
  std::string archive, plain;
};

// Reads the stream format that write_ipc produces. The Feather reader below expects the file
// format instead, so the two helpers cannot be swapped.
std::shared_ptr<arrow::Table> read_stream(const std::string& path) {
  auto file = ok(arrow::io::ReadableFile::Open(path));
  auto reader = ok(arrow::ipc::RecordBatchStreamReader::Open(file));
  return ok(reader->ToTable());
}

std::shared_ptr<arrow::Table> read_feather(const std::string& path) {
  auto file = ok(arrow::io::ReadableFile::Open(path));
  auto reader = ok(arrow::ipc::RecordBatchFileReader::Open(file));
  return ok(reader->ToTable());
}

TEST_F(ArrowBridge, BatchesAreLazyAndExact) {
  std::vector<int64_t> sizes;
  RecordBatches b = batches(archive, 4);
  while (auto batch = b.next()) sizes.push_back(batch->num_rows());
  // Ten rows in batches of at most 4: the last batch is short rather than padded or dropped.
  EXPECT_EQ(sizes, (std::vector<int64_t>{4, 4, 2}));
  // The loop has already seen the null that marks the end; asking again must give null once more.
  EXPECT_EQ(b.next(), nullptr);

  ReadOptions none;
  // c0 runs from 0 to 9, so no row matches. The first call must then give null, not an empty
  // batch.
  none.where = {{ColumnRef("c0"), Predicate::equals(BigInt(99))}};
  EXPECT_EQ(batches(archive, 4, none).next(), nullptr);

  RecordBatches missing = batches(dir.path("missing.qv5"));  // nothing is read yet
  EXPECT_THROW(missing.next(), OSError);
  // A batch size below 1 is refused by batches() itself, with no call to next() needed.
  EXPECT_THROW(batches(archive, 0), ValueError);
  EXPECT_THROW(batches(archive, -3), ValueError);
}

TEST_F(ArrowBridge, IpcAndFeatherFiles) {
  const auto want = to_arrow(archive).table;
  const std::string ipc = dir.path("out.arrow"), feather = dir.path("out.feather");
  const uint64_t ipc_size = write_ipc(archive, ipc);
  // The returned size must be that of the finished file, so it has to include everything written
  // up to the end of the stream.
  EXPECT_EQ(file_size(ipc), ipc_size);
  EXPECT_TRUE(read_stream(ipc)->Equals(*want));
  const uint64_t feather_size = write_feather(archive, feather);
  EXPECT_EQ(file_size(feather), feather_size);
  EXPECT_TRUE(read_feather(feather)->Equals(*want));

  // A failed decode leaves the existing file alone and no temporary beside it.
  write_file(ipc, "old");
  EXPECT_THROW(write_ipc(plain, ipc), NotQueryable);
  // The options are built inside a lambda that is called at once, so the whole case stays one
  // expression for the macro.
  EXPECT_THROW(write_feather(archive, ipc, [] {
                 ReadOptions o;
                 o.columns = std::vector<ColumnRef>{"nope"};
                 return o;
               }()),
               UnknownColumn);
  EXPECT_EQ(read_file(ipc), "old");
  // The archive itself is never the output.
  const Bytes before = read_file(archive);
  // Writing onto the input would destroy the archive while it is being read, so the bytes are
  // compared afterwards as well.
  EXPECT_THROW(write_ipc(archive, archive), SameFileError);
  EXPECT_EQ(read_file(archive), before);
  // An unwritable destination fails without a partial file.
  EXPECT_THROW(write_ipc(archive, dir.path("no/such/dir/x.arrow")), OSError);
  size_t entries = 0;
  // The path of an entry is not empty, so each entry adds 1. A forgotten temporary file would make
  // the count 6.
  for (const auto& e : std::filesystem::directory_iterator(dir.dir())) entries += !e.path().empty();
  EXPECT_EQ(entries, 5u);  // t.csv, t.qv5, plain.qv5, out.arrow, out.feather
}

// A qjson archive is written a row group at a time; the file holds the
// table to_arrow gives, typed by whole columns (a column that turns to text
// or past 64 bits in a later group is text from the first), under every
// projection and type the options ask for.
TEST_F(ArrowBridge, QjsonFilesWrittenByRowGroupHoldTheWholeTable) {
  std::string ndjson;
  // With 8 rows to a group, the odd values come late: the big number at row 30 is in the fourth
  // group and the text at row 37 in the fifth. A writer that fixed its types from the first group
  // would get both columns wrong. The ratio column mixes whole and fractional numbers within each
  // group, and name is null in every fourth row.
  for (int i = 0; i < 40; ++i) {
    ndjson += "{\"id\":" + std::to_string(i) + ",\"late_text\":" + (i == 37 ? "\"x\"" : std::to_string(i)) +
              ",\"big\":" + (i == 30 ? "123456789012345678901234" : std::to_string(i)) +
              ",\"ratio\":" + (i % 3 ? std::to_string(i) + ".5" : std::to_string(i)) +
              ",\"name\":" + (i % 4 ? "\"caf\\u00e9 " + std::to_string(i) + "\"" : "null") + "}\n";
  }
  const std::string src = dir.write("e.ndjson", ndjson);
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.row_group = 8;
  const std::string events = dir.path("e.qv5");
  compress("qjson", src, events, o);
  // Case 0 keeps the defaults, case 1 repeats a column and changes the order, case 2 asks for
  // types, and case 3 sets an empty column list, which is not the same as leaving the list unset.
  std::vector<ReadOptions> cases(4);
  cases[1].columns = std::vector<ColumnRef>{"name", "id", "name"};
  cases[2].types.set("id", "double");
  cases[2].types.set("late_text", "");
  cases[3].columns = std::vector<ColumnRef>{};
  for (size_t k = 0; k < cases.size(); ++k) {
    const auto want = to_arrow(events, cases[k]).table;
    // The spelled-out schema holds only for the default options. It guards the reference itself:
    // without it, to_arrow and the writers could share a wrong type and still agree.
    if (k == 0) {
      ASSERT_EQ(want->num_rows(), 40);
      EXPECT_EQ(want->schema()->ToString(),
                "id: int64\nlate_text: string\nbig: string\nratio: double\nname: string");
    }
    const std::string ipc = dir.path("e.arrow"), feather = dir.path("e.feather");
    // The cases reuse the same two paths, so from the second case on this also replaces an
    // existing file.
    write_ipc(events, ipc, cases[k]);
    write_feather(events, feather, cases[k]);
    EXPECT_TRUE(read_stream(ipc)->Equals(*want)) << k << "\n" << read_stream(ipc)->ToString();
    EXPECT_TRUE(read_feather(feather)->Equals(*want)) << k << "\n" << read_feather(feather)->ToString();
  }
  // A type asked for that a value cannot take is refused, leaving nothing.
  ReadOptions bad;
  // Rows 0 to 36 would pass as int; only the "x" in row 37 does not, in the last group.
  bad.types.set("late_text", "int");
  EXPECT_THROW(write_ipc(events, dir.path("bad.arrow"), bad), ValueError);
  EXPECT_FALSE(path_exists(dir.path("bad.arrow")));
}

TEST_F(ArrowBridge, FilesCountTheLinesLeftOut) {
  // The third line holds a third cell: kept verbatim, so no table holds it.
  const std::string src = dir.write("odd.csv", "1,a\n2,b\n3,c,extra\n4,d\n");
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  compress("qcolumnar", src, dir.path("odd.qv5"), o);
  Stats stats;
  write_ipc(dir.path("odd.qv5"), dir.path("odd.arrow"), {}, &stats);
  // Four lines went in and one is kept verbatim, so the statistic is 1 and the table below has 3
  // rows.
  EXPECT_EQ(stats.at("lines_not_searched"), Value(1));
  EXPECT_EQ(read_stream(dir.path("odd.arrow"))->num_rows(), 3);

  // Both programs must print the same note on the error stream and still exit with 0, since
  // leaving out verbatim lines is no failure.
  for (const char* to : {"ipc", "feather"}) {
    auto r = test::run_program(PROGRAM, {dir.path("odd.qv5"), "--to", to}, dir.dir());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "# 1 of 4 lines not searched (stored verbatim)\n") << to;
    r = test::run_program(QV5, {"arrow", dir.path("odd.qv5"), "", "--format", to}, dir.dir());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "# 1 of 4 lines not searched (stored verbatim)\n") << to;
  }
  // The C entry returns its text through pointers, and the caller releases it with std::free. Its
  // note lacks the "# " and the newline that the programs add.
  char* note = nullptr;
  char* error = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(qv5_arrow_write(dir.path("odd.qv5").c_str(), dir.path("c.arrow").c_str(), "ipc", nullptr, &size, &note,
                            &error),
            0);
  ASSERT_NE(note, nullptr);
  EXPECT_STREQ(note, "1 of 4 lines not searched (stored verbatim)");
  std::free(note);
  // note still holds the freed address here, so the null expected below shows that the call itself
  // resets it when no line was left out.
  ASSERT_EQ(qv5_arrow_write(archive.c_str(), dir.path("c.arrow").c_str(), "ipc", nullptr, &size, &note, &error), 0);
  EXPECT_EQ(note, nullptr);
  auto clean = test::run_program(PROGRAM, {archive, "--to", "ipc"}, dir.dir());
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.err, "");
}

TEST_F(ArrowBridge, UnknownColumnsAreRefusedAsEveryReaderRefusesThem) {
  // The first line of this file is taken as a header, so its columns are id and name. The
  // fixture's archive has none and lists c0 and c1, which is why two messages are expected.
  const std::string named = dir.path("named.qv5");
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  compress("qcolumnar", dir.write("named.csv", "id,name\n1,a\n2,b\n"), named, o);
  const std::string headerless =
      "error: unknown column 'nosuch'; the columns are 'c0', 'c1'\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{archive, "--to", "ipc", "--columns", "c0", "nosuch"}, headerless},
      {{archive, "--to", "feather", "--columns", "nosuch"}, headerless},
      {{named, "--to", "ipc", "--columns", "nosuch"}, "error: unknown column 'nosuch'; the columns are 'id', 'name'\n"},
      // The data frames are refused before Python is needed.
      {{archive, "--to", "pandas", "--columns", "nosuch"}, headerless},
      {{named, "--to", "polars", "--columns", "id", "nosuch"},
       "error: unknown column 'nosuch'; the columns are 'id', 'name'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    // Nothing creates the path given as Python. A data-frame case that tried to start it before
    // checking the columns would print another message and fail the exact comparison.
    auto r = test::run_program(PROGRAM, c.args, dir.dir(), {"QV5_PYTHON=" + dir.path("no-python")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // With no --out the output name is the archive's path plus a suffix, so these are the places
    // where a stray file would appear.
    EXPECT_FALSE(path_exists(c.args[0] + ".arrow"));
    EXPECT_FALSE(path_exists(c.args[0] + ".feather"));
  }
  // The package's entry: the ValueError it always gave, in the same words.
  char* error = nullptr;
  uint64_t size = 0;
  // Failure returns 1 and fills error with the exception's kind, a newline and the message. The
  // note pointer may be null when the caller does not want it.
  ASSERT_EQ(qv5_arrow_write(named.c_str(), dir.path("x.arrow").c_str(), "ipc", R"({"columns": ["nosuch"]})", &size,
                            nullptr, &error),
            1);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "ValueError\nunknown column 'nosuch'; the columns are 'id', 'name'");
  std::free(error);
}

TEST_F(ArrowBridge, ReadOptionsFromJson) {
  // Columns may be given by name or by position, in the list and in the conditions alike. The
  // range keeps c0 from 2 upwards and the second condition keeps c1 equal to "w3", so of the ten
  // rows only row 3 passes both.
  ReadOptions o = detail::options_from_json(
      R"({"columns": ["c1", 0], "where": [["c0", {"range": [{"int": "2"}, null]}], [1, {"eq": {"str": "w3"}}]],)"
      R"( "names": ["c0", "c1"], "types": {"c0": "float"}})");
  ASSERT_TRUE(o.columns);
  EXPECT_EQ(o.columns->size(), 2u);
  EXPECT_EQ(o.where.size(), 2u);
  auto r = to_arrow(archive, o);
  EXPECT_EQ(r.table->num_rows(), 1);
  // The projection is c1 and then column 0, so field 1 is c0, and its "float" becomes Arrow's
  // double.
  EXPECT_EQ(r.table->schema()->field(1)->type()->id(), arrow::Type::DOUBLE);
  EXPECT_EQ(detail::options_from_json("").columns, std::nullopt);
  // A float's text that no double holds keeps its exact value.
  const ReadOptions exact = detail::options_from_json(
      R"({"where": [["c0", {"range": [{"float": "12345678901234566.5"}, {"float": "1.5"}]}]]})");
  // Doubles of this size lie 2 apart, so the .5 would be lost in one and the bound must stay an
  // exact decimal. 1.5 is exact as a double and is kept as one.
  EXPECT_TRUE(exact.where.at(0).second.lo == PredValue(*ExactDecimal::parse("12345678901234566.5")));
  EXPECT_TRUE(exact.where.at(0).second.hi == PredValue(1.5));
  // In order: a list in place of the object, a bare string for columns, a value without its type
  // tag, an unknown predicate, a fractional position and unfinished JSON.
  for (const char* bad : {"[]", R"({"columns": "c0"})", R"({"where": [["c0", {"eq": 1}]]})",
                          R"({"where": [["c0", {"between": []}]]})", R"({"columns": [1.5]})", "{"})
    EXPECT_THROW(detail::options_from_json(bad), Error) << bad;
}

// Runs both programs over a table of arguments and compares the status, the whole standard output
// and the file left behind. Both give status 3 for input that cannot be queried; an unknown target
// is status 2.
TEST_F(ArrowBridge, CommandLines) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string out;      // with SIZE standing for the written file's size
    std::string written;  // the file that must exist afterwards, or ""
  };
  const std::string a = archive;
  const Case cases[] = {
      {QV5, {"arrow", a}, 0, "wrote SIZE bytes -> " + a + ".arrow  (ipc)\n", a + ".arrow"},
      {QV5, {"arrow", a, "", "--format", "feather"}, 0, "wrote SIZE bytes -> " + a + ".feather  (feather)\n",
       a + ".feather"},
      {QV5, {"arrow", a, dir.path("o.bin"), "--format", "feather"}, 0,
       "wrote SIZE bytes -> " + dir.path("o.bin") + "  (feather)\n", dir.path("o.bin")},
      // Not a queryable container: status 3, as every query command gives it.
      {QV5, {"arrow", plain}, 3, "", ""},
      {PROGRAM, {a, "--to", "ipc", "--out", ""}, 0, "wrote SIZE bytes -> " + a + ".arrow\n", a + ".arrow"},
      {PROGRAM, {a, "--to", "feather", "--columns", "c1"}, 0, "wrote SIZE bytes -> " + a + ".feather\n",
       a + ".feather"},
      {PROGRAM, {plain, "--to", "ipc"}, 3, "", ""},
      {PROGRAM, {a, "--to", "csv"}, 2, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    std::error_code ec;
    // Several cases write to the same default path. Without the removal, a file left by an earlier
    // case could stand in for one that this case failed to write. The error code keeps a missing
    // file from throwing.
    std::filesystem::remove(a + ".arrow", ec);
    std::filesystem::remove(a + ".feather", ec);
    auto r = test::run_program(c.program, c.args, dir.dir());
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string want = c.out;
    if (!c.written.empty()) {
      auto size = file_size(c.written);
      ASSERT_TRUE(size);
      // qv5 prints the size with grouped digits, qv5_arrow as plain digits, so the expected text
      // depends on the program.
      const std::string shown = c.program == QV5 ? group_digits(int64_t(*size)) : std::to_string(*size);
      want.replace(want.find("SIZE"), 4, shown);
    }
    EXPECT_EQ(r.out, want);
    // The error stream must be empty exactly when the status is 0: no chatter on success and no
    // silent failure.
    EXPECT_EQ(r.err.empty(), c.status == 0) << r.err;
    if (c.status == 3 && c.program == QV5) {
      EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("plain.qv5 is no delimited table but lines of text"), std::string::npos) << r.err;
    }
  }
  // Without Python a data-frame target ends with a message naming it.
  auto r = test::run_program(PROGRAM, {a, "--to", "pandas"}, "", {"QV5_PYTHON=" + dir.path("no-python")});
  EXPECT_EQ(r.status, 2);
  // The message must name the interpreter path that was tried, so that a user can see which
  // setting to correct.
  EXPECT_NE(r.err.find("no-python"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qv5::arrow_bridge
