// An original is removed only as it was read: every tool that removes one
// goes through remove_original, which compares the status taken at the read
// (its change time included) at the moment of the removal. Another process
// rewrites the file after the tool read and verified it, at the last moment
// before the removal, and puts its modification time back as rsync --inplace
// -t and touch -r do, or leaves it: the file is kept with its new bytes and
// named, on every tool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/files.hpp"
#include "core/originals.hpp"
#include "services/cold_tier/cold_tier.hpp"
#include "services/delta/delta.hpp"
#include "tests/services/delta/fixtures.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/change_time.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/qv5_watch/watch.hpp"

namespace qv5 {
namespace {

// Rewrites the file in place with other bytes of the same length, as a
// writer that keeps the file does (dd conv=notrunc); with `time_put_back`
// its modification time is set back to what it was.
void rewrite_in_place(const std::string& path, bool time_put_back) {
  struct stat was {};
  ASSERT_EQ(::stat(path.c_str(), &was), 0);
  test::past_change_time_of(path);
  Bytes bytes = read_file(path);
  // Bytes in the middle, where every format here keeps its values.
  for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 16 && i < bytes.size(); ++i) bytes[i] ^= 0x01;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  if (time_put_back) {
    const struct timespec times[2] = {was.st_atim, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
}

// A tool's run over one original at `path` (which it makes first), with
// what it printed.
struct Tool {
  const char* name;
  // Makes the original in `dir` and returns its path.
  std::function<std::string(const std::string& dir)> make;
  // Runs the tool with removal of the original; what it printed.
  std::function<std::string(const std::string& dir, const std::string& path)> run;
};

std::string log_lines() {
  std::string s;
  for (int i = 0; s.size() < 64 * 1024; ++i)
    s += "Dec 14 10:" + std::to_string(10 + i % 50) + ":00 web01 app[" + std::to_string(300 + i % 9) +
         "]: served /item/" + std::to_string(i * 7919 % 100003) + "\n";
  return s;
}

void write_parquet(const std::string& path) {
  auto out = arrow::io::FileOutputStream::Open(path).ValueOrDie();
  ASSERT_TRUE(parquet::arrow::WriteTable(*test::numbers(0, 2000), arrow::default_memory_pool(), out).ok());
  ASSERT_TRUE(out->Close().ok());
}

const Tool kTools[] = {
    {"qv5_watch --delete-original",
     [](const std::string& dir) {
       write_file(dir + "/a.log", log_lines());
       return dir + "/a.log";
     },
     [](const std::string& dir, const std::string& path) {
       watch::Watcher w(dir, 0, std::nullopt, true);
       return test::capture_stdout([&] { w.tier(path); });
     }},
    {"delta_qv5 tier --delete-original",
     [](const std::string& dir) {
       std::filesystem::create_directories(dir + "/_delta_log");
       write_parquet(dir + "/part-0.parquet");
       write_file(dir + "/_delta_log/00000000000000000000.json", test::add("part-0.parquet"));
       return dir + "/part-0.parquet";
     },
     [](const std::string& dir, const std::string&) {
       std::string said;
       delta::TierOptions o;
       o.delete_original = true;
       o.log = [&](const std::string& line) { said += line + "\n"; };
       test::capture_stdout([&] { delta::tier_table(dir, o); });
       return said;
     }},
    {"parquet_cold_gateway tier",
     [](const std::string& dir) {
       write_parquet(dir + "/a.parquet");
       return dir + "/a.parquet";
     },
     [](const std::string& dir, const std::string&) {
       return test::capture_stdout([&] { cold_tier::tier_dir_to_qv5(dir); });
     }},
};

TEST(RemovalRoads, AnOriginalRewrittenAfterItsReadIsKept) {
  for (const Tool& tool : kTools) {
    for (const bool time_put_back : {true, false}) {
      SCOPED_TRACE(std::string(tool.name) + (time_put_back ? ", time put back" : ", time left"));
      const test::TempDir d("qv5-removal-");
      const std::string path = tool.make(d.dir());
      Bytes rewritten;
      detail::removal_hook = [&](const std::string& step, const std::string& at) {
        if (step != "before" || at != path) return;
        rewrite_in_place(path, time_put_back);
        rewritten = read_file(path);
      };
      const std::string said = tool.run(d.dir(), path);
      detail::removal_hook = nullptr;
      ASSERT_FALSE(rewritten.empty()) << "the tool never came to remove it:\n" << said;
      // Kept, with the bytes written after the read, and named.
      if (!path_exists(path)) {
        ADD_FAILURE() << "removed:\n" << said;
        continue;
      }
      EXPECT_EQ(read_file(path), rewritten);
      EXPECT_NE(said.find(path + ": changed since it was verified, so it was not removed"), std::string::npos)
          << said;
      // Nothing of the removal is left beside it.
      for (const std::string& name : test::TempDir::entries_of(d.dir()))
        EXPECT_FALSE(may_hold_removal(name)) << name;
    }
  }
}

}  // namespace
}  // namespace qv5
