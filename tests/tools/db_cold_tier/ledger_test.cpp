// The ledger: its exact lines, the chain, blank and CR/LF lines, the cursor,
// and appends from two processes at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/record_chain.hpp"
#include "core/sha256.hpp"
#include "tests/support/bounded_child.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/db_cold_tier/db_cold_tier.hpp"
#include "tools/db_cold_tier/ledger.hpp"

namespace qv5::db_cold_tier {
namespace {

using test::ChildCaps;

Json record(const std::string& table, const std::string& wm, const std::string& action, Json high) {
  Json r = Json::object();
  r["table"] = table;
  r["watermark"] = wm;
  r["action"] = action;
  r["wm_high"] = high;
  return r;
}

// Every line's chain recomputed from the line before it.
void expect_chain_holds(const std::string& text) {
  std::string prev;
  size_t n = 0;
  for (std::string_view line : ledger_lines(text)) {
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    Json rec = json_loads(line);
    const std::string chain = rec["chain"].get<std::string>();
    rec.erase("chain");
    JsonDumpsOptions sorted;
    sorted.sort_keys = true;
    EXPECT_EQ(chain, sha256_hex(prev + json_dumps(rec, sorted))) << "line " << n;
    prev = chain;
    ++n;
  }
}

TEST(Ledger, PathJoin) {
  EXPECT_EQ(ledger_path("arc"), "arc/.db_cold_tier_ledger.jsonl");
  EXPECT_EQ(ledger_path("arc/"), "arc/.db_cold_tier_ledger.jsonl");
  EXPECT_EQ(ledger_path(""), ".db_cold_tier_ledger.jsonl");
}

// A record that would not read back as itself is never written: a line with
// the words NaN or Infinity (no JSON) would stop every reader of the ledger.
// The line just written is read back through the whole chain.
TEST(Ledger, ARecordThatWouldNotReadBackIsRefusedUnwritten) {
  qv5::test::TempDir dir;
  append_ledger(dir.dir(), record("t", "v", "archived", 1), 0666);
  const Bytes before = read_file(ledger_path(dir.dir()));
  for (const double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::nan("")}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(append_ledger(dir.dir(), record("t", "v", "archiving", bad), 0666), ValueError);
    EXPECT_EQ(read_file(ledger_path(dir.dir())), before);
  }
  const Json ok = record("t", "v", "archiving", json_form(db_real(-std::numeric_limits<double>::infinity())));
  append_ledger(dir.dir(), ok, 0666);
  EXPECT_NO_THROW(check_last_record(dir.dir(), ok));
  EXPECT_THROW(check_last_record(dir.dir(), record("t", "v", "archiving", 2)), InvalidFile);
  expect_chain_holds(read_file(ledger_path(dir.dir())));
}

TEST(Ledger, GoldenLineKeepsOrderAndChainsSortedText) {
  test::TempDir dir;
  const Json rec = record("\xc3\xa9v\xc3\xa9nements", "ts", "archived", 9);
  append_ledger(dir.dir(), rec, 0666);
  EXPECT_EQ(json_member(rec, "chain"), nullptr) << "the caller's record gains no chain";
  const std::string sorted =
      "{\"action\": \"archived\", \"table\": \"\\u00e9v\\u00e9nements\", \"watermark\": \"ts\", \"wm_high\": 9}";
  const std::string chain = sha256_hex(sorted);
  EXPECT_EQ(read_file(ledger_path(dir.dir())),
            "{\"table\": \"\\u00e9v\\u00e9nements\", \"watermark\": \"ts\", \"action\": \"archived\", "
            "\"wm_high\": 9, \"chain\": \"" + chain + "\"}\n");
  append_ledger(dir.dir(), record("t", "ts", "archived", 1.5), 0666);
  append_ledger(dir.dir(), record("t", "ts", "archived", "x"), 0666);
  expect_chain_holds(read_file(ledger_path(dir.dir())));
}

TEST(Ledger, BlankCrAndCrlfLines) {
  // Records separated by CRLF, a bare CR and blank lines of white space:
  // both the cursor and the append see three records.
  test::TempDir dir;
  const std::string path = ledger_path(dir.dir());
  append_ledger(dir.dir(), record("t", "ts", "archived", 1), 0666);
  std::string first = read_file(path);
  first.pop_back();
  const std::string c1 = json_loads(first)["chain"].get<std::string>();
  const Json second = record("t", "ts", "archived", 2), third = record("t", "ts", "archived", 3);
  const std::string c2 = record_chain(c1, second), c3 = record_chain(c2, third);
  std::string line2 = chained_line(second, c2), line3 = chained_line(third, c3);
  line2.pop_back();
  line3.pop_back();
  write_file(path, first + "\r\n  \t \r\n" + line2 + "\r" + line3 + "\r\n\n   ");
  EXPECT_EQ(last_watermark(dir.dir(), "t", "ts"), Json(3));
  append_ledger(dir.dir(), record("t", "ts", "archived", 4), 0666);
  const std::string text = read_file(path);
  const std::vector<std::string_view> lines = ledger_lines(text);
  Json last = json_loads(lines.back());
  last.erase("chain");
  JsonDumpsOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(json_loads(lines.back())["chain"], sha256_hex(c3 + json_dumps(last, sorted)));
  EXPECT_EQ(ledger_records(dir.dir()).size(), 4u);
}

TEST(Ledger, Cursor) {
  const Json none;
  const struct {
    const char* name;
    std::vector<Json> records;
    Json cursor;  // null: no cursor
  } cases[] = {
      {"no record", {}, none},
      {"other table", {record("T", "ts", "archived", 5)}, none},
      {"other column", {record("t", "id", "archived", 5)}, none},
      {"other action", {record("t", "ts", "noop", 5)}, none},
      {"integer stays integer", {record("t", "ts", "archived", 5)}, 5},
      {"text stays text", {record("t", "ts", "archived", "10.0")}, "10.0"},
      {"the last record wins",
       {record("t", "ts", "archived", "9.5"), record("t", "ts", "archived", "10.0"), record("u", "ts", "archived", 99)},
       "10.0"},
      {"a later null leaves none", {record("t", "ts", "archived", 5), record("t", "ts", "archived", nullptr)}, none},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    for (const Json& r : c.records) append_ledger(dir.dir(), r, 0666);
    const std::optional<Json> got = last_watermark(dir.dir(), "t", "ts");
    if (c.cursor.is_null()) EXPECT_FALSE(got) << c.name;
    else EXPECT_EQ(got, c.cursor) << c.name;
  }
  test::TempDir missing;
  EXPECT_FALSE(last_watermark(missing.path("nowhere"), "t", "ts"));
}

// The line of `rec` as the first of a ledger.
std::string first_line(const Json& rec) { return chained_line(rec, record_chain("", rec)); }

TEST(Ledger, BadLines) {
  const std::string good = first_line(record("t", "ts", "archived", 5));
  // The same line with one bit of its high watermark flipped (5 -> 4).
  std::string flipped = good;
  flipped[flipped.find("\"wm_high\": 5") + 12] ^= 0x01;
  // The second line of a ledger whose first line is `good`, alone.
  const Json next = record("t", "ts", "archived", 6);
  const std::string second_alone =
      chained_line(next, record_chain(record_chain("", record("t", "ts", "archived", 5)), next));
  const struct {
    const char* name;
    std::string text;
    bool cursor_fails, append_fails;
  } cases[] = {
      {"not JSON last", "{\"table\": \"t\"\n", true, true},
      {"not an object", "[1]\n", true, true},
      {"no chain", "{\"table\": \"x\"}\n", true, true},
      {"counting record without wm_high",
       first_line(json_loads("{\"table\": \"t\", \"watermark\": \"ts\", \"action\": \"archived\"}")), true, false},
      {"not UTF-8", "{\"table\": \"\xff\", \"chain\": \"c\"}\n", true, true},
      {"bad line before a good one", "nope\n" + good, true, false},
      // The chain does not hold: the cursor is not read from it.
      {"a chain made up", "{\"table\": \"x\", \"chain\": \"c\"}\n", true, false},
      {"a bit flipped in a record", flipped, true, false},
      {"a line before it removed", second_alone, true, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    write_file(ledger_path(dir.dir()), c.text);
    if (c.cursor_fails) EXPECT_THROW(last_watermark(dir.dir(), "t", "ts"), Error) << c.name;
    else EXPECT_NO_THROW(last_watermark(dir.dir(), "t", "ts")) << c.name;
    if (c.append_fails) {
      EXPECT_THROW(append_ledger(dir.dir(), record("t", "ts", "archived", 1), 0666), Error) << c.name;
      EXPECT_EQ(read_file(ledger_path(dir.dir())), c.text) << c.name << ": nothing appended";
    }
  }
}

// A sound ledger of `lines` archived runs of table t, each line about 200
// bytes, the high watermark of line N being N - 1.
std::string long_ledger(size_t lines) {
  std::string text, chain;
  for (size_t i = 0; i < lines; ++i) {
    Json r = record("t", "ts", "archived", Json(static_cast<int64_t>(i)));
    r["rows"] = 1000;
    r["wm_low"] = static_cast<int64_t>(i);
    r["ratio"] = 12.5;
    char name[32];
    std::snprintf(name, sizeof name, "t__%012zx.qv5", i);
    r["qv5"] = name;
    chain = record_chain(chain, r);
    text += chained_line(r, chain);
  }
  return text;
}

// Reading a ledger costs about one line of memory and what the road keeps,
// however long the ledger is: a line that cannot be a record is refused as
// it is met, and a long sound one is checked as it is read. Each road runs in
// a child whose address space may grow by kAllowance, which every line's
// record (or every line's place) held at once would pass several times over.
TEST(Ledger, LongLedgersAndLinesThatCannotBeRecordsAreReadInBoundedMemory) {
  constexpr uint64_t kAllowance = uint64_t(96) << 20;
  constexpr size_t kLines = 100000;  // about 20 MB
  const std::string sound = long_ledger(kLines);
  // The same ledger with one bit of its last chain value flipped.
  std::string last_flipped = sound;
  last_flipped[last_flipped.size() - 4] ^= 0x01;
  const std::string blank_first = " line 1 is blank, and no run writes one (the ledger was edited)";
  const std::string broken_last = " does not hold at line " + std::to_string(kLines) +
                                  ": its chain is not the one its record and the line before give";
  const struct {
    const char* name;
    const std::string& text;
    std::optional<Json> cursor;  // nullopt: none
    const char* cursor_error;    // after the ledger's path; "" when the cursor is read
    const char* status_error;    // after the ledger's path; "" when status answers
  } cases[] = {
      {"a long sound ledger", sound, Json(static_cast<int64_t>(kLines - 1)), "", ""},
      {"a long ledger whose last chain does not hold", last_flipped, std::nullopt, broken_last.c_str(),
       broken_last.c_str()},
  };
  const std::string line_ends(8 << 20, '\n'), crs(8 << 20, '\r');
  std::string crlfs;
  for (size_t i = 0; i < (4u << 20); ++i) crlfs += "\r\n";
  const struct {
    const char* name;
    const std::string& text;
  } blank_cases[] = {{"8 MiB of line ends", line_ends}, {"8 MiB of CRs", crs}, {"8 MiB of CRLFs", crlfs}};
  ChildCaps caps;
  caps.headroom = kAllowance;
  const auto check = [&](const char* name, const std::string& text, const std::optional<Json>& cursor,
                         const std::string& cursor_error, const std::string& status_error, size_t listed) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const std::string ledger = ledger_path(dir.dir());
    write_file(ledger, text);
    const test::BoundedOutcome read = test::run_bounded(
        [&] {
          const std::optional<Json> got = last_watermark(dir.dir(), "t", "ts");
          if (got != cursor) throw ValueError("the cursor is " + (got ? json_dumps(*got) : std::string("none")));
        },
        caps);
    if (cursor_error.empty()) {
      EXPECT_EQ(read.how, "ok") << read.message;
    } else {
      EXPECT_EQ(read.how, "error");
      EXPECT_NE(read.message.find(ledger + cursor_error), std::string::npos) << read.message;
    }
    const std::string out = dir.path("status.out");
    const test::BoundedOutcome status = test::run_bounded(
        [&] {
          if (!std::freopen(out.c_str(), "w", stdout)) throw OSError(errno, out);
          db_cold_tier_main({"status", "--out", dir.dir()});
        },
        caps);
    if (status_error.empty()) {
      EXPECT_EQ(status.how, "ok") << status.message;
    } else {
      EXPECT_EQ(status.how, "error");
      EXPECT_NE(status.message.find(ledger + status_error), std::string::npos) << status.message;
    }
    const std::string shown = read_file(out);
    EXPECT_EQ(static_cast<size_t>(std::count(shown.begin(), shown.end(), '\n')), listed);
    if (listed) {
      EXPECT_EQ(shown.substr(0, shown.find('\n') + 1),
                "t                    [0..0]     1,000 rows  12.5x  t__000000000000.qv5\n");
    }
    if (!test::kAddressCapWorks) return;
    EXPECT_LT(std::max(read.grew, status.grew), kAllowance);
  };
  for (const auto& c : cases)
    check(c.name, c.text, c.cursor, c.cursor_error, c.status_error, *c.status_error ? 0 : kLines);
  // Blank lines: the cursor skips them all, status refuses the first.
  for (const auto& c : blank_cases) check(c.name, c.text, std::nullopt, "", blank_first, 0);
}

TEST(Ledger, TwoProcessesAppendingAtOnceKeepOneChain) {
  test::TempDir dir;
  constexpr int kEach = 40;
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = ::fork();
    ASSERT_GE(children[k], 0);
    if (children[k] == 0) {
      int status = 0;
      try {
        for (int i = 0; i < kEach; ++i) append_ledger(dir.dir(), record("t" + std::to_string(k), "ts", "archived", i), 0666);
      } catch (const std::exception&) {
        status = 1;
      }
      ::_exit(status);
    }
  }
  for (pid_t child : children) {
    int ws = 0;
    ASSERT_EQ(::waitpid(child, &ws, 0), child);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  }
  const std::string text = read_file(ledger_path(dir.dir()));
  EXPECT_EQ(ledger_lines(text).size(), size_t(2 * kEach));
  expect_chain_holds(text);
}

}  // namespace
}  // namespace qv5::db_cold_tier
