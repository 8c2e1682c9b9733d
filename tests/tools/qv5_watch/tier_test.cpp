// Tiering one file through a stand-in engine: the gate's refusal, the
// re-verify and the checks before an original is removed, links, modes and
// the report lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/originals.hpp"
#include "core/record_chain.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"
#include "tests/support/held_file.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/change_time.hpp"
#include "tests/support/errors.hpp"
#include "tests/tools/qv5_watch/fixtures.hpp"

namespace qv5::watch {
namespace {

using test::FakeEngine;
using test::Tree;

struct Scene {
  Tree t;
  FakeEngine engine;
  qv5::test::PrivateTmpdir tmp;  // a re-verify file left behind shows here
  Watcher w;

  explicit Scene(bool delete_original = false, bool dry = false)
      : w(t.dir(), 3600, std::nullopt, delete_original, dry) {
    w.engine = engine.ops();
    w.clock = test::fixed_clock();
  }
  std::vector<std::string> ops() const { return test::ledger_ops(w.lpath); }
};

mode_t mode_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_os_error(path);
  return st.st_mode & 07777;
}

TEST(WatchTier, GateRefusalIsRecordedAndTriedAgainNextScan) {
  Scene s;
  s.engine.refuse = true;
  const std::string p = s.t.put("a.csv", "1,2\n");
  std::vector<std::vector<std::string>> failures;
  const std::string out = qv5::test::capture_stdout([&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(s.w.scan_once().empty());
      failures.push_back(s.w.failures);
    }
  });
  EXPECT_EQ(out, "  !! gate refused " + p + " (left untouched)\n  !! gate refused " + p + " (left untouched)\n");
  // A file not done: each scan that met it counts it.
  EXPECT_EQ(failures, (std::vector<std::vector<std::string>>{{}, {"a.csv"}, {"a.csv"}}));
  const std::vector<Json> events = test::ledger_events(s.w.lpath);
  ASSERT_EQ(events.size(), 2u);
  for (const Json& e : events) {
    EXPECT_EQ(e["op"], "refused");
    EXPECT_EQ(e["detail"], p + ":gate") << "the full path of the candidate";
  }
  EXPECT_FALSE(path_exists(p + ".qv5"));
  EXPECT_EQ(read_file(p), "1,2\n");
}

TEST(WatchTier, DeletesOnlyAfterTheReverifyMatches) {
  Scene s(true);
  const std::string p = s.t.put("sub/a.csv", "1,2\n3,4\n");
  std::optional<Json> rec;
  const std::string out = qv5::test::capture_stdout([&] { rec = s.w.tier(p); });
  EXPECT_EQ(out, "  tiered sub/a.csv: 8 -> 9 B (0.9x, qcolumnar, original deleted)\n");
  ASSERT_TRUE(rec);
  // The container as it stood once marked: the identity later scans vouch
  // for it by.
  struct stat c {};
  ASSERT_EQ(::lstat((p + ".qv5").c_str(), &c), 0);
  EXPECT_EQ(json_dumps(*rec), "{\"file\": \"sub/a.csv\", \"codec\": \"qcolumnar\", \"in_bytes\": 8, \"out_bytes\": 9, "
                              "\"sha256\": \"" + sha256_hex("1,2\n3,4\n") + "\", \"container\": \"" +
                              container_identity(WalkedFile::of(c)) + "\"}");
  EXPECT_FALSE(path_exists(p));
  EXPECT_EQ(read_file(p + ".qv5"), "Q1,2\n3,4\n");
  const std::vector<Json> events = test::ledger_events(s.w.lpath);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["op"], "tier");
  EXPECT_EQ(events[0]["detail"], json_dumps(*rec, {.sort_keys = true}));
  EXPECT_EQ(events[1]["op"], "delete-original");
  EXPECT_EQ(events[1]["detail"], "sub/a.csv:" + sha256_hex("1,2\n3,4\n"));
  EXPECT_TRUE(s.tmp.entries().empty());
  EXPECT_TRUE(s.w.verify_ledger());
}

TEST(WatchTier, WithoutDeleteOneEventAndNoReverify) {
  Scene s;
  const std::string p = s.t.put("a.log", std::string(100, 'x'));
  const std::string out = qv5::test::capture_stdout([&] { s.w.tier(p); });
  EXPECT_EQ(out, "  tiered a.log: 100 -> 101 B (1.0x, qcolumnar)\n");
  EXPECT_EQ(s.ops(), std::vector<std::string>{"tier"});
  EXPECT_EQ(s.engine.decompresses, 0);
  EXPECT_TRUE(path_exists(p));
}

// Any change to the original after its fingerprint keeps it. One the
// engine read is refused before anything is recorded: the container goes,
// no event names it, the file is named and offered again. One made after the
// engine's read (here, while the container is decoded again) is seen by the
// removal, which compares the file as it was read, its change time included:
// a rewrite whose modification time was put back is kept like any other,
// beside its container, a "delete-refused" event saying it changed.
TEST(WatchTier, AChangedOriginalIsKept) {
  const struct {
    const char* name;
    bool during_compress;
    std::function<void(const std::string&)> change;
    std::string change_said;  // the change, as a refusal during the compress names it
  } cases[] = {
      {"appended before the engine reads", true,
       [](const std::string& p) { write_file(p, read_file(p) + "5,6\n"); }, "grew from 8 B to 12 B"},
      {"appended after the engine read", false,
       [](const std::string& p) { write_file(p, read_file(p) + "5,6\n"); }, ""},
      {"rewritten with the same size", false,
       [](const std::string& p) {
         write_file(p, "9,9\n9,9\n");
         test::set_mtime(p, {test::T0 - 10, 0});
       },
       ""},
      {"rewritten in place, its time put back", false,
       [](const std::string& p) {
         struct stat was {};
         ASSERT_EQ(::stat(p.c_str(), &was), 0);
         qv5::test::past_change_time_of(p);
         write_file(p, "9,9\n9,9\n");
         test::set_mtime(p, was.st_mtim);
       },
       ""},
      {"touched only", false, [](const std::string& p) { test::set_mtime(p, {test::T0 - 10, 0}); }, ""},
      {"replaced by a copy with the same time", false,
       [](const std::string& p) {
         const std::string copy = p + ".copy";
         write_file(copy, read_file(p));
         test::set_mtime(copy, {test::T0 - 86400, 0});
         std::filesystem::rename(copy, p);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(true);
    const std::string p = s.t.put("a.csv", "1,2\n3,4\n");
    if (c.during_compress) s.engine.during_compress = c.change;
    else s.engine.during_decompress = [&] { c.change(p); };
    {
      std::optional<Json> rec;
      const std::string out = qv5::test::capture_stdout([&] { rec = s.w.tier(p); });
      if (c.during_compress) {
        EXPECT_EQ(out, "  !! not tiered: a.csv (" + p + " changed while it was compressed (" + c.change_said +
                           "); nothing was written)\n");
        EXPECT_FALSE(rec);
        EXPECT_TRUE(s.ops().empty());
        EXPECT_FALSE(path_exists(p + ".qv5"));
      } else {
        EXPECT_EQ(out, "  !! original KEPT: a.csv (" + p +
                           ": changed since it was verified, so it was not removed)\n  tiered a.csv: 8 -> 9 B (0.9x, "
                           "qcolumnar)\n");
        EXPECT_TRUE(rec);
        if (rec) {
          EXPECT_EQ((*rec)["sha256"], sha256_hex("1,2\n3,4\n")) << "what the container holds";
        }
        EXPECT_EQ(s.ops(), (std::vector<std::string>{"tier", "delete-refused"}));
        EXPECT_EQ(test::ledger_events(s.w.lpath)[1]["detail"], "a.csv:changed");
        EXPECT_EQ(read_file(p + ".qv5"), "Q1,2\n3,4\n");
      }
    }
    EXPECT_TRUE(path_exists(p)) << "the original stays with what was written to it";
    EXPECT_TRUE(s.tmp.entries().empty());
    EXPECT_EQ(s.w.failures, std::vector<std::string>{"a.csv"}) << "a file not done";
  }
}

// A container that does not decode to the digest its "tier" event records
// is no copy of the original: it goes, a "container-removed" event answers
// the "tier" one after the "delete-refused" one, the original stays, and
// the next scan tiers the file afresh.
TEST(WatchTier, AContainerThatFailsItsReverifyGoes) {
  Scene s(true);
  const std::string p = s.t.put("a.csv", "1,2\n3,4\n");
  s.engine.damage = "!";
  std::optional<Json> rec;
  const std::string out = qv5::test::capture_stdout([&] { rec = s.w.tier(p); });
  EXPECT_EQ(out, "  !! re-verify failed for " + p +
                     "; original KEPT\n  !! container removed: a.csv (it does not decode to the original's bytes; the "
                     "next scan tiers the file again)\n");
  EXPECT_FALSE(rec);
  EXPECT_EQ(s.ops(), (std::vector<std::string>{"tier", "delete-refused", "container-removed"}));
  const std::vector<Json> events = test::ledger_events(s.w.lpath);
  EXPECT_EQ(events[1]["detail"], "a.csv:verify-mismatch");
  EXPECT_EQ(events[2]["detail"], "a.csv:verify-mismatch");
  EXPECT_FALSE(path_exists(p + ".qv5"));
  EXPECT_EQ(read_file(p), "1,2\n3,4\n");
  EXPECT_EQ(s.w.failures, std::vector<std::string>{"a.csv"});
  EXPECT_TRUE(s.w.verify_ledger());
  // Tiered afresh once the container holds the original.
  s.engine.damage.clear();
  const std::string again = qv5::test::capture_stdout([&] { rec = s.w.tier(p); });
  EXPECT_EQ(again, "  tiered a.csv: 8 -> 9 B (0.9x, qcolumnar, original deleted)\n");
  EXPECT_FALSE(path_exists(p));
}

// The world changing between the re-verify and the removal: a writer
// opening the file, the file replaced, a file mounted over its name. The
// original stays with the bytes it then has, its container and "tier" event
// stay, a "delete-refused" event says why, and the file is named as one not
// done.
TEST(WatchTier, WhatTheWorldTakesAfterTheReverifyIsKept) {
  static std::optional<UniqueFd> writer;
  static std::optional<qv5::test::BindMount> mount;
  static std::string over;  // what a mount puts over the name
  const struct Row {
    const char* name;
    std::function<void(const std::string& p)> in_the_window;
    std::string reason;  // after the path
    std::string event;
    std::string bytes;   // the file at the name afterwards
  } rows[] = {
      {"a writer opens it",
       [](const std::string& p) { writer.emplace(::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)); },
       ": open for writing by another process, so it was not removed", "a.csv:open-for-writing", "1,2\n3,4\n"},
      {"it is replaced",
       [](const std::string& p) {
         write_file(p + ".new", "5,6\n7,8\n");
         test::set_mtime(p + ".new", {test::T0 - 86400, 0});
         std::filesystem::rename(p + ".new", p);
       },
       ": changed since it was verified, so it was not removed", "a.csv:changed", "5,6\n7,8\n"},
      {"a file is mounted over it", [](const std::string& p) { mount.emplace(over, p); },
       ": busy (a mount point, or held by the system)", "a.csv:refused", "1,2\n3,4\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scene s(true);
    const std::string p = s.t.put("a.csv", "1,2\n3,4\n");
    over = s.t.put("over.qv5", "1,2\n3,4\n");
    qv5::detail::removal_hook = [&](const std::string& step, const std::string& path) {
      if (step == "before" && path == p) row.in_the_window(p);
    };
    std::optional<Json> rec;
    const std::string out = qv5::test::capture_stdout([&] { rec = s.w.tier(p); });
    qv5::detail::removal_hook = nullptr;
    const bool ran = !mount || mount->works();
    writer.reset();
    mount.reset();
    if (!ran) {
      GTEST_SKIP() << "no bind mount on this machine";
    }
    EXPECT_EQ(out, "  !! original KEPT: a.csv (" + p + row.reason + ")\n  tiered a.csv: 8 -> 9 B (0.9x, qcolumnar)\n");
    ASSERT_TRUE(rec);
    EXPECT_EQ(s.ops(), (std::vector<std::string>{"tier", "delete-refused"}));
    EXPECT_EQ(test::ledger_events(s.w.lpath)[1]["detail"], row.event);
    EXPECT_EQ(read_file(p), row.bytes);
    EXPECT_EQ(read_file(p + ".qv5"), "Q1,2\n3,4\n");
    EXPECT_EQ(qv5::test::TempDir::entries_of(s.t.dir()),
              (std::vector<std::string>{LEDGER, "a.csv", "a.csv.qv5", "over.qv5"}));
    EXPECT_EQ(s.w.failures, std::vector<std::string>{"a.csv"});
  }
}

// A log its daemon holds open for writing is not yet ready, as a young
// file is not: a running watcher says so once, not at every scan, counts
// no failure, and tiers it at the first scan after the writer let go.
TEST(WatchTier, AFileHeldOpenIsSaidOnceAndTieredWhenLetGo) {
  Scene s(true);
  const std::string p = s.t.put("app.log", "1,2\n3,4\n");
  std::optional<UniqueFd> writer;
  writer.emplace(::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_GE(writer->get(), 0);
  std::vector<std::vector<std::string>> failures;
  std::vector<size_t> tiered;
  const std::string out = qv5::test::capture_stdout([&] {
    for (int i = 0; i < 4; ++i) {
      tiered.push_back(s.w.scan_once().size());
      failures.push_back(s.w.failures);
    }
    writer.reset();
    tiered.push_back(s.w.scan_once().size());
  });
  EXPECT_EQ(out,
            "  !! not yet ready: app.log (open for writing by another process; left as it is)\n"
            "  tiered app.log: 8 -> 9 B (0.9x, qcolumnar, original deleted)\n");
  EXPECT_EQ(failures, std::vector<std::vector<std::string>>(4));
  EXPECT_EQ(tiered, (std::vector<size_t>{0, 0, 0, 0, 1}));
  EXPECT_FALSE(std::filesystem::exists(p));
}

TEST(WatchTier, DryRunPrintsOnly) {
  Scene s(true, true);
  const std::string p = s.t.put("a.csv", std::string(1234, 'x'));
  const std::string out = qv5::test::capture_stdout([&] { EXPECT_FALSE(s.w.tier(p)); });
  EXPECT_EQ(out, "  would tier " + p + " (1,234 B)\n");
  EXPECT_TRUE(s.engine.domains.empty());
  EXPECT_EQ(qv5::test::TempDir::entries_of(s.t.dir()), std::vector<std::string>{"a.csv"});
}

TEST(WatchTier, EngineOptionsFollowTheChosenCodecAndTheOriginalsMode) {
  const struct {
    std::optional<Selection> selection;  // nullopt: the choice fails
    mode_t mode;
    const char* domain;
    const char* delimiter;
  } cases[] = {
      {Selection{"qcolumnar", "\t"}, 0600, "qcolumnar", "\t"},
      {Selection{"qjson", std::nullopt}, 0640, "qjson", ","},
      {Selection{"qjson2", ""}, 0644, "qjson2", ","},
      {Selection{"qlog", std::nullopt}, 0755, "qlog", ","},
      {Selection{"columnar", ";"}, 0600, "columnar", ";"},
      {Selection{"ssh", std::nullopt}, 0600, "ssh", ","},
      {std::nullopt, 0600, "log", ","},
  };
  for (const auto& c : cases) {
    Scene s;
    s.engine.selection = c.selection;
    const std::string p = s.t.put("a.csv", "1,2\n");
    ::chmod(p.c_str(), c.mode);
    qv5::test::capture_stdout([&] { s.w.tier(p); });
    ASSERT_EQ(s.engine.options.size(), 1u) << c.domain;
    const CompressOptions& o = s.engine.options[0];
    EXPECT_EQ(s.engine.domains[0], c.domain);
    EXPECT_EQ(o.delimiter, c.delimiter) << c.domain;
    // The engine keeps the queryable encoding only for the codecs that have
    // one, and looks at the file itself for quoting.
    EXPECT_TRUE(o.keep_queryable) << c.domain;
    EXPECT_FALSE(o.quote_aware.has_value()) << c.domain;
    EXPECT_TRUE(o.quiet) << c.domain;
    EXPECT_EQ(o.new_file_mode, c.mode & 0666) << c.domain;
    EXPECT_EQ(mode_of(p + ".qv5"), c.mode & 0666) << c.domain;
  }
}

// A link is never tiered, nor is the file a link in the tree names: with
// --delete-original, the first would remove what it points to outside the
// tree's owner's reach or leave it unlinked, the second leave the link
// dangling.
TEST(WatchTier, ALinkAndTheFileItNamesAreLeftAlone) {
  Scene s(true);
  Tree elsewhere;
  const std::string target = elsewhere.put("data.csv", "1,2\n");
  s.t.link("l.csv", target);
  const std::string inside = s.t.put("current/data.csv", "3,4\n");
  s.t.link("latest.csv", "current/data.csv");
  const std::string out = qv5::test::capture_stdout([&] {
    s.w.candidates();
    EXPECT_TRUE(s.w.candidates().empty());
    EXPECT_TRUE(s.w.approved.empty());
    EXPECT_TRUE(s.w.scan_once().empty());
  });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(std::filesystem::is_symlink(s.t.path("l.csv")));
  EXPECT_EQ(read_file(target), "1,2\n");
  EXPECT_EQ(read_file(s.t.path("latest.csv")), "3,4\n");
  EXPECT_FALSE(path_exists(inside + ".qv5"));
  EXPECT_TRUE(s.engine.domains.empty());
}

// A scan tiers only what it approved: a candidate that vanished since (here
// one removed while the scan tiered the file before it) or was put back as
// a link to elsewhere, a FIFO or another file is skipped with a line, and
// the scan goes on.
TEST(WatchTier, OnlyWhatTheScanApprovedIsTiered) {
  {
    Scene s(true);
    s.t.put("a.csv", "1,2\n");
    const std::string l = s.t.put("l.csv", "5,6\n");
    s.t.put("m.csv", "3,4\n");
    s.engine.during_compress = [&](const std::string& in) {
      if (in == s.t.path("a.csv")) ::unlink(l.c_str());
    };
    std::vector<Json> records;
    const std::string out = qv5::test::capture_stdout([&] {
      s.w.candidates();
      records = s.w.scan_once();
    });
    EXPECT_EQ(out,
              "  tiered a.csv: 4 -> 5 B (0.8x, qcolumnar, original deleted)\n"
              "  skipped l.csv: gone since the scan\n"
              "  tiered m.csv: 4 -> 5 B (0.8x, qcolumnar, original deleted)\n");
    EXPECT_EQ(records.size(), 2u);
  }
  Tree elsewhere;
  const std::string secret = elsewhere.put("secret.csv", "root:x:0:0\n");
  const struct {
    const char* name;
    std::function<void(const std::string&)> swap;
  } cases[] = {
      {"a link to outside",
       [&](const std::string& p) {
         ::unlink(p.c_str());
         ::symlink(secret.c_str(), p.c_str());
       }},
      {"a FIFO", [](const std::string& p) {
         ::unlink(p.c_str());
         ::mkfifo(p.c_str(), 0600);
       }},
      {"another file",
       [](const std::string& p) {
         write_file(p, "9,9,9\n");
         test::set_mtime(p, {test::T0 - 86400, 0});
       }},
  };
  for (const auto& c : cases) {
    Scene s(true);
    const std::string p = s.t.put("zz.csv", "1,2\n");
    std::string out = qv5::test::capture_stdout([&] {
      s.w.candidates();
      ASSERT_EQ(s.w.candidates(), std::vector<std::string>{p});
      c.swap(p);
      EXPECT_FALSE(s.w.tier(p)) << c.name;
    });
    EXPECT_EQ(out, "  skipped zz.csv: changed since the scan\n") << c.name;
    EXPECT_FALSE(path_exists(p + ".qv5")) << c.name;
    EXPECT_FALSE(path_exists(s.w.lpath)) << c.name;
    EXPECT_TRUE(s.engine.domains.empty()) << c.name;
    EXPECT_EQ(read_file(secret), "root:x:0:0\n");
  }
}

TEST(WatchTier, LedgerFailuresPassOnAndLeaveOnlyWhatHappenedBefore) {
  // A ledger whose last line cannot be continued: nothing is tiered, and a
  // container whose event could not be appended is removed again.
  Scene s(true);
  const std::string p = s.t.put("a.csv", "1,2\n");
  write_file(s.w.lpath, "\n");
  EXPECT_THROW(s.w.tier(p), JSONDecodeError);
  EXPECT_TRUE(s.engine.domains.empty()) << "checked before the engine ran";
  s.engine.during_compress = [&](const std::string&) { write_file(s.w.lpath, "{\"op\": "); };
  write_file(s.w.lpath, "");
  static_cast<void>(s.w.read_recorded());  // the run's read of its ledger, as a scan's
  // The ledger changed while the file was compressed: no longer the one
  // the run read, it is named and not written to.
  EXPECT_THROW(s.w.tier(p), InvalidFile);
  EXPECT_EQ(read_file(s.w.lpath), "{\"op\": ");
  EXPECT_FALSE(path_exists(p + ".qv5"));
  EXPECT_EQ(read_file(p), "1,2\n");
  EXPECT_TRUE(s.w.failures.empty()) << "the ledger's failure is no file's";
}

// A ledger changed since the run last read or wrote it, between two scans
// or while a scan compresses a file: named (status 2's InvalidFile), never
// written through, never started afresh as a new chain, and the file being
// tiered keeps no container that no event names. A change of its mode
// alone changes none of its bytes: the scan goes on.
TEST(WatchTier, ALedgerChangedSinceTheRunReadItIsNamedAndNotWritten) {
  Tree other;
  Watcher elsewhere(other.dir(), 0);
  elsewhere.clock = test::fixed_clock();
  elsewhere.log("refused", "/elsewhere/z.csv:gate");
  const Bytes others = read_file(elsewhere.lpath);
  const auto in_place = [](const std::string& path, const std::function<Bytes(Bytes)>& edit) {
    const Bytes now = edit(read_file(path));
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, now.data(), now.size()), static_cast<ssize_t>(now.size()));
    ::close(fd);
  };
  const auto renamed_over = [](const std::string& path, const Bytes& text) {
    write_file(path + ".new", text);
    std::filesystem::rename(path + ".new", path);
  };
  const struct Change {
    const char* name;
    std::function<void(const std::string& lpath)> make;
    const char* said;
  } changes[] = {
      {"another folder's ledger put in its place", [&](const std::string& l) { renamed_over(l, others); },
       "another file was put in its place"},
      {"the same bytes as a new file", [&](const std::string& l) { renamed_over(l, read_file(l)); },
       "another file was put in its place"},
      {"removed", [](const std::string& l) { std::filesystem::remove(l); }, "it was removed"},
      {"emptied", [&](const std::string& l) { in_place(l, [](Bytes) { return Bytes(); }); }, "it was emptied"},
      {"last line edited in place, same size",
       [&](const std::string& l) {
         in_place(l, [](Bytes b) { b.replace(b.rfind("a.csv"), 5, "q.csv"); return b; });
       },
       "its last line was changed"},
      {"last line cut", [&](const std::string& l) { in_place(l, [](Bytes b) { return b.substr(0, b.size() - 5); }); },
       "it was cut to"},
      {"a line appended", [&](const std::string& l) { in_place(l, [&](Bytes b) { return b + others; }); },
       "it grew by"},
      {"a line before its last edited in place, same size",
       [&](const std::string& l) {
         qv5::test::past_change_time_of(l);
         in_place(l, [](Bytes b) { b.replace(b.find("z.csv"), 5, "y.csv"); return b; });
       },
       "a line before its last was changed"},
      {"a line before its last edited, then its times put back",
       [&](const std::string& l) {
         qv5::test::keeping_times(l, [&] {
           qv5::test::past_change_time_of(l);
           in_place(l, [](Bytes b) { b.replace(b.find("z.csv"), 5, "y.csv"); return b; });
         });
       },
       "a line before its last was changed"},
      {"its mode changed, nothing else",
       [&](const std::string& l) {
         qv5::test::past_change_time_of(l);
         ASSERT_EQ(::chmod(l.c_str(), 0640), 0);
       },
       nullptr},
  };
  for (const bool mid_scan : {false, true}) {
    for (const Change& c : changes) {
      const std::string row = std::string(c.name) + (mid_scan ? ", while a file is compressed" : ", between scans");
      Scene s;
      s.w.log("refused", "/elsewhere/z.csv:gate");  // what an earlier run left
      s.t.put("a.csv", "1,2\n");
      const std::string b = s.t.path("b.csv");
      static_cast<void>(qv5::test::capture_stdout([&] {
        s.w.scan_once();
        s.w.scan_once();  // a.csv tiered: the ledger holds its event
        s.t.put("b.csv", "3,4\n");
        s.w.scan_once();  // b.csv's size learnt
      }));
      ASSERT_EQ(s.ops(), (std::vector<std::string>{"refused", "tier"})) << row;
      if (mid_scan) {
        s.engine.during_compress = [&](const std::string&) { c.make(s.w.lpath); };
      } else {
        c.make(s.w.lpath);
      }
      const std::optional<Bytes> left =
          mid_scan || !path_exists(s.w.lpath) ? std::nullopt : std::optional<Bytes>(read_file(s.w.lpath));
      const std::string said = qv5::test::error_of([&] {
        static_cast<void>(qv5::test::capture_stdout([&] { s.w.scan_once(); }));
      });
      if (!c.said) {
        EXPECT_EQ(said, "no error") << row;
        EXPECT_EQ(s.ops(), (std::vector<std::string>{"refused", "tier", "tier"})) << row;
        EXPECT_TRUE(path_exists(b + ".qv5")) << row;
        continue;
      }
      EXPECT_NE(said.find(s.w.lpath + " is not the ledger this run last read or wrote (" + c.said), std::string::npos)
          << row << ": " << said;
      if (left) {
        EXPECT_EQ(read_file(s.w.lpath), *left) << row << ": written through";
      }
      EXPECT_FALSE(path_exists(s.w.lpath) && read_file(s.w.lpath).find("b.csv") != std::string::npos) << row;
      EXPECT_FALSE(path_exists(b + ".qv5")) << row << ": a container no event names";
      EXPECT_EQ(read_file(b), "3,4\n") << row;
    }
  }
  // A ledger put where the run found none is not its own either.
  Scene s;
  static_cast<void>(qv5::test::capture_stdout([&] { s.w.scan_once(); }));
  write_file(s.w.lpath, others);
  s.t.put("c.csv", "5,6\n");
  EXPECT_NE(qv5::test::error_of([&] { static_cast<void>(qv5::test::capture_stdout([&] { s.w.scan_once(); })); })
                .find("where this run found none"),
            std::string::npos);
  EXPECT_EQ(read_file(s.w.lpath), others);
}

// A line before the last edited in place (same size) while the scan's own
// line is made durable: the run's note is of what it wrote, so the next
// file's check names the edit, and that file keeps no container.
TEST(WatchTier, AnEditWhileTheRunsLineIsMadeDurableIsNamedByItsNextLine) {
  Scene s;
  s.w.log("refused", "/elsewhere/z.csv:gate");  // what an earlier run left
  s.t.put("a.csv", "1,2\n");
  const std::string b = s.t.put("b.csv", "3,4\n");
  static_cast<void>(qv5::test::capture_stdout([&] { s.w.scan_once(); }));  // their sizes learnt
  std::optional<Bytes> left;
  qv5::detail::ledger_hook = [&](const std::string& step, const std::string& path) {
    if (step != "written" || left) return;
    qv5::test::past_change_time_of(path);
    Bytes text = read_file(path);
    text.replace(text.find("z.csv"), 5, "y.csv");
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    left = text;
  };
  const std::string said = qv5::test::error_of([&] {
    static_cast<void>(qv5::test::capture_stdout([&] { s.w.scan_once(); }));
  });
  qv5::detail::ledger_hook = nullptr;
  ASSERT_TRUE(left);
  EXPECT_NE(said.find(s.w.lpath + " is not the ledger this run last read or wrote (a line before its last was changed)"),
            std::string::npos)
      << said;
  EXPECT_EQ(read_file(s.w.lpath), *left) << "written through";
  EXPECT_EQ(s.ops(), (std::vector<std::string>{"refused", "tier"}));
  EXPECT_FALSE(path_exists(b + ".qv5")) << "a container no event names";
}

// A run that writes nothing (a dry run, a scan with nothing to tier) reads
// no more of its ledger than its last line, however long it is; a scan
// about to tier reads it whole once, to hold its bytes from then on.
TEST(WatchTier, OnlyARunAboutToWriteReadsTheWholeLedger) {
  for (const bool dry : {true, false}) {
    Scene s(/*delete_original=*/false, dry);
    Watcher earlier(s.t.dir(), 0);
    earlier.clock = test::fixed_clock();
    earlier.log("refused", "/elsewhere/z.csv:gate");
    if (dry) s.t.put("a.csv", "1,2\n");
    int bound = 0;
    qv5::detail::ledger_hook = [&](const std::string& step, const std::string&) { bound += step == "bound"; };
    static_cast<void>(qv5::test::capture_stdout([&] {
      s.w.scan_once();
      s.w.scan_once();
    }));
    EXPECT_EQ(bound, 0) << (dry ? "a dry run" : "scans with nothing to tier");
    if (!dry) {
      s.t.put("a.csv", "1,2\n");
      static_cast<void>(qv5::test::capture_stdout([&] {
        s.w.scan_once();
        s.w.scan_once();
      }));
      EXPECT_EQ(s.ops(), (std::vector<std::string>{"refused", "tier"}));
      EXPECT_EQ(bound, 1) << "a scan that tiers";
    }
    qv5::detail::ledger_hook = nullptr;
  }
}

// Five cold files, the middle one bad for a step of its own: the scan names
// it with its reason and tiers the others. One that fails before its event
// is left as it was (no container, no event); one whose container does not
// decode again keeps its original, and its container goes with an event
// answering its "tier" one. A failure of the machine (a full disk) ends the
// scan. The next scan names the bad file again, or tiers it afresh where its
// container went, and tiers nothing twice.
TEST(WatchTier, ScanGoesPastOneBadFile) {
  const std::vector<std::string> names = {"a.csv", "b.csv", "c.csv", "d.csv", "sub/e.csv"};
  const struct Case {
    const char* name;
    bool delete_original;
    std::function<void(FakeEngine&, const std::string& bad)> spoil;
    std::string line;  // how the scan names the bad file; empty: the scan ends
    bool contained;    // the bad file has its container and "tier" event
    bool answered = false;  // its "tier" event answered by "container-removed", its container gone
  } cases[] = {
      {"the engine refuses its input", false,
       [](FakeEngine& e, const std::string& bad) {
         e.during_compress = [bad](const std::string& in) {
           if (in == bad) throw QV5Error("malformed input");
         };
       },
       "  !! not tiered: c.csv (malformed input)", false},
      {"its container cannot be written", true,
       [](FakeEngine& e, const std::string& bad) {
         e.during_compress = [bad](const std::string& in) {
           if (in == bad) throw OSError(EACCES, in + ".qv5");
         };
       },
       "  !! not tiered: c.csv (BAD.qv5: permission denied)", false},
      {"its container does not decode again", true,
       [](FakeEngine& e, const std::string&) {
         e.during_decompress = [&e] {
           if (e.decompresses == 3) throw QV5Error("INTEGRITY CHECK FAILED");
         };
       },
       "  !! original KEPT: c.csv (INTEGRITY CHECK FAILED)", false, true},
      {"a full disk ends the scan", false,
       [](FakeEngine& e, const std::string& bad) {
         e.during_compress = [bad](const std::string& in) {
           if (in == bad) throw OSError(ENOSPC, in + ".qv5");
         };
       },
       "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(c.delete_original);
    for (const std::string& n : names) s.t.put(n, n + ",1\n");
    const std::string bad = s.t.path("c.csv");
    c.spoil(s.engine, bad);
    s.w.candidates();  // sizes recorded: the next scan tiers
    std::vector<Json> records;
    std::string out;
    if (c.line.empty()) {
      out = qv5::test::capture_stdout([&] { EXPECT_THROW(s.w.scan_once(), OSError); });
      EXPECT_EQ(s.ops(), (std::vector<std::string>{"tier", "tier"})) << "the files after it wait";
      EXPECT_FALSE(path_exists(s.t.path("d.csv.qv5")));
      continue;
    }
    const auto scan = [&] {
      return qv5::test::capture_stdout([&] {
        try {
          records = s.w.scan_once();
        } catch (const std::exception& e) {
          ADD_FAILURE() << "the scan ended: " << e.what();
        }
      });
    };
    out = scan();
    std::string line = c.line;
    if (const size_t at = line.find("BAD"); at != std::string::npos) line.replace(at, 3, bad);
    EXPECT_NE(("\n" + out).find("\n" + line + "\n"), std::string::npos) << out;
    EXPECT_EQ(s.w.failures, std::vector<std::string>{"c.csv"});
    EXPECT_EQ(records.size(), c.contained ? 5u : 4u);
    for (const std::string& n : names) {
      const bool good = n != "c.csv";
      const std::string p = s.t.path(n);
      EXPECT_EQ(path_exists(p + ".qv5"), good || c.contained) << n;
      EXPECT_EQ(path_exists(p), !(good && c.delete_original)) << n;
    }
    EXPECT_EQ(read_file(bad), "c.csv,1\n");
    const std::vector<std::string> ops_after = s.ops();
    EXPECT_EQ(std::count(ops_after.begin(), ops_after.end(), "tier"), c.contained || c.answered ? 5 : 4);
    EXPECT_EQ(std::count(ops_after.begin(), ops_after.end(), "container-removed"), c.answered ? 1 : 0);
    EXPECT_TRUE(s.tmp.entries().empty());

    // The next scan: the bad file again where it has no container (tiered
    // afresh where its container went), nothing else done twice.
    const std::string again = scan();
    if (c.answered) {
      EXPECT_EQ(records.size(), 1u);
      EXPECT_EQ(again, "  tiered c.csv: 8 -> 9 B (0.9x, qcolumnar, original deleted)\n");
      EXPECT_TRUE(s.w.failures.empty());
      std::vector<std::string> ops = ops_after;
      ops.insert(ops.end(), {"tier", "delete-original"});
      EXPECT_EQ(s.ops(), ops);
      continue;
    }
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(again, c.contained ? "" : line + "\n");
    EXPECT_EQ(s.w.failures, c.contained ? std::vector<std::string>{} : std::vector<std::string>{"c.csv"});
    EXPECT_EQ(s.ops(), ops_after);
  }
}

// A run killed at each step of an original's removal, then a run that
// finds nothing else to do in that folder: what the removal left is settled
// before anything else and named, the original put back beside its
// container is finished (with --delete-original) or stays (without), and
// nothing is left hidden or unrecorded beyond what the killed run did.
TEST(WatchTier, ARemovalCutShortIsSettledByTheNextRun) {
  const std::string put_back = "  {dir}/a.csv: put back at its name, from which a removal cut short had taken it\n";
  const std::string finished = "  finished sub/a.csv: original deleted, its container holding the same bytes\n";
  const struct Row {
    const char* step;
    bool delete_original;  // of the next run
    bool name_taken;       // a new a.csv was written before the next run
    std::string out;       // "{dir}": the tree
    std::vector<std::string> ops;
    std::vector<std::string> entries;  // of the folder
    // The killed run's file gets a new modification time once it is taken
    // (so the removal puts it back unremoved).
    const char* touched_at = nullptr;
    // The next run is killed too, at this step of its own removal, and a
    // third run is the one the row shows.
    const char* next_killed_at = nullptr;
  } rows[] = {
      {"marked", true, false, finished, {"tier", "delete-original"}, {"a.csv.qv5"}},
      {"taken", true, false, put_back + finished, {"tier", "delete-original"}, {"a.csv.qv5"}},
      {"checked", true, false, put_back + finished, {"tier", "delete-original"}, {"a.csv.qv5"}},
      // Killed after the unlink: the next run records the removal.
      {"removed", true, false,
       "  {dir}/a.csv: gone, and a removal of it had been cut short; its removal is recorded now\n",
       {"tier", "delete-original"}, {"a.csv.qv5"}},
      {"removed", false, false,
       "  {dir}/a.csv: gone, and a removal of it had been cut short; its removal is recorded now\n",
       {"tier", "delete-original"}, {"a.csv.qv5"}},
      // Killed once it was recorded: nothing is recorded twice.
      {"recorded", true, false, "  {dir}/a.csv: gone, and a removal of it had been cut short\n",
       {"tier", "delete-original"}, {"a.csv.qv5"}},
      // The original's change time moved with it: its container is marked
      // again, and recorded as it stands then.
      {"taken", false, false, put_back, {"tier", "container-checked"}, {"a.csv", "a.csv.qv5"}},
      // Its removal is finished against the container it has, not tiered
      // into a second one; the new file at its name is never tiered over
      // that container, the removed original's only copy, and is named by
      // every scan.
      {"taken", true, true,
       "  {dir}/a.csv: a removal cut short had taken it from its name, which is taken now, so it is put back as "
       "{dir}/a.csv.kept\n"
       "  finished sub/a.csv.kept: original deleted, its container sub/a.csv.qv5 holding the same bytes\n" +
           std::string(2, '\0'),
       {"tier", "delete-original"}, {"a.csv", "a.csv.qv5"}},
      // Killed as it put back a file it did not remove (its rename back
      // moved the file's change time): the file stands where it was, and
      // its removal is finished, recorded once.
      {"returned", true, false, finished, {"tier", "delete-original"}, {"a.csv.qv5"}, "taken"},
      {"returned", false, false, "", {"tier", "container-checked"}, {"a.csv", "a.csv.qv5"}, "taken"},
      // The original put back as a.csv.kept, its removal then killed after
      // the unlink: the next run records it against a.csv.qv5, that
      // original's only copy, which the new a.csv is never tiered over.
      {"taken", true, true,
       "  {dir}/a.csv.kept: gone, and a removal of it had been cut short; its removal is recorded now\n" +
           std::string(2, '\0'),
       {"tier", "delete-original"}, {"a.csv", "a.csv.qv5"}, nullptr, "removed"},
  };
  const std::string earlier = "  !! sub/a.csv: sub/a.csv.qv5 holds an earlier file of this name, whose original was "
                              "deleted; this one is not tiered over it (move one of the two)\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.step) + (row.delete_original ? "" : ", then a run that keeps originals") +
                 (row.name_taken ? ", its name taken since" : "") +
                 (row.next_killed_at ? std::string(", the next run killed at ") + row.next_killed_at : ""));
    Scene s(true);
    const std::string p = s.t.put("sub/a.csv", "1,2\n3,4\n");
    s.t.put("b.csv", "5,6\n");  // elsewhere: the folder of a.csv holds nothing else
    s.w.candidates();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      qv5::detail::removal_hook = [&](const std::string& step, const std::string& path) {
        if (path.find("/sub/") == std::string::npos) return;
        if (row.touched_at && step == row.touched_at) test::set_mtime(path, {test::T0 - 60, 0});
        if (step == row.step) ::_exit(9);
      };
      qv5::test::capture_stdout([&] { s.w.scan_once(); });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the run ended at its step";
    // b.csv is done; the next run finds only what the killed one left.
    ASSERT_TRUE(path_exists(s.t.path("b.csv.qv5")));
    if (row.name_taken) write_file(p, "7,8\n");
    if (row.next_killed_at) {
      const pid_t again = ::fork();
      ASSERT_GE(again, 0);
      if (again == 0) {
        qv5::detail::removal_hook = [&](const std::string& step, const std::string& path) {
          if (step == row.next_killed_at && path.find("/sub/") != std::string::npos) ::_exit(9);
        };
        Watcher killed(s.t.dir(), 3600, std::nullopt, true);
        FakeEngine engine;
        killed.engine = engine.ops();
        killed.clock = test::fixed_clock();
        qv5::test::capture_stdout([&] { killed.scan_once(); });
        ::_exit(0);
      }
      ASSERT_EQ(::waitpid(again, &status, 0), again);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the next run ended at its step";
    }
    test::NextRun run(s.t.dir(), row.delete_original);
    const std::string& out = run.out;
    std::string expected = row.out;
    for (size_t at; (at = expected.find("{dir}")) != std::string::npos;) expected.replace(at, 5, s.t.path("sub"));
    // "\0": a scan's line naming the new file at the taken name.
    for (size_t at; (at = expected.find('\0')) != std::string::npos;) expected.replace(at, 1, earlier);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(run.w.failures, row.name_taken ? std::vector<std::string>{"sub/a.csv"} : std::vector<std::string>{});
    std::vector<std::string> of_a;  // the events of a.csv
    for (const Json& e : test::ledger_events(s.w.lpath))
      if (e["detail"].get<std::string>().find("a.csv") != std::string::npos) of_a.push_back(e["op"].get<std::string>());
    EXPECT_EQ(of_a, row.ops);
    EXPECT_EQ(qv5::test::TempDir::entries_of(s.t.path("sub")), row.entries);
    if (path_exists(p)) {
      EXPECT_EQ(read_file(p), row.name_taken ? "7,8\n" : "1,2\n3,4\n");
    }
    EXPECT_EQ(read_file(p + ".qv5"), "Q1,2\n3,4\n");
  }
}

// A file tiered earlier that stands beside its container is looked at by
// every later run until it is settled: one its run kept (a writer took it
// during the removal), or one that changed since (appended to, cold again),
// is tiered again through the gate or named, never skipped in silence; a
// file at the name of an original that went is never tiered over its
// container, that original's only copy. An unchanged original that a run
// kept is left unread.
TEST(WatchRevisit, AFileKeptOrChangedIsSaidAgainUntilSettled) {
  struct Row {
    const char* name;
    bool delete_first;  // the first run's mode
    bool writer_at_removal;  // a writer opens the file while its container is decoded again
    std::function<void(Tree&, const std::string& p, std::optional<qv5::test::ChildWriter>&)> between;
    bool delete_next;
    std::string out;  // the next run's two scans ("\1": a first scan's line, "\2": a second's)
    std::vector<std::string> failures;  // of the next run's last scan
    std::vector<std::string> ops;       // the whole ledger's after it
    std::optional<Bytes> original;      // at a.csv after it
    Bytes container;
    // Done to a.csv as the first run writes its event (after its read).
    std::function<void(const std::string& p)> at_event = {};
  };
  const auto appended = [](time_t age) {
    return [age](Tree&, const std::string& p, std::optional<qv5::test::ChildWriter>&) {
      write_file(p, read_file(p) + "5,6\n");
      test::set_mtime(p, {test::T0 - age, 0});
    };
  };
  const auto nothing = [](Tree&, const std::string&, std::optional<qv5::test::ChildWriter>&) {};
  const std::string settle = "  a.csv: changed since it was tiered; tiered again once it has settled\n";
  const std::string earlier = "  !! a.csv: a.csv.qv5 holds an earlier file of this name, whose original was deleted; "
                              "this one is not tiered over it (move one of the two)\n";
  const std::string held = "  !! original KEPT: a.csv (open for writing by another process; its container holds it "
                           "as it was tiered)\n";
  const Bytes v1 = "1,2\n3,4\n", v2 = "1,2\n3,4\n5,6\n";
  const std::vector<Row> rows = {
      {"kept, unchanged", false, false, nothing, false, "", {}, {"tier"}, v1, "Q" + v1},
      {"kept, its container of an earlier build (unmarked)", false, false,
       [](Tree&, const std::string& p, std::optional<qv5::test::ChildWriter>&) {
         test::set_mtime(p + ".qv5", {test::T0, 0});
       },
       false, "", {}, {"tier", "container-checked"}, v1, "Q" + v1},
      {"kept, appended and cold again", false, false, appended(7200), false,
       settle + "  a.csv: changed since it was tiered; tiered again\n  tiered a.csv: 12 -> 13 B (0.9x, qcolumnar)\n",
       {}, {"tier", "tier"}, v2, "Q" + v2},
      {"kept, appended and still young", false, false, appended(10), false, settle + settle, {}, {"tier"}, v2,
       "Q" + v1},
      // Changed once it was read, its time put back: the container is not
      // marked as holding it.
      {"kept, appended after its read, its time put back", false, false, nothing, false,
       settle + "  a.csv: changed since it was tiered; tiered again\n  tiered a.csv: 12 -> 13 B (0.9x, qcolumnar)\n",
       {}, {"tier", "tier"}, v2, "Q" + v2,
       [](const std::string& p) {
         struct stat st;
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         write_file(p, read_file(p) + "5,6\n");
         test::set_mtime(p, st.st_mtim);
       }},
      {"kept, appended, deleting now", false, false, appended(7200), true,
       "  !! original KEPT: a.csv (it changed since it was tiered; it is tiered again once it has settled)\n"
       "  a.csv: changed since it was tiered; tiered again\n"
       "  tiered a.csv: 12 -> 13 B (0.9x, qcolumnar, original deleted)\n",
       {}, {"tier", "tier", "delete-original"}, std::nullopt, "Q" + v2},
      {"a writer took it at its removal, added a line and let go", true, true,
       [](Tree&, const std::string& p, std::optional<qv5::test::ChildWriter>& w) {
         ASSERT_TRUE(w->write("5,6\n"));
         w.reset();
         test::set_mtime(p, {test::T0 - 7200, 0});
       },
       true,
       "  !! original KEPT: a.csv (it changed since it was tiered; it is tiered again once it has settled)\n"
       "  a.csv: changed since it was tiered; tiered again\n"
       "  tiered a.csv: 12 -> 13 B (0.9x, qcolumnar, original deleted)\n",
       {}, {"tier", "delete-refused", "tier", "delete-original"}, std::nullopt, "Q" + v2},
      {"a writer took it at its removal and let go", true, true,
       [](Tree&, const std::string&, std::optional<qv5::test::ChildWriter>& w) { w.reset(); }, true,
       "  finished a.csv: original deleted, its container holding the same bytes\n", {},
       {"tier", "delete-refused", "delete-original"}, std::nullopt, "Q" + v1},
      {"a writer took it at its removal and holds it", true, true, nothing, true, held + held, {"a.csv"},
       {"tier", "delete-refused"}, v1, "Q" + v1},
      {"a new file at the name of an original deleted", true, false,
       [](Tree& t, const std::string&, std::optional<qv5::test::ChildWriter>&) { t.put("a.csv", "7,8\n"); }, true,
       earlier + earlier, {"a.csv"}, {"tier", "delete-original"}, Bytes("7,8\n"), "Q" + v1},
      {"the same, keeping originals", true, false,
       [](Tree& t, const std::string&, std::optional<qv5::test::ChildWriter>&) { t.put("a.csv", "7,8\n"); }, false,
       earlier + earlier, {"a.csv"}, {"tier", "delete-original"}, Bytes("7,8\n"), "Q" + v1},
      {"its container replaced by another", false, false,
       [](Tree&, const std::string& p, std::optional<qv5::test::ChildWriter>&) {
         write_file(p + ".qv5", "Qother, longer bytes");
       },
       false,
       std::string(2, '\0'), {"a.csv"}, {"tier"}, v1, "Qother, longer bytes"},
  };
  const std::string replaced = "  !! a.csv: its container a.csv.qv5 is not the one the ledger records (20 bytes, 9 "
                               "recorded); both left as they are\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scene s(row.delete_first);
    const std::string p = s.t.put("a.csv", v1);
    std::optional<qv5::test::ChildWriter> writer;
    if (row.writer_at_removal) {
      s.engine.during_decompress = [&] {
        if (!writer) writer.emplace(p);
      };
    }
    if (row.at_event) {
      s.w.clock = [&, done = false]() mutable {
        if (!done) row.at_event(p);
        done = true;
        return test::fixed_clock()();
      };
    }
    qv5::test::capture_stdout([&] { s.w.tier(p); });
    if (row.writer_at_removal) {
      ASSERT_TRUE(writer && writer->works());
    }
    row.between(s.t, p, writer);
    test::NextRun run(s.t.dir(), row.delete_next);
    const std::string& out = run.out;
    std::string expected = row.out;
    for (size_t at; (at = expected.find('\0')) != std::string::npos;) expected.replace(at, 1, replaced);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(run.w.failures, row.failures);
    EXPECT_EQ(test::ledger_ops(s.w.lpath), row.ops);
    EXPECT_EQ(path_exists(p) ? std::optional<Bytes>(read_file(p)) : std::nullopt, row.original);
    EXPECT_EQ(read_file(p + ".qv5"), row.container);
    EXPECT_TRUE(run.w.verify_ledger());
    // A kept original known to be its container's is not read again.
    if (row.original && !row.delete_next && row.failures.empty() && *row.original == v1) {
      const int compresses = static_cast<int>(run.engine.domains.size());
      EXPECT_EQ(compresses, 0);
      struct stat f, c;
      ASSERT_EQ(::stat(p.c_str(), &f), 0);
      ASSERT_EQ(::stat((p + ".qv5").c_str(), &c), 0);
      EXPECT_TRUE(unchanged_since_tiered(f, c)) << "its container carries the mark";
    }
  }
}

// A run killed once its container stood and before its event was written
// leaves a container no event names beside the original: every later run
// says so, touching neither, whether it deletes originals or not, and so it
// does of a container made elsewhere beside a file it would tier.
TEST(WatchRevisit, AContainerNoEventNamesIsSaidUntilSettled) {
  const std::string said = "  !! a.csv: a.csv.qv5 stands beside it, and no event of the ledger names it (a run cut "
                           "short before it recorded it, or a container made elsewhere); both left as they are "
                           "(move a.csv.qv5 away to have a.csv tiered)\n";
  for (const bool del : {false, true}) {
    for (const bool killed : {true, false}) {
      SCOPED_TRACE(std::string(killed ? "a run killed before its event" : "a container made elsewhere") +
                   (del ? ", deleting" : ""));
      Scene s(del);
      const std::string p = s.t.put("a.csv", "1,2\n3,4\n", 7200);
      if (killed) {
        s.w.candidates();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          // The event's time is asked once the container stands.
          s.w.clock = []() -> struct timespec { ::_exit(9); };
          qv5::test::capture_stdout([&] { s.w.tier(p); });
          ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the run ended before its event";
      } else {
        write_file(p + ".qv5", "Q1,2\n3,4\n");
      }
      ASSERT_TRUE(path_exists(p + ".qv5"));
      test::NextRun run(s.t.dir(), del);
      const std::string& out = run.out;
      EXPECT_EQ(out, said + said);
      EXPECT_EQ(run.w.failures, std::vector<std::string>{"a.csv"});
      EXPECT_EQ(read_file(p), "1,2\n3,4\n");
      EXPECT_EQ(read_file(p + ".qv5"), "Q1,2\n3,4\n");
      EXPECT_EQ(s.ops(), std::vector<std::string>{});
    }
  }
}

// A folder that no removal made, whatever its name, is left as it is: a
// user's ".qv5-removing-4000000-mine" keeps what it holds.
TEST(WatchTier, AFolderNoRemovalMadeIsLeftAlone) {
  Scene s(true);
  s.t.put(".qv5-removing-4000000-mine/notes.txt", "mine");
  std::filesystem::create_directories(s.t.path(".qv5-removing-4000000-mine/sub"));
  s.t.put("notes.txt", "other");
  s.t.put("b.csv", "5,6\n");
  const std::string out = qv5::test::capture_stdout([&] {
    s.w.scan_once();
    s.w.scan_once();
  });
  EXPECT_EQ(out, "  tiered b.csv: 4 -> 5 B (0.8x, qcolumnar, original deleted)\n"
                 "  tiered notes.txt: 5 -> 6 B (0.8x, qcolumnar, original deleted)\n");
  EXPECT_EQ(qv5::test::TempDir::entries_of(s.t.dir()),
            (std::vector<std::string>{".qv5-removing-4000000-mine", LEDGER, "b.csv.qv5", "notes.txt.qv5"}));
  EXPECT_EQ(qv5::test::TempDir::entries_of(s.t.path(".qv5-removing-4000000-mine")),
            (std::vector<std::string>{"notes.txt", "sub"}));
  EXPECT_EQ(read_file(s.t.path(".qv5-removing-4000000-mine/notes.txt")), "mine");
}

TEST(WatchRun, StartLineModes) {
  const struct {
    bool del, dry;
    double older;
    const char* line;
  } cases[] = {
      {false, false, 604800.0, "qv5_watch: /data (older than 604800s, every 300s, keep originals)"},
      {true, false, 1800.4, "qv5_watch: /data (older than 1800s, every 300s, delete-original)"},
      {true, true, 43200.0, "qv5_watch: /data (older than 43200s, every 300s, DRY RUN)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Watcher("/data/", c.older, std::nullopt, c.del, c.dry).start_line(300), c.line);
}

TEST(WatchRun, SummaryLineThenANegativePauseFails) {
  Scene s;
  s.t.put("a.csv", "1,2\n");
  s.t.put("b.csv", "3,4\n5\n");
  s.w.candidates();  // sizes recorded: the first scan of run tiers both
  const auto run = [&] {
    try {
      s.w.run(-1);
      ADD_FAILURE() << "run returned";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "sleep length must be non-negative");
    }
  };
  EXPECT_EQ(qv5::test::capture_stdout(run), s.w.start_line(-1) +
                                                "\n  tiered a.csv: 4 -> 5 B (0.8x, qcolumnar)\n"
                                                "  tiered b.csv: 6 -> 7 B (0.9x, qcolumnar)\n"
                                                "  scan: tiered 2 file(s), 10 -> 12 B\n");
  EXPECT_EQ(qv5::test::capture_stdout(run), s.w.start_line(-1) + "\n") << "no summary for a scan that tiered nothing";
  EXPECT_EQ(s.ops(), (std::vector<std::string>{"tier", "tier"}));
}

}  // namespace
}  // namespace qv5::watch

namespace qv5::watch {
namespace {

// Something put at the container's name after the scan, while the engine
// works (a user's file, another run's container, a link to a file only
// root reads, a dangling link, a folder): never replaced nor written
// through. The file is named as not tiered, in both modes, and stays; the
// thing stays as it was; nothing is recorded.
TEST(WatchTier, WhatCameToTheContainersNameSinceTheScanIsNotItsOwn) {
  const struct Row {
    const char* what;
    std::function<void(const std::string& at, const std::string& secret)> plant;
    const char* said;
  } rows[] = {
      {"a user's file", [](const std::string& at, const std::string&) { write_file(at, "mine"); },
       "a.csv.qv5 holds a file this run did not write"},
      {"another run's container", [](const std::string& at, const std::string&) { write_file(at, "Q1,2\n"); },
       "a.csv.qv5 holds a file this run did not write"},
      {"a link to a file only root reads",
       [](const std::string& at, const std::string& secret) { std::filesystem::create_symlink(secret, at); },
       "a.csv.qv5 is a symbolic link"},
      {"a dangling link",
       [](const std::string& at, const std::string& secret) { std::filesystem::create_symlink(secret + ".no", at); },
       "a.csv.qv5 is a symbolic link"},
      {"a folder", [](const std::string& at, const std::string&) { std::filesystem::create_directory(at); },
       "a.csv.qv5 is a folder"},
  };
  for (const Row& row : rows)
    for (const bool delete_original : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (delete_original ? ", --delete-original" : ""));
      Scene s(delete_original);
      const std::string p = s.t.put("a.csv", "1,2\n");
      const std::string secret = s.t.put("secret", "root only\n");
      s.engine.during_compress = [&](const std::string&) { row.plant(p + ".qv5", secret); };
      std::optional<Json> rec;
      const std::string out = qv5::test::capture_stdout([&] { rec = s.w.tier(p); });
      EXPECT_FALSE(rec);
      EXPECT_EQ(out, "  !! not tiered: a.csv (" + std::string(row.said) + ")\n");
      EXPECT_EQ(s.w.failures, std::vector<std::string>{"a.csv"});
      EXPECT_EQ(read_file(p), "1,2\n");
      EXPECT_EQ(read_file(secret), "root only\n");
      struct stat st {};
      ASSERT_EQ(::lstat((p + ".qv5").c_str(), &st), 0);
      if (S_ISREG(st.st_mode)) { EXPECT_EQ(read_file(p + ".qv5"), std::string(row.what) == "a user's file" ? "mine" : "Q1,2\n"); }
      EXPECT_TRUE(s.ops().empty());
      // Nothing staged is left beside them.
      for (const std::string& n : qv5::test::TempDir::entries_of(s.t.dir()))
        EXPECT_TRUE(n == "a.csv" || n == "a.csv.qv5" || n == "secret") << n;
    }
}

// A clean-up removes only what its run wrote: a container that does not
// decode again, replaced at its name by another file before the clean-up
// (another run's container, a user's file), stays.
TEST(WatchTier, ACleanUpLeavesWhatReplacedItsContainer) {
  Scene s(true);
  s.engine.damage = "x";
  const std::string p = s.t.put("a.csv", "1,2\n");
  s.engine.during_decompress = [&] {
    std::filesystem::remove(p + ".qv5");
    write_file(p + ".qv5", "theirs");
  };
  const std::string out = qv5::test::capture_stdout([&] { s.w.tier(p); });
  EXPECT_EQ(read_file(p + ".qv5"), "theirs");
  EXPECT_EQ(read_file(p), "1,2\n");
  EXPECT_NE(out.find("  !! container KEPT: a.csv (it does not decode to the original's bytes, and "), std::string::npos)
      << out;
  EXPECT_EQ(s.ops(), (std::vector<std::string>{"tier", "delete-refused"}));
}

}  // namespace
}  // namespace qv5::watch
