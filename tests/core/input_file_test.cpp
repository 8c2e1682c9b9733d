// A file read whole is vouched for only as it stood at its open: every way
// another process changes it between the open and the check is named, the
// change time showing a rewrite whose modification time was put back; what
// is not a regular file is refused unopened.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/input_file.hpp"
#include "tests/support/change_time.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

// The message of what `body` throws; "" when it throws nothing.
template <class F>
std::string thrown(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

void put_mtime_back(const std::string& path, const struct stat& was) {
  const struct timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(InputFile, EveryChangeAfterTheOpenIsNamed) {
  const std::string was = "line one\nline two\nline three\n";
  const struct Row {
    const char* name;
    void (*change)(const std::string& path);
    bool put_time_back;
    std::string said;  // the change, as the refusal names it
  } rows[] = {
      {"rewritten in place",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, "LINE", 4, 0), 4);
         ::close(fd);
       },
       false, "written to in place"},
      {"rewritten in place, its time put back",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, "LINE", 4, 0), 4);
         ::close(fd);
       },
       true, "written to with its modification time put back, or its mode, owner or links changed"},
      {"appended to",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(::write(fd, "four\n", 5), 5);
         ::close(fd);
       },
       true, "grew from 29 B to 34 B"},
      {"cut short", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 9), 0); }, true,
       "cut from 29 B to 9 B"},
      {"renamed over",
       [](const std::string& p) {
         write_file(p + ".new", "line one\nline two\nline THREE\n");
         ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
       },
       true, "replaced by another file at its name"},
      {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, false, "removed from its name"},
      {"its mode changed", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }, false,
       "written to with its modification time put back, or its mode, owner or links changed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const test::TempDir d;
    const std::string p = d.write("in.log", was);
    ::chmod(p.c_str(), 0644);
    const InputFile in(p);
    EXPECT_EQ(in.read_all(), was);
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    test::past_change_time_of(p);
    row.change(p);
    if (row.put_time_back && ::access(p.c_str(), F_OK) == 0) put_mtime_back(p, before);
    EXPECT_EQ(thrown([&] { in.check(); }),
              p + " changed while it was compressed (" + row.said + "); nothing was written");
    // The one check, for a road that holds its own descriptor, says the same.
    EXPECT_EQ(thrown([&] { check_as_read(in.fd(), p, in.opened()); }), thrown([&] { in.check(); }));
  }
}

TEST(InputFile, AnUnchangedFileReadsWholeAndPasses) {
  const test::TempDir d;
  Bytes big;
  for (int i = 0; big.size() < (size_t(3) << 20) + 17; ++i) big += "row " + std::to_string(i) + ",x\n";
  const std::string p = d.write("big.csv", big);
  const InputFile in(p);
  EXPECT_EQ(in.size(), big.size());
  EXPECT_EQ(in.read_all(), big);
  EXPECT_EQ(in.read_all(), big) << "read again from its start";
  EXPECT_NO_THROW(in.check());
  // Reading it (its access time) changes nothing it is judged by.
  EXPECT_EQ(read_input_file(p), big);
}

// A status taken by an earlier read (a sample, a fingerprint) binds the
// open: a file changed since is refused there, one unchanged is taken.
TEST(InputFile, AnEarlierReadBindsTheOpen) {
  const test::TempDir d;
  const std::string p = d.write("in.log", "a\nb\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  const WalkedFile sampled = WalkedFile::of(st);
  EXPECT_NO_THROW(InputFile(p, sampled));
  ASSERT_TRUE(InputFile::if_regular(p, sampled));
  test::past_change_time_of(p);
  write_file(p, "a\nB\n");
  put_mtime_back(p, st);
  const std::string said = p + " changed while it was compressed (written to with its modification time put back, or "
                               "its mode, owner or links changed); nothing was written";
  EXPECT_EQ(thrown([&] { InputFile in(p, sampled); }), said);
  EXPECT_EQ(thrown([&] { InputFile::if_regular(p, sampled); }), said);
  ::unlink(p.c_str());
  EXPECT_EQ(thrown([&] { InputFile::if_regular(p, sampled); }),
            p + " changed while it was compressed (removed from its name); nothing was written");
}

// What is no regular file has no status that says it is unchanged: a road
// that needs a file refuses it unopened (a FIFO's open would wait for a
// writer for ever); a road that also reads pipes is told there is none.
TEST(InputFile, WhatIsNoRegularFileIsRefusedUnopened) {
  const test::TempDir d;
  const std::string fifo = d.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct Row {
    std::string path;
    std::string said;
  } rows[] = {
      {fifo, fifo + ": not a regular file"},
      {"/dev/null", "/dev/null: not a regular file"},
      {d.dir(), "Is a directory"},
      {d.path("missing"), "No such file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const std::string said = thrown([&] { InputFile in(row.path); });
    EXPECT_NE(said.find(row.said), std::string::npos) << said;
    EXPECT_FALSE(InputFile::if_regular(row.path));
  }
}

}  // namespace
}  // namespace qv5
