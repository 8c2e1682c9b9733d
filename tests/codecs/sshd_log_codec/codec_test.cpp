// Encoding and decoding sshd logs: stream layout, line classes, bad streams.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/lines.hpp"
#include "core/varint.hpp"
#include "test_util.hpp"
#include "tests/support/streams.hpp"

namespace qv5 {
namespace {

using namespace std::string_literals;
using sshtest::codec_with;
using sshtest::split_lines;
using sshtest::temp_with;

// Each <*> is a wildcard that captures one variable, so a line that fits this text adds three
// variables.
const char* const ACCEPTED = "Accepted password for <*> from <*> port <*> ssh2";

// One line of each class, with every stream compared byte for byte. This pins the stored format
// itself, which a round trip alone would not do: an encoder and decoder changed together could
// still agree.
TEST(SshEncode, ThreeLineExampleByteExact) {
  auto codec = codec_with({ACCEPTED});
  const std::string input =
      "Mar  3 07:05:09 gw1 sshd[812]: Accepted password for root from 10.0.0.5 port 2201 ssh2\n"
      "Mar  3 07:05:10 gw1 sshd[813]: Connection closed by 10.0.0.9\n"
      "Mar  3 07:05:11 gw1 CRON[99]: job started\n";
  auto f = temp_with(input);
  auto r = codec.encode(f.path());
  // The order of the streams is checked as well as their names.
  EXPECT_EQ(r.streams.keys(),
            std::vector<std::string>(ssh::STREAM_NAMES.begin(), ssh::STREAM_NAMES.end()));
  // meta is the line count as a varint, then the final line feed flag. flags has one byte per
  // line: 2 templated, 1 structured raw, 0 verbatim. The verbatim line adds nothing to months
  // through pids, which therefore hold two entries for three lines. Pid 812 is 6 * 128 + 44, so
  // its varint is 0xAC 0x06, low seven bits first. Line feeds separate text entries and 0x00
  // separates the variables within one entry.
  const StreamMap want = {
      {"meta", "\x03\x01"},
      {"templates", ACCEPTED},
      {"flags", "\x02\x01\x00"s},
      {"months", "Mar\nMar"},
      {"days", " 3\n 3"},
      {"times", "07:05:09\n07:05:10"},
      {"hosts", "gw1\ngw1"},
      {"pids", "\xAC\x06\xAD\x06"},
      {"template_ids", "\x00"s},
      {"vars", "root\x00" "10.0.0.5\x00" "2201"s},
      {"rawmsgs", "Connection closed by 10.0.0.9"},
      {"verbatim", "Mar  3 07:05:11 gw1 CRON[99]: job started"},
  };
  for (const auto& [name, bytes] : want) EXPECT_EQ(r.streams.at(name), bytes) << name;
  EXPECT_EQ(r.stats.at("lines"), Value(3));
  EXPECT_EQ(r.stats.at("templated"), Value(1));
  EXPECT_EQ(r.stats.at("structured_raw"), Value(1));
  EXPECT_EQ(r.stats.at("verbatim"), Value(1));
  EXPECT_EQ(r.original, input);
  // The decoder gets no templates of its own; it takes the texts from the streams.
  EXPECT_EQ(LosslessSSH().decode(r.streams), input);
}

// No templates and no sshd lines here, so every line is verbatim and only the line count, the
// final line feed flag and the limit matter.
TEST(SshEncode, LineEndsAndLineLimits) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<int64_t> max_lines;
    std::string meta, flags, original;
  };
  const std::string five = "l1\nl2\nl3\nl4\nl5";
  // An empty file is one empty line without a final line feed, and a lone line feed is the same
  // line with one. The flag describes the end of the whole file, not the place of the cut: limit 2
  // on five lines gives "l1\nl2" or "l1\nl2\n" depending on how line five ends. Limit 0 keeps no
  // line but still keeps the flag, so its text is a single line feed.
  const std::vector<Case> cases = {
      {"empty file", "", std::nullopt, "\x01\x00"s, "\x00"s, ""},
      {"only a line feed", "\n", std::nullopt, "\x01\x01"s, "\x00"s, "\n"},
      {"no final line feed", "a\nb", std::nullopt, "\x02\x00"s, "\x00\x00"s, "a\nb"},
      {"limit 0", "a\nb\n", 0, "\x00\x01"s, "", "\n"},
      {"limit 2 without final line feed", five, 2, "\x02\x00"s, "\x00\x00"s, "l1\nl2"},
      {"limit 2 with final line feed", five + "\n", 2, "\x02\x01"s, "\x00\x00"s, "l1\nl2\n"},
      {"limit above the line count", five + "\n", 9, "\x05\x01"s, std::string(5, '\0'), five + "\n"},
  };
  for (const auto& c : cases) {
    auto f = temp_with(c.file);
    auto r = LosslessSSH().encode(f.path(), c.max_lines);
    EXPECT_EQ(r.streams.at("meta"), c.meta) << c.name;
    EXPECT_EQ(r.streams.at("flags"), c.flags) << c.name;
    // original is the text after the limit is applied, and decoding must reproduce exactly that.
    EXPECT_EQ(r.original, c.original) << c.name;
    EXPECT_EQ(LosslessSSH().decode(r.streams), c.original) << c.name;
    for (const char* s : {"templates", "months", "pids", "vars", "rawmsgs"})
      EXPECT_EQ(r.streams.at(s), "") << c.name << " " << s;
  }
  // A file that can't be opened is an error, not an empty log.
  EXPECT_THROW(LosslessSSH().encode("/nonexistent/qv5/in.log"), OSError);
}

TEST(SshEncode, LineClasses) {
  // The empty template is listed first, yet it fits an empty message only and does not shadow the
  // others.
  auto codec = codec_with({"", "Connection closed by <*>", "x <*>"});
  const std::string pre = "Dec 10 07:09:00 h sshd[";
  struct Case {
    const char* name;
    std::string line;
    char flag;
  };
  // A line is split into fields only if they can rebuild it exactly. The day is kept as two
  // characters, so " 3" and "03" both survive, but a pid is kept as a number and "042" would come
  // back as 42. Pids stop at 2^70 - 1, the largest value ten varint bytes of seven bits can hold.
  // 0xA0 and 0x85 are blanks in latin-1 and can't be part of a host, while 0xE9 is a letter. A
  // variable can't hold 0x00, its separator, but a raw message can.
  const std::vector<Case> cases = {
      {"day with leading blank", "Mar  3 07:05:09 h sshd[1]: m", 1},
      {"day with one blank", "Mar 3 07:05:09 h sshd[1]: m", 0},
      {"day with leading zero", "Mar 03 07:05:09 h sshd[1]: m", 1},
      {"any three letters", "Xyz 10 07:05:09 h sshd[1]: m", 1},
      {"lower-case month", "mar 10 07:05:09 h sshd[1]: m", 0},
      {"pid 0", pre + "0]: m", 1},
      {"pid with leading zero", pre + "042]: m", 0},
      {"pid 2^70-1", pre + "1180591620717411303423]: m", 1},
      {"pid 2^70", pre + "1180591620717411303424]: m", 0},
      {"pid of 23 digits", pre + "11805916207174113034230]: m", 0},
      {"another program", "Dec 10 07:09:00 h CRON[5]: m", 0},
      {"two blanks before sshd", "Dec 10 07:09:00 h  sshd[5]: m", 0},
      {"host with 0xA0", "Dec 10 07:09:00 a\xA0" "b sshd[5]: m", 0},
      {"host with 0x85", "Dec 10 07:09:00 a\x85" "b sshd[5]: m", 0},
      {"host with 0xE9", "Dec 10 07:09:00 caf\xE9 sshd[5]: m", 1},
      {"empty message takes the empty template", pre + "5]: ", 2},
      {"templated", pre + "5]: Connection closed by 1.2.3.4", 2},
      {"variable holding 0x00", pre + "5]: x a\0b"s, 0},
      {"message holding 0x00 without template", pre + "5]: y a\0b"s, 1},
      {"carriage return into the last variable", pre + "5]: x a\r", 2},
  };
  for (const auto& c : cases) {
    // One line per call, so the flags stream is exactly that line's class byte.
    auto r = codec.encode_lines({c.line}, true);
    EXPECT_EQ(r.streams.at("flags"), std::string(1, c.flag)) << c.name;
    EXPECT_EQ(codec.decode(r.streams), c.line + "\n") << c.name;
  }
  // The pid varints of the edge values.
  auto r = codec.encode_lines({pre + "0]: m", pre + "1180591620717411303423]: m"}, false);
  // Zero still takes one byte. The largest pid sets all 70 bits: nine bytes with the continuation
  // bit, then 0x7F to end it.
  EXPECT_EQ(r.streams.at("pids"), "\x00"s + "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F");
}

TEST(SshEncode, FixtureLogRoundTripsWithExpectedClasses) {
  LosslessSSH codec(sshtest::fixture("templates.csv"));
  const std::string path = sshtest::fixture("sshd_sample.log");
  auto r = codec.encode(path);
  EXPECT_EQ(r.original, read_file(path));
  EXPECT_EQ(r.stats.at("lines"), Value(30));
  EXPECT_EQ(r.stats.at("templated"), Value(16));
  EXPECT_EQ(r.stats.at("structured_raw"), Value(5));
  // The three classes add up to the 30 lines: 16 + 5 + 9.
  EXPECT_EQ(r.stats.at("verbatim"), Value(9));
  // Two templates fit "Connection closed by ... [preauth]": the earlier wins.
  // Behind a carriage return only the trailing wildcard template fits.
  auto vars = split_lines(r.streams.at("vars"));
  auto ids = r.streams.at("template_ids");
  std::vector<size_t> tids;
  // Ids are varints of varying length, so the next one can be found only from the position where
  // the last one ended.
  for (size_t pos = 0; pos < ids.size();) {
    auto d = decode_varint(ids, pos);
    tids.push_back(static_cast<size_t>(d.value));
    pos = d.pos;
  }
  // Checked before indexing. Entry k of tids and entry k of vars belong to the same templated
  // line, which the lookups below depend on.
  ASSERT_EQ(tids.size(), 16u);
  EXPECT_EQ(tids[3], 3u);
  // The variable is the bare address, so the " [preauth]" suffix was matched as text of template
  // 3.
  EXPECT_EQ(vars[3], "173.234.31.186");
  auto cr = std::find(vars.begin(), vars.end(), "10.0.0.13 [preauth]\r");
  ASSERT_NE(cr, vars.end());
  // Here the suffix and the carriage return both ended up inside the variable. The position in
  // vars gives the position in tids.
  EXPECT_EQ(tids[static_cast<size_t>(cr - vars.begin())], 8u);
  // One entry with two variables, the second of which itself contains " from ".
  EXPECT_NE(std::find(vars.begin(), vars.end(), "test\0" "10.0.0.18 from 10.0.0.19"s), vars.end());
  // A fresh codec without a template file decodes it.
  EXPECT_EQ(LosslessSSH().decode(r.streams), r.original);
}

// A large log goes out in pieces of about a MiB, which together are the
// whole text.
TEST(SshDecode, DecodeToHandsLargeOutputOutInPieces) {
  const Bytes sample = read_file(sshtest::fixture("sshd_sample.log"));
  Bytes text;
  while (text.size() < (size_t(3) << 20)) text += sample;
  LosslessSSH codec(sshtest::fixture("templates.csv"));
  TextLines t = split_text_lines(text);
  // Encoding from lines in memory, so no file of several MiB has to be written.
  const StreamMap streams = codec.encode_lines(t.lines, t.trailing_newline).streams;
  std::vector<size_t> sizes;
  Bytes joined;
  LosslessSSH().decode_to(streams, [&](BytesView piece) {
    sizes.push_back(piece.size());
    // The piece is a view that does not own its bytes, so they are copied during the call.
    joined += piece;
  });
  EXPECT_GE(sizes.size(), 3u);
  // A piece may pass a MiB by at most 4096 bytes. Two such pieces hold just over 2 MiB, so a text
  // of 3 MiB or more needs at least three.
  for (size_t n : sizes) EXPECT_LE(n, (size_t(1) << 20) + 4096);
  // Compared as a bool so that a failure does not print megabytes of text.
  EXPECT_EQ(joined == text, true);
  EXPECT_EQ(LosslessSSH().decode(streams) == text, true);
}

TEST(SshEncode, RandomBytesRoundTrip) {
  std::mt19937 rng(7);
  // The first template fits almost any message, so sshd-shaped lines are mostly templated; one
  // whose message holds 0x00 is not.
  auto codec = codec_with({"<*>", "a<*>b"});
  for (int round = 0; round < 200; ++round) {
    std::string data;
    size_t n = rng() % 600;
    // Mix random bytes with sshd-shaped lines so both paths are taken.
    for (size_t i = 0; i < n; ++i) {
      // The prefix is inserted anywhere, but it makes a structured line only at the start of the
      // data or right after a line feed. Its message starts with "a" and runs through random bytes
      // to the next line feed.
      if (rng() % 40 == 0) data += "Jan 10 00:00:00 h\xE9 sshd[" + std::to_string(rng() % 100) + "]: a";
      // Line feeds come about once in seven bytes, which keeps lines short and produces many empty
      // ones.
      data.push_back(static_cast<char>(rng() % 7 == 0 ? '\n' : rng() & 0xFF));
    }
    auto f = temp_with(data);
    auto r = codec.encode(f.path());
    ASSERT_EQ(r.original, data);
    ASSERT_EQ(LosslessSSH().decode(r.streams), data);
    int64_t lines = r.stats.at("lines").as<int64_t>();
    // Every line is counted in exactly one class.
    EXPECT_EQ(r.stats.at("templated").as<int64_t>() + r.stats.at("structured_raw").as<int64_t>() +
                  r.stats.at("verbatim").as<int64_t>(),
              lines);
  }
}

// All template texts are written to the templates stream, whether or not a line uses them, so even
// an unrelated line fails.
TEST(SshEncode, TemplateAboveLatin1FailsEveryCall) {
  auto codec = codec_with({"ok <*>", "caf\xC3\xA9 \xC4\x80\xC4\x81 <*>"});
  // Runs twice to show that the first failure leaves no state behind that would let a second call
  // pass.
  for (int i = 0; i < 2; ++i) {
    try {
      codec.encode_lines({"nothing to do with it"}, false);
      ADD_FAILURE();
    } catch (const UnicodeEncodeError& e) {
      // Positions count characters, not UTF-8 bytes, in the texts joined by line feeds. "ok <*>"
      // takes 0 to 5, the line feed 6, "caf" 7 to 9, é 10 and the blank 11, so the two letters
      // above U+00FF are 12 and 13. The é itself fits latin-1 and is not reported.
      EXPECT_STREQ(e.what(),
                   "'latin-1' codec can't encode characters in position 12-13: ordinal not in range(256)");
    }
  }
}

TEST(SshEncode, StreamsStandAloneOnEveryCall) {
  auto codec = codec_with({"x <*>"});
  auto a = codec.encode_lines({"Dec 10 07:09:00 h sshd[1]: x 1"}, true);
  // "y" fits no template, so this line is structured raw. Any variable or count in b would have to
  // be left over from the first call.
  auto b = codec.encode_lines({"Dec 10 07:09:00 h sshd[2]: y"}, false);
  EXPECT_EQ(b.streams.at("meta"), "\x01\x00"s);
  // The template texts are written again on each call, even when no line uses them.
  EXPECT_EQ(b.streams.at("templates"), "x <*>");
  EXPECT_EQ(b.streams.at("vars"), "");
  EXPECT_EQ(b.stats.at("templated"), Value(0));
  EXPECT_EQ(codec.decode(a.streams), "Dec 10 07:09:00 h sshd[1]: x 1\n");
}

// A map of all twelve streams; defaults describe zero lines.
StreamMap streams_of(std::initializer_list<std::pair<std::string, std::string>> set) {
  StreamMap m;
  // Every name is set, because a missing stream and an empty one behave differently: a missing one
  // that is needed raises KeyError, while an empty text stream reads as one empty entry.
  for (auto name : ssh::STREAM_NAMES) m.set(std::string(name), "");
  m.set("meta", "\x00\x00"s);
  for (const auto& kv : set) m.set(kv.first, kv.second);
  return m;
}

TEST(SshDecode, EdgeCases) {
  struct Case {
    const char* name;
    StreamMap streams;
    std::string out;
  };
  // One line, no final line feed. The class of the line comes from the flags each case sets.
  const std::string one_structured = "\x01\x00"s;
  // The count in meta decides how many lines are read; surplus entries play no part. An empty text
  // stream is one empty entry, so the pid case gets an empty message without setting rawmsgs, and
  // an empty templates stream makes index 0 valid. A vars entry of one 0x00 is two empty
  // variables, giving "abc" from a<*>b<*>c. A fully empty entry under "<*> x" gives an empty
  // message, without the literal " x".
  const std::vector<Case> cases = {
      {"empty file", streams_of({{"meta", "\x01\x00"s}, {"flags", "\x00"s}}), ""},
      {"no lines", streams_of({}), ""},
      {"no lines, final line feed", streams_of({{"meta", "\x00\x01"s}}), "\n"},
      {"flag byte 2 in meta means no final line feed",
       streams_of({{"meta", "\x01\x02"s}, {"flags", "\x00"s}, {"verbatim", "v"}}), "v"},
      {"bytes after the meta flag are ignored",
       streams_of({{"meta", "\x01\x01zz"s}, {"flags", "\x00"s}, {"verbatim", "v"}}), "v\n"},
      {"flag 3 is a structured raw line",
       streams_of({{"meta", one_structured}, {"flags", "\x03"}, {"months", "Jan"}, {"days", " 1"},
                   {"times", "00:00:00"}, {"hosts", "h"}, {"pids", "\x00"s}, {"rawmsgs", "r"}}),
       "Jan  1 00:00:00 h sshd[0]: r"},
      {"pid of 2^64 and more",
       streams_of({{"meta", one_structured}, {"flags", "\x01"}, {"months", "Jan"}, {"days", "01"},
                   {"times", "00:00:00"}, {"hosts", "h"},
                   {"pids", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F"}}),
       "Jan 01 00:00:00 h sshd[1180591620717411303423]: "},
      {"empty vars entry with a leading wildcard",
       streams_of({{"meta", one_structured}, {"templates", "<*> x"}, {"flags", "\x02"},
                   {"months", "Jan"}, {"days", "01"}, {"times", "00:00:00"}, {"hosts", "h"},
                   {"pids", "\x05"}, {"template_ids", "\x00"s}}),
       "Jan 01 00:00:00 h sshd[5]: "},
      {"empty templates stream is one empty template",
       streams_of({{"meta", one_structured}, {"flags", "\x02"}, {"months", "Jan"}, {"days", "01"},
                   {"times", "00:00:00"}, {"hosts", "h"}, {"pids", "\x05"},
                   {"template_ids", "\x00"s}, {"vars", "ignored"}}),
       "Jan 01 00:00:00 h sshd[5]: "},
      {"a single 0x00 is two empty variables",
       streams_of({{"meta", one_structured}, {"templates", "a<*>b<*>c"}, {"flags", "\x02"},
                   {"months", "Jan"}, {"days", "01"}, {"times", "00:00:00"}, {"hosts", "h"},
                   {"pids", "\x05"}, {"template_ids", "\x00"s}, {"vars", "\x00"s}}),
       "Jan 01 00:00:00 h sshd[5]: abc"},
      {"surplus entries are ignored",
       streams_of({{"meta", "\x01\x00"s}, {"flags", "\x00\x01\x02"s}, {"verbatim", "a\nb\nc"},
                   {"months", "Jan\nFeb"}, {"pids", "\x01\x02"}}),
       "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(LosslessSSH().decode(c.streams), c.out) << c.name;
}

TEST(SshDecode, TemplateTextsComeFromTheStreams) {
  StreamMap m = streams_of({{"meta", "\x01\x00"s}, {"flags", "\x02"}, {"months", "Jan"},
                            {"days", "01"}, {"times", "00:00:00"}, {"hosts", "h"},
                            {"pids", "\x05"}, {"template_ids", "\x01"}, {"vars", "v"}});
  // Removed, not emptied: an empty stream would still count as one template and replace the
  // constructor's texts.
  m.erase("templates");
  // Without a `templates` stream the constructor's texts are used.
  auto codec = codec_with({"zero <*>", "one <*>"});
  EXPECT_EQ(codec.decode(m), "Jan 01 00:00:00 h sshd[5]: one v");
  // Neither the streams nor this codec provide a text, so index 1 points nowhere.
  EXPECT_THROW(LosslessSSH().decode(m), IndexError);
  // Each decode takes its own texts; they stay on the object.
  m.set("templates", "a <*>\nb\xE9 <*>");
  // The stream holds latin-1 and the object holds UTF-8: byte 0xE9 is kept as 0xC3 0xA9 and
  // written out as 0xE9 again.
  EXPECT_EQ(codec.decode(m), "Jan 01 00:00:00 h sshd[5]: b\xE9 v");
  EXPECT_EQ(codec.template_strs(), (std::vector<std::string>{"a <*>", "b\xC3\xA9 <*>"}));
  m.set("templates", "c <*>\nd <*>");
  EXPECT_EQ(codec.decode(m), "Jan 01 00:00:00 h sshd[5]: d v");
  // A constructor text above latin-1 fails when the line is written.
  auto wide = codec_with({"x", "\xC4\x80 <*>"});
  m.erase("templates");
  EXPECT_THROW(wide.decode(m), UnicodeEncodeError);
}

TEST(SshDecode, MalformedStreamsFailWithTheirKinds) {
  const StreamMap good = streams_of({{"meta", "\x02\x01"s}, {"templates", "t <*>"},
                                     {"flags", "\x02\x00"s}, {"months", "Jan"}, {"days", "01"},
                                     {"times", "00:00:00"}, {"hosts", "h"}, {"pids", "\x05"},
                                     {"template_ids", "\x00"s}, {"vars", "v"}, {"verbatim", "x"}});
  // Shows that the unchanged streams decode, so each failure below comes from the change its case
  // makes.
  ASSERT_EQ(LosslessSSH().decode(good), "Jan 01 00:00:00 h sshd[5]: t v\nx\n");
  enum Kind { Key, Index, Value_ };
  using Override = std::pair<std::string, std::optional<std::string>>;  // nullopt: remove
  struct Case {
    const char* name;
    std::vector<Override> changes;
    Kind kind;
    // Null for the Index cases, where only the kind of error is checked.
    const char* message;
  };
  // Each case breaks one thing and keeps the rest sufficient. "too few months" supplies two pids
  // so that the missing second month is what fails. "too few verbatim lines" has an empty stream,
  // which still serves the first line as an empty entry and fails on the second. Ten bytes that
  // all have the continuation bit are too long for a varint, while nine followed by 0x7F are still
  // valid.
  const std::vector<Case> cases = {
      {"no meta", {{"meta", std::nullopt}}, Key, "'meta'"},
      {"no flags", {{"flags", std::nullopt}}, Key, "'flags'"},
      {"no months", {{"months", std::nullopt}}, Key, "'months'"},
      {"no verbatim", {{"verbatim", std::nullopt}}, Key, "'verbatim'"},
      {"no pids", {{"pids", std::nullopt}}, Key, "'pids'"},
      {"no template_ids", {{"template_ids", std::nullopt}}, Key, "'template_ids'"},
      {"empty meta", {{"meta", ""}}, Value_, "truncated varint"},
      {"meta count only", {{"meta", "\x02"}}, Index, nullptr},
      {"meta varint too long", {{"meta", std::string(10, '\xFF')}}, Value_, "varint too long"},
      {"short flags", {{"flags", "\x02"}}, Index, nullptr},
      {"no pid varint", {{"pids", ""}}, Value_, "truncated varint"},
      {"pid varint too long", {{"pids", std::string(10, '\x80')}}, Value_, "varint too long"},
      {"no template id", {{"template_ids", ""}}, Value_, "truncated varint"},
      {"template index out of range", {{"template_ids", "\x01"}}, Index, nullptr},
      {"too few months", {{"flags", "\x01\x01"s}, {"pids", "\x01\x02"}}, Index, nullptr},
      {"too few verbatim lines", {{"flags", "\x00\x00"s}, {"verbatim", ""}}, Index, nullptr},
  };
  for (const auto& c : cases) {
    StreamMap m = good;
    for (const auto& [stream, bytes] : c.changes) {
      // An empty string is a value here and leaves the stream present; only nullopt removes it.
      if (bytes)
        m.set(stream, *bytes);
      else
        m.erase(stream);
    }
    try {
      LosslessSSH().decode(m);
      // Reached only if the damaged streams decode without an error.
      ADD_FAILURE() << c.name;
    } catch (const KeyError& e) {
      EXPECT_EQ(c.kind, Key) << c.name;
      EXPECT_STREQ(e.what(), c.message) << c.name;
    } catch (const IndexError&) {
      EXPECT_EQ(c.kind, Index) << c.name;
    } catch (const ValueError& e) {
      EXPECT_EQ(c.kind, Value_) << c.name;
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

// Truncated, flipped and extended streams decode or fail with a library
// error: never a crash or a hang.
TEST(SshDecode, MutatedStreamsEndInLibraryErrors) {
  LosslessSSH enc(sshtest::fixture("templates.csv"));
  auto r = enc.encode(sshtest::fixture("sshd_sample.log"));
  std::mt19937 rng(99);
  size_t failures = 0, decoded = 0;
  // Only library errors are caught. Any other exception leaves the lambda and fails the test.
  auto attempt = [&](const StreamMap& m) {
    try {
      LosslessSSH().decode(m);
      ++decoded;
    } catch (const Error&) {
      ++failures;
    }
  };
  for (const auto& [name, bytes] : r.streams) {
    // The step limits each stream to about 40 cuts: 400 bytes give a step of 11 and 37 cuts.
    // Streams shorter than 40 bytes are cut at every length, starting with empty.
    for (size_t cut = 0; cut < bytes.size(); cut += 1 + bytes.size() / 40) {
      StreamMap m = r.streams;
      m.set(name, bytes.substr(0, cut));
      attempt(m);
    }
    // The emptiness check also protects the modulo below from a zero size.
    for (int i = 0; i < 60 && !bytes.empty(); ++i) {
      StreamMap m = r.streams;
      std::string b = bytes;
      // Flips exactly one bit of one byte.
      b[rng() % b.size()] ^= static_cast<char>(1u << (rng() % 8));
      m.set(name, b);
      attempt(m);
    }
    // A zero byte, one more text entry, and two tails of bytes that all have the continuation bit,
    // which leave a varint unfinished or too long.
    for (const std::string& tail : {"\x00"s, "\n"s, "\xFF\xFF\xFF"s, std::string(64, '\x80')}) {
      StreamMap m = r.streams;
      m.set(name, bytes + tail);
      attempt(m);
    }
  }
  // Both counts must be above zero, or the mutations would be exercising only one of the two
  // outcomes.
  EXPECT_GT(failures, 0u);
  EXPECT_GT(decoded, 0u);
}

// The streams a large container keeps in scratch files are read back in
// pieces: whatever the piece size, the output and the failures are those of
// a decode from memory, for a large log and for mutated streams.
TEST(SshDecode, StreamsReadInPiecesDecodeAsFromMemory) {
  auto compare = [](const StreamMap& m, size_t piece, const std::string& what) {
    // Two separate codecs, because a decode leaves its template texts on the object and one run
    // could otherwise affect the other.
    LosslessSSH from_memory, from_pieces;
    EXPECT_TRUE(test::decode_outcome([&](const DecodeSink& sink) {
                  from_pieces.decode_from(m, test::sources_in_pieces(from_pieces, m, piece), sink);
                }) == test::decode_outcome([&](const DecodeSink& sink) { from_memory.decode_to(m, sink); }))
        << what;
  };
  const Bytes sample = read_file(sshtest::fixture("sshd_sample.log"));
  Bytes text;
  while (text.size() < (size_t(3) << 20)) text += sample;
  LosslessSSH codec(sshtest::fixture("templates.csv"));
  const TextLines t = split_text_lines(text);
  const StreamMap large = codec.encode_lines(t.lines, t.trailing_newline).streams;
  // Five bytes is less than one time such as "07:05:09", so single entries have to be put together
  // from several reads. The larger sizes hold many entries at once.
  for (size_t piece : {size_t(5), size_t(4096), size_t(256) << 10}) compare(large, piece, "large log");

  const StreamMap small = codec.encode(sshtest::fixture("sshd_sample.log")).streams;
  std::mt19937 rng(7);
  for (const auto& [name, bytes] : small) {
    // At most about ten cuts per stream: 100 bytes give a step of 11 and ten cuts.
    for (size_t cut = 0; cut < bytes.size(); cut += 1 + bytes.size() / 10) {
      StreamMap m = small;
      m.set(name, bytes.substr(0, cut));
      compare(m, 3, name + " cut at " + std::to_string(cut));
    }
    for (int i = 0; i < 10 && !bytes.empty(); ++i) {
      StreamMap m = small;
      std::string b = bytes;
      b[rng() % b.size()] ^= static_cast<char>(1u << (rng() % 8));
      m.set(name, b);
      // With pieces of two bytes, nearly every text entry crosses from one read to the next.
      compare(m, 2, name + " flipped");
    }
  }
}

TEST(SshRegistry, DomainSshBuildsTheCodec) {
  const CodecFactory* f = find_codec_factory("ssh");
  // Stops the test here, since the pointer is dereferenced below.
  ASSERT_NE(f, nullptr);
  CodecOptions o;
  o.template_csv = sshtest::fixture("templates.csv");
  auto codec = (*f)(o);
  EXPECT_TRUE(codec->streamable());
  auto r = codec->encode(sshtest::fixture("sshd_sample.log"));
  auto plain = (*f)(CodecOptions{});
  // Built without a template file, this codec can still decode, because the texts travel in the
  // streams.
  EXPECT_EQ(plain->decode(r.streams), r.original);
  auto lines = codec->encode_lines({"Dec 10 06:55:48 LabSZ sshd[1]: Connection closed by 1.2.3.4"}, true);
  // Templated only if the template file named in the options reached the codec; without it the
  // line would be structured raw.
  EXPECT_EQ(lines.stats.at("templated"), Value(1));
}

}  // namespace
}  // namespace qv5
