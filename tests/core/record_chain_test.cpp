// The record chain: golden lines that another implementation of the same
// rule reproduces, continuing a ledger from its last filled line, and the
// ledger file appended under its lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/lines.hpp"
#include "core/record_chain.hpp"
#include "core/unicode.hpp"
#include "core/unique_fd.hpp"
#include "tests/support/bounded_child.hpp"
#include "tests/support/change_time.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

Json first_record() {
  Json r;
  r["path"] = "/t/a.parquet";
  r["qv5_path"] = "/t/a.parquet.qv5";
  r["action"] = "tiered";
  r["parquet_bytes"] = 1000;
  r["qv5_bytes"] = 300;
  r["ratio"] = 3.333;
  std::string sha;
  for (int i = 0; i < 32; ++i) sha += "ab";
  r["sha256_parquet"] = sha;
  r["ts"] = 1700000000;
  return r;
}

Json second_record() {
  Json r;
  r["path"] = "/t/d\xc3\xa9j\xc3\xa0 \xf0\x9f\x98\x80.parquet";
  r["qv5_path"] = "/t/d\xc3\xa9j\xc3\xa0 \xf0\x9f\x98\x80.parquet.qv5";
  r["action"] = "tiered";
  r["parquet_bytes"] = 3000;
  r["qv5_bytes"] = 1000;
  r["ratio"] = 3.0;
  std::string sha;
  for (int i = 0; i < 32; ++i) sha += "cd";
  r["sha256_parquet"] = sha;
  r["ts"] = 1700000001;
  r["original_deleted"] = true;
  return r;
}

// Written by Python's json.dumps and hashlib from the same records.
const std::string kFirstChain = "1569db437aed0a1902ccb546fa9b6814a211a321e58aa357149b6618ed8f47a6";
const std::string kSecondChain = "d26633c91dbc6eb21416276316ab8c545ca74892a68fd603b052ea2372e11571";
const std::string kFirstLine =
    "{\"path\": \"/t/a.parquet\", \"qv5_path\": \"/t/a.parquet.qv5\", \"action\": \"tiered\", \"parquet_bytes\": 1000, "
    "\"qv5_bytes\": 300, \"ratio\": 3.333, \"sha256_parquet\": "
    "\"abababababababababababababababababababababababababababababababab\", \"ts\": 1700000000, \"chain\": \"" +
    kFirstChain + "\"}\n";
const std::string kSecondLine =
    "{\"path\": \"/t/d\\u00e9j\\u00e0 \\ud83d\\ude00.parquet\", \"qv5_path\": \"/t/d\\u00e9j\\u00e0 "
    "\\ud83d\\ude00.parquet.qv5\", \"action\": \"tiered\", \"parquet_bytes\": 3000, \"qv5_bytes\": 1000, \"ratio\": "
    "3.0, \"sha256_parquet\": \"cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd\", \"ts\": 1700000001, "
    "\"original_deleted\": true, \"chain\": \"" +
    kSecondChain + "\"}\n";

TEST(RecordChain, GoldenLines) {
  EXPECT_EQ(record_chain("", first_record()), kFirstChain);
  EXPECT_EQ(record_chain(kFirstChain, second_record()), kSecondChain);
  EXPECT_EQ(chained_line(first_record(), kFirstChain), kFirstLine);
  EXPECT_EQ(chained_line(second_record(), kSecondChain), kSecondLine);
}

TEST(RecordChain, LastChainOfALedger) {
  const struct {
    const char* name;
    std::string text;
    std::string chain;
  } cases[] = {
      {"empty", "", ""},
      {"blank lines only", "\n  \n\t\r\n", ""},
      {"one line", kFirstLine, kFirstChain},
      {"trailing blank lines", kFirstLine + kSecondLine + "\n \n\r\n", kSecondChain},
      {"no final line end", kFirstLine + kSecondLine.substr(0, kSecondLine.size() - 1), kSecondChain},
      {"lines ended by CR alone",
       kFirstLine.substr(0, kFirstLine.size() - 1) + "\r" + kSecondLine.substr(0, kSecondLine.size() - 1) + "\r",
       kSecondChain},
  };
  for (const auto& c : cases) EXPECT_EQ(last_chain(c.text), c.chain) << c.name;
}

TEST(RecordChain, BadLastLines) {
  EXPECT_THROW(last_chain(kFirstLine + "{\"chain\": \n"), JSONDecodeError);
  EXPECT_THROW(last_chain(kFirstLine + "[1, 2]\n"), TypeError);
  EXPECT_THROW(last_chain(kFirstLine + "{\"path\": \"x\"}\n"), KeyError);
  EXPECT_THROW(last_chain(kFirstLine + "{\"chain\": 5}\n"), TypeError);
  EXPECT_THROW(last_chain("\xff" + kFirstLine), UnicodeDecodeError);
}

TEST(ChainLedger, AppendsContinueTheChainAcrossCallsAndBlankTails) {
  test::TempDir dir;
  const ChainLedger ledger(dir.path("ledger.jsonl"));
  EXPECT_EQ(ledger.previous_chain(), "");
  EXPECT_EQ(ledger.append({}), "");
  EXPECT_FALSE(path_exists(ledger.path())) << "an empty batch creates nothing";

  EXPECT_EQ(ledger.append({first_record()}), kFirstChain);
  write_file(ledger.path(), read_file(ledger.path()) + "\n  \n");  // blank lines someone left
  EXPECT_EQ(ledger.previous_chain(), kFirstChain);
  EXPECT_EQ(ledger.append({second_record()}), kSecondChain);
  EXPECT_EQ(read_file(ledger.path()), kFirstLine + "\n  \n" + kSecondLine);
}

// Whatever the tail holds, an append starts a line of its own: a last line
// left without its line end is ended first, never continued.
TEST(ChainLedger, AppendsStartALineOfTheirOwn) {
  const std::string first_no_end = kFirstLine.substr(0, kFirstLine.size() - 1);
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"missing file", "", kFirstLine + kSecondLine},
      {"ended by LF", kFirstLine, kFirstLine + kSecondLine},
      {"ended by CR", first_no_end + "\r", first_no_end + "\r" + kSecondLine},
      {"no final line end", first_no_end, kFirstLine + kSecondLine},
      {"blank tail without an end", kFirstLine + "  ", kFirstLine + "  \n" + kSecondLine},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const ChainLedger ledger(dir.path("ledger.jsonl"));
    if (c.before.empty()) {
      ledger.append({first_record()});
    } else {
      write_file(ledger.path(), c.before);
    }
    EXPECT_EQ(ledger.append({second_record()}), kSecondChain) << c.name;
    EXPECT_EQ(read_file(ledger.path()), c.after) << c.name;
    EXPECT_EQ(ledger.previous_chain(), kSecondChain) << c.name;
  }
  // The event ledgers read it the same way: a third append still parses.
  test::TempDir dir;
  const std::string path = dir.path("events.jsonl");
  write_file(path, json_dumps(chained_event(CHAIN_GENESIS, "a", "b", "1970-01-01T00:00:00Z")));
  append_after_last_line(path, LastLine::AsWritten, [](std::optional<std::string_view> last) {
    const Json prev = json_loads(*last);
    return json_dumps(chained_event(prev["chain"].get<std::string>(), "c", "d", "1970-01-01T00:00:01Z")) + "\n";
  });
  const std::string text = read_file(path);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NO_THROW(json_loads(std::string_view(text).substr(0, text.find('\n'))));
}

TEST(ChainLedger, ReadsTheLastLineBeyondOneStepFromTheEnd) {
  // A last line longer than the step the tail is read in, behind a long
  // blank tail, and a first line that the tail must not take for whole.
  test::TempDir dir;
  const ChainLedger ledger(dir.path("ledger.jsonl"));
  Json big = first_record();
  big["path"] = std::string(200000, 'x');
  const std::string chain = ledger.append({big});
  write_file(ledger.path(), read_file(ledger.path()) + std::string(100000, '\n'));
  ledger.append({second_record()});
  const std::string text = read_file(ledger.path());
  EXPECT_EQ(text.substr(text.size() - kSecondLine.size()),
            chained_line(second_record(), record_chain(chain, second_record())));
}

TEST(ChainLedger, ABadLastLineWritesNothing) {
  test::TempDir dir;
  const ChainLedger ledger(dir.path("ledger.jsonl"));
  write_file(ledger.path(), kFirstLine + "not json\n");
  EXPECT_THROW(ledger.previous_chain(), JSONDecodeError);
  EXPECT_THROW(ledger.append({second_record()}), JSONDecodeError);
  EXPECT_EQ(read_file(ledger.path()), kFirstLine + "not json\n");
}

// The chain a run continues is read back from the ledger's end, as far as
// its last line that holds anything: a long ledger, or one behind a long
// blank tail, costs that line, not the file. Each case runs in a child whose
// address space may grow by 32 MiB, past a 64 MiB ledger.
TEST(ChainLedger, TheLastChainOfALongLedgerIsReadInBoundedMemory) {
  const std::string blank(size_t(64) << 20, '\n');
  const struct {
    const char* name;
    std::string text;
    std::string chain;  // the chain an append continues
  } cases[] = {
      {"a last line after 64 MiB", kFirstLine + blank + kSecondLine, kSecondChain},
      {"a last line behind 64 MiB of line ends", kFirstLine + blank, kFirstChain},
      {"a last line behind 64 MiB of CRs", kFirstLine + std::string(size_t(64) << 20, '\r'), kFirstChain},
  };
  test::ChildCaps caps;
  caps.headroom = uint64_t(32) << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const ChainLedger ledger(dir.write("ledger.jsonl", c.text));
    const test::BoundedOutcome read = test::run_bounded(
        [&] {
          if (ledger.previous_chain() != c.chain) throw ValueError("another chain");
        },
        caps);
    EXPECT_EQ(read.how, "ok") << read.message;
    const test::BoundedOutcome appended = test::run_bounded(
        [&] {
          if (ledger.append({second_record()}) != record_chain(c.chain, second_record()))
            throw ValueError("another chain");
        },
        caps);
    EXPECT_EQ(appended.how, "ok") << appended.message;
  }
}

// A write cut short (here: by the file size limit, as a full disk would)
// leaves no piece of a line behind, so the next append still continues the
// chain; a link at the ledger's name is refused.
TEST(ChainLedger, AFailedWriteLeavesTheLedgerAsItWas) {
  test::TempDir dir;
  const ChainLedger ledger(dir.path("ledger.jsonl"));
  ledger.append({first_record()});
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = kFirstLine.size() + 10;  // room for a piece of the next line only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string error = test::error_of([&] { ledger.append({second_record()}); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error, "OSError: [Errno 27] File too large: '" + ledger.path() + "'");
  EXPECT_EQ(read_file(ledger.path()), kFirstLine);
  EXPECT_EQ(ledger.append({second_record()}), kSecondChain);
  EXPECT_EQ(read_file(ledger.path()), kFirstLine + kSecondLine);

  const ChainLedger linked(dir.path("link.jsonl"));
  ASSERT_EQ(::symlink(dir.path("elsewhere").c_str(), linked.path().c_str()), 0);
  EXPECT_THROW(linked.append({first_record()}), OSError);
  EXPECT_FALSE(path_exists(dir.path("elsewhere")));
  // Nor is one read through: a link to a sound ledger is no ledger.
  const std::string to_sound = dir.path("to-sound.jsonl");
  ASSERT_EQ(::symlink(ledger.path().c_str(), to_sound.c_str()), 0);
  EXPECT_EQ(test::error_of([&] { static_cast<void>(open_ledger(to_sound)); }),
            "OSError: " + to_sound + " is a symbolic link, which is not read as a ledger");
  EXPECT_THROW(ChainLedger(to_sound).previous_chain(), OSError);
}

// What stands at a ledger's name and is no ledger is said in one sentence
// by every road that meets it: the read, the append and the giving of its
// owner; nothing is made where a link leads, and no FIFO is waited on.
TEST(ChainLedger, NoLedgerAtItsNameIsSaidAlikeOnEveryRoad) {
  test::TempDir dir;
  const std::string at = dir.path("ledger.jsonl");
  const struct Row {
    const char* what;
    std::function<void()> plant;
    std::string said;
  } rows[] = {
      {"a link to a ledger", [&] { write_file(dir.path("real.jsonl"), ""); ::symlink(dir.path("real.jsonl").c_str(), at.c_str()); },
       "OSError: " + at + " is a symbolic link, which is not read as a ledger"},
      {"a link to nothing", [&] { ::symlink(dir.path("elsewhere").c_str(), at.c_str()); },
       "OSError: " + at + " is a symbolic link, which is not read as a ledger"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, "OSError: " + at + ": not a regular file"},
      // Another user's file linked there by a writer of the folder: no run
      // writes its events into it, nor gives it to the folder's owner.
      {"a hard link to another file",
       [&] {
         write_file(dir.path("theirs.log"), "theirs\n");
         ASSERT_EQ(::link(dir.path("theirs.log").c_str(), at.c_str()), 0);
       },
       "FileExistsError: " + at + " is a hard link (the file has 2 names), which is not read as a ledger; it is left as it is"},
  };
  // What each row leaves as it was: another file's bytes, owner and bits.
  const auto theirs = [&] {
    struct stat st {};
    const bool there = ::stat(dir.path("theirs.log").c_str(), &st) == 0;
    return there ? read_file(dir.path("theirs.log")) + ":" + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_mode & 07777) + ":" + std::to_string(st.st_nlink)
                 : std::string();
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.plant();
    const std::string before = theirs();
    EXPECT_EQ(test::error_of([&] { ::close(open_ledger(at)); }), row.said);
    EXPECT_EQ(test::error_of([&] {
                append_after_last_line(at, LastLine::AsWritten, [](std::optional<std::string_view>) { return "{}\n"; });
              }),
              row.said);
    EXPECT_EQ(test::error_of([&] { static_cast<void>(give_record_owner(at)); }), row.said);
    EXPECT_FALSE(path_exists(dir.path("elsewhere")));
    if (path_exists(dir.path("real.jsonl"))) { EXPECT_EQ(read_file(dir.path("real.jsonl")), ""); }
    EXPECT_EQ(theirs(), before);
    ::unlink(at.c_str());
  }
}

// A file at a ledger's name that is neither this user's nor the folder
// owner's (put there by a writer of the folder) is none of the tool's:
// root's run neither reads it as a ledger, nor appends to it, nor gives it
// to the folder's owner. The folder owner's and root's own are its records.
TEST(ChainLedger, AFileOfAThirdUserAtItsNameIsNotItsLedger) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  test::TempDir dir;
  const std::string folder = dir.path("theirs");
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  const std::string at = folder + "/ledger.jsonl";
  write_file(at, "");
  ASSERT_EQ(::chown(at.c_str(), 12345, 12345), 0);
  ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
  const std::string said = "PermissionError: " + at + " belongs to uid 12345, neither this user nor the folder's owner, and "
                           "is not read as a ledger; it is left as it is";
  EXPECT_EQ(test::error_of([&] { ::close(open_ledger(at)); }), said);
  EXPECT_EQ(test::error_of([&] {
              append_after_last_line(at, LastLine::AsWritten, [](std::optional<std::string_view>) { return "{}\n"; });
            }),
            said);
  EXPECT_EQ(test::error_of([&] { static_cast<void>(give_record_owner(at)); }), said);
  struct stat st {};
  ASSERT_EQ(::stat(at.c_str(), &st), 0);
  EXPECT_EQ(read_file(at), "");
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  // The folder owner's ledger is the run's to append to, and so is root's.
  for (const uid_t owner : {65534u, 0u}) {
    ASSERT_EQ(::chown(at.c_str(), owner, owner), 0);
    append_after_last_line(at, LastLine::AsWritten, [](std::optional<std::string_view>) { return "{}\n"; });
  }
  EXPECT_EQ(read_file(at), "{}\n{}\n");
}

TEST(ChainLedger, WritersAtOnceKeepOneChain) {
  test::TempDir dir;
  const ChainLedger ledger(dir.path("ledger.jsonl"));
  constexpr int kWriters = 4, kEach = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        for (int i = 0; i < kEach; ++i) {
          Json r = first_record();
          r["ts"] = w * 1000 + i;
          ledger.append({r});
        }
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Recompute the chain line by line: every line follows the one before.
  const std::string text = read_file(ledger.path());
  std::string previous;
  int lines = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    Json r = json_loads(std::string_view(text).substr(at, nl - at));
    const std::string chain = r["chain"].get<std::string>();
    r.erase("chain");
    ASSERT_EQ(record_chain(previous, r), chain) << "line " << lines;
    previous = chain;
    ++lines;
    at = nl + 1;
  }
  EXPECT_EQ(lines, kWriters * kEach);
}

// A run holds its ledger from its first read: what stands at the name when
// it appends again, or looks again between two steps, must be the file it
// read and wrote, byte for byte, from its first write on. Each world is
// made between two appends and tried on the next append and on a look
// without one; and made inside an append, right before its write (the
// append itself is refused) and while its line is made durable (the next
// one is: the run's note is of what it wrote, not of what stands there
// then). The worlds that change no byte (a mode, a time, the same bytes
// written again) are no alarm, and the appends go on the chain.
TEST(LedgerHold, TheRunWritesOnlyOntoTheBytesItReadAndWrote) {
  const auto record = [](int n) {
    Json r = first_record();
    r["path"] = "/t/f" + std::to_string(n) + ".parquet";
    return r;
  };
  // `from` -> `to` (same length) in the file's bytes, written over them in
  // place: the same inode, the same size.
  const auto edited = [](const std::string& path, const std::string& from, const std::string& to) {
    Bytes b = read_file(path);
    const size_t at = b.find(from);
    if (at == Bytes::npos) throw ValueError("no " + from + " to edit");
    b.replace(at, from.size(), to);
    return b;
  };
  const auto over_in_place = [](const std::string& path, const Bytes& b) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd.get() < 0) throw_os_error(path);
    write_all(fd.get(), b, path);
  };
  const auto pwritten = [](const std::string& path, const Bytes& b) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::pwrite(fd.get(), b.data(), b.size(), 0) != static_cast<ssize_t>(b.size()))
      throw_os_error(path);
  };
  const struct World {
    const char* name;
    std::function<void(const std::string& at)> make;
    const char* said;    // nullptr: no alarm
    bool locks = false;  // takes the ledger's lock: never inside an append
  } worlds[] = {
      {"a line the run read, edited in place at the same size",
       [&](const std::string& at) { pwritten(at, edited(at, "/t/f2.", "/t/g2.")); }, "a line before its last was changed"},
      {"a line the run wrote, edited in place at the same size",
       [&](const std::string& at) { pwritten(at, edited(at, "/t/f4.", "/t/g4.")); }, "a line before its last was changed"},
      {"a line edited, then its times put back",
       [&](const std::string& at) { test::keeping_times(at, [&] { pwritten(at, edited(at, "/t/f2.", "/t/g2.")); }); },
       "a line before its last was changed"},
      {"an edited copy written over it (same inode, same size)",
       [&](const std::string& at) { over_in_place(at, edited(at, "/t/f1.", "/t/g1.")); },
       "a line before its last was changed"},
      {"its last line edited at the same size",
       [&](const std::string& at) {
         Bytes b = read_file(at);
         b.replace(b.rfind("/t/f"), 4, "/t/g");
         pwritten(at, b);
       },
       "its last line was changed"},
      {"replaced by an edited copy",
       [&](const std::string& at) {
         write_file(at + ".new", edited(at, "/t/f2.", "/t/g2."));
         std::filesystem::rename(at + ".new", at);
       },
       "another file was put in its place"},
      {"a line appended by another writer", [&](const std::string& at) { ChainLedger(at).append({record(9)}); },
       "it grew by", /*locks=*/true},
      {"its mode changed", [](const std::string& at) { ASSERT_EQ(::chmod(at.c_str(), 0600), 0); }, nullptr},
      {"its times set to now (touch)",
       [](const std::string& at) { ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), nullptr, 0), 0); }, nullptr},
      {"the same bytes written over it in place", [&](const std::string& at) { over_in_place(at, read_file(at)); },
       nullptr},
  };
  enum class When { OnAppend, OnLook, BeforeWrite, WhileMadeDurable };
  const struct {
    When when;
    const char* name;
    const char* step;  // the append's step the world is made at
  } moments[] = {
      {When::OnAppend, "between appends, on an append", nullptr},
      {When::OnLook, "between appends, on a look", nullptr},
      {When::BeforeWrite, "inside an append, right before its write", "checked"},
      {When::WhileMadeDurable, "inside an append, while its line is made durable", "written"},
  };
  for (const auto& m : moments) {
    for (const World& w : worlds) {
      if (m.step && w.locks) continue;
      SCOPED_TRACE(std::string(w.name) + ", " + m.name);
      test::TempDir dir;
      const std::string at = dir.path("ledger.jsonl");
      const ChainLedger ledger(at);
      ledger.append({record(1), record(2), record(3)});  // what other runs left
      LedgerHold hold;
      ledger.previous_chain(&hold);  // the run's first read
      ledger.append({record(4)}, &hold);
      ledger.append({record(5)}, &hold);
      std::string said = "no error";
      if (m.step) {
        bool made = false;
        detail::ledger_hook = [&](const std::string& step, const std::string&) {
          if (step != m.step || made) return;
          made = true;
          test::past_change_time_of(at);
          w.make(at);
        };
        said = test::error_of([&] { ledger.append({record(6)}, &hold); });
        detail::ledger_hook = nullptr;
        ASSERT_TRUE(made);
      } else {
        test::past_change_time_of(at);
        w.make(at);
      }
      const Bytes left = read_file(at);
      if (m.when != When::BeforeWrite) {
        ASSERT_EQ(said, "no error");
        said = test::error_of([&] {
          if (m.when == When::OnLook) {
            hold.check_at(at);
          } else {
            ledger.append({record(7)}, &hold);
          }
        });
      }
      if (w.said) {
        EXPECT_EQ(said.find(": " + at + " is not the ledger this run last read or wrote (" + w.said),
                  said.find(": "))
            << said;
        EXPECT_EQ(read_file(at), left) << "written through";
        // And on every later road, not once only.
        EXPECT_THROW(ledger.append({record(8)}, &hold), InvalidFile);
        EXPECT_EQ(read_file(at), left);
      } else {
        EXPECT_EQ(said, "no error");
        const std::string chain = ledger.append({record(8)}, &hold);
        EXPECT_EQ(chain, last_chain(read_file(at)));
        EXPECT_EQ(read_file(at).substr(0, left.size()), left);
        const UniqueFd fd(open_ledger(at));
        EXPECT_NO_THROW(read_chained_ledger(fd.get(), at, [](const ChainedLine&) {},
                                            [](size_t, ChainFault, const std::exception_ptr&) {}));
      }
    }
  }
}

// A run that only looks at its ledger (a dry run, one with nothing to do)
// reads no more than its last line, however long it is; the whole file is
// read once, under the lock, when the run is about to write its first line,
// and again only when its change time moved.
TEST(LedgerHold, TheWholeLedgerIsReadOnlyBeforeTheRunsFirstWrite) {
  test::TempDir dir;
  const std::string at = dir.path("ledger.jsonl");
  const ChainLedger ledger(at);
  std::vector<Json> earlier;
  for (int i = 0; i < 3; ++i) earlier.push_back(first_record());
  ledger.append(earlier);
  std::vector<std::string> steps;
  detail::ledger_hook = [&](const std::string& step, const std::string&) {
    if (step == "bound" || step == "reread") steps.push_back(step);
  };
  LedgerHold hold;
  ledger.previous_chain(&hold);
  hold.check_at(at);
  static_cast<void>(ledger.append({}, &hold));  // nothing to write: the file is not even opened
  EXPECT_EQ(steps, std::vector<std::string>{}) << "a run that writes nothing";
  ledger.append({first_record()}, &hold);
  ledger.append({first_record()}, &hold);
  hold.check_at(at);
  EXPECT_EQ(steps, std::vector<std::string>{"bound"}) << "a run that writes";
  test::past_change_time_of(at);
  ASSERT_EQ(::chmod(at.c_str(), 0600), 0);
  ledger.append({first_record()}, &hold);
  hold.check_at(at);
  EXPECT_EQ(steps, (std::vector<std::string>{"bound", "reread"})) << "its change time moved once";
  detail::ledger_hook = nullptr;
}

// The lines of the file at `path` as for_each_ledger_line gives them, or the
// error it ends with ("Kind: message").
std::vector<std::string> lines_read(const std::string& path, std::string* error) {
  std::vector<std::string> lines;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  *error = test::error_of([&] {
    for_each_ledger_line(fd.get(), path, [&](size_t number, std::string_view line) {
      EXPECT_EQ(number, lines.size() + 1);
      lines.emplace_back(line);
      return true;
    });
  });
  return lines;
}

// A ledger read a piece at a time splits and decodes as the whole text does:
// a CRLF, a character or a bad byte across the boundary of a read, a CR
// last in the file, an unended last line, and a character cut short by a
// line end or by the end of the file, each at several places around the
// reader's piece size.
TEST(LedgerLines, ReadPieceByPieceAsTheWholeTextSplitsAndDecodes) {
  test::TempDir dir;
  const std::string path = dir.path("ledger");
  constexpr size_t kPiece = size_t(1) << 20;
  const struct {
    const char* name;
    std::string tail;
  } tails[] = {
      {"CRLF", "ab\r\ncd\r\n"},
      {"CR then LF lines", "\r\r\n\n\r"},
      {"a two-byte character", "\xc3\xa9t\xc3\xa9\n"},
      {"a four-byte character", "\xf0\x9f\x98\x80\r\nx"},
      {"a character cut by a line end", "ab\xe2\x82\nz\n"},
      {"a character cut by the file's end", "ab\xe2\x82"},
      {"a stray continuation byte", "ab\x82\n"},
      {"no line end", "abc"},
  };
  for (const auto& t : tails) {
    for (size_t before : {kPiece - 3, kPiece - 2, kPiece - 1, kPiece, 2 * kPiece - 1}) {
      SCOPED_TRACE(std::string(t.name) + " at " + std::to_string(before));
      const std::string text = std::string(before - 1, 'x') + "\n" + t.tail;
      write_file(path, text);
      std::string error;
      const std::vector<std::string> got = lines_read(path, &error);
      const std::string whole = test::error_of([&] { utf8_decode_strict(text); });
      EXPECT_EQ(error, whole);
      if (whole != "no error") continue;
      const std::vector<std::string_view> split = split_any_line_ends(text);
      EXPECT_EQ(got, std::vector<std::string>(split.begin(), split.end()));
    }
  }
}

TEST(EventChain, DigestOfTheJoinedFieldsAndTheUtcStamp) {
  EXPECT_EQ(event_chain_hex("genesis", "op", "detail", "1970-01-01T00:00:00Z"),
            "5b01b904806e2b9632e62e64601fc7b873d0de05c88dda3a08f2aec2d684129b");
  EXPECT_EQ(utc_time_text(1767323045), "2026-01-02T03:04:05Z");
  EXPECT_EQ(utc_time_text(0), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace qv5
