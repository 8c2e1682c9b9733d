/*
 * Drives the adapter pipeline with in-memory elements and checks the resulting container, the
 * printed report and the failures. A configurable adapter supplies elements, field specs and
 * vocabularies; compress encodes the element streams, ranks repeated vocabularies, translates the
 * ids that point into them, and writes the components. The tests read the file back and compare
 * raw bytes, so the expected values depend on spec order, field order and vocabulary frequencies.
 * The last tests check the size table printed by print_results, including what is already out when
 * a division by zero stops it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "core/adapter.hpp"
#include "core/component.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "tests/support/bytes.hpp"

namespace qv5 {
namespace {

using test::hx;

// An adapter whose answers are set by the test.
struct TestAdapter : Adapter {
  Elements elements;
  FieldSpecMap specs;
  VocabMap vocabs;
  // Only fields listed here are redirected; the others fall back to the base rule, which looks for
  // a vocabulary with the field's own name.
  std::map<std::string, std::string> ties;  // VOCAB_ID field -> vocabulary

  TestAdapter() { name = "test"; }
  Elements parse(const std::string&) override { return elements; }
  FieldSpecMap get_field_specs() override { return specs; }
  VocabMap get_vocabs() override { return vocabs; }
  std::optional<std::string> vocab_for_field(const std::string& et, const std::string& field) override {
    auto it = ties.find(field);
    return it != ties.end() ? std::optional<std::string>(it->second) : Adapter::vocab_for_field(et, field);
  }
};

// Two element types, a vocabulary with repeats and one without.
TestAdapter two_types() {
  // Covers the cases that shape a container: "empty" has a spec but no records and "unlisted" has
  // records but no spec, and neither gets a component. The specs list session before event, and
  // that order, not the order of the elements, decides the file.
  TestAdapter a;
  a.name = "twotypes";
  a.elements.set("event", {{{"ts", 1000}, {"svc", 1}, {"msg", "up"}, {"n", 5}},
                           {{"ts", 1004}, {"svc", 3}, {"msg", ""}, {"n", 6}},
                           {{"ts", 1003}, {"svc", 0}, {"msg", "x"}, {"n", 4}}});
  a.elements.set("session", {{{"id", 7}, {"port", 22}}, {{"id", 9}, {"port", 2222}}});
  a.elements.set("empty", {});
  a.elements.set("unlisted", {{{"a", 1}}});
  a.specs.set("session", {{"id", "DELTA_INT"}, {"port", "FIXED_INT"}});
  a.specs.set("event", {{"ts", "TIMESTAMP_DELTA"}, {"svc", "VOCAB_ID"}, {"msg", "RAW_BYTES"}, {"n", "DELTA_INT"}});
  a.specs.set("empty", {{"a", "VARINT"}});
  // ssh occurs three times, cron twice, ntp once, which gives the ranked list ssh, cron, ntp. Ids
  // in the events still refer to positions in this original list of six.
  a.vocabs.set("svc", {"cron", "ssh", "ssh", "ntp", "ssh", "cron"});
  a.vocabs.set("hosts", {"alpha", "beta"});
  a.vocabs.set("none", {});
  return a;
}

// Timings vary from run to run: "0.0s" at the end of the two timing lines
// becomes "?s".
std::string mask_times(const std::string& report) {
  std::istringstream in(report);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("  Parsed ", 0) == 0 || line.rfind("  Total time: ", 0) == 0) {
      // The line ends in "s", so end is the index of that letter and the replaced range stops just
      // before it.
      size_t end = line.size() - 1;  // the "s"
      size_t start = end;
      // Walks back over digits and dots to the blank before the number, so times of any length are
      // masked.
      while (start > 0 && (std::isdigit(static_cast<unsigned char>(line[start - 1])) || line[start - 1] == '.'))
        --start;
      line.replace(start, end - start, "?");
    }
    out += line + "\n";
  }
  return out;
}

// Rebuilds a report line by compressing the bytes again at preset 6. The caller must compress with
// the same preset, or the sizes differ. Empty input prints 0.0% instead of dividing by zero.
std::string sizes_line(const std::string& head, const Bytes& raw) {
  size_t comp = compress_lzma_stream(raw, 6).size();
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s: %12zu -> %12zu (%.1f%%)\n", head.c_str(), raw.size(), comp,
                raw.empty() ? 0.0 : 100.0 * static_cast<double>(comp) / static_cast<double>(raw.size()));
  return buf;
}

TEST(Adapter, PipelineReportAndFile) {
  TempFile out(".frm");
  TestAdapter a = two_types();
  std::ostringstream log;
  uint64_t size = a.compress("in.log", out.path(), 6, log);

  // Chains start from 0 in each element stream; svc ids are translated to
  // the ranked list ssh, cron, ntp (adapter ids 1, 3, 0 name ssh, ntp, cron).
  const Bytes session = hx("0E 16 00 00 00 04 AE 08 00 00");
  // Records are written one after another, fields in spec order. Row one: 1000 as D0 0F, ssh as
  // 00, "up" with a closing zero, 5 as 0A. Row two: +4 is 08, ntp is 02, the empty text is a lone
  // zero, +1 is 02. Row three: -1 is 01, cron is 01, "x" with its zero, -2 is 03.
  const Bytes event = hx("D0 0F 00 75 70 00 0A 08 02 00 02 01 01 78 00 03");
  // A count, then the names, each closed by a zero byte. The explicit length 14 is needed because
  // the literal contains zeros.
  const Bytes svc = Bytes("\x03ssh\0cron\0ntp\0", 14);
  // No name repeats, so the order stays as given. The literal is split because the a of alpha
  // would otherwise be read as part of the hex escape.
  const Bytes hosts = Bytes("\x02" "alpha\0beta\0", 12);
  // An empty vocabulary is still written, as a count of zero.
  const Bytes none = hx("00");
  auto back = read_qv5_file(out.path());
  std::vector<ComponentEntry> want = {
      {"session", session}, {"event", event}, {"vocab_svc", svc}, {"vocab_hosts", hosts}, {"vocab_none", none}};
  EXPECT_EQ(back, want);

  // The container costs 11 bytes in itself, and each component adds 12 bytes, its name and its
  // compressed stream.
  uint64_t file_bytes = 11;
  for (auto& [n, raw] : want) file_bytes += 12 + n.size() + compress_lzma_stream(raw, 6).size();
  EXPECT_EQ(size, file_bytes);
  EXPECT_EQ(*file_size(out.path()), file_bytes);

  // "Parsed 4 elements" counts element types, not records, of which there are six. Stream names
  // are padded to a column while vocabulary names are not.
  std::string golden = "[twotypes] Parsing in.log...\n"
                       "  Parsed 4 elements in ?s\n" +
                       sizes_line("  session     ", session) + sizes_line("  event       ", event) +
                       sizes_line("  vocab_svc", svc) + sizes_line("  vocab_hosts", hosts) +
                       sizes_line("  vocab_none", none) + "\n  Output: " + std::to_string(file_bytes) +
                       " bytes (0.00 MB)\n"
                       "  Total time: ?s\n"
                       "  Checking stream integrity (NOT a losslessness check)...\n"
                       "  Stream integrity OK\n";
  EXPECT_EQ(mask_times(log.str()), golden);
}

// A type with a spec but no records yields no component, leaving just the 11 fixed bytes. The
// report still counts the type and runs the integrity check.
TEST(Adapter, NothingToWrite) {
  TempFile out(".frm");
  TestAdapter a;
  a.elements.set("x", {});
  a.specs.set("x", {{"v", "VARINT"}});
  std::ostringstream log;
  EXPECT_EQ(a.compress("in", out.path(), 1, log), 11u);
  EXPECT_EQ(mask_times(log.str()),
            "[test] Parsing in...\n  Parsed 1 elements in ?s\n\n  Output: 11 bytes (0.00 MB)\n"
            "  Total time: ?s\n  Checking stream integrity (NOT a losslessness check)...\n"
            "  Stream integrity OK\n");
}

// The output file holds old content before each run and must hold it afterwards, so errors have to
// surface before the file is replaced.
TEST(Adapter, FailuresWriteNothing) {
  struct OnlyParse : Adapter {
    Elements parse(const std::string&) override { return {}; }
  };
  struct Case {
    std::function<std::unique_ptr<Adapter>()> make;
    std::string error;
    // Left empty where the log is not compared.
    std::string log;
  } cases[] = {
      {[] { return std::make_unique<Adapter>(); }, "NotImplementedError: ", "[base] Parsing in...\n"},
      {[] { return std::make_unique<OnlyParse>(); }, "NotImplementedError: ",
       "[base] Parsing in...\n  Parsed 0 elements in ?s\n"},
      {[] {
         auto a = std::make_unique<TestAdapter>(two_types());
         a->specs.set("event", {{"msg", "enum"}});
         return a;
       },
       "ValueError: Unknown field type: enum", ""},
      // A VOCAB_ID field tied to no vocabulary cannot follow a re-ranking.
      {[] {
         auto a = std::make_unique<TestAdapter>(two_types());
         a->specs.set("event", {{"service", "VOCAB_ID"}});
         return a;
       },
       "ValueError: VOCAB_ID field 'service' of 'event' indexes no vocabulary named 'service'", ""},
      {[] {
         // The valid ids are 0 to 5. The bound is the length of the original list with its
         // repeats, not the three distinct names.
         auto a = std::make_unique<TestAdapter>(two_types());
         a->elements.set("event", {{{"svc", 6}}});
         return a;
       },
       "IndexError: svc: vocabulary index 6 out of range (6 items)", ""},
  };
  for (auto& c : cases) {
    TempFile out(".frm");
    write_file(out.path(), "old");
    std::ostringstream log;
    std::string got;
    try {
      c.make()->compress("in", out.path(), 1, log);
    } catch (const Error& e) {
      got = std::string(e.kind()) + ": " + e.what();
    }
    // Compares only the start, so rows may give just the error kind and leave the rest of the
    // message open.
    EXPECT_EQ(got.substr(0, c.error.size()), c.error);
    if (!c.log.empty()) {
      EXPECT_EQ(mask_times(log.str()), c.log);
    }
    EXPECT_EQ(read_file(out.path()), "old");
  }
}

TEST(Adapter, VocabTiesAndStableLists) {
  TempFile out(".frm");
  TestAdapter a = two_types();
  // An explicit tie translates a differently named field...
  a.elements = {};
  a.elements.set("event", {{{"service", 0}, {"host", 1}}});
  a.specs = {};
  a.specs.set("event", {{"service", "VOCAB_ID"}, {"host", "VOCAB_ID"}});
  // Neither field shares a name with a vocabulary, so without these ties the lookup by field name
  // would find nothing.
  a.ties = {{"service", "svc"}, {"host", "hosts"}};
  std::ostringstream log;
  a.compress("in", out.path(), 0, log);
  EXPECT_EQ(read_qv5_file(out.path())[0].second, hx("01 01"));  // cron -> 1; beta stays 1

  // ...and without any re-ranked vocabulary, ids are written as given.
  TestAdapter b;
  b.elements.set("e", {{{"id", 42}}});
  b.specs.set("e", {{"id", "VOCAB_ID"}});
  b.vocabs.set("words", {"a", "b"});
  // The field "id" has no vocabulary and 42 exceeds the two words, but "words" has no repeats and
  // keeps its order, so there is nothing to translate and no error.
  b.compress("in", out.path(), 0, log);
  EXPECT_EQ(read_qv5_file(out.path())[0].second, hx("2A"));
}

// The closing line divides the larger size by the smaller and subtracts one: 234567 / 123456 gives
// 90.0%, 1500 / 1200 gives 25.0%. Equal sizes count as a win for the baseline, by 0.0%.
TEST(PrintResults, Layout) {
  struct Case {
    int64_t in, out;
    std::optional<int64_t> base;
    std::string text;
  } cases[] = {
      {1234567, 123456, std::nullopt,
       "\nSource                               Size    Ratio\n"
       "--------------------------------------------------\n"
       "Input                        1,234,567 B    100.0%\n"
       "QV-5                           123,456 B    10.00%\n"},
      {1234567, 123456, 234567,
       "\nSource                               Size    Ratio\n"
       "--------------------------------------------------\n"
       "Input                        1,234,567 B    100.0%\n"
       "QV-5                           123,456 B    10.00%\n"
       "Baseline                       234,567 B    19.00%\n"
       "\n  QV-5 beats baseline by 90.0%\n"},
      {1000, 1500, 1200,
       "\nSource                               Size    Ratio\n"
       "--------------------------------------------------\n"
       "Input                            1,000 B    100.0%\n"
       "QV-5                             1,500 B   150.00%\n"
       "Baseline                         1,200 B   120.00%\n"
       "\n  Baseline beats QV-5 by 25.0%\n"},
      {10, 5, 5,
       "\nSource                               Size    Ratio\n"
       "--------------------------------------------------\n"
       "Input                               10 B    100.0%\n"
       "QV-5                                 5 B    50.00%\n"
       "Baseline                             5 B    50.00%\n"
       "\n  Baseline beats QV-5 by 0.0%\n"},
      {10, 5, 0,  // a baseline of 0 counts as none
       "\nSource                               Size    Ratio\n"
       "--------------------------------------------------\n"
       "Input                               10 B    100.0%\n"
       "QV-5                                 5 B    50.00%\n"},
  };
  for (auto& c : cases) {
    std::ostringstream s;
    print_results("QV-5", c.in, c.out, c.base, s);
    EXPECT_EQ(s.str(), c.text);
  }
  // Wide labels push the row out instead of being cut.
  std::ostringstream wide;
  print_results(std::string(30, 'L'), 1, 1, std::nullopt, wide);
  EXPECT_NE(wide.str().find(std::string(30, 'L') + "            1 B   100.00%\n"), std::string::npos);
}

// Rows are printed as they are computed, so the text before the failing division remains. With
// input 0 the Input row still appears, since its 100.0% is not calculated, and the next row fails.
TEST(PrintResults, DivisionByZeroAfterWhatWasPrinted) {
  std::ostringstream s;
  EXPECT_THROW(print_results("QV-5", 0, 5, std::nullopt, s), ZeroDivisionError);
  EXPECT_EQ(s.str(),
            "\nSource                               Size    Ratio\n"
            "--------------------------------------------------\n"
            "Input                                0 B    100.0%\n");
  std::ostringstream t;
  // An output of 0 passes through the table, as rows divide by the input size. The comparison with
  // the baseline divides by the output and fails after its leading blank line is out.
  EXPECT_THROW(print_results("QV-5", 10, 0, 5, t), ZeroDivisionError);
  EXPECT_EQ(t.str(),
            "\nSource                               Size    Ratio\n"
            "--------------------------------------------------\n"
            "Input                               10 B    100.0%\n"
            "QV-5                                 0 B     0.00%\n"
            "Baseline                             5 B    50.00%\n\n");
}

}  // namespace
}  // namespace qv5
