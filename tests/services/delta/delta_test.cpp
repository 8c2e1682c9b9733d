// Delta tiering through the library: the replay of hand-written logs, tiering
// with its ledger (an injected clock), verification failures, paths outside
// the table, and rehydration.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <arrow/api.h>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/numfmt.hpp"
#include "core/originals.hpp"
#include "core/record_chain.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"
#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"
#include "services/delta/delta.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/change_time.hpp"
#include "tests/support/held_file.hpp"
#include "tests/services/delta/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::delta {
namespace {

using test::TempDir;
using test::add;
using test::checkpoint_table;
using test::CheckpointRow;
using test::numbers;
using test::remove;
using Table = test::DeltaTable;

std::vector<std::string> paths_of(const std::vector<DataFile>& files) {
  std::vector<std::string> out;
  for (const DataFile& f : files) out.push_back(f.path);
  return out;
}

// Runs tier_table collecting its report lines.
struct Tiered {
  std::vector<Json> records;
  std::vector<std::string> lines;
};
Tiered tier(const std::string& table, TierOptions options = {}) {
  Tiered t;
  options.log = [&](const std::string& line) { t.lines.push_back(line); };
  if (!options.clock) options.clock = [] { return int64_t{1700000000}; };
  // The conversions print the engine's report on standard output.
  test::capture_stdout([&] { t.records = tier_table(table, options); });
  return t;
}

std::vector<std::string> ledger_lines(const std::string& table) {
  std::vector<std::string> lines;
  const std::string text = read_file(ledger_path(table));
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at + 1));
    at = nl + 1;
  }
  return lines;
}

bool same_values(const std::string& a_parquet, const std::shared_ptr<arrow::Table>& b) {
  const auto a = lakehouse::detail::read_table(a_parquet);
  return a->Equals(*b, arrow::EqualOptions::Defaults().nans_equal(true));
}

TEST(DeltaReplay, ActiveSets) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> commits;
    std::vector<std::string> expected;  // relative to the table unless absolute
  } cases[] = {
      {"an empty log", {}, {}},
      {"add then remove", {{"0.json", add("a")}, {"1.json", remove("a")}}, {}},
      {"remove then add again moves to the end",
       {{"0.json", add("a") + add("b")}, {"1.json", remove("a")}, {"2.json", add("a")}},
       {"b", "a"}},
      {"the same path added twice stays at its first place", {{"0.json", add("a") + add("b")}, {"1.json", add("a")}},
       {"a", "b"}},
      {"a remove of a path never added", {{"0.json", add("a") + remove("z")}}, {"a"}},
      {"commit files in name order: 10 before 9", {{"9.json", add("x")}, {"10.json", remove("x")}}, {"x"}},
      {"blank lines and CR LF line ends", {{"0.json", "\n   \n" + add("a") + "\t\r\n" + add("b") + "\r\n\r\n"}},
       {"a", "b"}},
      {"other actions are skipped",
       {{"0.json", "{\"commitInfo\": {\"add\": 1}}\n{\"protocol\": {}}\n{\"metaData\": {}}\n" + add("a")}},
       {"a"}},
      {"an action holding add and remove counts as an add",
       {{"0.json", "{\"add\": {\"path\": \"a\"}, \"remove\": {\"path\": \"a\"}}\n"}},
       {"a"}},
      {"names beginning with a dot and other files are not commits",
       {{"0.json", add("a")}, {".1.json", add("z")}, {"0.crc", add("y")}, {"_last_checkpoint", add("w")}},
       {"a"}},
      {"log paths are percent-decoded once",
       {{"0.json", add("p=x%2520y/a.parquet") + add("p=a%253Ab/b.parquet") + add("d%C3%A9j%C3%A0.parquet")}},
       {"p=x%20y/a.parquet", "p=a%3Ab/b.parquet", "d\xc3\xa9j\xc3\xa0.parquet"}},
      {"an absolute path stands for itself, normalised", {{"0.json", add("/elsewhere//x/../y.parquet")}},
       {"/elsewhere/y.parquet"}},
      {"dot segments are normalised", {{"0.json", add("./p=1/./a.parquet") + add("../up.parquet")}},
       {"p=1/a.parquet", "../up.parquet"}},
  };
  for (const auto& c : cases) {
    Table t;
    for (const auto& [name, text] : c.commits) t.commit(name, text);
    std::vector<std::string> expected;
    for (const std::string& e : c.expected) expected.push_back(e[0] == '/' ? e : abspath_normal(t.path(e)));
    EXPECT_EQ(paths_of(active_data_files(t.root())), expected) << c.name;
  }
}

TEST(DeltaReplay, BadLogsFailTheCall) {
  const struct {
    const char* name;
    std::string text;
    const char* kind;
  } cases[] = {
      {"a line that is not JSON", add("a") + "{\"add\": \n", "JSONDecodeError"},
      {"an add without a path", "{\"add\": {\"size\": 3}}\n", "KeyError"},
      {"a remove without a path", "{\"remove\": {}}\n", "KeyError"},
      {"a path that is not text", "{\"add\": {\"path\": 7}}\n", "TypeError"},
      {"an add that is not an object", "{\"add\": \"a\"}\n", "TypeError"},
      {"a line that is not an object", "[\"add\"]\n", "TypeError"},
      {"a line that is not UTF-8", "{\"add\": {\"path\": \"\xff\"}}\n", "UnicodeDecodeError"},
  };
  for (const auto& c : cases) {
    Table t;
    t.commit("0.json", c.text);
    try {
      active_data_files(t.root());
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.name << ": " << e.what();
    }
  }
}

TEST(DeltaReplay, SizesFollowTheLatestAdd) {
  Table t;
  t.commit("0.json", add("a", 10) + add("b"));
  t.commit("1.json", add("a", 12));
  const auto files = active_data_files(t.root());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].size, 12);
  EXPECT_EQ(files[1].size, std::nullopt);
}

// The latest whole checkpoint gives the state at its version, and only the
// commits after it are replayed: the commits before it may be gone (or,
// when kept, say nothing new).
TEST(DeltaReplay, CheckpointsAndTheCommitsAfterThem) {
  const std::string v5 = "00000000000000000005", v10 = "00000000000000000010", v20 = "00000000000000000020";
  using Rows = std::vector<CheckpointRow>;
  const Rows at10{{true, "a", 11}, {true, "p=x%2520y/b", 12}, {false, "z"}};
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Rows>> checkpoints;   // file name, rows
    std::vector<std::pair<std::string, std::string>> commits;
    std::vector<std::string> expected;
  } cases[] = {
      {"commits before the checkpoint cleaned up",
       {{v10 + ".checkpoint.parquet", at10}},
       {{"00000000000000000011.json", add("c") + remove("a")}},
       {"p=x%20y/b", "c"}},
      {"commits up to the checkpoint are not replayed again",
       {{v10 + ".checkpoint.parquet", at10}},
       {{v5 + ".json", add("old")}, {v10 + ".json", add("z")}, {"00000000000000000011.json", add("c")}},
       {"a", "p=x%20y/b", "c"}},
      {"a checkpoint in parts",
       {{v10 + ".checkpoint.0000000001.0000000002.parquet", {{true, "a", 1}}},
        {v10 + ".checkpoint.0000000002.0000000002.parquet", {{true, "b", 2}}}},
       {},
       {"a", "b"}},
      {"a checkpoint missing a part gives way to an earlier whole one",
       {{v10 + ".checkpoint.parquet", at10}, {v20 + ".checkpoint.0000000001.0000000002.parquet", {{true, "q", 1}}}},
       {{"00000000000000000015.json", add("c")}},
       {"a", "p=x%20y/b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    for (const auto& [name, rows] : c.checkpoints) t.parquet("_delta_log/" + name, checkpoint_table(rows));
    for (const auto& [name, text] : c.commits) t.commit(name, text);
    std::vector<std::string> expected;
    for (const std::string& e : c.expected) expected.push_back(abspath_normal(t.path(e)));
    testing::internal::CaptureStderr();
    const std::vector<DataFile> files = active_data_files(t.root());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(paths_of(files), expected);
    // A checkpoint's add is the action it stands for, sizes included.
    for (const DataFile& f : files)
      if (f.path == abspath_normal(t.path("a")) && c.commits.size() == 3) {
        EXPECT_EQ(f.size, 11);
        EXPECT_EQ(json_dumps(f.add), "{\"path\": \"a\", \"size\": 11, \"partitionValues\": {\"p\": null}, "
                                     "\"dataChange\": true}");
      }
    EXPECT_EQ(err, "");
  }
}

TEST(DeltaReplay, CheckpointsThatCannotBeRead) {
  {
    SCOPED_TRACE("damaged");
    Table t;
    t.commit("0.json", add("a"));
    t.commit("00000000000000000010.checkpoint.parquet", "not parquet");
    try {
      active_data_files(t.root());
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("checkpoint " + t.path("_delta_log/00000000000000000010.checkpoint.parquet") +
                                                " cannot be read: ",
                                            0),
                0u)
          << e.what();
    }
  }
  {
    SCOPED_TRACE("of a kind not read here");
    Table t;
    t.commit("0.json", add("a"));
    t.commit("00000000000000000010.checkpoint.80a083e8-7026-4e79-81be-64bd76c43a11.json", "{}");
    testing::internal::CaptureStderr();
    const auto files = active_data_files(t.root());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(paths_of(files), std::vector<std::string>{abspath_normal(t.path("a"))});
    EXPECT_EQ(err, "warning: " + t.path("_delta_log") +
                       " holds a checkpoint at version 10 of a kind this replay does not read; the active files "
                       "come from the JSON commits\n");
  }
}

TEST(DeltaReplay, NoLogNamesTheNormalPath) {
  TempDir dir;
  try {
    active_data_files(dir.dir() + "/./x/..//");
    ADD_FAILURE() << "no error";
  } catch (const OSError& e) {
    EXPECT_STREQ(e.kind(), "FileNotFoundError");
    EXPECT_EQ(std::string(e.what()), "not a Delta table (no _delta_log): " + dir.dir());
  }
}

TEST(DeltaTier, Ratios) {
  const struct {
    uint64_t parquet, qv5;
    double ratio;
  } cases[] = {
      {1000, 300, 3.333}, {3000, 1000, 3.0}, {5, 0, 5.0}, {1, 16, 0.062} /* 0.0625: half to even */,
      {3, 16, 0.188},     {0, 10, 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::tier_ratio(c.parquet, c.qv5), c.ratio) << c.parquet << "/" << c.qv5;
}

TEST(DeltaTier, TiersWithALedgerLinePerFileAndSkipsThemAfter) {
  Table t;
  const auto a = numbers(0, 50), b = numbers(50, 30);
  const int64_t a_size = t.parquet("p=x%20y/a.parquet", a);
  const int64_t b_size = t.parquet("b.parquet", b);
  const std::string a_sha = sha256_hex(read_file(t.path("p=x%20y/a.parquet")));
  t.commit("00000000000000000000.json", add("p=x%2520y/a.parquet", a_size) + add("b.parquet", b_size));

  TierOptions options;
  options.delete_original = true;
  const Tiered run = tier(t.root(), options);
  ASSERT_EQ(run.records.size(), 2u);
  const Json& r = run.records[0];
  const std::string a_path = t.path("p=x%20y/a.parquet");
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "qv5_path", "action", "parquet_bytes", "qv5_bytes", "ratio",
                                            "sha256_parquet", "sidecar_sealed", "sidecar_seal", "ts",
                                            "original_deleted"}));
  EXPECT_EQ(r["sidecar_sealed"], true);
  EXPECT_EQ(r["sidecar_seal"], json_loads(read_file(a_path + ".qv5.schema.json"))["seal"]);
  EXPECT_EQ(r["path"], a_path);
  EXPECT_EQ(r["qv5_path"], a_path + ".qv5");
  EXPECT_EQ(r["parquet_bytes"], a_size);
  EXPECT_EQ(r["qv5_bytes"], static_cast<int64_t>(*file_size(a_path + ".qv5")));
  EXPECT_EQ(r["sha256_parquet"], a_sha);
  EXPECT_EQ(r["ts"], 1700000000);
  EXPECT_FALSE(path_exists(a_path));
  EXPECT_TRUE(lakehouse::from_qv5_table(a_path + ".qv5")->Equals(*a, arrow::EqualOptions::Defaults().nans_equal(true)));

  // The stored lines chain from nothing, in order.
  const auto lines = ledger_lines(t.root());
  ASSERT_EQ(lines.size(), 2u);
  const std::string c0 = record_chain("", run.records[0]);
  EXPECT_EQ(lines[0], chained_line(run.records[0], c0));
  EXPECT_EQ(lines[1], chained_line(run.records[1], record_chain(c0, run.records[1])));

  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[0], "  tiered a.parquet: " + group_digits(a_size) + " -> " +
                              group_digits(r["qv5_bytes"].get<int64_t>()) + " (" + r["ratio"].dump() +
                              "x)  [original removed]");
  const int64_t reclaimed = a_size + b_size - run.records[0]["qv5_bytes"].get<int64_t>() -
                            run.records[1]["qv5_bytes"].get<int64_t>();
  EXPECT_EQ(run.lines[2], "== tiered 2 data file(s); reclaimed " + group_digits(reclaimed) + " bytes ==");

  const std::string ledger = read_file(ledger_path(t.root()));
  const Tiered again = tier(t.root(), options);
  EXPECT_EQ(again.lines, (std::vector<std::string>{"  skip (already tiered): a.parquet",
                                                   "  skip (already tiered): b.parquet",
                                                   "== tiered 0 data file(s); reclaimed 0 bytes =="}));
  EXPECT_TRUE(again.records.empty());
  EXPECT_EQ(read_file(ledger_path(t.root())), ledger);
}

TEST(DeltaTier, ContainersLargerThanTheirOriginalsReclaimANegativeTotal) {
  // One-row files without statistics are smaller than their containers.
  Table t;
  const auto lean = parquet::WriterProperties::Builder().disable_statistics()->build();
  std::string log;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(i) + ".parquet";
    t.parquet(name, numbers(i, 1)->SelectColumns({0}).ValueOrDie(), lean);
    log += add(name);
  }
  t.commit("0.json", log);
  TierOptions options;
  options.delete_original = true;
  const Tiered run = tier(t.root(), options);
  int64_t reclaimed = 0;
  for (const Json& r : run.records) reclaimed += r["parquet_bytes"].get<int64_t>() - r["qv5_bytes"].get<int64_t>();
  ASSERT_LE(reclaimed, -1000);
  EXPECT_EQ(run.lines.back(), "== tiered 12 data file(s); reclaimed " + group_digits(reclaimed) + " bytes ==");
  EXPECT_EQ(run.lines.back().substr(0, 40), "== tiered 12 data file(s); reclaimed -1,");
}

// Originals kept beside their containers free nothing; a later run with
// --delete-original removes each one whose container reads back as it (a
// ledger line first), reports the bytes that freed, and keeps one whose
// container does not.
TEST(DeltaTier, KeptOriginalsFreeNothingUntilALaterRunRemovesThem) {
  Table t;
  const int64_t a_size = t.parquet("p=1/a.parquet", numbers(0, 40));
  const int64_t b_size = t.parquet("b.parquet", numbers(40, 30));
  const int64_t c_size = t.parquet("c.parquet", numbers(70, 20));
  t.commit("0.json", add("p=1/a.parquet") + add("b.parquet") + add("c.parquet"));

  // The bytes named are the originals': what removing them frees.
  const Tiered kept = tier(t.root());
  ASSERT_EQ(kept.records.size(), 3u);
  const int64_t originals = a_size + b_size + c_size;
  EXPECT_EQ(kept.lines.back(), "== tiered 3 data file(s); reclaimed 0 bytes; 3 original(s) kept beside their "
                               "containers (" + group_digits(originals) + " bytes): tier --delete-original removes them ==");
  for (const char* f : {"p=1/a.parquet", "b.parquet", "c.parquet"}) EXPECT_TRUE(path_exists(t.path(f))) << f;

  // A run without the option says the same of them and changes nothing.
  const auto before = t.files();
  const Tiered again = tier(t.root());
  EXPECT_EQ(again.lines.front(), "  skip (already tiered, original kept): a.parquet");
  EXPECT_EQ(again.lines.back(), "== tiered 0 data file(s); reclaimed 0 bytes; 3 original(s) kept beside their "
                                "containers (" + group_digits(originals) + " bytes): tier --delete-original removes them ==");
  EXPECT_EQ(t.files(), before);

  // c's container is replaced by another table's: it must not stand for c.
  write_file(t.path("c.parquet.qv5"), read_file(t.path("b.parquet.qv5")));
  write_file(t.path("c.parquet.qv5.schema.json"), read_file(t.path("b.parquet.qv5.schema.json")));

  TierOptions dry;
  dry.delete_original = dry.dry_run = true;
  EXPECT_EQ(tier(t.root(), dry).lines[0], "  would remove original: a.parquet");
  EXPECT_EQ(t.files(), before);

  TierOptions options;
  options.delete_original = true;
  const Tiered removed = tier(t.root(), options);
  EXPECT_EQ(removed.lines, (std::vector<std::string>{
                               "  removed original a.parquet (its container reads back the same): " +
                                   group_digits(a_size) + " bytes freed",
                               "  removed original b.parquet (its container reads back the same): " +
                                   group_digits(b_size) + " bytes freed",
                               "  !! VERIFY FAILED, original kept: c.parquet (it and its container no longer hold "
                               "the same table)",
                               "== tiered 0 data file(s); removed 2 original(s) tiered before; 1 data file(s) failed; "
                               "reclaimed " + group_digits(a_size + b_size) + " bytes =="}));
  EXPECT_FALSE(path_exists(t.path("p=1/a.parquet")) || path_exists(t.path("b.parquet")));
  EXPECT_TRUE(path_exists(t.path("c.parquet")));
  const auto lines = ledger_lines(t.root());
  ASSERT_EQ(lines.size(), 5u);
  const Json deleted = json_loads(lines[3]);
  EXPECT_EQ(deleted["path"], t.path("p=1/a.parquet"));
  EXPECT_EQ(deleted["action"], "original_deleted");
  EXPECT_EQ(deleted["parquet_bytes"], a_size);
  EXPECT_EQ(deleted["sha256_parquet"], kept.records[0]["sha256_parquet"]);
  EXPECT_EQ(removed.records[2]["action"], "failed");
  EXPECT_TRUE(lakehouse::from_qv5_table(t.path("p=1/a.parquet.qv5"))
                  ->Equals(*numbers(0, 40), arrow::EqualOptions::Defaults().nans_equal(true)));
}

// An original kept beside its container that no longer reads as Parquet
// is named, kept, and the run goes on with the others: they are removed,
// and the same holds on every rerun.
TEST(DeltaTier, AnOriginalThatNoLongerReadsIsKeptAndTheRunGoesOn) {
  const struct Case {
    const char* what;
    std::function<std::string(const std::string&)> damage;
  } cases[] = {
      {"four bytes appended", [](const std::string& b) { return b + "1234"; }},
      {"its footer's magic changed", [](const std::string& b) { return b.substr(0, b.size() - 4) + "XXXX"; }},
      {"cut in half", [](const std::string& b) { return b.substr(0, b.size() / 2); }},
      {"emptied", [](const std::string&) { return std::string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table t;
    const int64_t a_size = t.parquet("a.parquet", numbers(0, 40));
    t.parquet("b.parquet", numbers(40, 30));
    const int64_t c_size = t.parquet("c.parquet", numbers(70, 20));
    t.commit("0.json", add("a.parquet") + add("b.parquet") + add("c.parquet"));
    ASSERT_EQ(tier(t.root()).records.size(), 3u);
    const std::string damaged = c.damage(read_file(t.path("b.parquet")));
    write_file(t.path("b.parquet"), damaged);

    TierOptions options;
    options.delete_original = true;
    const Tiered run = tier(t.root(), options);
    ASSERT_EQ(run.lines.size(), 4u);
    EXPECT_EQ(run.lines[0], "  removed original a.parquet (its container reads back the same): " +
                                group_digits(a_size) + " bytes freed");
    EXPECT_EQ(run.lines[1].rfind("  !! VERIFY FAILED, original kept: b.parquet (not a readable Parquet file: ", 0),
              0u)
        << run.lines[1];
    EXPECT_EQ(run.lines[2], "  removed original c.parquet (its container reads back the same): " +
                                group_digits(c_size) + " bytes freed");
    EXPECT_EQ(run.lines[3], "== tiered 0 data file(s); removed 2 original(s) tiered before; 1 data file(s) failed; "
                            "reclaimed " + group_digits(a_size + c_size) + " bytes ==");
    ASSERT_EQ(run.records.size(), 3u);
    EXPECT_EQ(run.records[1]["action"], "failed");
    EXPECT_EQ(run.records[1]["path"], t.path("b.parquet"));
    EXPECT_EQ(run.lines[1], "  !! VERIFY FAILED, original kept: b.parquet (" +
                                run.records[1]["reason"].get<std::string>() + ")");
    EXPECT_EQ(read_file(t.path("b.parquet")), damaged);
    EXPECT_FALSE(path_exists(t.path("a.parquet")) || path_exists(t.path("c.parquet")));
    EXPECT_EQ(ledger_lines(t.root()).size(), 5u);

    const Tiered again = tier(t.root(), options);
    ASSERT_EQ(again.lines.size(), 4u);
    EXPECT_EQ(again.lines[1].rfind("  !! VERIFY FAILED, original kept: b.parquet (", 0), 0u) << again.lines[1];
    EXPECT_EQ(read_file(t.path("b.parquet")), damaged);
  }
}

// The world changing at the moment an original goes, on a first tiering and
// on a later run that removes a kept original: a writer opens it, it is
// replaced, a file is mounted over its name. The original stays with the
// bytes it then has, beside its container; the ledger's last line on it
// says it was kept and why; the others go; only theirs counts as
// reclaimed; the run counts it as failed.
TEST(DeltaTier, WhatTheWorldTakesAtTheRemovalIsKeptAndTheLedgerSaysSo) {
  static std::optional<UniqueFd> writer;
  static std::optional<test::BindMount> mount;
  static std::string over;
  const struct World {
    const char* name;
    std::function<void(const std::string& p)> act;
    std::string reason;  // after the path
  } worlds[] = {
      {"a writer opens it", [](const std::string& p) { writer.emplace(::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)); },
       ": open for writing by another process, so it was not removed"},
      {"it is replaced",
       [](const std::string& p) {
         write_file(p + ".new", read_file(p));
         std::filesystem::rename(p + ".new", p);
       },
       ": changed since it was verified, so it was not removed"},
      {"a file is mounted over it", [](const std::string& p) { mount.emplace(over, p); },
       ": busy (a mount point, or held by the system)"},
  };
  for (const bool kept_first : {false, true}) {
    for (const World& w : worlds) {
      SCOPED_TRACE(std::string(w.name) + (kept_first ? ", removing a kept original" : ", tiering"));
      Table t;
      const int64_t a_size = t.parquet("a.parquet", numbers(0, 40));
      t.parquet("c.parquet", numbers(40, 30));
      t.commit("0.json", add("a.parquet") + add("c.parquet"));
      const std::string c = t.path("c.parquet");
      const std::string bytes = read_file(c);
      over = t.tmp().write("over", bytes);
      if (kept_first) {
        ASSERT_EQ(tier(t.root()).records.size(), 2u);
      }
      TierOptions options;
      options.delete_original = true;
      qv5::detail::removal_hook = [&](const std::string& step, const std::string& path) {
        if (step == "before" && path == c) w.act(c);
      };
      Tiered run;
      try {
        run = tier(t.root(), options);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the run ended: " << e.what();
      }
      qv5::detail::removal_hook = nullptr;
      const bool ran = !mount || mount->works();
      const std::string c_there = read_file(c);
      writer.reset();
      mount.reset();
      if (!ran) GTEST_SKIP() << "no bind mount on this machine";

      const std::string reason = c + w.reason;
      ASSERT_EQ(run.records.size(), 2u);
      EXPECT_EQ(run.records[1]["action"], "failed");
      EXPECT_EQ(run.records[1]["reason"], reason);
      EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "  !! original kept: c.parquet (" + reason + ")"),
                run.lines.end());
      const int64_t freed = kept_first ? a_size : a_size - run.records[0]["qv5_bytes"].get<int64_t>();
      EXPECT_TRUE(run.lines.back().ends_with("; 1 data file(s) failed; reclaimed " + group_digits(freed) + " bytes =="))
          << run.lines.back();
      EXPECT_EQ(c_there, bytes);
      EXPECT_EQ(read_file(c), bytes);
      EXPECT_FALSE(path_exists(t.path("a.parquet")));
      EXPECT_TRUE(path_exists(c + ".qv5"));
      // The ledger's last word on c: kept, with the reason.
      Json last;
      for (const std::string& line : ledger_lines(t.root())) {
        const Json j = json_loads(line);
        if (j["path"] == c) last = j;
      }
      EXPECT_EQ(last["action"], "original_kept");
      EXPECT_EQ(last["reason"], reason);
      std::vector<std::string> files = t.files();
      EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.starts_with("."); }), 1)
          << "the ledger, no private name left";
    }
  }
}

// An original that another name (a hard link) still holds frees nothing
// when it goes: neither its line nor the run's total counts its bytes.
TEST(DeltaTier, AnOriginalAnotherNameHoldsFreesNothing) {
  for (const bool kept_first : {false, true}) {
    SCOPED_TRACE(kept_first ? "removing a kept original" : "tiering");
    Table t;
    t.parquet("a.parquet", numbers(0, 40));
    t.commit("0.json", add("a.parquet"));
    const std::string other = t.tmp().path("other-name.parquet");
    ASSERT_EQ(::link(t.path("a.parquet").c_str(), other.c_str()), 0);
    if (kept_first) {
      ASSERT_EQ(tier(t.root()).records.size(), 1u);
    }
    TierOptions options;
    options.delete_original = true;
    const Tiered run = tier(t.root(), options);
    ASSERT_EQ(run.records.size(), 1u);
    const int64_t qv5_bytes = run.records[0]["qv5_bytes"].get<int64_t>();
    if (kept_first) {
      EXPECT_EQ(run.lines[0], "  removed original a.parquet (its container reads back the same): 0 bytes freed");
    }
    EXPECT_TRUE(run.lines.back().ends_with("; reclaimed " + group_digits(kept_first ? 0 : -qv5_bytes) + " bytes =="))
        << run.lines.back();
    EXPECT_FALSE(path_exists(t.path("a.parquet")));
    EXPECT_TRUE(path_exists(other));
  }
}

TEST(DeltaTier, DryRunChangesNothing) {
  Table t;
  t.parquet("a.parquet", numbers(0, 5));
  t.commit("0.json", add("a.parquet") + add("gone.parquet"));
  write_file(ledger_path(t.root()), "a damaged ledger that a dry run never reads\n");
  const auto before = t.files();
  TierOptions options;
  options.dry_run = true;
  options.delete_original = true;
  const Tiered run = tier(t.root(), options);
  EXPECT_EQ(t.files(), before);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].dump(), "{\"path\":\"" + t.path("a.parquet") + "\",\"action\":\"would_tier\"}");
  EXPECT_EQ(run.lines, (std::vector<std::string>{"  would tier: a.parquet",
                                                 "  !! active file missing entirely: " + t.path("gone.parquet"),
                                                 "== tiered 0 data file(s); reclaimed 0 bytes =="}));
}

TEST(DeltaTier, ADamagedLedgerFailsBeforeAnyFileIsTouched) {
  for (const std::string& last : {std::string("not json"), std::string("{\"no chain\": 1}"), std::string("[]")}) {
    Table t;
    t.parquet("a.parquet", numbers(0, 5));
    t.commit("0.json", add("a.parquet"));
    write_file(ledger_path(t.root()), last + "\n\n");
    const auto before = t.files();
    TierOptions options;
    options.delete_original = true;
    EXPECT_THROW(tier(t.root(), options), Error) << last;
    EXPECT_EQ(t.files(), before) << last;
  }
  // A link at the ledger's name, which no append follows: to a sound
  // ledger, and to nothing.
  for (const bool dangling : {false, true}) {
    Table t;
    t.parquet("a.parquet", numbers(0, 5));
    t.commit("0.json", add("a.parquet"));
    test::TempDir elsewhere;
    const std::string target = elsewhere.path("ledger.jsonl");
    if (!dangling) ChainLedger(target).append({Json::object({{"action", "tiered"}})});
    ASSERT_EQ(::symlink(target.c_str(), ledger_path(t.root()).c_str()), 0);
    const auto before = t.files();
    TierOptions options;
    options.delete_original = true;
    EXPECT_THROW(tier(t.root(), options), Error) << "a link, dangling " << dangling;
    EXPECT_EQ(t.files(), before) << "a link, dangling " << dangling;
  }
}

// The ledger a run read is the one its later lines go onto: replaced by
// another table's, removed, emptied or edited in place (a line before its
// last, at the same size, its times put back or not) while the run tiers
// its files, it is named, nothing more is written to it or in its place,
// and the next file's original stays. The container and sidecar the run
// had just placed for that file, which no line names, go with the
// refusal. A change of its mode alone changes none of its bytes: the run
// goes on.
TEST(DeltaTier, ALedgerChangedDuringTheRunIsNamedAndNotWritten) {
  Table other;
  other.parquet("z.parquet", numbers(0, 5));
  other.commit("0.json", add("z.parquet"));
  tier(other.root());
  const std::string others = read_file(ledger_path(other.root()));
  // The first line's path edited, at the same size, over the file's bytes.
  const auto first_path_edited = [](const std::string& l) {
    test::edit_in_place(l, [](Bytes& b) { b.replace(b.find("/0.parquet"), 10, "/9.parquet"); });
  };
  const struct {
    const char* name;
    std::function<void(const std::string& ledger)> make;
    bool refused = true;
  } changes[] = {
      {"another table's ledger put in its place",
       [&](const std::string& l) {
         write_file(l + ".new", others);
         std::filesystem::rename(l + ".new", l);
       }},
      {"removed", [](const std::string& l) { std::filesystem::remove(l); }},
      {"emptied", [](const std::string& l) { std::filesystem::resize_file(l, 0); }},
      {"a line before its last edited in place", first_path_edited},
      {"a line before its last edited, then its times put back",
       [&](const std::string& l) { test::keeping_times(l, [&] { first_path_edited(l); }); }},
      {"its mode changed, nothing else",
       [](const std::string& l) {
         test::past_change_time_of(l);
         ASSERT_EQ(::chmod(l.c_str(), 0640), 0);
       },
       false},
  };
  for (const bool delete_original : {false, true}) {
    for (const auto& c : changes) {
      const std::string row = std::string(c.name) + (delete_original ? ", --delete-original" : "");
      Table t;
      t.parquet("0.parquet", numbers(10, 5));  // its line is the ledger's first when a.parquet's is written
      t.parquet("a.parquet", numbers(0, 5));
      t.parquet("b.parquet", numbers(5, 5));
      t.commit("0.json", add("0.parquet") + add("a.parquet") + add("b.parquet"));
      const std::string ledger = ledger_path(t.root());
      std::optional<Bytes> left;
      TierOptions options;
      options.delete_original = delete_original;
      options.log = [&](const std::string& line) {
        if (left || line.find("tiered a.parquet") == std::string::npos) return;
        c.make(ledger);
        left = path_exists(ledger) ? read_file(ledger) : Bytes("(none)");
      };
      std::string said;
      try {
        test::capture_stdout([&] { static_cast<void>(tier_table(t.root(), options)); });
      } catch (const InvalidFile& e) {
        said = e.what();
      }
      ASSERT_TRUE(left) << row;
      if (!c.refused) {
        EXPECT_EQ(said, "") << row;
        EXPECT_TRUE(path_exists(t.path("b.parquet.qv5"))) << row;
        EXPECT_NE(read_file(ledger).find("/b.parquet"), std::string::npos) << row;
        continue;
      }
      EXPECT_NE(said.find(ledger + " is not the ledger this run last read or wrote"), std::string::npos)
          << row << ": " << said;
      EXPECT_EQ(path_exists(ledger) ? read_file(ledger) : Bytes("(none)"), *left) << row;
      EXPECT_TRUE(path_exists(t.path("b.parquet"))) << row;
      std::vector<std::string> want{"0.parquet.qv5", "0.parquet.qv5.schema.json", "_delta_log/0.json",
                                    "a.parquet.qv5", "a.parquet.qv5.schema.json", "b.parquet"};
      if (!delete_original) {
        want.insert(want.begin() + 3, "a.parquet");
        want.insert(want.begin(), "0.parquet");
      }
      if (path_exists(ledger)) want.insert(want.begin(), ".qv5_delta_ledger.jsonl");
      EXPECT_EQ(t.files(), want) << row;
    }
  }
}

// A run killed once it has placed a file's container and sidecar, before
// the ledger line that names them: nothing tells a later run that the
// container is the dead run's (a file put there since, or an original
// replaced since, looks the same), so it is left as it is and named, the
// original kept, and no line written for the file.
TEST(DeltaTier, AContainerAKilledRunPlacedAndNeverRecordedIsLeftAndNamed) {
  for (const bool delete_original : {false, true}) {
    SCOPED_TRACE(delete_original ? "--delete-original" : "keep");
    Table t;
    t.parquet("a.parquet", numbers(0, 5));
    t.parquet("b.parquet", numbers(5, 5));
    t.commit("0.json", add("a.parquet") + add("b.parquet"));
    TierOptions options;
    options.delete_original = delete_original;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The clock is read for a file's line once its container is
      // placed: the second time, b's.
      int reads = 0;
      options.clock = [&reads] {
        if (++reads == 2) ::_exit(9);
        return int64_t{1700000000};
      };
      tier(t.root(), options);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the run ended with b placed";
    EXPECT_EQ(ledger_lines(t.root()).size(), 1u);

    const Tiered next = tier(t.root(), options);
    EXPECT_EQ(ledger_lines(t.root()).size(), 1u);
    std::vector<std::string> want{".qv5_delta_ledger.jsonl", "_delta_log/0.json", "a.parquet.qv5",
                                  "a.parquet.qv5.schema.json", "b.parquet", "b.parquet.qv5",
                                  "b.parquet.qv5.schema.json"};
    if (!delete_original) want.insert(want.begin() + 2, "a.parquet");
    EXPECT_EQ(t.files(), want);
    const std::string said = "  !! not tiered: b.parquet (" + t.path("b.parquet.qv5") +
                             ": stands at its container's name, and no line of the ledger names it; it is left "
                             "as it is)";
    EXPECT_NE(std::find(next.lines.begin(), next.lines.end(), said), next.lines.end())
        << ::testing::PrintToString(next.lines);
  }
}

// A signal that comes once a file's container is placed, before its ledger
// line, waits until the line is written: the run ends by it with the file
// tiered and recorded, no staging left, and the next run has nothing to do
// for it.
TEST(DeltaTier, ASignalAfterThePlacingEndsTheRunOnceTheFileIsRecorded) {
  Table t;
  t.parquet("a.parquet", numbers(0, 5));
  t.parquet("b.parquet", numbers(5, 5));
  t.commit("0.json", add("a.parquet") + add("b.parquet"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TierOptions options;
    // Read for a.parquet's line, then for b.parquet's, once it is placed.
    int reads = 0;
    options.clock = [&reads] {
      if (++reads == 2) ::raise(SIGTERM);
      return int64_t{1700000000};
    };
    tier(t.root(), options);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(ledger_lines(t.root()).size(), 2u);
  EXPECT_EQ(t.files(), (std::vector<std::string>{".qv5_delta_ledger.jsonl", "_delta_log/0.json", "a.parquet",
                                                 "a.parquet.qv5", "a.parquet.qv5.schema.json", "b.parquet",
                                                 "b.parquet.qv5", "b.parquet.qv5.schema.json"}));
  const Tiered next = tier(t.root());
  EXPECT_TRUE(next.records.empty());
  EXPECT_EQ(ledger_lines(t.root()).size(), 2u);
}

// The first line's path edited in place (same size) while the run's own
// line of a.parquet is made durable: the run's note is of what it wrote, so
// its next line (b.parquet's) is refused, and b.parquet's original stays.
// A dry run, which writes nothing, never reads the ledger whole; the run
// reads it whole once, before its first line.
TEST(DeltaTier, AnEditWhileTheRunsLineIsMadeDurableIsNamedByItsNextLine) {
  for (const bool delete_original : {false, true}) {
    SCOPED_TRACE(delete_original ? "--delete-original" : "originals kept");
    Table t;
    t.parquet("0.parquet", numbers(10, 5));
    t.commit("0.json", add("0.parquet"));
    tier(t.root());  // an earlier run's line
    t.parquet("a.parquet", numbers(0, 5));
    t.parquet("b.parquet", numbers(5, 5));
    t.commit("1.json", add("a.parquet") + add("b.parquet"));
    const std::string ledger = ledger_path(t.root());
    std::optional<Bytes> left;
    int bound = 0;
    qv5::detail::ledger_hook = [&](const std::string& step, const std::string& path) {
      bound += step == "bound";
      if (step != "written" || left || read_file(path).find("/a.parquet") == std::string::npos) return;
      test::past_change_time_of(path);
      Bytes b = read_file(path);
      b.replace(b.find("/0.parquet"), 10, "/9.parquet");
      const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_EQ(::pwrite(fd.get(), b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
      left = b;
    };
    TierOptions dry;
    dry.dry_run = true;
    tier(t.root(), dry);
    EXPECT_EQ(bound, 0) << "a dry run";
    TierOptions options;
    options.delete_original = delete_original;
    std::string said;
    try {
      test::capture_stdout([&] { static_cast<void>(tier_table(t.root(), options)); });
    } catch (const InvalidFile& e) {
      said = e.what();
    }
    qv5::detail::ledger_hook = nullptr;
    ASSERT_TRUE(left);
    EXPECT_NE(said.find(ledger + " is not the ledger this run last read or wrote (a line before its last was changed)"),
              std::string::npos)
        << said;
    EXPECT_EQ(read_file(ledger), *left);
    EXPECT_TRUE(path_exists(t.path("b.parquet")));
    EXPECT_EQ(bound, 1) << "the run that writes";
  }
}

// A type no container carries is named on a line of its own, a table that
// does not read back the same (a required column comes back nullable) fails
// its verification: both originals stay, with no ledger line, and the run
// goes on.
TEST(DeltaTier, AFailedVerificationKeepsTheOriginalAndWritesNoLedgerLine) {
  Table t;
  auto values = std::make_shared<arrow::StringBuilder>();
  arrow::ListBuilder tags(arrow::default_memory_pool(), values);
  ASSERT_TRUE(tags.Append().ok());
  ASSERT_TRUE(values->Append("a").ok());
  ASSERT_TRUE(tags.Append().ok());
  ASSERT_TRUE(values->AppendValues({"b", "c"}).ok());
  const auto listed = arrow::Table::Make(arrow::schema({arrow::field("tags", arrow::list(arrow::utf8()))}),
                                         {tags.Finish().ValueOrDie()});
  arrow::Int64Builder n;
  ASSERT_TRUE(n.AppendValues({1, 2, 3}).ok());
  const auto required =
      arrow::Table::Make(arrow::schema({arrow::field("n", arrow::int64(), false)}), {n.Finish().ValueOrDie()});
  t.parquet("a.parquet", listed);
  t.parquet("required.parquet", required);
  t.parquet("fine.parquet", numbers(0, 5));
  t.commit("0.json", add("a.parquet") + add("required.parquet") + add("fine.parquet"));

  TierOptions options;
  const Tiered run = tier(t.root(), options);
  ASSERT_EQ(run.records.size(), 3u);
  EXPECT_EQ(run.records[0]["action"], "not_tiered");
  EXPECT_EQ(run.records[1]["action"], "verify_failed");
  EXPECT_EQ(run.records[2]["action"], "tiered");
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(run.lines[0], "not tiered: a.parquet: column tags is list<string>");
  EXPECT_EQ(run.lines[1], "  !! VERIFY FAILED, not tiering: required.parquet");
  EXPECT_EQ(ledger_lines(t.root()).size(), 1u);
  EXPECT_TRUE(path_exists(t.path("a.parquet.qv5")) == false && path_exists(t.path("required.parquet.qv5")) == false);
}

// A run killed mid-way leaves its staged container beside the original and
// its plain-text copy in the temp directory; the next run removes those of
// runs that are gone, never those of a live one.
TEST(DeltaTier, TemporariesOfKilledRunsAreRemovedByTheNextRun) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string dead = std::to_string(child), live = std::to_string(::getppid());

  Table t;
  t.parquet("a.parquet", numbers(0, 5));
  t.commit("0.json", add("a.parquet"));
  const std::vector<std::string> left = {".a.parquet.qv5." + dead + "-Xy12ab.tmp",
                                         ".a.parquet.qv5." + dead + "-Xy12ab.tmp.schema.json"};
  const std::string kept = ".a.parquet.qv5." + live + "-Zz99zz.tmp";
  for (const std::string& name : left) write_file(t.path(name), "");
  write_file(t.path(kept), "");
  tier(t.root());
  for (const std::string& name : left) EXPECT_FALSE(path_exists(t.path(name))) << name;
  EXPECT_TRUE(path_exists(t.path(kept)));
  EXPECT_TRUE(path_exists(t.path("a.parquet.qv5")));

  // A run killed while it converted leaves its staging folder (the
  // container and the temporary files of its writes) in the partition's
  // folder: the next run removes it at its start, also where it has
  // nothing to convert, and keeps a live run's.
  t.parquet("p=1/b.parquet", numbers(5, 5));
  t.commit("1.json", add("p=1/b.parquet"));
  tier(t.root());
  const std::string dead_stage = "p=1/.b.parquet.qv5." + dead + "-Ab12Cd";
  const std::string live_stage = "p=1/.b.parquet.qv5." + live + "-Ef34Gh";
  for (const std::string& stage : {dead_stage, live_stage}) {
    std::filesystem::create_directories(t.path(stage));
    write_file(t.path(stage + "/b.parquet.qv5"), "half a container");
    write_file(t.path(stage + "/.qv5-Xy12Zw.tmp"), "half a sidecar");
  }
  const Tiered next = tier(t.root());
  EXPECT_TRUE(next.records.empty());
  EXPECT_FALSE(path_exists(t.path(dead_stage)));
  EXPECT_TRUE(path_exists(t.path(live_stage + "/b.parquet.qv5")));
  std::filesystem::remove_all(t.path(live_stage));
  // A conversion leaves nothing beside its results.
  EXPECT_EQ(t.files(), (std::vector<std::string>{".a.parquet.qv5." + live + "-Zz99zz.tmp", ".qv5_delta_ledger.jsonl",
                                                 "_delta_log/0.json", "_delta_log/1.json", "a.parquet",
                                                 "a.parquet.qv5", "a.parquet.qv5.schema.json", "p=1/b.parquet",
                                                 "p=1/b.parquet.qv5", "p=1/b.parquet.qv5.schema.json"}));

  TempDir tmp;
  write_file(tmp.path("qv5-" + dead + "-abc.parqcsv"), "plain text of the table");
  write_file(tmp.path("qv5-" + live + "-abc.parqcsv"), "a live run's");
  write_file(tmp.path("qv5-" + dead + "-abc.other"), "not ours to judge");
  lakehouse::remove_stale_temporaries(tmp.dir(), "qv5-", {".parqcsv", ".qv5csv"});
  std::vector<std::string> want = {"qv5-" + dead + "-abc.other", "qv5-" + live + "-abc.parqcsv"};
  std::vector<std::string> got = tmp.entries();
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// A run killed at each step of an original's removal, then a run with
// nothing else to do in that folder: the original a removal took from its
// name is put back first, and named, and its removal is finished in the
// same run; no private folder is left; a folder no removal made, whatever
// its name, keeps what it holds.
TEST(DeltaTier, ARemovalCutShortIsSettledAndFinishedByTheNextRun) {
  for (const char* step : {"before", "marked", "taken", "checked", "removed", "recorded"}) {
    SCOPED_TRACE(step);
    Table t;
    const int64_t a_size = t.parquet("p=1/a.parquet", numbers(0, 40));
    t.parquet("c.parquet", numbers(40, 30));
    t.commit("0.json", add("p=1/a.parquet") + add("c.parquet"));
    std::filesystem::create_directories(t.path(".qv5-removing-4000000-mine/sub"));
    write_file(t.path(".qv5-removing-4000000-mine/notes.txt"), "mine");
    const std::string a = t.path("p=1/a.parquet");
    TierOptions options;
    options.delete_original = true;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      qv5::detail::removal_hook = [&](const std::string& at, const std::string& path) {
        if (at == step && path.find("/p=1/") != std::string::npos) ::_exit(9);
      };
      tier(t.root(), options);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the run ended at its step";
    const bool away = step == std::string("taken") || step == std::string("checked");
    const bool unlinked = step == std::string("removed") || step == std::string("recorded");
    EXPECT_EQ(path_exists(a), step == std::string("marked") || step == std::string("before"));

    const Tiered next = tier(t.root(), options);
    std::vector<std::string> want;
    if (away) want.push_back("  " + a + ": put back at its name, from which a removal cut short had taken it");
    want.push_back(unlinked
                       ? "  skip (already tiered): a.parquet"
                       : "  removed original a.parquet (its container reads back the same): " + group_digits(a_size) +
                             " bytes freed");
    std::vector<std::string> of_a;  // the lines of a.parquet (c.parquet is tiered too)
    for (const std::string& line : next.lines)
      if (line.find("a.parquet") != std::string::npos) of_a.push_back(line);
    EXPECT_EQ(of_a, want);
    EXPECT_FALSE(path_exists(a));
    EXPECT_TRUE(lakehouse::from_qv5_table(a + ".qv5")->Equals(*numbers(0, 40), arrow::EqualOptions::Defaults().nans_equal(true)));
    EXPECT_EQ(t.files(), (std::vector<std::string>{".qv5-removing-4000000-mine/notes.txt", ".qv5_delta_ledger.jsonl",
                                                   "_delta_log/0.json", "c.parquet.qv5", "c.parquet.qv5.schema.json",
                                                   "p=1/a.parquet.qv5", "p=1/a.parquet.qv5.schema.json"}));
    EXPECT_TRUE(std::filesystem::is_directory(t.path(".qv5-removing-4000000-mine/sub")));
    // The ledger said the original goes before it went, whatever step the
    // run ended at; a removal the next run finished has its own line.
    std::vector<std::string> actions;
    for (const std::string& line : ledger_lines(t.root())) {
      const Json rec = json_loads(line);
      if (rec["path"] == a) actions.push_back(rec["action"].get<std::string>());
    }
    const std::vector<std::string> want_actions =
        unlinked ? std::vector<std::string>{"tiered"} : std::vector<std::string>{"tiered", "original_deleted"};
    EXPECT_EQ(actions, want_actions);
  }
}

TEST(DeltaTier, PathsOutsideTheTableAreLeftAlone) {
  Table t;
  const TempDir elsewhere;
  t.parquet("../up.parquet", numbers(0, 5));
  const std::string up = t.tmp().path("up.parquet");
  const std::string far = elsewhere.path("far.parquet");
  write_file(far, read_file(up));
  t.commit("0.json", add("../up.parquet") + add(far));

  TierOptions options;
  options.delete_original = true;
  const Tiered run = tier(t.root(), options);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"  !! outside the table, left alone: " + up,
                                                 "  !! outside the table, left alone: " + far,
                                                 "== tiered 0 data file(s); reclaimed 0 bytes =="}));
  EXPECT_TRUE(run.records.empty());
  EXPECT_TRUE(path_exists(up) && path_exists(far));
  EXPECT_FALSE(path_exists(up + ".qv5") || path_exists(far + ".qv5"));

  // A container standing beside such a path is not written back either.
  std::filesystem::remove(up);
  write_file(up + ".qv5", "not even read");
  std::vector<std::string> lines;
  const RehydrateResult back = rehydrate(t.root(), [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(back.files, 0);
  EXPECT_FALSE(path_exists(up));
  EXPECT_EQ(lines.front(), "  !! outside the table, left alone: " + up);

  // A link inside the table is no file to tier or remove: what it leads to
  // is not the run's. It is named as a file not done.
  Table linked;
  linked.parquet("real.parquet", numbers(0, 5));
  std::filesystem::create_symlink(linked.path("real.parquet"), linked.path("l.parquet"));
  linked.commit("0.json", add("l.parquet"));
  const Tiered link_run = tier(linked.root(), options);
  const std::string reason = linked.path("l.parquet") + " is a symbolic link; it is left as it is";
  EXPECT_EQ(link_run.lines, (std::vector<std::string>{"  !! not tiered: l.parquet (" + reason + ")",
                                                      "== tiered 0 data file(s); 1 data file(s) failed; "
                                                      "reclaimed 0 bytes =="}));
  ASSERT_EQ(link_run.records.size(), 1u);
  EXPECT_EQ(link_run.records[0]["action"], "failed");
  EXPECT_EQ(link_run.records[0]["reason"], reason);
  EXPECT_TRUE(path_exists(linked.path("real.parquet")));
  EXPECT_TRUE(std::filesystem::is_symlink(linked.path("l.parquet")));
  EXPECT_FALSE(path_exists(linked.path("l.parquet.qv5")));
}

// An original that is not Parquet is named with the reader's reason and
// left as it was (no container, nothing staged, no temporary file, no
// ledger line); the files after it are tiered.
TEST(DeltaTier, AnOriginalThatIsNotParquetIsNamedAndTheOthersAreTiered) {
  const struct Case {
    const char* what;
    std::function<std::string(const std::string&)> damage;
  } cases[] = {
      {"four bytes appended", [](const std::string& b) { return b + "1234"; }},
      {"cut in half", [](const std::string& b) { return b.substr(0, b.size() / 2); }},
      {"emptied", [](const std::string&) { return std::string(); }},
      {"a CSV file", [](const std::string&) { return std::string("id,name\n1,not parquet\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table t;
    test::PrivateTmpdir tmp;
    t.parquet("good.parquet", numbers(0, 20));
    t.parquet("bad.parquet", numbers(20, 20));
    write_file(t.path("bad.parquet"), c.damage(read_file(t.path("bad.parquet"))));
    t.parquet("after.parquet", numbers(40, 20));
    t.commit("0.json", add("good.parquet") + add("bad.parquet") + add("after.parquet"));
    TierOptions options;
    options.delete_original = true;
    const Tiered run = tier(t.root(), options);
    ASSERT_EQ(run.records.size(), 3u);
    EXPECT_EQ(run.records[0]["action"], "tiered");
    EXPECT_EQ(run.records[2]["action"], "tiered");
    const Json& failed = run.records[1];
    EXPECT_EQ(failed["path"], t.path("bad.parquet"));
    EXPECT_EQ(failed["action"], "failed");
    const std::string reason = failed["reason"].get<std::string>();
    EXPECT_TRUE(reason.starts_with("not a readable Parquet file: ")) << reason;
    ASSERT_EQ(run.lines.size(), 4u);
    EXPECT_EQ(run.lines[1], "  !! not tiered: bad.parquet (" + reason + ")");
    EXPECT_TRUE(run.lines[3].starts_with("== tiered 2 data file(s); 1 data file(s) failed; reclaimed ")) << run.lines[3];
    EXPECT_EQ(t.files(), (std::vector<std::string>{".qv5_delta_ledger.jsonl", "_delta_log/0.json", "after.parquet.qv5",
                                                   "after.parquet.qv5.schema.json", "bad.parquet", "good.parquet.qv5",
                                                   "good.parquet.qv5.schema.json"}));
    EXPECT_EQ(ledger_lines(t.root()).size(), 2u);
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
  }
}

TEST(DeltaRehydrate, WritesBackTheValuesAndNamesSizesTheLogDisagreesWith) {
  Table t;
  const auto a = numbers(0, 40), b = numbers(100, 7);
  const int64_t a_size = t.parquet("p=1/a.parquet", a);
  // b as rehydrate writes it back (the Arrow schema stored): its size comes
  // out the same.
  write_file(t.path("b.parquet"), cold_tier::served_parquet_bytes(*b));
  const int64_t b_size = static_cast<int64_t>(*file_size(t.path("b.parquet")));
  t.parquet("c.parquet", b);
  t.parquet("kept.parquet", numbers(7, 3));
  // The log claims another size for a (as for a file some other writer
  // made), the true one for b, none for c.
  const int64_t claimed = a_size + 7;
  t.commit("0.json", add("p=1/a.parquet", claimed) + add("b.parquet", b_size) + add("c.parquet") +
                         add("kept.parquet", 1));
  TierOptions options;
  options.delete_original = true;
  tier(t.root(), options);
  // A file put at the name of one tiered away: left as it is, and named,
  // since it is not what its container holds.
  write_file(t.path("kept.parquet"), "left alone whatever it holds");
  const std::string named =
      "  !! damaged beside its container: kept.parquet (not a readable Parquet file: Parquet magic bytes not found "
      "in footer. Either the file is corrupted or this is not a parquet file.; its container holds the file as it "
      "was tiered: remove the file and run rehydrate again to write it back)";

  std::vector<std::string> lines;
  RehydrateResult back;
  test::capture_stdout([&] { back = rehydrate(t.root(), [&](const std::string& l) { lines.push_back(l); }); });
  EXPECT_EQ(back.files, 3);
  EXPECT_EQ(back.size_differs, 1);
  const int64_t written = static_cast<int64_t>(*file_size(t.path("p=1/a.parquet")));
  ASSERT_EQ(*file_size(t.path("b.parquet")), static_cast<uint64_t>(b_size));
  EXPECT_EQ(lines, (std::vector<std::string>{"  rehydrated a.parquet", "  rehydrated b.parquet",
                                             "  rehydrated c.parquet", named,
                                             "  committed table version 1: 2 rewritten file(s) with their sizes",
                                             "== rehydrated 3 data file(s); 1 data file(s) failed =="}));
  EXPECT_EQ(back.version, 1);
  // The new version adds a and c again with their sizes (b's was right), as
  // a change of files only: the old add's other members stay.
  const std::string commit = read_file(t.path("_delta_log/00000000000000000001.json"));
  std::vector<Json> adds;
  for (const std::string_view line : split_any_line_ends(commit)) {
    const Json action = json_loads(line);
    if (action.contains("add")) adds.push_back(action["add"]);
    else EXPECT_TRUE(action.contains("commitInfo")) << line;
  }
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0]["path"], "p=1/a.parquet");
  EXPECT_EQ(adds[0]["size"], written);
  EXPECT_EQ(adds[0]["dataChange"], false);
  EXPECT_EQ(adds[1]["path"], "c.parquet");
  EXPECT_EQ(adds[1]["size"], static_cast<int64_t>(*file_size(t.path("c.parquet"))));
  const std::vector<DataFile> active = active_data_files(t.root());
  ASSERT_EQ(active.size(), 4u);
  EXPECT_EQ(active[0].size, written);
  EXPECT_TRUE(same_values(t.path("p=1/a.parquet"), a));
  EXPECT_TRUE(same_values(t.path("b.parquet"), b));
  EXPECT_TRUE(same_values(t.path("c.parquet"), b));
  EXPECT_EQ(read_file(t.path("kept.parquet")), "left alone whatever it holds");

  lines.clear();
  test::capture_stdout([&] { back = rehydrate(t.root(), [&](const std::string& l) { lines.push_back(l); }); });
  EXPECT_EQ(back.files, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{named, "== rehydrated 0 data file(s); 1 data file(s) failed =="}));
  EXPECT_FALSE(back.version);
  EXPECT_EQ(read_file(t.path("kept.parquet")), "left alone whatever it holds");
}

// The commit takes the next free version; a run that wrote a file back and
// ended before its commit leaves the commit to the next run, which knows
// the file by its bytes (those its container gives).
TEST(DeltaRehydrate, CommitsTheNextVersionAndFinishesARunThatEndedBeforeIt) {
  Table t;
  const int64_t size = t.parquet("a.parquet", numbers(0, 30));
  t.commit("00000000000000000000.json", add("a.parquet", size + 1));
  TierOptions options;
  options.delete_original = true;
  tier(t.root(), options);
  // Another writer's version 1, and the file written back by a run that
  // ended there.
  t.commit("00000000000000000001.json", "{\"commitInfo\": {\"operation\": \"OPTIMIZE\"}}\n");
  write_file(t.path("a.parquet"),
             cold_tier::parquet_bytes(*lakehouse::from_qv5_table(t.path("a.parquet.qv5"))));
  std::vector<std::string> lines;
  RehydrateResult back;
  test::capture_stdout([&] { back = rehydrate(t.root(), [&](const std::string& l) { lines.push_back(l); }); });
  EXPECT_EQ(back.files, 0);
  EXPECT_EQ(back.version, 2);
  EXPECT_EQ(lines, (std::vector<std::string>{"  committed table version 2: 1 rewritten file(s) with their sizes",
                                             "== rehydrated 0 data file(s) =="}));
  EXPECT_EQ(active_data_files(t.root())[0].size, static_cast<int64_t>(*file_size(t.path("a.parquet"))));
}

// A container that does not decode is named by the readers' sentence and
// its file is neither written nor committed; the files after it are
// written back and committed.
TEST(DeltaRehydrate, ADamagedContainerIsNamedAndTheOthersAreWrittenBack) {
  const struct Case {
    const char* what;
    std::function<std::string(const std::string&)> damage;
  } cases[] = {
      {"a byte changed in its middle",
       [](std::string b) {
         b[b.size() / 2] ^= 0x40;
         return b;
       }},
      {"cut in half", [](const std::string& b) { return b.substr(0, b.size() / 2); }},
      {"emptied", [](const std::string&) { return std::string(); }},
      {"another kind of file", [](const std::string&) { return std::string("PAR1 not a container"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table t;
    test::PrivateTmpdir tmp;
    t.parquet("a.parquet", numbers(0, 10));
    t.parquet("b.parquet", numbers(10, 10));
    t.parquet("c.parquet", numbers(20, 10));
    t.commit("00000000000000000000.json", add("a.parquet") + add("b.parquet") + add("c.parquet"));
    TierOptions options;
    options.delete_original = true;
    tier(t.root(), options);
    write_file(t.path("b.parquet.qv5"), c.damage(read_file(t.path("b.parquet.qv5"))));

    std::vector<std::string> lines;
    RehydrateResult back;
    test::capture_stdout([&] { back = rehydrate(t.root(), [&](const std::string& l) { lines.push_back(l); }); });
    EXPECT_EQ(back.files, 2);
    ASSERT_EQ(back.failed.size(), 1u);
    EXPECT_EQ(back.failed[0].path, t.path("b.parquet"));
    EXPECT_EQ(back.failed[0].reason,
              "its container is not a valid QV-5 file (it is damaged, cut short or another kind of file)");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "  rehydrated a.parquet",
                         "  !! not rehydrated: b.parquet (" + back.failed[0].reason + ")",
                         "  rehydrated c.parquet",
                         "  committed table version 1: 2 rewritten file(s) with their sizes",
                         "== rehydrated 2 data file(s); 1 data file(s) failed ==",
                     }));
    EXPECT_EQ(t.files(), (std::vector<std::string>{".qv5_delta_ledger.jsonl", "_delta_log/00000000000000000000.json",
                                                   "_delta_log/00000000000000000001.json", "a.parquet", "a.parquet.qv5",
                                                   "a.parquet.qv5.schema.json", "b.parquet.qv5",
                                                   "b.parquet.qv5.schema.json", "c.parquet", "c.parquet.qv5",
                                                   "c.parquet.qv5.schema.json"}));
    EXPECT_TRUE(same_values(t.path("c.parquet"), numbers(20, 10)));
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
  }
}

// A container's sidecar gone, or stripped of its seal with two names
// swapped, where the table stands, moved or copied since it was tiered (its
// ledger lines name the containers where they were): the file is named and
// neither written back nor committed; the others are. Never read under no
// names or swapped ones. Nor under the sealed sidecar of another container
// that holds the same bytes (the same values under another name).
TEST(DeltaRehydrate, ASidecarGoneOrStrippedIsRefusedWhereverTheTableStands) {
  enum Where { in_place, moved, copied };
  enum Change { intact, removed, stripped, equal_bytes_other };
  const struct Case {
    const char* what;
    Where where;
    Change change;
    bool kept = false;  // the original kept beside its container
  } cases[] = {
      {"sidecar removed", in_place, removed},
      {"sidecar removed, table moved", moved, removed},
      {"sidecar removed, table copied", copied, removed},
      {"sidecar removed beside a kept original", in_place, removed, true},
      {"seal removed, two names swapped", in_place, stripped},
      {"seal removed, two names swapped, table moved", moved, stripped},
      {"seal removed, two names swapped, table copied", copied, stripped},
      {"intact, table moved", moved, intact},
      {"intact, table copied", copied, intact},
      {"sealed sidecar of a container of equal bytes", in_place, equal_bytes_other},
      {"sealed sidecar of a container of equal bytes, table copied", copied, equal_bytes_other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table t;
    test::PrivateTmpdir tmp;
    const int64_t a_size = t.parquet("a.parquet", numbers(0, 10));
    const int64_t b_size = t.parquet("p=1/b.parquet", numbers(10, 10));
    // b's values, one column named otherwise.
    const auto relabelled = numbers(10, 10)->RenameColumns({"id", "label", "x"}).ValueOrDie();
    std::string adds = add("a.parquet", a_size) + add("p=1/b.parquet", b_size);
    if (c.change == equal_bytes_other) adds += add("c.parquet", t.parquet("c.parquet", relabelled));
    t.commit("00000000000000000000.json", adds);
    TierOptions options;
    options.delete_original = !c.kept;
    tier(t.root(), options);
    const std::string sidecar = t.path("p=1/b.parquet.qv5.schema.json");
    if (c.change == removed) {
      ASSERT_TRUE(std::filesystem::remove(sidecar));
    } else if (c.change == stripped) {
      Json j = json_loads(read_file(sidecar));
      j.erase("seal");
      std::swap(j["columns"][0]["name"], j["columns"][1]["name"]);
      write_file(sidecar, json_dumps(j));
    } else if (c.change == equal_bytes_other) {
      ASSERT_EQ(read_file(t.path("c.parquet.qv5")), read_file(t.path("p=1/b.parquet.qv5")));
      write_file(sidecar, read_file(t.path("c.parquet.qv5.schema.json")));
    }
    std::string root = t.root();
    if (c.where != in_place) {
      root = t.tmp().path("t2");
      if (c.where == moved) std::filesystem::rename(t.root(), root);
      else std::filesystem::copy(t.root(), root, std::filesystem::copy_options::recursive);
    }

    RehydrateResult back;
    test::capture_stdout([&] { back = rehydrate(root, [](const std::string&) {}); });
    EXPECT_EQ(back.unchecked, std::vector<std::string>{});
    EXPECT_EQ(back.files, c.kept ? 0 : c.change == intact || c.change == equal_bytes_other ? 2 : 1);
    EXPECT_TRUE(same_values(root + "/a.parquet", numbers(0, 10)));
    const std::string b = root + "/p=1/b.parquet", container = b + ".qv5";
    if (c.change == intact) {
      EXPECT_EQ(back.failed.size(), 0u);
      EXPECT_TRUE(same_values(b, numbers(10, 10)));
      continue;
    }
    if (back.failed.size() != 1u) {
      ADD_FAILURE() << back.failed.size() << " files failed";
      continue;
    }
    EXPECT_EQ(back.failed[0].path, b);
    EXPECT_EQ(back.failed[0].reason,
              c.change == removed
                  ? "the schema sidecar of " + container + " is missing (" + container +
                        ".schema.json): it was written beside it, and without it its column names cannot be read"
              : c.change == stripped
                  ? "the schema sidecar of " + container + " carries no seal, while the record of " + container +
                        " says it was sealed: it was changed, and its column names cannot be trusted"
                  : "the schema sidecar of " + container +
                        " does not belong to it: it was changed, or it is another container's");
    // The kept original stays as it was; none is written for a removed one.
    if (c.kept) {
      EXPECT_TRUE(same_values(b, numbers(10, 10)));
    } else {
      EXPECT_FALSE(path_exists(b));
    }
    const std::string commit = root + "/_delta_log/00000000000000000001.json";
    if (path_exists(commit)) {
      EXPECT_EQ(read_file(commit).find("p=1/b.parquet"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qv5::delta
