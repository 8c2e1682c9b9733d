// The stream blob and the benchmark harness.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/compress.hpp"
#include "core/numfmt.hpp"
#include "core/errors.hpp"
#include "core/varint.hpp"
#include "test_util.hpp"

namespace qv5 {
namespace {

using namespace std::string_literals;

// Checks the byte format that packs the codec's named streams into one blob, then the text and
// exit statuses of the benchmark built on it. A map goes through serialize, which returns the blob
// and a table of raw and compressed sizes, and comes back through deserialize. The map built here
// gives each stream its own name as data, so a mixed-up stream would show. Damaged blobs are put
// together by hand from single entries to pin which error each kind of damage raises. The harness
// is tested in three steps: its text helpers alone, a run on the fixture log, and the program
// started with different arguments.
StreamMap twelve(const std::string& fill = "") {
  StreamMap m;
  for (auto name : ssh::STREAM_NAMES) m.set(std::string(name), fill + std::string(name));
  return m;
}

TEST(StreamBlob, WritesTheFixedTwelveInOrder) {
  // Given in reverse order, with an extra entry: the blob holds only the
  // twelve, in their fixed order.
  StreamMap given;
  given.set("extra", "zzz");
  // The index is unsigned, so the test decrements before the body runs: i takes 11 down to 0 and
  // the loop ends without wrapping.
  for (size_t i = ssh::STREAM_NAMES.size(); i-- > 0;)
    given.set(std::string(ssh::STREAM_NAMES[i]), "data of " + std::string(ssh::STREAM_NAMES[i]));
  auto s = ssh::serialize(given, 6);
  StreamMap back = ssh::deserialize(s.blob);
  ASSERT_EQ(back.size(), 12u);
  size_t i = 0;
  for (const auto& [name, value] : back) {
    EXPECT_EQ(name, ssh::STREAM_NAMES[i]);
    EXPECT_EQ(value, given.at(name));
    // The first number of a size pair is the stream's length before compression, so it must equal
    // the length of the value read back.
    EXPECT_EQ(s.sizes.at(name).first, value.size());
    ++i;
  }
  EXPECT_FALSE(s.sizes.contains("extra"));
}

TEST(StreamBlob, TwelveEmptyStreams) {
  StreamMap empty;
  for (auto name : ssh::STREAM_NAMES) empty.set(std::string(name), "");
  auto s = ssh::serialize(empty);
  // One count byte, 12 name lengths and 12 payload lengths of one byte each, 73 bytes of names,
  // and 12 empty xz containers of 32 bytes: 1 + 24 + 73 + 384 = 482. Renaming a stream or changing
  // the xz framing moves this number.
  EXPECT_EQ(s.blob.size(), 482u);
  for (const auto& [name, sz] : s.sizes) EXPECT_EQ(sz, (std::pair<uint64_t, uint64_t>(0, 32))) << name;
}

// All twelve names are required, even though extra ones are dropped without an error. The message
// is the bare name in quotes, as Python prints a KeyError.
TEST(StreamBlob, MissingStreamIsAKeyError) {
  StreamMap m = twelve();
  m.erase("verbatim");
  try {
    ssh::serialize(m);
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "'verbatim'");
  }
}

// One blob entry.
std::string entry(const std::string& name, const std::string& payload) {
  // The layout is name length, name, payload length, payload, with both lengths as varints. A
  // whole blob is a varint count followed by that many entries, which is why the cases below put a
  // count byte in front.
  return encode_varint(name.size()) + name + encode_varint(payload.size()) + payload;
}

TEST(StreamBlob, ReaderCases) {
  const Bytes blob = ssh::serialize(twelve()).blob;
  const std::string xa = xz_compress("first", 0), xb = xz_compress("second", 0);

  // The s suffix keeps the zero byte; as a plain C string this would be the empty blob, which is
  // an error below, not a map with no entries.
  EXPECT_EQ(ssh::deserialize("\x00"s).size(), 0u);
  // Reading stops once the counted entries are done, so bytes after them are ignored.
  EXPECT_EQ(ssh::deserialize(blob + "trailing junk").size(), 12u);
  // A last length larger than what is left takes the rest.
  std::string over = "\x01"s + encode_varint(4) + "meta" + encode_varint(xa.size() + 50) + xa;
  EXPECT_EQ(ssh::deserialize(over).at("meta"), "first");
  // A repeated name keeps its first place and the later value.
  StreamMap dup = ssh::deserialize("\x03"s + entry("a", xa) + entry("b", xb) + entry("a", xb));
  ASSERT_EQ(dup.size(), 2u);
  EXPECT_EQ(dup.begin()->first, "a");
  EXPECT_EQ(dup.at("a"), "second");

  // The message also selects the expected type: text means a ValueError with exactly that text,
  // while null means the failure must come from the xz decoder.
  struct Bad {
    const char* name;
    std::string blob;
    const char* message;  // nullptr: any LZMAError
  };
  std::string count13 = blob;
  // The count 12 fits in one varint byte, so overwriting byte 0 changes the count and nothing
  // else. The reader then looks for a thirteenth name length where the blob has ended.
  count13[0] = 13;
  // Lengths that run past the end are clipped, which decides the error. A name length of 9 over
  // the four bytes of "meta" takes just those four, and the failure is the missing payload length
  // after them. A payload cut by five bytes is likewise taken as it is, and fails in the xz
  // decoder.
  const std::vector<Bad> bad = {
      {"empty blob", "", "truncated varint"},
      {"count beyond the entries", count13, "truncated varint"},
      {"name length past the end", "\x01\x09meta"s, "truncated varint"},
      {"cut inside the last payload", blob.substr(0, blob.size() - 5), nullptr},
      {"empty payload", "\x01"s + entry("meta", ""), nullptr},
      {"payload that is not xz", "\x01"s + entry("meta", "not xz at all"), nullptr},
  };
  for (const auto& b : bad) {
    try {
      ssh::deserialize(b.blob);
      ADD_FAILURE() << b.name;
    } catch (const LZMAError&) {
      EXPECT_EQ(b.message, nullptr) << b.name;
    } catch (const ValueError& e) {
      // A fatal assertion, because the string comparison after it needs a non-null message.
      ASSERT_NE(b.message, nullptr) << b.name << ": " << e.what();
      EXPECT_STREQ(e.what(), b.message) << b.name;
    }
  }
  // Names must be ASCII: a lone E9 byte is refused here, and so is C3 A9 below, although that pair
  // is valid UTF-8.
  EXPECT_THROW(ssh::deserialize("\x01"s + entry("m\xE9ta", xa)), UnicodeDecodeError);
  // The name is decoded before its payload length is read.
  EXPECT_THROW(ssh::deserialize("\x01\x04m\xC3\xA9t"s), UnicodeDecodeError);
  // Dropping the first byte of the entry removes its zero name length and leaves a payload length
  // and a payload that is not xz. The name error must still win over the bad payload.
  EXPECT_THROW(ssh::deserialize("\x01\x04m\xC3\xA9t"s + entry("", "not xz").substr(1)),
               UnicodeDecodeError);
}

// The margin is the larger size over the smaller, minus one: 1000 / 400 - 1 = 150%. A tie counts
// as a win for LZMA.
TEST(Harness, WinnerAndMargin) {
  EXPECT_EQ(ssh::winner_text(400, 1000), "Winner: QV-5 WINS by 150.0%");
  EXPECT_EQ(ssh::winner_text(1000, 400), "Winner: LZMA WINS by 150.0%");
  EXPECT_EQ(ssh::winner_text(500, 500), "Winner: LZMA WINS by 0.0%");
}

// Each side shows at most 40 bytes from the first difference on: here "789" or "Z89" plus 37 of
// the x bytes.
TEST(Harness, MismatchLines) {
  std::string input = "0123456789" + std::string(50, 'x');
  std::string decoded = input;
  decoded[7] = 'Z';
  EXPECT_EQ(ssh::mismatch_lines(input, decoded),
            "  first diff at byte 7: orig=b'789" + std::string(37, 'x') + "' dec=b'Z89" +
                std::string(37, 'x') + "'\n  len original=60 decoded=60\n");
  // When one side is a prefix of the other, no byte differs within the common length, so only the
  // lengths are printed.
  EXPECT_EQ(ssh::mismatch_lines("abc\n", "abc"), "  len original=4 decoded=3\n");
  // Bytes are quoted as Python does it: double quotes when the data holds a single quote and no
  // double quote, single quotes otherwise.
  EXPECT_EQ(ssh::mismatch_lines("a'\n", "a\"\t"),
            "  first diff at byte 1: orig=b\"'\\n\" dec=b'\"\\t'\n  len original=3 decoded=3\n");
}

TEST(Harness, ReportOnTheFixture) {
  std::ostringstream out;
  auto r = ssh::run(sshtest::fixture("sshd_sample.log"), sshtest::fixture("templates.csv"), 9, out);
  EXPECT_TRUE(r.exact);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 24u) << out.str();
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "=== Lossless SSH: sshd_sample.log ===");
  EXPECT_EQ(lines[2], "Original:                   2,390 bytes");
  // The three classes cover every line once: 16 + 5 + 9 = 30.
  EXPECT_EQ(lines[3], "Lines: 30 | templated: 16 | structured-raw: 5 | verbatim: 9");
  EXPECT_EQ(lines[5], "Per-stream (raw -> lzma):");
  EXPECT_EQ(lines[6].substr(0, 32), "  meta                      2 ->");
  EXPECT_EQ(lines[17].substr(0, 16), "  verbatim      ");
  // Sizes that depend on the compressor are taken from the result, so this checks the formatting
  // and the percentage of the 2,390 input bytes, not a fixed compressed size.
  EXPECT_EQ(lines[19], "QV-5 lossless:       " + group_digits(static_cast<int64_t>(r.blob_size), 12) +
                           " bytes  (" +
                           format_fixed(static_cast<double>(r.blob_size) / 2390 * 100, 2) +
                           "% of original)");
  EXPECT_EQ(lines[20].substr(0, 20), "plain LZMA (preset9)");
  EXPECT_NE(lines[20].find(group_digits(static_cast<int64_t>(r.lzma_size), 12)), std::string::npos);
  EXPECT_EQ(lines[21], ssh::winner_text(r.blob_size, r.lzma_size));
  EXPECT_EQ(lines[23], "LOSSLESS (byte-for-byte): True");
}

TEST(HarnessProgram, ExitStatusesAndMessages) {
  using test::run_program;
  const std::string prog = sshtest::harness_path();
  auto ok = run_program(prog, {sshtest::fixture("sshd_sample.log"), sshtest::fixture("templates.csv"), "6"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("plain LZMA (preset6)"), std::string::npos);
  EXPECT_NE(ok.out.find("\nLOSSLESS (byte-for-byte): True\n"), std::string::npos);

  // Without a template file every structured line is raw.
  auto no_tpl = run_program(prog, {sshtest::fixture("sshd_sample.log"), ""});
  EXPECT_EQ(no_tpl.status, 0);
  EXPECT_NE(no_tpl.out.find("templated: 0 |"), std::string::npos);

  auto empty = sshtest::temp_with("");
  auto e = run_program(prog, {empty.path(), sshtest::fixture("templates.csv")});
  EXPECT_NE(e.status, 0);
  // Nothing reaches standard output on a failed run, so a caller never sees half a report.
  EXPECT_EQ(e.out, "");
  EXPECT_NE(e.err.find("is empty"), std::string::npos) << e.err;

  auto p = run_program(prog, {sshtest::fixture("sshd_sample.log"), sshtest::fixture("templates.csv"), "x9"});
  EXPECT_EQ(p.status, 2);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "error: invalid literal for int() with base 10: 'x9'\n");

  // xz presets run from 0 to 9, so 10 parses as a number but is still refused, with the same
  // status as text that does not parse.
  auto big = run_program(prog, {sshtest::fixture("sshd_sample.log"), sshtest::fixture("templates.csv"), "10"});
  EXPECT_EQ(big.status, 2);
  EXPECT_EQ(big.out, "");

  // The defaults: the template file is read first, so its name shows.
  auto d = run_program(prog, {}, temp_dir());
  EXPECT_EQ(d.status, 2);
  EXPECT_NE(d.err.find("data_sets/OpenSSH_2k.log_templates.csv"), std::string::npos) << d.err;
  // With only the log path given, the template path keeps its default, and the error names that
  // file, not the log.
  auto d1 = run_program(prog, {"missing.log"}, std::string(QV5_SOURCE_DIR) + "/tests/data/ssh");
  EXPECT_NE(d1.err.find("data_sets/OpenSSH_2k.log_templates.csv"), std::string::npos) << d1.err;
}

}  // namespace
}  // namespace qv5
