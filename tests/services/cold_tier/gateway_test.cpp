// The gateway as a library: its RAM and disk caches over a root of plain
// files, the private cache directory, and objects built from containers.
#include "services/cold_tier/cold_tier.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <atomic>
#include <filesystem>
#include <thread>
#include <tuple>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/http_server/http_server.hpp"
#include "core/record_chain.hpp"
#include "core/sha256.hpp"
#include "engine/qv5.hpp"
#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"
#include "services/s3_common/refusals.hpp"
#include "tests/support/dead_run.hpp"
#include "tests/support/bounded_child.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/disk_faults.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/layer_refusals.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"

namespace qv5::cold_tier {
namespace {

using test::TempDir;

constexpr size_t KiB = 1024;

// A root of plain files and a cache directory beside it.
struct Fixture {
  TempDir root{"qv5-coldtier-root-"};
  TempDir scratch{"qv5-coldtier-cache-"};
  std::string cache = scratch.path("cache");

  std::string put(const std::string& key, size_t size, char fill = 'x') const {
    const std::string data(size, fill);
    root.write(key, data);
    return data;
  }
  GatewayOptions options(int64_t mb) const {
    GatewayOptions o;
    o.cache_dir = cache;
    o.max_cache_mb = mb;
    return o;
  }
  // The cache directory's files, its scratch directory aside.
  std::vector<std::string> cached() const {
    std::vector<std::string> names = TempDir::entries_of(cache);
    names.erase(std::remove(names.begin(), names.end(), SCRATCH_DIR), names.end());
    return names;
  }
};

// The disk entry's name of `key` as the root's files are now.
std::string entry_name(const ColdTierGateway& gw, const std::string& key) {
  return std::filesystem::path(gw.cache_path(key)).filename().string();
}

void set_mtime(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(ColdTierCache, RamKeepsTheMostRecentWithinTheBudget) {
  Fixture f;
  const std::string a = f.put("a", 400 * KiB, 'a'), b = f.put("b", 400 * KiB, 'b'), c = f.put("c", 400 * KiB, 'c');
  ColdTierGateway gw(f.root.dir(), f.options(1));
  EXPECT_EQ(gw.cache_dir(), f.cache);
  EXPECT_EQ(gw.max_cache(), 1024 * KiB);
  auto held_b = gw.materialize("b");
  ASSERT_TRUE(gw.materialize("a"));
  ASSERT_TRUE(gw.materialize("b"));  // RAM hit: b becomes the most recent
  EXPECT_EQ(gw.mem_keys(), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(gw.materialize("a"));
  auto got_c = gw.materialize("c");  // 1200 KiB > 1 MiB: b, least recent, goes
  EXPECT_EQ(gw.mem_keys(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(*got_c, c);
  EXPECT_EQ(*held_b, b);  // an evicted entry stays whole for whoever holds it
  EXPECT_EQ(gw.misses(), 3u);
  EXPECT_EQ(gw.hits(), 2u);
  // A key that names nothing changes nothing.
  EXPECT_EQ(gw.materialize("missing"), nullptr);
  EXPECT_EQ(gw.misses(), 3u);
  EXPECT_EQ(gw.hits(), 2u);
  EXPECT_EQ(gw.mem_keys(), (std::vector<std::string>{"a", "c"}));
  // 2^44 MiB is 2^64 bytes: no budget at all, not a budget of zero.
  EXPECT_EQ(ColdTierGateway(f.root.dir(), f.options(int64_t(1) << 44)).max_cache(), UINT64_MAX);
  EXPECT_EQ(ColdTierGateway(f.root.dir(), f.options(-5)).max_cache(), 0u);
}

TEST(ColdTierCache, ZeroAndTooSmallBudgetsStillAnswer) {
  struct Case {
    int64_t mb;
    size_t size;
  };
  for (const Case& c : {Case{0, 10 * KiB}, Case{1, 1536 * KiB}}) {
    SCOPED_TRACE(c.mb);
    Fixture f;
    const std::string one = f.put("one", c.size, '1'), two = f.put("two", c.size, '2');
    ColdTierGateway gw(f.root.dir(), f.options(c.mb));
    EXPECT_EQ(*gw.materialize("one"), one);
    EXPECT_EQ(*gw.materialize("two"), two);
    // Over the budget on its own, an object is served but kept neither in
    // RAM nor on disk: the caches never exceed their budgets.
    EXPECT_EQ(gw.mem_keys(), std::vector<std::string>{});
    EXPECT_EQ(f.cached(), std::vector<std::string>{});
    EXPECT_EQ(*gw.materialize("one"), one);
    EXPECT_EQ(gw.misses(), 3u);
  }
}

TEST(ColdTierCache, DiskEntriesOutliveTheGatewayAndRefreshTheirTime) {
  Fixture f;
  for (const char* key : {"a", "b", "c", "d"}) f.put(key, 300 * KiB, key[0]);
  {
    ColdTierGateway first(f.root.dir(), f.options(1));
    for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(first.materialize(key));
  }
  ColdTierGateway gw(f.root.dir(), f.options(1));
  // The entry's content is what is served while the root's files stay the
  // same files (an entry is the object and its digest).
  const std::string earlier(300 * KiB, 'E');
  write_file(gw.cache_path("c"), gw.cache_entry("c", earlier));
  // An earlier run's entries, oldest first: a, b, c.
  for (const auto& [key, t] : {std::pair{"a", 1000}, {"b", 2000}, {"c", 3000}}) set_mtime(gw.cache_path(key), t);

  EXPECT_EQ(*gw.materialize("c"), earlier);
  EXPECT_EQ(*gw.materialize("a"), std::string(300 * KiB, 'a'));  // a disk hit makes a the most recent
  EXPECT_EQ(gw.hits(), 2u);
  EXPECT_EQ(gw.misses(), 0u);
  ASSERT_TRUE(gw.materialize("d"));  // over the budget: b is now the oldest
  std::vector<std::string> expected = {entry_name(gw, "a"), entry_name(gw, "c"), entry_name(gw, "d")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(f.cached(), expected);
}

TEST(ColdTierCache, EvictionRemovesOnlyItsOwnEntries) {
  Fixture f;
  f.put("k", 64 * KiB);
  std::filesystem::create_directories(f.cache);
  ::chmod(f.cache.c_str(), 0700);
  const std::vector<std::string> others = {"data.parquet", "x.tmp", std::string(40, 'A') + ".parquet",
                                           std::string(39, 'a') + ".parquet", "." + std::string(40, 'a') + ".parquet"};
  for (const std::string& name : others) write_file(f.cache + "/" + name, std::string(2048 * KiB, 'p'));
  ColdTierGateway gw(f.root.dir(), f.options(0));
  ASSERT_TRUE(gw.materialize("k"));
  std::vector<std::string> expected = others;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(f.cached(), expected);
}

TEST(ColdTierCache, ConcurrentMissesShowOnlyWholeEntries) {
  Fixture f;
  std::string data;
  for (int i = 0; data.size() < 3 * 1024 * KiB; ++i) data += std::to_string(i) + ",";
  f.root.write("big", data);
  ColdTierGateway gw(f.root.dir(), f.options(64));
  std::atomic<int> go{0}, whole{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      ++go;
      while (go.load() < 8) {
      }
      auto got = gw.materialize("big");
      if (got && *got == data) ++whole;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(whole.load(), 8);
  EXPECT_EQ(gw.hits() + gw.misses(), 8u);
  EXPECT_EQ(gw.builds(), 1u);  // the misses waited for one build
  EXPECT_EQ(f.cached(), std::vector<std::string>{entry_name(gw, "big")});
  EXPECT_EQ(read_file(gw.cache_path("big")), gw.cache_entry("big", data));
  EXPECT_EQ(gw.mem_keys(), std::vector<std::string>{"big"});
}

TEST(ColdTierCache, CacheDirectoryMustBePrivate) {
  TempDir scratch;
  const std::string real = scratch.path("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const std::string link = scratch.path("link");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::string shared = scratch.path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
  const std::string file = scratch.write("file", "x");
  auto refusal = [](const std::string& dir) {
    return "ValueError: cache directory " + dir + " is not private to this user; pass --cache";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {link, refusal(link)},
      {link + "/", refusal(link)},
      {shared, refusal(shared)},
      {file, "FileExistsError: [Errno 17] File exists: '" + file + "'"},
      {real, "no error"},
      {scratch.path("new/deeper"), "no error"},
  };
  for (const auto& [dir, expected] : cases) {
    GatewayOptions o;
    o.cache_dir = dir;
    EXPECT_EQ(test::error_of([&] { ColdTierGateway(scratch.dir(), o); }), expected) << dir;
  }
  struct stat st;
  ASSERT_EQ(::stat(scratch.path("new/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ColdTierCache, DefaultDirectoryIsPerUserAndPerRoot) {
  test::PrivateTmpdir tmp;
  TempDir one, two;
  const std::string top = tmp.dir().dir() + "/qv5_coldtier_cache-" + std::to_string(::geteuid());
  ColdTierGateway a(one.dir() + "/./", {}), b(two.dir(), {});
  EXPECT_EQ(a.root(), one.dir());
  EXPECT_EQ(a.cache_dir(), top + "/" + sha1_hex(one.dir()).substr(0, 16));
  EXPECT_EQ(b.cache_dir(), top + "/" + sha1_hex(two.dir()).substr(0, 16));
  struct stat st;
  ASSERT_EQ(::lstat(top.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Equal keys under two roots stay apart, also across restarts.
  one.write("a.parquet", "of root one");
  two.write("a.parquet", "of root two");
  EXPECT_EQ(*a.materialize("a.parquet"), "of root one");
  EXPECT_EQ(*ColdTierGateway(two.dir(), {}).materialize("a.parquet"), "of root two");
  EXPECT_EQ(*b.materialize("a.parquet"), "of root two");

  // A top level planted by someone else's hand (here: a link) is refused.
  std::filesystem::remove_all(top);
  ASSERT_EQ(::symlink(one.dir().c_str(), top.c_str()), 0);
  EXPECT_EQ(test::error_of([&] { ColdTierGateway(two.dir(), {}); }),
            "ValueError: cache directory " + top + " is not private to this user; pass --cache");
}

template <typename T>
T ok(arrow::Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.status().ToString());
  return std::move(r).ValueUnsafe();
}

std::shared_ptr<arrow::Table> sample_table() {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  for (int i = 0; i < 5; ++i) {
    (void)ids.Append(i * 7);
    (void)names.Append(i % 2 ? "a, \"quoted\" \xc3\xa9" : "plain");
  }
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())});
  return arrow::Table::Make(schema, {ok(ids.Finish()), ok(names.Finish())});
}

TEST(ColdTierObjects, ContainersBecomeParquetOrTheirOriginal) {
  Fixture f;
  const std::string parquet = f.root.path("src.parquet");
  {
    auto out = ok(arrow::io::FileOutputStream::Open(parquet));
    ASSERT_TRUE(parquet::arrow::WriteTable(*sample_table(), arrow::default_memory_pool(), out).ok());
    ASSERT_TRUE(out->Close().ok());
  }
  lakehouse::ToQv5Options to;
  to.out = f.root.path("t.parquet.qv5");
  const std::string notes = "id,note\n1,first, with comma\n2,second\n";
  f.root.write("notes.csv.src", notes);
  test::capture_stdout([&] {
    lakehouse::to_qv5(parquet, to);
    compress("log", f.root.path("notes.csv.src"), f.root.path("notes.csv.qv5"));
  });
  f.root.write("t.parquet", "a plain file the container wins over");

  ColdTierGateway gw(f.root.dir(), f.options(64));
  std::shared_ptr<const std::string> table_bytes, note_bytes;
  test::capture_stdout([&] {
    table_bytes = gw.materialize("t.parquet");
    note_bytes = gw.materialize("notes.csv");
  });
  ASSERT_TRUE(table_bytes);
  auto input = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(*table_bytes));
  auto reader = ok(parquet::arrow::OpenFile(input, arrow::default_memory_pool()));
  std::shared_ptr<arrow::Table> back = ok(reader->ReadTable());
  EXPECT_TRUE(back->Equals(*sample_table())) << back->ToString();
  // Written as a Parquet user's writer does by default: snappy pages.
  const auto meta = reader->parquet_reader()->metadata();
  for (int c = 0; c < meta->num_columns(); ++c)
    EXPECT_EQ(meta->RowGroup(0)->ColumnChunk(c)->compression(), parquet::Compression::SNAPPY) << c;
  ASSERT_TRUE(note_bytes);
  EXPECT_EQ(*note_bytes, notes);  // the original, not a Parquet rendering of it
  EXPECT_EQ(gw.misses(), 2u);
}

TEST(ColdTierObjects, ParquetRowGroupsHoldAtMostOneMebiRow) {
  arrow::Int64Builder ids;
  const int64_t rows = (int64_t{1} << 20) + 1000;
  ASSERT_TRUE(ids.Reserve(rows).ok());
  for (int64_t i = 0; i < rows; ++i) ids.UnsafeAppend(i % 1000);
  auto table = arrow::Table::Make(arrow::schema({arrow::field("id", arrow::int64())}), {ok(ids.Finish())});
  const std::string bytes = served_parquet_bytes(*table);
  auto input = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(bytes));
  auto reader = ok(parquet::arrow::OpenFile(input, arrow::default_memory_pool()));
  const auto meta = reader->parquet_reader()->metadata();
  ASSERT_EQ(meta->num_row_groups(), 2);
  EXPECT_EQ(meta->RowGroup(0)->num_rows(), int64_t{1} << 20);
  EXPECT_EQ(meta->RowGroup(1)->num_rows(), 1000);
  EXPECT_EQ(meta->RowGroup(1)->ColumnChunk(0)->compression(), parquet::Compression::SNAPPY);
}

TEST(ColdTierBuilds, ConcurrentMissesOfAContainerBuildItOnce) {
  Fixture f;
  const std::string parquet = f.root.path("src.parquet");
  {
    auto out = ok(arrow::io::FileOutputStream::Open(parquet));
    ASSERT_TRUE(parquet::arrow::WriteTable(*sample_table(), arrow::default_memory_pool(), out).ok());
    ASSERT_TRUE(out->Close().ok());
  }
  lakehouse::ToQv5Options to;
  to.out = f.root.path("t.parquet.qv5");
  test::capture_stdout([&] { lakehouse::to_qv5(parquet, to); });
  ColdTierGateway gw(f.root.dir(), f.options(64));
  constexpr int kThreads = 12;
  std::atomic<int> ready{0}, same{0};
  std::vector<std::shared_ptr<const std::string>> got(kThreads);
  test::capture_stdout([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) {
        }
        got[t] = gw.materialize("t.parquet");
      });
    for (auto& t : threads) t.join();
  });
  for (const auto& g : got)
    if (g && *g == *got[0]) ++same;
  EXPECT_EQ(same.load(), kThreads);
  EXPECT_EQ(gw.builds(), 1u);
  EXPECT_EQ(gw.hits() + gw.misses(), static_cast<uint64_t>(kThreads));
}

// Builds started together hold at most what the budget allows for builds
// (128 MiB beside a 1 MiB RAM budget): a plain file's build reserves twice
// its size (the copy and the bytes read back), so two 33 MiB files build one
// after the other, while a build larger than the allowance still runs,
// alone.
TEST(ColdTierBuilds, ConcurrentBuildsHoldTogetherAtMostTheirAllowance) {
  constexpr uint64_t MiB = uint64_t(1) << 20;
  struct Case {
    std::vector<uint64_t> sizes_mib;
    uint64_t peak_mib;
  };
  const std::vector<Case> cases = {{{33, 33, 33}, 66}, {{70, 4, 4}, 140}};
  for (const Case& c : cases) {
    Fixture f;
    for (size_t i = 0; i < c.sizes_mib.size(); ++i)
      f.put("k" + std::to_string(i), c.sizes_mib[i] * MiB, static_cast<char>('a' + i));
    GatewayOptions o = f.options(1);
    o.max_builds = 8;
    ColdTierGateway gw(f.root.dir(), o);
    std::atomic<int> ready{0};
    std::vector<uint64_t> got(c.sizes_mib.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < c.sizes_mib.size(); ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < static_cast<int>(c.sizes_mib.size())) {
        }
        const auto bytes = gw.materialize("k" + std::to_string(i));
        got[i] = bytes ? bytes->size() : 0;
      });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < c.sizes_mib.size(); ++i) EXPECT_EQ(got[i], c.sizes_mib[i] * MiB) << i;
    EXPECT_EQ(gw.builds(), c.sizes_mib.size());
    EXPECT_EQ(gw.peak_build_memory(), c.peak_mib * MiB) << c.sizes_mib[0];
  }
}

TEST(ColdTierBuilds, DiskCacheNeverExceedsItsBudget) {
  Fixture f;
  constexpr int kKeys = 24;
  for (int i = 0; i < kKeys; ++i) f.put("k" + std::to_string(i), 300 * KiB, static_cast<char>('a' + i));
  GatewayOptions o = f.options(1);
  o.max_builds = 4;
  ColdTierGateway gw(f.root.dir(), o);
  std::atomic<bool> done{false};
  uint64_t most = 0;
  std::thread watch([&] {
    while (!done.load()) {
      uint64_t total = 0;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(f.cache, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() != 48 || name.compare(40, 8, ".parquet") != 0) continue;
        const uintmax_t size = e.file_size(ec);
        if (!ec) total += size;  // else evicted while listed
      }
      most = std::max(most, total);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(gw.materialize("k" + std::to_string((i * 7 + t) % kKeys)));
    });
  for (auto& t : threads) t.join();
  done = true;
  watch.join();
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, gw.max_cache());
  EXPECT_LE(f.cached().size(), 3u);  // 3 x 300 KiB fit in 1 MiB, 4 do not
}

TEST(ColdTierScratch, DeadRunsLeftoversGoAtStartAndLiveOnesStay) {
  Fixture f;
  const std::string area = f.cache + "/" + SCRATCH_DIR;
  ::chmod(f.cache.c_str(), 0700);
  const std::vector<std::string> dead = test::dead_runs(area, 2);
  ASSERT_EQ(dead.size(), 2u);
  const std::string& dead1 = dead[0];
  const std::string& dead2 = dead[1];
  std::filesystem::create_directories(dead2 + "/sub");
  write_file(dead1 + "/table-abc123.qv5csv", "id,name\n1,secret\n");
  write_file(dead2 + "/sub/.0123.tmp", "half an entry");
  f.put("k", 10 * KiB);
  ColdTierGateway live(f.root.dir(), f.options(1));
  EXPECT_FALSE(std::filesystem::exists(dead1));
  EXPECT_FALSE(std::filesystem::exists(dead2));
  EXPECT_EQ(live.scratch_dir().rfind(area + "/run-", 0), 0u) << live.scratch_dir();
  // A second gateway on the same cache leaves the running one's scratch.
  write_file(live.scratch_dir() + "/in-use", "x");
  {
    ColdTierGateway second(f.root.dir(), f.options(1));
    EXPECT_TRUE(std::filesystem::exists(live.scratch_dir() + "/in-use"));
    ASSERT_TRUE(second.materialize("k"));
  }
  EXPECT_TRUE(std::filesystem::exists(live.scratch_dir() + "/in-use"));
  // Neither the entries nor eviction see the scratch directory.
  EXPECT_EQ(f.cached(), std::vector<std::string>{entry_name(live, "k")});
  EXPECT_TRUE(std::filesystem::is_directory(area));
}

TEST(ColdTierObjects, FailuresCacheAndCountNothing) {
  Fixture f;
  f.root.write("bad.parquet.qv5", "QV5 but not really a container");
  ASSERT_EQ(::mkdir(f.root.path("sub").c_str(), 0700), 0);
  ColdTierGateway gw(f.root.dir(), f.options(64));
  for (const std::string& key : std::vector<std::string>{"bad.parquet", "", "sub", std::string("a\0b", 3)})
    EXPECT_THROW(test::capture_stdout([&] { gw.materialize(key); }), Error) << key;
  EXPECT_EQ(gw.hits() + gw.misses(), 0u);
  EXPECT_EQ(gw.mem_keys(), std::vector<std::string>{});
  EXPECT_EQ(f.cached(), std::vector<std::string>{});
}

// A refusal is kept while the object's files stay the same files: a
// second read of a refused object answers it again without a build (the
// build counter does not move), told as already found; a changed file is
// read afresh.
TEST(ColdTierObjects, ARefusedObjectIsNotBuiltAgain) {
  Fixture f;
  const std::string parquet = f.root.path("t.parquet");
  {
    auto out = ok(arrow::io::FileOutputStream::Open(parquet));
    ASSERT_TRUE(parquet::arrow::WriteTable(*sample_table(), arrow::default_memory_pool(), out).ok());
    ASSERT_TRUE(out->Close().ok());
  }
  test::capture_stdout([&] { ASSERT_TRUE(tier_file(parquet, parquet + ".qv5")); });
  f.root.write("notes.txt.src", "one line\nanother line\n");
  test::capture_stdout([&] { compress("log", f.root.path("notes.txt.src"), f.root.path("notes.txt.qv5")); });
  const std::string table = read_file(parquet + ".qv5"), notes = read_file(f.root.path("notes.txt.qv5"));
  ColdTierGateway gw(f.root.dir(), f.options(64));
  uint64_t builds = 0;
  for (const auto& [key, container, good] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"t.parquet", "t.parquet.qv5", table},
                                                                      {"notes.txt", "notes.txt.qv5", notes}}) {
    SCOPED_TRACE(key);
    std::string bad = good;
    bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x01);
    f.root.write(container, bad);
    for (int attempt = 0; attempt < 3; ++attempt) {
      try {
        test::capture_stdout([&] { gw.materialize(key); });
        ADD_FAILURE() << "served";
      } catch (const s3::ObjectRefused& e) {
        EXPECT_EQ(e.first(), attempt == 0);
        EXPECT_EQ(std::string(e.what()).rfind("the object '" + key + "' cannot be read back: ", 0), 0u) << e.what();
      }
      EXPECT_EQ(gw.builds(), builds + 1) << "attempt " << attempt;
    }
    // Put right (another file under the name), the object is built and served.
    f.root.write(container, good);
    std::shared_ptr<const std::string> got;
    test::capture_stdout([&] { got = gw.materialize(key); });
    ASSERT_TRUE(got);
    EXPECT_EQ(gw.builds(), builds + 2);
    builds = gw.builds();
  }
  EXPECT_EQ(gw.hits() + gw.misses(), 2u);  // the refusals counted nothing
}

// What the memo keeps: failures that say something of the object's files
// (a damaged container, the engine's refusal, a read error of the medium),
// never the service's own (a full disk, no memory, a setting), and only
// for the very files they were found on.
TEST(ColdTierObjects, TheRefusalMemoKeepsOnlyWhatIsTheFiles) {
  TempDir dir("qv5-refusals-");
  dir.write("a", "one");
  const std::vector<s3::FileIdentity> files = {s3::FileIdentity::at(dir.path("a")),
                                                s3::FileIdentity::at(dir.path("missing"))};
  EXPECT_TRUE(files[0].present);
  EXPECT_FALSE(files[1].present);
  struct Case {
    std::string name;
    std::exception_ptr failure;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"damaged container", std::make_exception_ptr(QV5Error("stream body out of range")), true},
      {"engine refusal", std::make_exception_ptr(ExitRequest{2}), true},
      {"read error of the medium", std::make_exception_ptr(OSError(EIO, "a")), true},
      {"full disk", std::make_exception_ptr(OSError(ENOSPC, "cache")), false},
      {"no descriptors", std::make_exception_ptr(OSError(EMFILE, "a")), false},
      {"a setting", std::make_exception_ptr(SettingError("QV5_DECODE_LIMIT_MB")), false},
      {"no memory", std::make_exception_ptr(std::bad_alloc()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s3::RefusalMemo memo;
    const auto thrown = memo.keep("k", files, c.failure);
    EXPECT_EQ(thrown.has_value(), c.kept);
    EXPECT_EQ(memo.find("k", files).has_value(), c.kept);
    if (thrown) {
      EXPECT_TRUE(thrown->first());
      EXPECT_FALSE(memo.find("k", files)->first());
    }
  }
  // Another file under the name, or a file that appeared, is read afresh.
  s3::RefusalMemo memo;
  ASSERT_TRUE(memo.keep("k", files, std::make_exception_ptr(QV5Error("bad"))));
  dir.write("missing", "now here");
  EXPECT_FALSE(memo.find("k", {files[0], s3::FileIdentity::at(dir.path("missing"))}));
  dir.write("b", "two");
  EXPECT_FALSE(memo.find("k", {s3::FileIdentity::at(dir.path("b")), files[1]}));
  EXPECT_TRUE(memo.find("k", files));
  // At capacity the oldest found goes first.
  s3::RefusalMemo small(2);
  for (const char* key : {"x", "y", "z"}) small.keep(key, files, std::make_exception_ptr(QV5Error("bad")));
  EXPECT_EQ(small.size(), 2u);
  EXPECT_FALSE(small.find("x", files));
  EXPECT_TRUE(small.find("z", files));
}

// A link is served only when it resolves inside the root: one leading out
// (to a file, a container name, or through a parent link) is no object.
TEST(ColdTierObjects, LinksLeadingOutOfTheRootAreNotServed) {
  Fixture f;
  const std::string inside = f.put("inside.txt", 5, 'i');
  TempDir outside("qv5-coldtier-outside-");
  outside.write("hostname", "secret host\n");
  ASSERT_EQ(::symlink(outside.path("hostname").c_str(), f.root.path("hostname").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path("hostname").c_str(), f.root.path("other.qv5").c_str()), 0);
  ASSERT_EQ(::symlink(outside.dir().c_str(), f.root.path("up").c_str()), 0);
  ASSERT_EQ(::symlink("inside.txt", f.root.path("alias.txt").c_str()), 0);
  ColdTierGateway gw(f.root.dir(), f.options(64));
  EXPECT_EQ(gw.materialize("hostname"), nullptr);
  EXPECT_EQ(gw.materialize("other"), nullptr);
  EXPECT_EQ(gw.materialize("up"), nullptr);
  const auto alias = gw.materialize("alias.txt");
  ASSERT_TRUE(alias);
  EXPECT_EQ(*alias, inside);
  EXPECT_EQ(f.cached().size(), 1u);
}

TEST(ColdTierSummary, RatioIsRoundedToTwoDecimalsInShortestForm) {
  const std::vector<std::pair<TierSummary, std::string>> cases = {
      {{0, 0, 0, {}, {}}, "0"},      {{1, 1234, 617, {}, {}}, "2.0"},   {{1, 1000, 280, {}, {}}, "3.57"},
      {{1, 7, 2, {}, {}}, "3.5"},    {{1, 1005, 1000, {}, {}}, "1.0"},  {{1, 1015, 1000, {}, {}}, "1.01"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(s.ratio_text(), text) << s.parquet_bytes << "/" << s.qv5_bytes;
}


// ------------------------------------------------------- one identity

// One HTTP/1.0 exchange with the gateway on 127.0.0.1.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};
Reply http_call(uint16_t port, const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  test::LoopbackClient c(port);
  std::string head = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
  c.send(head + "\r\n");
  const std::string raw = c.read_reply(method == "HEAD");
  Reply r;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    const size_t eol = raw.find("\r\n", at);
    const std::string line = raw.substr(at, eol - at);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) r.headers[line.substr(0, colon)] = line.substr(colon + 2);
    at = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// A root holding a tiered table (t.parquet) and a plain log container
// (notes.log), each a version that another version replaces as tools do
// (a new file renamed over the old).
struct VersionedRoot : Fixture {
  void place(const std::string& key, int version) const {
    if (key == "t.parquet") {
      arrow::Int64Builder ids;
      arrow::StringBuilder names;
      for (int i = 0; i < 20 + version; ++i) {
        EXPECT_TRUE(ids.Append(i * (version + 1)).ok());
        EXPECT_TRUE(names.Append("v" + std::to_string(version) + "-" + std::to_string(i)).ok());
      }
      auto table = arrow::Table::Make(
          arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())}),
          {ok(ids.Finish()), ok(names.Finish())});
      const std::string parquet = scratch.path("t.parquet");
      auto out = ok(arrow::io::FileOutputStream::Open(parquet));
      ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out).ok());
      ASSERT_TRUE(out->Close().ok());
      // Made beside and renamed over the old, sidecar first: tiering
      // itself never replaces what stands at its names.
      test::capture_stdout([&] { ASSERT_TRUE(tier_file(parquet, scratch.path("t.parquet.qv5"))); });
      for (const char* name : {"t.parquet.qv5.schema.json", "t.parquet.qv5"}) {
        ASSERT_EQ(::rename(scratch.path(name).c_str(), root.path(name).c_str()), 0);
      }
      return;
    }
    std::string log;
    for (int i = 0; i < 20 + version; ++i)
      log += "2024-03-01 12:00:" + std::to_string(10 + i) + " INFO worker " + std::to_string(version) + " took job " +
             std::to_string(i) + "\n";
    const std::string src = scratch.write("notes.log.src", log);
    test::capture_stdout([&] { compress("log", src, scratch.path("notes.log.qv5")); });
    ASSERT_EQ(::rename(scratch.path("notes.log.qv5").c_str(), root.path("notes.log.qv5").c_str()), 0);
  }
  // One byte of `key`'s container changed in place (at SIZE_MAX: one in
  // the middle, flipped), its modification time put back: its size and
  // time say nothing changed.
  void damage_in_place(const std::string& key, size_t at, int value) const {
    const std::string path = root.path(key + ".qv5");
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string bytes = read_file(path);
    const size_t where = at == SIZE_MAX ? bytes.size() / 2 : at;
    const char now = value < 0 ? static_cast<char>(bytes[where] ^ 0x10) : static_cast<char>(value);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &now, 1, static_cast<off_t>(where)), 1);
    ::close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

// Every route of the gateway as one request of an object; a method the
// gateway answers without a row here fails the test below.
struct Route {
  std::string name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;  // OLD-ETAG, OLD-DATE: the object's before
};
std::vector<Route> all_routes() {
  return {
      {"GET", "GET", {}},
      {"range GET", "GET", {{"Range", "bytes=-8"}}},
      {"GET if none match", "GET", {{"If-None-Match", "OLD-ETAG"}}},
      {"GET if modified since", "GET", {{"If-Modified-Since", "OLD-DATE"}}},
      {"HEAD", "HEAD", {}},
  };
}

Reply ask(uint16_t port, const Route& route, const std::string& key, const std::string& old_etag,
          const std::string& old_date) {
  auto headers = route.headers;
  for (auto& [n, v] : headers) {
    if (v == "OLD-ETAG") v = old_etag;
    if (v == "OLD-DATE") v = old_date;
  }
  return http_call(port, route.method, "/" + key, headers);
}

// Every refusal the server layer makes before the gateway has the request
// (a head it cannot read or too large, a length, a coding, a method) is the
// gateway's error page, as its own errors are; a HEAD is told its length
// and gets no body.
TEST(ColdTierServer, TheLayersRefusalsAreItsErrorPage) {
  Fixture f;
  f.put("a.bin", 10);
  ColdTierGateway gw(f.root.dir(), f.options(64));
  gw.start();
  for (const test::LayerRefusal& r : test::layer_refusals("/a.bin")) {
    SCOPED_TRACE(r.what);
    const test::RawReply got = test::exchange_raw(gw.port(), r.request);
    EXPECT_EQ(got.status, r.status) << got.head;
    if (r.bare) {
      EXPECT_TRUE(got.bare()) << got.head;
      continue;
    }
    const std::string title = std::to_string(r.status) + " " + std::string(http::reason_phrase(r.status));
    const std::string page = "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head><body><h1>" + title +
                             "</h1><p>" + html_escape(r.why) + "</p></body></html>\n";
    EXPECT_TRUE(got.has("Content-Type: text/html;charset=utf-8")) << got.head;
    EXPECT_TRUE(got.has("Content-Length: " + std::to_string(page.size()))) << got.head;
    EXPECT_EQ(got.body, r.head ? "" : page);
  }
  gw.stop();
}

TEST(ColdTierIdentity, EveryRouteAnswered) {
  VersionedRoot f;
  f.place("notes.log", 0);
  ColdTierGateway gw(f.root.dir(), f.options(64));
  gw.start();
  std::set<std::string> in_table, answered;
  for (const Route& r : all_routes()) in_table.insert(r.method);
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"})
    if (http_call(gw.port(), method, "/notes.log").status / 100 == 2) answered.insert(method);
  EXPECT_EQ(answered, in_table);
  gw.stop();
}

// Whatever a route answers about an object comes from the files the object
// is now: after its container was replaced by another sound one, or changed
// in place with its size and modification time put back, every route of a
// gateway that had answered them all before (its caches warm), or that was
// restarted on its disk cache, answers as a gateway that never saw the old
// files.
TEST(ColdTierIdentity, NoRouteAnswersFromTheOldFiles) {
  struct Change {
    std::string name;
    std::function<void(const VersionedRoot&, const std::string&)> apply;
    bool sound;
  };
  const int log_id = CODEC_ID.at("log"), qcol_id = CODEC_ID.at("qcolumnar");
  const std::vector<Change> changes = {
      {"replaced by another sound container", [](const VersionedRoot& r, const std::string& k) { r.place(k, 1); },
       true},
      {"format byte 02 -> 03 in place", [](const VersionedRoot& r, const std::string& k) { r.damage_in_place(k, 3, 3); },
       false},
      {"codec id moved in place",
       [&](const VersionedRoot& r, const std::string& k) {
         r.damage_in_place(k, 4, k == "notes.log" ? qcol_id : log_id);
       },
       false},
      {"a payload byte changed in place",
       [](const VersionedRoot& r, const std::string& k) { r.damage_in_place(k, SIZE_MAX, -1); }, false},
  };
  const std::vector<Route> routes = all_routes();
  for (const std::string key : {"t.parquet", "notes.log"})
    for (const Change& change : changes)
      for (const bool restart : {false, true}) {
        SCOPED_TRACE(key + ", " + change.name + (restart ? ", restarted" : ", warm"));
        VersionedRoot f;
        f.place(key, 0);
        // An older time than any file written now: a replacement shows a
        // later one.
        const time_t then = ::time(nullptr) - 100;
        set_mtime(f.root.path(key + ".qv5"), then);
        std::optional<ColdTierGateway> gw;
        gw.emplace(f.root.dir(), f.options(64));
        gw->start();
        const Reply before = http_call(gw->port(), "GET", "/" + key);
        ASSERT_EQ(before.status, 200);
        const std::string old_etag = before.headers.at("ETag"), old_date = before.headers.at("Last-Modified");
        for (const Route& r : routes) ask(gw->port(), r, key, old_etag, old_date);
        change.apply(f, key);
        if (restart) {
          gw.reset();
          gw.emplace(f.root.dir(), f.options(64));
          gw->start();
        }
        // What a gateway that never saw the old files answers.
        GatewayOptions fresh_options = f.options(64);
        fresh_options.cache_dir = f.scratch.path("fresh-cache");
        ColdTierGateway fresh(f.root.dir(), fresh_options);
        fresh.start();
        for (const Route& r : routes) {
          SCOPED_TRACE(r.name);
          const Reply got = ask(gw->port(), r, key, old_etag, old_date);
          const Reply truth = ask(fresh.port(), r, key, old_etag, old_date);
          EXPECT_EQ(truth.status, change.sound ? (r.name == "range GET" ? 206 : 200) : 500);
          EXPECT_EQ(got.status, truth.status);
          EXPECT_EQ(got.body, truth.body);
          for (const char* h : {"ETag", "Last-Modified", "Content-Length", "Content-Range"}) {
            const auto g = got.headers.find(h), t = truth.headers.find(h);
            EXPECT_EQ(g == got.headers.end() ? "" : g->second, t == truth.headers.end() ? "" : t->second) << h;
          }
        }
        fresh.stop();
        gw->stop();
      }
}

// ------------------------------------------------------- disk entries

// What a reply says that the routes compare: its status, body and the
// headers that describe the object; "" when `got` says what `truth` says.
std::string differences(const Reply& got, const Reply& truth) {
  std::string said;
  if (got.status != truth.status)
    said += "status " + std::to_string(got.status) + ", not " + std::to_string(truth.status) + "\n";
  if (got.body != truth.body) said += "another body (" + std::to_string(got.body.size()) + " bytes)\n";
  for (const char* h : {"ETag", "Last-Modified", "Content-Length", "Content-Range"}) {
    const auto g = got.headers.find(h), t = truth.headers.find(h);
    const std::string gv = g == got.headers.end() ? "" : g->second, tv = t == truth.headers.end() ? "" : t->second;
    if (gv != tv) said += std::string(h) + " " + gv + ", not " + tv + "\n";
  }
  return said;
}

// A disk entry is served only while it is what was written for its very
// object: damaged between two runs, put under another object's name, or
// unreadable, every route of the restarted gateway, whichever asks first,
// answers as a gateway that never had the entry, and the entry is built
// again, whole, where the cache can keep it.
TEST(ColdTierEntries, ADamagedEntryIsBuiltAgainOnEveryRoute) {
  const std::vector<Route> routes = all_routes();
  const std::vector<std::string> keys = {"t.parquet", "notes.log"};
  for (const std::string& key : keys)
    for (const test::EntryDamage& damage : test::entry_damages())
      for (size_t first = 0; first < routes.size(); ++first) {
        SCOPED_TRACE(key + ", " + damage.name + ", first " + routes[first].name);
        const std::string other_key = key == keys[0] ? keys[1] : keys[0];
        VersionedRoot f;
        for (const std::string& k : keys) f.place(k, 0);
        std::string entry, other, old_etag, old_date;
        {
          ColdTierGateway gw(f.root.dir(), f.options(64));
          gw.start();
          const Reply before = http_call(gw.port(), "GET", "/" + key);
          ASSERT_EQ(before.status, 200);
          ASSERT_EQ(http_call(gw.port(), "GET", "/" + other_key).status, 200);
          old_etag = before.headers.at("ETag");
          old_date = before.headers.at("Last-Modified");
          entry = gw.cache_path(key);
          other = gw.cache_path(other_key);
          gw.stop();
        }
        ASSERT_TRUE(path_exists(entry));
        ASSERT_TRUE(path_exists(other));
        damage.apply(entry, other);
        GatewayOptions fresh_options = f.options(64);
        fresh_options.cache_dir = f.scratch.path("fresh-cache");
        ColdTierGateway fresh(f.root.dir(), fresh_options);
        fresh.start();
        std::vector<Reply> truth;
        for (size_t i = 0; i < routes.size(); ++i)
          truth.push_back(ask(fresh.port(), routes[(first + i) % routes.size()], key, old_etag, old_date));
        const auto check = [&] {
          ColdTierGateway gw(f.root.dir(), f.options(64));
          gw.start();
          for (size_t i = 0; i < routes.size(); ++i) {
            const Route& r = routes[(first + i) % routes.size()];
            EXPECT_EQ(differences(ask(gw.port(), r, key, old_etag, old_date), truth[i]), "") << r.name;
          }
          EXPECT_EQ(gw.builds(), 1u);
          gw.stop();
        };
        if (damage.unprivileged)
          test::expect_as_unprivileged(check);
        else
          check();
        // Built again and kept whole: the next run reads it from the disk.
        ColdTierGateway next(f.root.dir(), f.options(64));
        const auto bytes = next.materialize(key);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, *fresh.materialize(key));
        EXPECT_EQ(next.builds(), damage.kept ? 0u : 1u);
        EXPECT_EQ(next.hits(), damage.kept ? 1u : 0u);
        fresh.stop();
      }
}

// Whether a read-only bind mount can be made here (it takes CAP_SYS_ADMIN).
bool read_only_mounts_allowed(const std::string& dir) {
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  const bool ok = ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  ::umount2(dir.c_str(), MNT_DETACH);
  return ok;
}

// A cache that cannot take an entry: its disk full, or the cache turned
// read-only after the gateway started (its folder's mode, which stops a
// gateway without root's powers; a read-only mount, which stops anyone).
// Every route answers with the object, built outside the cache where the
// cache refuses even its scratch files, and kept in no entry, as an object
// over the budget is; an entry kept before still answers from the disk;
// once the cache can be written again, entries are kept again.
TEST(ColdTierEntries, ACacheThatCannotBeWrittenServesTheObjectUncached) {
  enum class World { full_disk, read_only_mode, read_only_mount };
  std::vector<std::pair<World, std::string>> worlds = {
      {World::read_only_mode, "its folder made read-only (mode 0500, no root powers)"}};
  {
    const TempDir probe("qv5-coldtier-probe-");
    const test::SmallDisk disk(probe.path("disk"));
    if (disk.mounted())
      worlds.push_back({World::full_disk, "its disk full"});
    else
      std::printf("not run: a full cache disk (%s)\n", disk.why().c_str());
    if (read_only_mounts_allowed(probe.dir()))
      worlds.push_back({World::read_only_mount, "a read-only mount over it"});
    else
      std::printf("not run: a read-only mount (not permitted here)\n");
  }
  const std::vector<Route> routes = all_routes();
  for (const auto& [world, world_name] : worlds)
    for (const std::string key : {"t.parquet", "notes.log", "plain.txt"}) {
      SCOPED_TRACE(world_name + ", " + key);
      VersionedRoot f;
      if (key == "plain.txt")
        f.put(key, 64 * KiB, 'p');
      else
        f.place(key, 0);
      std::optional<test::SmallDisk> disk;
      GatewayOptions options = f.options(64);
      if (world == World::full_disk) {
        disk.emplace(f.scratch.path("disk"));
        ASSERT_TRUE(disk->mounted()) << disk->why();
        options.cache_dir = disk->dir() + "/cache";
      }
      const std::string cache = *options.cache_dir;
      const auto refuse_writes = [&] {
        switch (world) {
          case World::full_disk: disk->fill(); break;
          case World::read_only_mode: ASSERT_EQ(::chmod(cache.c_str(), 0500), 0); break;
          case World::read_only_mount:
            ASSERT_EQ(::mount(cache.c_str(), cache.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
            ASSERT_EQ(::mount(nullptr, cache.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
                << std::strerror(errno);
            break;
        }
      };
      const auto allow_writes = [&] {
        switch (world) {
          case World::full_disk: disk->free(); break;
          case World::read_only_mode: ::chmod(cache.c_str(), 0700); break;
          case World::read_only_mount: ::umount2(cache.c_str(), MNT_DETACH); break;
        }
      };
      const auto in_world = [&](const std::function<void()>& check) {
        if (world == World::read_only_mode)
          test::expect_as_unprivileged(check);
        else
          check();
        allow_writes();
      };
      GatewayOptions fresh_options = f.options(64);
      fresh_options.cache_dir = f.scratch.path("fresh-cache");
      ColdTierGateway fresh(f.root.dir(), fresh_options);
      fresh.start();
      const Reply before = http_call(fresh.port(), "GET", "/" + key);
      ASSERT_EQ(before.status, 200);
      const std::string old_etag = before.headers.at("ETag"), old_date = before.headers.at("Last-Modified");
      std::vector<Reply> truth;
      for (const Route& r : routes) truth.push_back(ask(fresh.port(), r, key, old_etag, old_date));
      in_world([&] {
        ColdTierGateway gw(f.root.dir(), options);
        refuse_writes();
        gw.start();
        for (size_t i = 0; i < routes.size(); ++i)
          EXPECT_EQ(differences(ask(gw.port(), routes[i], key, old_etag, old_date), truth[i]), "") << routes[i].name;
        EXPECT_EQ(differences(http_call(gw.port(), "GET", "/" + key), before), "");
        EXPECT_EQ(test::TempDir::entries_of(cache), std::vector<std::string>{SCRATCH_DIR});
        // The half-made entry went with the failed attempt.
        EXPECT_EQ(test::TempDir::entries_of(gw.scratch_dir()), std::vector<std::string>{});
        gw.stop();
      });
      {
        ColdTierGateway gw(f.root.dir(), options);
        EXPECT_EQ(*gw.materialize(key), before.body);
        EXPECT_EQ(test::TempDir::entries_of(cache).size(), 2u);  // the entry and the scratch directory
      }
      // The entry now kept answers while the cache refuses writes again.
      in_world([&] {
        ColdTierGateway gw(f.root.dir(), options);
        refuse_writes();
        const auto bytes = gw.materialize(key);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, before.body);
        EXPECT_EQ(gw.hits(), 1u);
        EXPECT_EQ(gw.builds(), 0u);
      });
      fresh.stop();
    }
}

// The scratch folder moved away (or removed) under a live gateway, as a
// clean-up of scratch space may: it is made again, and objects are built
// and kept as before.
TEST(ColdTierScratch, AScratchFolderMovedAwayIsMadeAgain) {
  for (const std::string key : {"t.parquet", "notes.log", "plain.txt"}) {
    SCOPED_TRACE(key);
    VersionedRoot f;
    if (key == "plain.txt")
      f.put(key, 64 * KiB, 'p');
    else
      f.place(key, 0);
    GatewayOptions fresh_options = f.options(64);
    fresh_options.cache_dir = f.scratch.path("fresh-cache");
    ColdTierGateway fresh(f.root.dir(), fresh_options);
    ColdTierGateway gw(f.root.dir(), f.options(64));
    const std::string run = gw.scratch_dir();
    ASSERT_EQ(::rename((f.cache + "/" + SCRATCH_DIR).c_str(), f.scratch.path("moved").c_str()), 0);
    const auto bytes = gw.materialize(key);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, *fresh.materialize(key));
    EXPECT_EQ(f.cached(), std::vector<std::string>{entry_name(gw, key)});
    EXPECT_TRUE(std::filesystem::is_directory(run));
  }
}

// With no room in the temporary directory either, the object cannot be
// built anywhere: the reply says so (507 with its page, the cause in the
// log), never an empty 500.
TEST(ColdTierEntries, NoRoomAnywhereIsSaid) {
  for (const std::string key : {"t.parquet", "notes.log"}) {
    SCOPED_TRACE(key);
    VersionedRoot f;
    f.place(key, 0);
    const test::SmallDisk disk(f.scratch.path("disk"));
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    GatewayOptions small = f.options(64);
    small.cache_dir = disk.dir() + "/cache";
    ColdTierGateway gw(f.root.dir(), small);
    ASSERT_EQ(::mkdir((disk.dir() + "/tmp").c_str(), 0700), 0);
    const char* was = std::getenv("TMPDIR");
    const std::optional<std::string> old = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("TMPDIR", (disk.dir() + "/tmp").c_str(), 1);
    disk.fill();
    gw.start();
    Reply got;
    ::testing::internal::CaptureStderr();
    got = http_call(gw.port(), "GET", "/" + key);
    const std::string log = ::testing::internal::GetCapturedStderr();
    gw.stop();
    if (old)
      ::setenv("TMPDIR", old->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    EXPECT_EQ(got.status, 507);
    EXPECT_NE(got.body.find("507 Insufficient Storage"), std::string::npos) << got.body;
    EXPECT_NE(got.body.find("there is no space left to build the object"), std::string::npos) << got.body;
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
    EXPECT_EQ(test::TempDir::entries_of(*small.cache_dir), std::vector<std::string>{SCRATCH_DIR});
  }
}

// The gateways read a Delta table's ledger as every chained ledger is read:
// a line at a time with its chain checked as it is read, so lines that
// cannot be records cost nothing to skip, and one that does not hold at the
// end of a long ledger is named without the rest held in memory. Each case
// reads in a child whose address space may grow by 96 MiB.
TEST(DeltaLedger, LongLedgersAndLinesThatCannotBeRecordsAreReadInBoundedMemory) {
  constexpr size_t kLines = 100000;
  std::string sound, chain;
  for (size_t i = 0; i < kLines; ++i) {
    Json r = Json::object();
    r["path"] = "/t/part-" + std::to_string(i) + ".parquet";
    r["qv5_path"] = "/t/part-" + std::to_string(i) + ".parquet.qv5";
    r["action"] = "tiered";
    chain = record_chain(chain, r);
    sound += chained_line(r, chain);
  }
  std::string last_flipped = sound;
  last_flipped[last_flipped.size() - 4] ^= 0x01;
  const std::string line_ends(8 << 20, '\n'), crs(8 << 20, '\r');
  const struct {
    const char* name;
    const std::string& text;
    size_t places;        // what the ledger names, when it holds
    const char* refusal;  // after "the ledger PATH", or "" when it holds
  } cases[] = {
      {"a long sound ledger", sound, 2 * kLines, ""},
      {"a long ledger whose last chain does not hold", last_flipped, 0, " does not hold at line 100000"},
      {"8 MiB of line ends", line_ends, 0, ""},
      {"8 MiB of CRs", crs, 0, ""},
  };
  test::ChildCaps caps;
  caps.headroom = uint64_t(96) << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string ledger = dir.write(".qv5_delta_ledger.jsonl", c.text);
    const test::BoundedOutcome o = test::run_bounded(
        [&] {
          const size_t got = delta_tiered_places(ledger).size();
          if (got != c.places) throw ValueError("the ledger names " + std::to_string(got) + " places");
        },
        caps);
    if (*c.refusal) {
      EXPECT_EQ(o.how, "error");
      EXPECT_NE(o.message.find("the ledger " + ledger + c.refusal), std::string::npos) << o.message;
    } else {
      EXPECT_EQ(o.how, "ok") << o.message;
    }
  }
}

}  // namespace
}  // namespace qv5::cold_tier
