// The watch ledger: its exact line, what breaks the chain and what does not,
// line ends from other systems, names that are not UTF-8, and writers at
// once.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "core/sha256.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/errors.hpp"
#include "tests/tools/qv5_watch/fixtures.hpp"

namespace qv5::watch {
namespace {

using test::Tree;

// Age threshold 0 and the fixed clock: each line logged gets the same "at", so whole lines can be
// compared byte for byte.
Watcher ledger_watcher(const Tree& t) {
  Watcher w(t.dir(), 0);
  w.clock = test::fixed_clock();
  return w;
}

// Three events: each test edits the file these lines make.
std::vector<std::string> three_lines(const Watcher& w) {
  w.log("tier", "{\"file\": \"a\"}");
  w.log("delete-original", "a:00");
  w.log("refused", "/x/b:gate");
  const Bytes text = read_file(w.lpath);
  std::vector<std::string> lines;
  // The split drops the line ends, so joined() can put back others. The pieces are views into
  // `text`, which dies on return, hence the copies.
  for (std::string_view l : split_any_line_ends(text)) lines.emplace_back(l);
  return lines;
}

// `end` follows the last line too, as in a ledger the watcher wrote; no lines give an empty
// string.
std::string joined(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string out;
  for (const std::string& l : lines) out += l + end;
  return out;
}

TEST(WatchLedger, GoldenFirstLine) {
  Tree t;
  const Watcher w = ledger_watcher(t);
  EXPECT_TRUE(w.verify_ledger()) << "a missing ledger is intact";
  // With no line before it, the first event takes "genesis" as its "prev".
  w.log("refused", "a|b \xC3\xA9");
  // The chain covers the raw UTF-8 of the detail; the line escapes it.
  EXPECT_EQ(read_file(w.lpath),
            "{\"op\": \"refused\", \"detail\": \"a|b \\u00e9\", \"prev\": \"genesis\", \"chain\": "
            "\"88b66dcdc1dc3a616c8d41308ec12dc516ef52d79e42a6fbf22f03221bb61efc\", \"at\": \"2026-01-02T03:04:05Z\"}\n");
  EXPECT_TRUE(w.verify_ledger());
}

TEST(WatchLedger, TamperTable) {
  // Changes the first match only. A miss fails the test and hands the line back unedited, so a
  // case cannot pass without its edit having been made.
  const auto replace = [](std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  const struct {
    const char* name;
    // The lines come by value, so a case may edit, erase or swap them freely.
    std::function<std::optional<std::string>(std::vector<std::string>)> edit;  // nullopt: delete the file
    // Each line is chained to the one before it and knows nothing of later ones: lines missing
    // from the end still verify, while a middle line gone or two swapped breaks a link.
    bool intact;
  } cases[] = {
      {"untouched", [](auto l) { return joined(l); }, true},
      {"op edited", [&](auto l) { l[1] = replace(l[1], "delete-original", "delete-originaL"); return joined(l); }, false},
      {"detail edited", [&](auto l) { l[1] = replace(l[1], "a:00", "a:01"); return joined(l); }, false},
      {"at edited", [&](auto l) { l[2] = replace(l[2], "03:04:05", "03:04:06"); return joined(l); }, false},
      {"prev edited", [&](auto l) { l[0] = replace(l[0], "genesis", "genesiS"); return joined(l); }, false},
      {"chain upper-cased",
       [&](auto l) {
         // Upper case spells the same hex number, but the chain is compared as text. The last line
         // is edited, so no following "prev" can be what fails.
         const Json e = json_loads(l[2]);
         std::string up = e["chain"].get<std::string>();
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         l[2] = replace(l[2], e["chain"].get<std::string>(), up);
         return joined(l);
       },
       false},
      {"middle line deleted", [](auto l) { l.erase(l.begin() + 1); return joined(l); }, false},
      {"lines swapped", [](auto l) { std::swap(l[1], l[2]); return joined(l); }, false},
      {"cut after a whole line", [](auto l) { l.resize(2); return joined(l); }, true},
      {"emptied", [](auto) { return std::string(); }, true},
      {"deleted", [](auto) { return std::nullopt; }, true},
      {"CRLF line ends", [](auto l) { return joined(l, "\r\n"); }, true},
      {"lone CR line ends", [](auto l) { return joined(l, "\r"); }, true},
  };
  for (const auto& c : cases) {
    Tree t;
    const Watcher w = ledger_watcher(t);
    const std::optional<std::string> text = c.edit(three_lines(w));
    if (text) write_file(w.lpath, *text);
    else ::unlink(w.lpath.c_str());
    EXPECT_EQ(w.verify_ledger(), c.intact) << c.name;
    // Only a ledger that verifies is promised a working append. With the "\r\n" and "\r" cases
    // this also covers a file whose line ends are mixed afterwards.
    if (!c.intact) continue;
    // Whatever verifies, the next append continues.
    w.log("tier", "next");
    EXPECT_TRUE(w.verify_ledger()) << c.name;
  }
}

TEST(WatchLedger, BadLinesFailAppendAndVerifyWithoutWriting) {
  const struct {
    const char* name;
    const char* tail;  // appended to a good ledger
  } cases[] = {
      {"a blank last line", "\n"},
      {"a line cut short", "{\"op\": \"tier\", \"det"},
      {"a line without its members", "{\"op\": \"tier\", \"detail\": \"\", \"at\": \"x\"}\n"},
      {"a chain that is not text", "{\"op\": \"tier\", \"chain\": 1}\n"},
      {"not an object", "[1]\n"},
      {"a byte that is not UTF-8", "{\"op\": \"\xff\"}\n"},
  };
  for (const auto& c : cases) {
    Tree t;
    const Watcher w = ledger_watcher(t);
    w.log("tier", "x");
    write_file(w.lpath, read_file(w.lpath) + c.tail);
    const Bytes before = read_file(w.lpath);
    // Each error names the ledger and the line, so the damage can be found.
    const auto message = [](const std::function<void()>& f) {
      try {
        f();
      } catch (const Error& e) {
        return std::string(e.what());
      }
      // This text cannot start with the ledger's path, so a call that wrongly succeeds fails the
      // prefix checks below.
      return std::string("(no error)");
    };
    // rfind(prefix, 0) == 0 means "starts with". An append says "last line" where verification,
    // which goes through the file from the top, gives the number.
    EXPECT_EQ(message([&] { w.log("tier", "y"); }).rfind(w.lpath + ", last line: ", 0), 0u) << c.name;
    EXPECT_EQ(read_file(w.lpath), before) << c.name;
    EXPECT_EQ(message([&] { w.verify_ledger(); }).rfind(w.lpath + ", line 2: ", 0), 0u) << c.name;
  }
}

// Damage inside the ledger: verification names its line; appending, which
// reads only the last line, goes on.
TEST(WatchLedger, DamageInsideNamesItsLine) {
  Tree t;
  const Watcher w = ledger_watcher(t);
  for (const char* name : {"a", "b", "c", "d"}) w.log("tier", name);
  std::string text = read_file(w.lpath);
  size_t at = 0;
  for (int i = 0; i < 2; ++i) at = text.find('\n', at) + 1;
  text.insert(at, "#");
  write_file(w.lpath, text);
  try {
    w.verify_ledger();
    ADD_FAILURE() << "no error";
  } catch (const JSONDecodeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(w.lpath + ", line 3: ", 0), 0u) << e.what();
  }
  w.log("tier", "e");
}

TEST(WatchLedger, NamesThatAreNotUtf8AreStoredAsTheyAreHashed) {
  Tree t;
  Watcher w = ledger_watcher(t);
  test::FakeEngine engine;
  // The refusing engine makes tier() log one event whose detail is the path and ":gate", which
  // brings the file's name into the ledger.
  engine.refuse = true;
  w.engine = engine.ops();
  // 0xE9 would open a three-byte UTF-8 sequence, but "." follows, so the name is not valid UTF-8.
  const std::string p = t.put("caf\xE9.log", "x\n");
  qv5::test::capture_stdout([&] { w.tier(p); });
  const std::vector<Json> events = test::ledger_events(w.lpath);
  ASSERT_EQ(events.size(), 1u);
  // The detail holds a backslash, "x", "e" and "9" as four plain characters in place of the byte.
  // The chain is taken over this same text, so it verifies when read back.
  EXPECT_EQ(events[0]["detail"], t.dir() + "/caf\\xe9.log:gate");
  EXPECT_TRUE(w.verify_ledger());
}

TEST(WatchLedger, WritersAtOnceKeepOneChain) {
  Tree t;
  const Watcher w = ledger_watcher(t);
  // Separate processes, not threads: 4 writers with 50 events each must leave 200 lines. Two that
  // read the same last line before writing would both name it as "prev" and break the chain.
  constexpr int kWriters = 4, kEach = 50;
  std::vector<pid_t> pids;
  for (int i = 0; i < kWriters; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      // No exception may leave the child, or it would run on into the parent's test code. Failure
      // travels as the exit status, and _exit skips destructors, so the shared tree stays in
      // place.
      try {
        for (int k = 0; k < kEach; ++k) w.log("tier", std::to_string(i) + ":" + std::to_string(k));
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  }
  EXPECT_EQ(test::ledger_events(w.lpath).size(), size_t{kWriters * kEach});
  EXPECT_TRUE(w.verify_ledger());
}

// A write cut short (here: by the file size limit, as a full disk would)
// leaves no piece of a line behind, so later appends still continue the
// chain.
TEST(WatchLedger, AFailedWriteLeavesTheLedgerAsItWas) {
  Tree t;
  const Watcher w = ledger_watcher(t);
  w.log("tier", "x");
  const Bytes before = read_file(w.lpath);
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ kills the process by default; ignored, it lets the write past the limit fail with an
  // error instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit drops; the hard one stays, so the old value can be set again without
  // privileges.
  small.rlim_cur = before.size() + 10;  // room for a piece of the next line only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string error = qv5::test::error_of([&] { w.log("tier", "y"); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error, "OSError: [Errno 27] File too large: '" + w.lpath + "'");
  EXPECT_EQ(read_file(w.lpath), before);
  w.log("tier", "z");
  // The events are "x" and "z": the failed "y" left neither a line nor a link in the chain.
  EXPECT_EQ(test::ledger_events(w.lpath).size(), 2u);
  EXPECT_TRUE(w.verify_ledger());
}

TEST(WatchLedger, ALinkAtTheLedgersNameIsNotFollowed) {
  Tree t, elsewhere;
  const Watcher w = ledger_watcher(t);
  // The link's target does not exist, so opening the ledger through the link would create it; its
  // absence afterwards shows the link was not followed.
  t.link(LEDGER, elsewhere.path("made-by-the-watcher"));
  EXPECT_THROW(w.log("tier", "x"), OSError);
  EXPECT_FALSE(path_exists(elsewhere.path("made-by-the-watcher")));
}

}  // namespace
}  // namespace qv5::watch
