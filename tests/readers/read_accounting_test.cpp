// What a query reads from a container file, counted underneath the readers:
// this test program's own pread stands in front of the C library's and
// records every read of the container while a test watches.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "readers/qv5reader.hpp"
#include "readers/query_command.hpp"
#include "readers/range_reader.hpp"
#include "tests/readers/support.hpp"

namespace {

// The reads of one file (by device and inode) while `watching` is set.
struct Watch {
  bool watching = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::pair<uint64_t, uint64_t>> reads;  // offset, bytes
};
Watch& watch() {
  static Watch w;
  return w;
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  using Fn = ssize_t (*)(int, void*, size_t, off_t);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pread"));
  const ssize_t n = real(fd, buf, count, offset);
  Watch& w = watch();
  struct stat st {};
  if (w.watching && n > 0 && ::fstat(fd, &st) == 0 && st.st_dev == w.dev && st.st_ino == w.ino)
    w.reads.emplace_back(static_cast<uint64_t>(offset), static_cast<uint64_t>(n));
  return n;
}

namespace qv5 {
namespace {

// Starts recording the reads of `path`; stop() hands them over.
struct Recording {
  explicit Recording(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    watch() = Watch{true, st.st_dev, st.st_ino, {}};
  }
  ~Recording() { watch().watching = false; }
  std::vector<std::pair<uint64_t, uint64_t>> stop() {
    watch().watching = false;
    return std::move(watch().reads);
  }
};

uint64_t total(const std::vector<std::pair<uint64_t, uint64_t>>& reads) {
  uint64_t n = 0;
  for (const auto& r : reads) n += r.second;
  return n;
}

// The first byte read twice, or -1.
int64_t first_overlap(std::vector<std::pair<uint64_t, uint64_t>> reads) {
  std::sort(reads.begin(), reads.end());
  for (size_t i = 1; i < reads.size(); ++i)
    if (reads[i].first < reads[i - 1].first + reads[i - 1].second) return int64_t(reads[i].first);
  return -1;
}

// Log-like records: two number columns and three text columns, in row
// groups of 400 rows, so that row group 0 alone is several kilobytes.
std::string log_csv() {
  std::string s = "LineId,Pid,Level,Content,EventId\n";
  uint64_t x = 88172645463325252ull;
  for (int i = 1; i <= 4000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s += std::to_string(i) + "," + std::to_string(100 + x % 30000) + "," + (x % 10 < 8 ? "INFO" : "WARN") +
         ",Received block blk_" + std::to_string(x % 1000003) + " of size " + std::to_string(x % 67108864) +
         " from /10.250." + std::to_string(x % 256) + "." + std::to_string((x >> 8) % 256) + ",E" +
         std::to_string(1 + x % 16) + "\n";
  }
  return s;
}

class ReadAccounting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    path_ = test::make_container(*dir_, "log.qv5", log_csv(), 400);
  }
  static void TearDownTestSuite() { delete dir_; }
  static test::TempDir* dir_;
  static std::string path_;
};
test::TempDir* ReadAccounting::dir_ = nullptr;
std::string ReadAccounting::path_;

TEST_F(ReadAccounting, SelectiveQueriesReadEachByteOnceAndSaySo) {
  const QV5Reader mem(path_);
  const uint64_t size = read_file(path_).size();
  uint64_t group0 = 0;
  for (uint64_t c = 0; c < mem.meta().ncols; ++c) group0 += mem.entries()[c].clen;
  ASSERT_GT(mem.meta().nrg, 5u);
  // What the in-memory reader answers, on rows of row group 7.
  PredicateMap where;
  where.set(0, Predicate::between(BigInt(3000), BigInt(3009)));
  const std::vector<Row> want = mem.scan(where, std::vector<int64_t>{0, 1, 4}).rows;
  ASSERT_EQ(want.size(), 10u);

  struct Case {
    const char* what;
    RefPredicates where;
    std::vector<ColumnRef> select;
  } cases[] = {
      {"names", {{std::string("LineId"), Predicate::between(BigInt(3000), BigInt(3009))}},
       {std::string("LineId"), std::string("Pid"), std::string("EventId")}},
      {"indices", {{int64_t(0), Predicate::between(BigInt(3000), BigInt(3009))}}, {int64_t(0), int64_t(1), int64_t(4)}},
  };
  for (const Case& c : cases) {
    Recording rec(path_);
    QueryResult r;
    {
      RangeReader reader(path_);
      r = reader.scan(c.where, c.select);
    }
    const auto reads = rec.stop();
    EXPECT_EQ(r.rows, want) << c.what;
    // The statistic is what went through pread, and no byte went twice:
    // names come from row group 0 once, not once per column named.
    EXPECT_EQ(r.stats.at("file_bytes_read").as<int64_t>(), int64_t(total(reads))) << c.what;
    EXPECT_EQ(first_overlap(reads), -1) << c.what;
    EXPECT_LT(total(reads), size / 4) << c.what;
  }

  // `qv5 query` reads by ranges too, and its statistics say what it read.
  std::fflush(stdout);
  Recording rec(path_);
  QueryOptions o;
  o.where = std::vector<std::string>{"LineId:3000:3009"};
  o.select = "LineId,Pid,EventId";
  const QueryResult q = query(path_, o);
  const auto reads = rec.stop();
  EXPECT_EQ(q.rows, want);
  EXPECT_EQ(q.stats.at("file_bytes_read").as<int64_t>(), int64_t(total(reads)));
  EXPECT_EQ(first_overlap(reads), -1);
  EXPECT_LT(total(reads), size / 4);
  // At most: the stream headers and small streams with the rest of one
  // buffered read, row group 0 once (for the names) and the three blocks
  // of row group 7.
  const uint64_t ncols = mem.meta().ncols;
  uint64_t bound = (size - mem.streams().at("blocks").size()) + 1024 + group0;
  for (uint64_t c : {0, 1, 4}) bound += mem.entries()[7 * ncols + c].clen;
  EXPECT_LE(total(reads), bound);
}

// A bound on a text column has the front of the column's first block read
// and decoded first, which tells words from dates: that front and the rest
// of the block come from what the reader holds (row group 0 read for the
// header) or from the file, each byte once, whether the bound is a range or
// an equality, its column named or given by position.
TEST_F(ReadAccounting, ATextBoundReadsEachByteOnce) {
  const QV5Reader mem(path_);
  for (const Predicate& p : {Predicate::between(std::string("Received block blk_9"), PredValue{}),
                             Predicate::equals(std::string("WARN"))}) {
    const int64_t col = std::holds_alternative<std::monostate>(p.hi) && p.kind == Predicate::Kind::range ? 3 : 2;
    PredicateMap where;
    where.set(col, p);
    const std::vector<Row> want = mem.scan(where, std::vector<int64_t>{0}).rows;
    ASSERT_FALSE(want.empty());
    for (bool by_name : {false, true}) {
      SCOPED_TRACE(std::to_string(col) + (by_name ? " by name" : " by position"));
      const ColumnRef ref = by_name ? ColumnRef(std::string(col == 3 ? "Content" : "Level")) : ColumnRef(col);
      Recording rec(path_);
      QueryResult r;
      {
        RangeReader reader(path_);
        r = reader.scan({{ref, p}}, std::vector<ColumnRef>{int64_t(0)});
      }
      const auto reads = rec.stop();
      EXPECT_EQ(r.rows, want);
      EXPECT_EQ(r.stats.at("file_bytes_read").as<int64_t>(), int64_t(total(reads)));
      EXPECT_EQ(first_overlap(reads), -1);
    }
  }
}

// Scans that read row group 0 whole answer as the in-memory reader does, its
// header judged from the first cells, and read each byte once.
TEST_F(ReadAccounting, FirstGroupScansReadItOnce) {
  const QV5Reader mem(path_);
  const std::vector<Row> want = mem.scan({}, std::vector<int64_t>{4, 0}).rows;
  ASSERT_EQ(want.size(), 4000u);
  for (bool by_name : {false, true}) {
    Recording rec(path_);
    QueryResult r;
    {
      RangeReader reader(path_);
      std::vector<ColumnRef> select{int64_t(4), int64_t(0)};
      if (by_name) select = {std::string("EventId"), std::string("LineId")};
      r = reader.scan({}, select);
    }
    const auto reads = rec.stop();
    EXPECT_EQ(r.rows, want) << by_name;
    EXPECT_EQ(r.stats.at("file_bytes_read").as<int64_t>(), int64_t(total(reads))) << by_name;
    EXPECT_EQ(first_overlap(reads), -1) << by_name;
  }
}

// A container without its trailer ends in block bytes: those its opening
// read to look for a trailer's marker are counted once, also when a scan
// reads them again, so what is said read never passes the file's size.
TEST_F(ReadAccounting, AFileWithoutItsTrailerIsNeverSaidReadPastItsSize) {
  const Bytes whole = read_file(path_);
  const std::string bare = dir_->write("bare.qv5", whole.substr(0, whole.size() - INTEG_LEN));
  RangeReader reader(bare);
  const QueryResult r = reader.scan();
  ASSERT_FALSE(r.rows.empty());
  EXPECT_EQ(r.stats.at("file_size").as<int64_t>(), int64_t(whole.size() - INTEG_LEN));
  EXPECT_LE(r.stats.at("file_bytes_read").as<int64_t>(), r.stats.at("file_size").as<int64_t>());
}

}  // namespace
}  // namespace qv5
