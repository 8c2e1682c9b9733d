// The optimizer's command line, through the stand-alone program and through
// `qv5 optimize`.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cmath>

#include "core/files.hpp"
#include "core/npy.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/optimize/optimize.hpp"

namespace qv5::optimize {
namespace {

using test::lines_of;
using test::ProgramResult;

// QV5_BIN_DIR must be defined by the build as a string literal naming the directory that holds
// both programs, so they have to be built before these tests run.
const std::string kProgram = std::string(QV5_BIN_DIR) + "/qv5-optimize";
const std::string kQv5 = std::string(QV5_BIN_DIR) + "/qv5";

// Each test gets its own fixture and so its own temporary directory. The programs are run with
// that directory as the third argument, which is why tests can pass bare file names and then look
// for the results through path().
class OptimizeCli : public ::testing::Test {
 protected:
  test::TempDir tmp_{"qv5opt"};
  std::string path(const std::string& n) const { return tmp_.path(n); }
  ProgramResult run(std::vector<std::string> args) { return test::run_program(kProgram, args, tmp_.dir()); }
  // The argument list is taken by value, so putting "optimize" in front leaves the caller's list
  // as it was.
  ProgramResult qv5(std::vector<std::string> args) {
    args.insert(args.begin(), "optimize");
    return test::run_program(kQv5, args, tmp_.dir());
  }
};

TEST_F(OptimizeCli, CompressVerifyDecompressRoundTrip) {
  Column x;
  // A truncated sine plus a small sawtooth of 0 to 18. For i = 8 the sine term is 79.9, cut to 79,
  // and 8 % 7 adds 3, giving 82.
  for (int i = 0; i < 3000; ++i) x.push_back(static_cast<int64_t>(1000 * std::sin(i * 0.01)) + (i % 7) * 3);
  tmp_.write("col.npy", make_npy_int64(x));

  ProgramResult c = run({"compress", "col.npy", "c.qv5o"});
  ASSERT_EQ(c.status, 0) << c.err;
  const Bytes blob = read_file(path("c.qv5o"));
  // The method and codec are read back from the container instead of being written into the test,
  // so the expected messages hold whichever pair the optimizer picks for this column.
  const Decoded d = decompress_column(blob);
  EXPECT_EQ(c.out, "wrote c.qv5o  " + std::to_string(blob.size()) + " bytes  method=" + d.meta.method +
                       " codec=" + d.meta.codec + " mode=lossless\n");
  ProgramResult v = qv5({"verify", "c.qv5o"});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "OK  integrity verified  3000 values  {'mode': 'lossless', 'method': '" + d.meta.method +
                       "', 'codec': '" + d.meta.codec + "', 'max_abs_error': 0}\n");
  ProgramResult x2 = qv5({"decompress", "c.qv5o", "out.npy"});
  EXPECT_EQ(x2.out, "wrote out.npy  3000 values  (" + d.meta.method + "/" + d.meta.codec + ", lossless)\n");
  // Compares whole files, so the NPY header has to match as well as the values.
  EXPECT_EQ(read_file(path("out.npy")), make_npy_int64(x));
  // The output format follows the extension: the same container written to a .csv name gives one
  // decimal value per line.
  run({"decompress", "c.qv5o", "out.csv"});
  std::string text;
  for (int64_t v : x) text += std::to_string(v) + "\n";
  EXPECT_EQ(read_file(path("out.csv")), text);
}

TEST_F(OptimizeCli, BoundedModeAndCertificate) {
  // The bound of 0.25 comes out here as a largest error of 2 in whole units. Steps of 2 * 2 + 1 =
  // 5 keep every integer within that error: 0 and 10 stay as they are, and 3 becomes 5, which is 2
  // away, while 0 would be 3 away.
  tmp_.write("col.txt", "0\n3\n10\n");
  ProgramResult c = run({"compress", "col.txt", "b.qv5o", "--bound", "0.25"});
  ASSERT_EQ(c.status, 0) << c.err;
  const Bytes blob = read_file(path("b.qv5o"));
  const Certificate cert = bound_certificate(blob);
  const std::vector<std::string> lines = lines_of(c.out);
  ASSERT_EQ(lines.size(), 2u);
  // 23 is the length of the expected ending. The start of the line is left out because it carries
  // the size, method and codec.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 23), " mode=bounded max_err=2");
  // Compress prints just the first 16 characters of the certificate hash; verify, below, prints
  // both hashes in full.
  EXPECT_EQ(lines[1], "certificate: " + cert.certificate_sha256.substr(0, 16) + " ...");
  ProgramResult v = run({"verify", "b.qv5o"});
  ASSERT_EQ(lines_of(v.out).size(), 2u);
  EXPECT_EQ(lines_of(v.out)[1], "bound certificate: {'mode': 'bounded', 'max_abs_error': 2, 'container_sha256': '" +
                                    cert.container_sha256 + "', 'certificate_sha256': '" + cert.certificate_sha256 +
                                    "'}");
  run({"decompress", "b.qv5o", "out.txt"});
  EXPECT_EQ(read_file(path("out.txt")), "0\n5\n10\n");
}

// Through verify and decompress: a current container with a changed header
// byte or a byte appended is refused; one of an earlier version reads as it
// always did, and verify says its header was not checked.
TEST_F(OptimizeCli, HeaderDamageAndEarlierVersions) {
  tmp_.write("col.txt", "5\n7\n9\n11\n13\n");
  ASSERT_EQ(run({"compress", "col.txt", "c.qv5o"}).status, 0);
  const Bytes blob = read_file(path("c.qv5o"));
  const Decoded d = decompress_column(blob);
  // Lays the values out as eight little-endian bytes each, so 5 becomes 05 followed by seven zero
  // bytes. The earlier version's trailer is the hash of exactly these bytes.
  Bytes values;
  for (int64_t v : d.values)
    for (int i = 0; i < 8; ++i) values.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
  // Rebuilds a container of the earlier version from a current one: the 32-byte trailer is
  // replaced by the hash of the values alone, and byte 4, the version, is set to 2. Both changes
  // are needed, since the version decides what the trailer is checked against.
  Bytes earlier = blob.substr(0, blob.size() - 32) + sha256_digest(values);
  earlier[4] = 2;
  tmp_.write("old.qv5o", earlier);
  // The extra byte is accepted here, unlike in tail.qv5o below, because the earlier trailer covers
  // nothing but the values.
  tmp_.write("old_tail.qv5o", earlier + "x");
  Bytes mode = blob;
  mode[5] ^= 1;  // lossless with step 0: the values do not change
  tmp_.write("mode.qv5o", mode);
  // Here the version byte changes while the trailer stays as written, in contrast to old.qv5o,
  // whose trailer was recomputed to go with its version.
  Bytes version = blob;
  version[4] ^= 1;
  tmp_.write("version.qv5o", version);
  // The byte is built with an explicit count because appending the literal "\0" would add nothing:
  // it would be read as an empty C string.
  tmp_.write("tail.qv5o", blob + Bytes(1, '\0'));
  const std::string ok = "OK  integrity verified  5 values  {'mode': 'lossless', 'method': '" + d.meta.method +
                         "', 'codec': '" + d.meta.codec + "', 'max_abs_error': 0}\n";
  // The note goes to standard error, so standard output and the status are the same for an earlier
  // container as for a current one.
  const std::string note =
      " is of an earlier version: its header is not covered by its trailer, only its values were checked\n";
  const std::string invalid = ": not a valid QV-5 numeric container (it is damaged, cut short or another kind of file)\n";
  struct Row {
    std::string file, out, err;
    int status;
  } rows[] = {
      {"c.qv5o", ok, "", 0},
      {"old.qv5o", ok, "note: old.qv5o" + note, 0},
      {"old_tail.qv5o", ok, "note: old_tail.qv5o" + note, 0},
      {"mode.qv5o", "", "error: mode.qv5o" + invalid, 2},
      {"version.qv5o", "", "error: version.qv5o" + invalid, 2},
      {"tail.qv5o", "", "error: tail.qv5o" + invalid, 2},
  };
  // Verify goes through qv5 and decompress through the stand-alone program, so each row exercises
  // both entry points on the same file.
  for (const Row& r : rows) {
    const ProgramResult v = qv5({"verify", r.file});
    EXPECT_EQ(v.out, r.out) << r.file;
    EXPECT_EQ(v.err, r.err) << r.file;
    EXPECT_EQ(v.status, r.status) << r.file;
    const ProgramResult x = run({"decompress", r.file, "o.txt"});
    EXPECT_EQ(x.status, r.status) << r.file;
    EXPECT_EQ(path_exists(path("o.txt")), r.status == 0) << r.file;
    if (r.status == 0) {
      EXPECT_EQ(read_file(path("o.txt")), "5\n7\n9\n11\n13\n") << r.file;
    }
    // Without this, the output of an accepted row would still be there for the refused rows, and
    // their check that no file exists would fail.
    std::remove(path("o.txt").c_str());
  }
}

// No arguments is a request for help and ends with 0. An operation that is not recognized prints
// the same help but ends with 1; names are case-sensitive, so "Compress" is one of these.
TEST_F(OptimizeCli, HelpAndStatuses) {
  ProgramResult h = run({});
  EXPECT_EQ(h.status, 0);
  const std::string usage =
      "\n\nCLI:  qv5-optimize compress  in.npy  out.qv5o  [--bound 0.01]\n"
      "      qv5-optimize decompress in.qv5o out.npy\n"
      "      qv5-optimize verify     in.qv5o\n\n";
  // Guards the subtraction on the next line, which would wrap around if the help were shorter than
  // the expected ending.
  ASSERT_GT(h.out.size(), usage.size());
  EXPECT_EQ(h.out.substr(h.out.size() - usage.size()), usage);
  // Pins what the help promises: it has to say that verifying does not show who made a file, and
  // it may not use the word "tamper".
  EXPECT_EQ(h.out.find("tamper"), std::string::npos);
  EXPECT_NE(h.out.find("not who made it"), std::string::npos);
  EXPECT_EQ(qv5({}).out, h.out);
  ProgramResult u = qv5({"Compress", "a", "b"});
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.out, h.out);
}

TEST_F(OptimizeCli, ErrorsLeaveNoOutput) {
  tmp_.write("col.csv", "1,2\n3,4\n");
  // Starts with the letters QV5O but is eight bytes long, shorter than the 32-byte trailer alone.
  // It gets the same message as col.csv, which does not start that way.
  tmp_.write("bad.qv5o", "QV5Ojunk");
  const std::string invalid = ": not a valid QV-5 numeric container (it is damaged, cut short or another kind of file)\n";
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
    int status;
  } cases[] = {
      // Usage errors of the operation, said by its parser after its usage.
      {{"compress", "col.csv"},
       "usage: qv5-optimize compress [--bound F] IN OUT\n"
       "qv5-optimize compress: error: the following arguments are required: OUT\n", 2},
      {{"compress", "col.csv", "o.qv5o", "--bound"},
       "usage: qv5-optimize compress [--bound F] IN OUT\n"
       "qv5-optimize compress: error: argument --bound: expected one argument\n", 2},
      {{"compress", "col.csv", "o.qv5o", "--bound", "lots"},
       "usage: qv5-optimize compress [--bound F] IN OUT\n"
       "qv5-optimize compress: error: argument --bound: invalid float value: 'lots'\n", 2},
      {{"compress", "col.csv", "o.qv5o", "--bound", "nan"},
       "usage: qv5-optimize compress [--bound F] IN OUT\n"
       "qv5-optimize compress: error: argument --bound: must be above 0, got nan\n", 2},
      {{"compress", "missing.npy", "o.qv5o"}, "error: missing.npy: no such file\n", 2},
      // A file that is not a valid container is an invalid file.
      {{"decompress", "bad.qv5o", "o.npy"}, "error: bad.qv5o" + invalid, 2},
      {{"decompress", "col.csv", "o.npy"}, "error: col.csv" + invalid, 2},
      {{"verify", "col.csv"}, "error: col.csv" + invalid, 2},
  };
  for (const Case& c : cases) {
    ProgramResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match at the start only, so this is a prefix test and more text
    // may follow.
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_FALSE(path_exists(path("o.qv5o")));
    EXPECT_FALSE(path_exists(path("o.npy")));
  }
  ProgramResult r = qv5({"verify", "col.csv"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: col.csv" + invalid);
}

TEST_F(OptimizeCli, Loader) {
  // The extension picks the reader. "d.CSV" is not taken as .csv because of its capitals, so its
  // bytes become the values 49, 44 and 50, and e.npz is likewise read as unsigned bytes.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so plain integers must not pass
  // through floating point; 1e3 and 2.0 are accepted because they are integral.
  struct Case {
    const char* name;
    Bytes content;
    Column expect;
  } cases[] = {
      {"a.csv", "1,2\n3,4\n", {1, 2, 3, 4}},
      {"b.txt", "# header comment\n 5 \r\n\n-6 # note\n7", {5, -6, 7}},
      {"c.csv", "9007199254740993,-9223372036854775808\n1e3,2.0\n", {9007199254740993, INT64_MIN, 1000, 2}},
      {"d.CSV", "1,2", {'1', ',', '2'}},
      {"e.npz", Bytes("\x00\xff", 2), {0, 255}},
      {"f.csv", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(load_column(tmp_.write(c.name, c.content)), c.expect) << c.name;

  // Refused in turn: rows of unequal width, a heading, spaces as separators, a fraction, an empty
  // field, values outside int64 (9223372036854775808 is INT64_MAX + 1), NaN, 2^53 + 1 written as a
  // float, and negative zeros.
  const char* bad[] = {"1,2\n3,4,5\n", "time,value\n1,2\n", "1 2 3\n", "1.5\n", "1,,2\n", "1e300\n",
                       "9223372036854775808\n", "nan\n", "9007199254740993.0\n", "1,-0.0\n", "-0e5\n"};
  for (const char* text : bad)
    EXPECT_EQ(test::error_of([&] { load_column(tmp_.write("bad.csv", text)); }).rfind("ValueError", 0), 0u) << text;

  // Float NPY input is taken only when every value is integral.
  Bytes f8;
  // A plain cast would quietly turn these into 2 and -2. The raw bytes are labelled "<f8", which
  // fits a little-endian host.
  for (double d : {2.9, -2.9}) f8.append(reinterpret_cast<const char*>(&d), 8);
  const std::string floats = tmp_.write("f.npy", make_npy("<f8", {2}, f8));
  EXPECT_NE(test::error_of([&] { load_column(floats); }).find("non-integer"), std::string::npos);
  // A 3 by 4 array loads as one flat column of 12 values.
  Bytes i4;
  for (int32_t v = 0; v < 12; ++v) i4.append(reinterpret_cast<const char*>(&v), 4);
  EXPECT_EQ(load_column(tmp_.write("m.npy", make_npy("<i4", {3, 4}, i4))).size(), 12u);
}

// A negative zero is refused as NaN is, from NPY floats of every width and
// from text; the integer -0 is plain 0. Nothing is written on a refusal.
TEST_F(OptimizeCli, NegativeZeroIsRefusedNotFlattened) {
  // -0.0 compares equal to 0.0 and counts as integral, so a test for whole numbers alone would let
  // it through, and its sign would be lost in int64.
  Bytes f8, f4, f2;
  for (double d : {0.0, -0.0, 1.0, -2.0}) f8.append(reinterpret_cast<const char*>(&d), 8);
  for (float d : {0.0f, -0.0f}) f4.append(reinterpret_cast<const char*>(&d), 4);
  f2 = std::string("\x00\x00\x00\x80", 4);  // half-precision 0.0, -0.0
  const std::vector<std::pair<std::string, Bytes>> refused = {
      {"z8.npy", make_npy("<f8", {4}, f8)},
      {"z4.npy", make_npy("<f4", {2}, f4)},
      {"z2.npy", make_npy("<f2", {2}, f2)},
      {"z.csv", "0.0\n-0.0\n1\n"},
  };
  for (const auto& [name, content] : refused) {
    tmp_.write(name, content);
    // Both programs run before the loop body starts, so the check for z.qv5o covers the two of
    // them together.
    for (ProgramResult r : {run({"compress", name, "z.qv5o"}), qv5({"compress", name, "z.qv5o"})}) {
      EXPECT_NE(r.status, 0) << name;
      EXPECT_NE(r.err.find("negative zero"), std::string::npos) << name << ": " << r.err;
      EXPECT_FALSE(path_exists(path("z.qv5o"))) << name;
    }
  }
  tmp_.write("ints.csv", "0\n-0\n1\n-2\n");
  ASSERT_EQ(run({"compress", "ints.csv", "i.qv5o"}).status, 0);
  ASSERT_EQ(run({"decompress", "i.qv5o", "i.txt"}).status, 0);
  EXPECT_EQ(read_file(path("i.txt")), "0\n0\n1\n-2\n");
}

// With no values the method and codec are fixed, so the message can be spelled out. The NPY output
// still has its header, while the text output is an empty file without even a newline.
TEST_F(OptimizeCli, ZeroValues) {
  tmp_.write("empty.npy", make_npy_int64({}));
  ASSERT_EQ(run({"compress", "empty.npy", "e.qv5o"}).status, 0);
  ProgramResult d = run({"decompress", "e.qv5o", "e.npy"});
  EXPECT_EQ(d.out, "wrote e.npy  0 values  (identity/xz, lossless)\n");
  EXPECT_EQ(read_file(path("e.npy")), make_npy_int64({}));
  run({"decompress", "e.qv5o", "e.txt"});
  EXPECT_EQ(read_file(path("e.txt")), "");
}

}  // namespace
}  // namespace qv5::optimize
