// The object store as a library over a temporary root, with TMPDIR pointed at
// a private directory that must be empty again after every operation.
#include "services/cloud/cloud_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/originals.hpp"
#include "core/numfmt.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"
#include "services/cloud/cloud_service.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/dead_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::cloud {
namespace {

using test::PrivateTmpdir;
using test::TempDir;

std::string csv_rows(int n, int seed = 0) {
  std::string s = "id,name,score\n";
  for (int i = 0; i < n; ++i)
    s += std::to_string(i) + ",name" + std::to_string((i * 7 + seed) % 13) + "," + std::to_string(i % 97 + seed) + "\n";
  return s;
}

// An engine that stores the upload as it is: fast, and its sizes are known.
EngineOps copy_engine() {
  EngineOps e;
  e.auto_select = [](const std::string&, const std::string&) { return Selection{"log", std::nullopt}; };
  e.compress = [](const std::string&, const std::string& in, const std::string& out, const CompressOptions&) {
    const Bytes data = read_file(in);
    write_file(out, data);
    return static_cast<uint64_t>(data.size());
  };
  e.decompress = [](const std::string& in, const std::string& out, uint64_t) { write_file(out, read_file(in)); };
  return e;
}

// The same, counting its decodes.
EngineOps counting_engine(const std::shared_ptr<std::atomic<int>>& decodes) {
  EngineOps e = copy_engine();
  e.decompress = [decodes](const std::string& in, const std::string& out, uint64_t) {
    ++*decodes;
    write_file(out, read_file(in));
  };
  return e;
}

class Store : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(scratch(), std::vector<std::string>{}); }
  // What the store left in the temporary directory (the root lives there too).
  std::vector<std::string> scratch() const {
    std::vector<std::string> out;
    for (const std::string& e : tmp_.entries())
      if (tmp_.dir().path(e) != root_.dir()) out.push_back(e);
    return out;
  }
  std::string file(const std::string& rel) const { return root_.dir() + "/" + rel; }
  // Every file under the root with its bytes, the scratch directory aside,
  // for "the store is unchanged".
  std::map<std::string, Bytes> snapshot() const {
    std::map<std::string, Bytes> out;
    for (auto it = std::filesystem::recursive_directory_iterator(root_.dir());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == SCRATCH_DIR) {
        it.disable_recursion_pending();
        continue;
      }
      out[it->path().string()] = it->is_regular_file() ? read_file(it->path().string()) : "<dir>";
    }
    return out;
  }

  PrivateTmpdir tmp_;
  TempDir root_{"qv5-cloud-root-"};
};

TEST_F(Store, KeyRules) {
  const CloudStore s(root_.dir() + "/./sub/../r");
  EXPECT_EQ(s.root(), root_.dir() + "/r");
  EXPECT_TRUE(std::filesystem::is_directory(root_.dir() + "/r"));
  // A key is one object: nothing is dropped or folded, so a key the file
  // system would merge with another is refused.
  for (const std::string& key : std::vector<std::string>{"", "///", "..", "a/../b", "a/..", "../a", "a\\b", "x:y", std::string("a\0b", 3),
                                std::string("a\nb"), std::string("a\x7f"), "/a/b/", "a/b/", "/a/b", "a//b",
                                "a/./b", ".", "./a", "a\xff", "a\xc3"}) {
    try {
      s.path(key);
      ADD_FAILURE() << "accepted " << key;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "invalid key");
    }
  }
  const std::vector<std::pair<std::string, std::string>> valid = {
      {"...", "....qv5"},   {"a..b", "a..b.qv5"}, {"..a/b..", "..a/b...qv5"}, {"a b", "a b.qv5"},
      {"a/b", "a/b.qv5"},   {"a/.b", "a/.b.qv5"}, {"\xc3\xa9", "\xc3\xa9.qv5"},
      {"logs/day1.csv", "logs/day1.csv.qv5"}};
  for (const auto& [key, rel] : valid) EXPECT_EQ(s.path(key), s.root() + "/" + rel) << key;
  EXPECT_EQ(s.path("a/b.csv", META_SUFFIX), s.root() + "/a/b.csv.qv5meta");
}

// The account of a put names the codec its container holds, read from the
// container: the raw fallback where the selected codec did not pay, never
// the codec that was selected.
TEST_F(Store, TheAccountNamesTheCodecTheContainerHolds) {
  CloudStore s(root_.dir());
  const struct {
    std::string key, data, codec;
    int id;
  } rows[] = {
      {"t.csv", csv_rows(300), "qcolumnar", 7},
      {"noise.log", test::noise_lines(60), "raw", 255},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    const Json m = s.put(r.key, r.data);
    EXPECT_EQ(m["codec"], r.codec);
    const Bytes container = read_file(file(r.key + ".qv5"));
    ASSERT_GT(container.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(container[4]), r.id);
    EXPECT_EQ(s.meta(r.key), m);
    EXPECT_EQ(s.get(r.key), r.data);
  }
}

TEST_F(Store, PutReplaceRemove) {
  CloudStore s(root_.dir());
  const std::string first = csv_rows(300), second = csv_rows(50, 3);

  EXPECT_THROW(s.put("../x", first), ValueError);
  const Json m = s.put("dir/t.csv", first, "text/csv");
  EXPECT_EQ(m["key"], "dir/t.csv");
  EXPECT_EQ(m["content_type"], "text/csv");
  EXPECT_EQ(m["orig_bytes"], first.size());
  EXPECT_EQ(m["compressed_bytes"], *file_size(file("dir/t.csv.qv5")));
  EXPECT_EQ(m["sha256"], sha256_hex(first));
  EXPECT_EQ(m["codec"], "qcolumnar");
  EXPECT_EQ(read_file(file("dir/t.csv.qv5meta")), json_dumps(m));
  EXPECT_EQ(s.get("dir/t.csv"), first);
  EXPECT_EQ(s.meta("dir/t.csv"), m);
  EXPECT_THROW(s.meta("dir//t.csv"), ValueError);

  const Json again = s.put("dir/t.csv", second);
  EXPECT_EQ(again["content_type"], "application/octet-stream");
  EXPECT_EQ(s.get("dir/t.csv"), second);
  Counters c = s.stats();
  EXPECT_EQ(c.keys(), std::vector<std::string>(COUNTER_NAMES.begin(), COUNTER_NAMES.end()));
  EXPECT_EQ(c.at("puts"), 2);
  EXPECT_EQ(c.at("orig_bytes_in"), static_cast<int64_t>(first.size() + second.size()));
  EXPECT_EQ(c.at("stored_bytes"), m["compressed_bytes"].get<int64_t>() + again["compressed_bytes"].get<int64_t>());

  // A key that needs a folder where a container stands, or whose container
  // would stand where a folder of other keys is: refused before any work,
  // nothing stored.
  s.put("x", std::string("plain"));
  s.put("k.qv5/y", std::string("below"));
  s.put("m.qv5meta/z", std::string("below"));
  const auto before = snapshot();
  for (const char* key : {"x.qv5/y", "x.qv5/y/z", "k", "m"}) EXPECT_THROW(s.put(key, first), KeyConflict) << key;
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(s.get("x"), "plain");
  EXPECT_EQ(s.get("k.qv5/y"), "below");

  EXPECT_TRUE(s.remove("dir/t.csv"));
  EXPECT_FALSE(path_exists(file("dir/t.csv.qv5")));
  EXPECT_FALSE(path_exists(file("dir/t.csv.qv5meta")));
  EXPECT_TRUE(std::filesystem::is_directory(file("dir")));
  EXPECT_EQ(s.get("dir/t.csv"), std::nullopt);
  EXPECT_FALSE(s.remove("dir/t.csv"));
  EXPECT_FALSE(s.remove("a/../b"));
  write_file(file("lone.qv5meta"), "{}");
  EXPECT_FALSE(s.remove("lone"));
  EXPECT_FALSE(path_exists(file("lone.qv5meta")));
  EXPECT_EQ(s.stats().at("deletes"), 1);
}

TEST_F(Store, MetaFallsBackToTheContainer) {
  CloudStore s(root_.dir());
  const std::string data = csv_rows(40);
  const Json stored = s.put("k.csv", data, "text/csv");
  const Json fallback = {{"key", "k.csv"},
                         {"content_type", "application/octet-stream"},
                         {"orig_bytes", data.size()},
                         {"compressed_bytes", stored["compressed_bytes"]},
                         {"sha256", sha256_hex(data)}};
  const Bytes sidecar = read_file(file("k.csv.qv5meta"));
  struct Case {
    const char* name;
    std::optional<Bytes> sidecar;  // nullopt: removed
    Json expected;
  };
  const std::vector<Case> cases = {{"intact", sidecar, stored},
                                   {"missing", std::nullopt, fallback},
                                   {"empty", Bytes(), fallback},
                                   {"not UTF-8", Bytes("{\"key\": \"\xff\"}"), fallback},
                                   {"not JSON", Bytes("{\"key\": "), fallback}};
  for (const Case& c : cases) {
    if (c.sidecar)
      write_file(file("k.csv.qv5meta"), *c.sidecar);
    else
      ::unlink(file("k.csv.qv5meta").c_str());
    const auto m = s.meta("k.csv");
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(json_dumps(*m), json_dumps(c.expected)) << c.name;
  }
  // A sidecar that records another digest is another object's: the
  // container answers. A sidecar without its container is no object.
  Json other = stored;
  other["sha256"] = sha256_hex("another body");
  write_file(file("k.csv.qv5meta"), json_dumps(other));
  EXPECT_EQ(json_dumps(*s.meta("k.csv")), json_dumps(fallback));
  write_file(file("k.csv.qv5meta"), sidecar);
  ::unlink(file("k.csv.qv5").c_str());
  EXPECT_EQ(s.meta("k.csv"), std::nullopt);
  ::unlink(file("k.csv.qv5meta").c_str());
  EXPECT_EQ(s.meta("k.csv"), std::nullopt);
  EXPECT_THROW(s.meta("a/.."), ValueError);
}

// Uploads are spooled under the root, never in the system temporary
// directory; a killed run's spool goes when the next store opens the root,
// and neither keys nor listings reach it.
TEST_F(Store, ScratchStaysUnderTheRootAndDeadRunsGo) {
  const std::string area = file(SCRATCH_DIR);
  const std::string dead = test::dead_run(area);
  std::filesystem::create_directories(dead + "/upload-x");
  write_file(dead + "/upload-x/in", csv_rows(40));
  write_file(dead + "/upload-x/out.qv5", "half a container");
  CloudStore s(root_.dir());
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_EQ(s.scratch_dir().rfind(area + "/run-", 0), 0u) << s.scratch_dir();
  // A second store over the same root is refused and leaves this one's
  // run as it is.
  write_file(s.scratch_dir() + "/busy.qv5", "x");
  EXPECT_THROW(CloudStore{root_.dir()}, RootInUse);
  EXPECT_TRUE(path_exists(s.scratch_dir() + "/busy.qv5"));

  s.put("a/.qv5-scratch/k", std::string("fine below the top"));
  EXPECT_EQ(s.list_keys(), std::vector<std::string>{"a/.qv5-scratch/k"});
  for (const char* key : {".qv5-scratch/x", "/./.qv5-scratch/x", ".//.qv5-scratch", ".qv5-scratch"}) {
    try {
      s.path(key);
      ADD_FAILURE() << "accepted " << key;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "invalid key");
    }
  }
}

TEST_F(Store, ListKeysInCodePointOrder) {
  CloudStore s(root_.dir());
  // Files under names no key maps to (placed by hand) are no objects.
  for (const char* rel : {"a.qv5", "a.b.qv5", "a0.qv5", "a/b.qv5", "a/.qv5", "b/c/d.qv5", ".qv5", "side.qv5meta",
                          "upper.QV5", "b/c/plain.txt", "x:y.qv5", "b/back\\slash.qv5"}) {
    std::filesystem::create_directories(std::filesystem::path(file(rel)).parent_path());
    write_file(file(rel), "x");
  }
  TempDir elsewhere("qv5-cloud-link-");
  write_file(elsewhere.path("hidden.qv5"), "x");
  std::filesystem::create_directory_symlink(elsewhere.dir(), file("linked"));

  EXPECT_EQ(s.list_keys(), (std::vector<std::string>{"a", "a.b", "a/b", "a0", "b/c/d"}));
  EXPECT_EQ(s.list_keys("a/"), (std::vector<std::string>{"a/b"}));
  EXPECT_EQ(s.list_keys("a"), (std::vector<std::string>{"a", "a.b", "a/b", "a0"}));
  EXPECT_EQ(s.list_keys("zz"), std::vector<std::string>{});
  // A page's walk: after a key, up to a limit.
  struct Page {
    std::string prefix;
    std::optional<std::string> after;
    size_t limit;
    std::vector<std::string> keys;
    bool cut;
  };
  const std::vector<Page> pages = {
      {"", "a.b", 100, {"a/b", "a0", "b/c/d"}, false},
      {"", "a/", 100, {"a/b", "a0", "b/c/d"}, false},
      {"", "a/b", 2, {"a0", "b/c/d"}, false},
      {"", std::nullopt, 3, {"a", "a.b", "a/b"}, true},
      {"", "a", 1, {"a.b"}, true},
      {"b/", "", 5, {"b/c/d"}, false},
      {"a", "a0", 5, {}, false},
  };
  for (const Page& p : pages) {
    bool cut = !p.cut;
    EXPECT_EQ(s.list_keys(p.prefix, p.after, p.limit, &cut), p.keys) << p.prefix << " " << p.after.value_or("-");
    EXPECT_EQ(cut, p.cut) << p.prefix << " " << p.after.value_or("-");
  }
}

// Listing pages against a straightforward listing of the same tree made at
// the same moment: every container under the root (the scratch directory
// aside) whose name a key maps to, all sorted by their bytes. Folders are
// indexed from one entry on, so these small folders page as a large one
// does; writes through the store, files placed or removed by hand, a
// restart and a damaged index file come between pages. A key is never
// listed twice and a key there throughout is never skipped; a walk with
// nothing changed after a restart reads no folder (the index answers).
TEST_F(Store, ListingPagesMatchAStraightforwardListing) {
  using namespace std::chrono_literals;
  CloudStoreOptions o;
  o.engine = copy_engine();
  o.listing_index_from = 1;
  o.listing_settle_ns = 100'000'000;
  std::vector<std::string> fixture = {"a",   "a-b", "a.b", "a/b", "a/b-c", "a/b.c", "a/b/c",
                                      "a/b0", "a0", "b/a", "z",   "\xc3\xa9"};
  for (int i = 0; i < 250; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "flat/k-%04d", i);
    fixture.push_back(key);
  }
  const auto reference = [](const CloudStore& s, const std::string& prefix, const std::optional<std::string>& after) {
    std::vector<std::string> keys;
    for (auto it = std::filesystem::recursive_directory_iterator(s.root());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const std::string rel = it->path().string().substr(s.root().size() + 1);
      if (rel == SCRATCH_DIR) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || !rel.ends_with(QV5_SUFFIX)) continue;
      const std::string key = rel.substr(0, rel.size() - std::strlen(QV5_SUFFIX));
      try {
        s.path(key);
      } catch (const ValueError&) {
        continue;
      }
      if (key.starts_with(prefix) && (!after || key > *after)) keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  // What comes after a page.
  struct Step {
    std::vector<std::string> put, remove;  // through the store
    std::vector<std::string> placed, unlinked;  // containers by hand
    bool restart = false;
    // Then a restart, every index file changed first: cut short, or given a
    // key with a ".." segment and a folder "../" that no read of its folder
    // gives, its count and digest made again.
    enum class Index { kept, cut_short, forged } index = Index::kept;
  };
  struct Case {
    std::string name, prefix;
    std::optional<std::string> after;
    size_t limit;
    std::map<size_t, Step> after_page;
  };
  const std::vector<Case> cases = {
      {"a flat folder across pages", "flat/", std::nullopt, 40, {}},
      {"a flat folder from a start-after", "flat/", "flat/k-0120", 100, {}},
      {"a prefix inside a flat folder, start-after before it", "flat/k-01", "flat/k-0", 7, {}},
      {"a prefix past the start-after", "flat/k-02", "a", 9, {}},
      {"the whole tree one key a page", "", std::nullopt, 1, {}},
      {"bytes, not path components: a/b, a-b, a.b, a0", "a", std::nullopt, 2, {}},
      {"a prefix ending inside a name", "a/b", std::nullopt, 1, {}},
      {"start-after a folder's text", "", "a/b/", 3, {}},
      {"start-after inside a folder", "", "a/b/a", 3, {}},
      {"start-after past every key", "", "\xc3\xa9", 5, {}},
      {"multi-byte keys after ASCII", "", "y", 5, {}},
      {"PUT and DELETE between pages of a flat folder",
       "flat/",
       std::nullopt,
       40,
       {{0, {{"flat/k-0005x", "flat/k-2000"}, {"flat/k-0100"}, {}, {}}},
        {2, {{}, {}, {}, {}, true}},
        {3, {{"flat/k-0189a"}, {"flat/k-0190", "flat/k-0001"}, {}, {}}}}},
      {"keys in new folders between pages",
       "",
       std::nullopt,
       30,
       {{0, {{"c/d/e", "a/b/c/d", "a/b/bb"}, {"a/b/c"}, {}, {}}}, {5, {{"flat/new/k"}, {"z"}, {}, {}}}}},
      {"containers placed and removed by hand between pages",
       "flat/",
       std::nullopt,
       40,
       {{1, {{}, {}, {"flat/k-0200x", "flat/k-0001y"}, {"flat/k-0210"}}},
        {3, {{}, {}, {"flat/k-0240z"}, {}, true}}}},
      {"a damaged index after a restart", "flat/", std::nullopt, 60,
       {{1, {{}, {}, {}, {}, false, Step::Index::cut_short}}}},
      {"an index holding a '..' key after a restart", "", std::nullopt, 60,
       {{1, {{}, {}, {}, {}, false, Step::Index::forged}}}},
  };
  // An index file's text with `extra` entry lines added in order, its count
  // and digest made again: whole, as far as its digest tells.
  const auto forged = [](const std::string& text, const std::vector<std::string>& extra) {
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(text.substr(at, nl - at));
    lines.pop_back();  // "end <digest>"
    std::vector<std::string> entries(lines.begin() + 3, lines.end());
    entries.insert(entries.end(), extra.begin(), extra.end());
    std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
      return a.substr(1) < b.substr(1);
    });
    std::string head = lines[1].substr(0, lines[1].rfind(' ') + 1) + std::to_string(entries.size());
    std::string body = lines[0] + "\n" + head + "\n" + lines[2] + "\n";
    for (const std::string& e : entries) body += e + "\n";
    return body + "end " + sha256_hex(body) + "\n";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = file(std::to_string(&c - cases.data()));
    {
      CloudStore s(root, o);
      for (const std::string& key : fixture) s.put(key, "object " + key + "\n");
      // Once the folders are older than the settling time, a listing keeps
      // (and writes) their indexes.
      std::this_thread::sleep_for(2 * std::chrono::nanoseconds(o.listing_settle_ns));
      EXPECT_EQ(s.list_keys(), reference(s, "", std::nullopt));
    }
    auto s = std::make_unique<CloudStore>(root, o);
    const std::set<std::string> before(fixture.begin(), fixture.end());
    std::set<std::string> touched;  // put or removed since
    std::set<std::string> listed;
    std::optional<std::string> after = c.after;
    bool changed = false;
    std::vector<std::string> forged_indexes;
    ::testing::internal::CaptureStderr();
    for (size_t page = 0;; ++page) {
      ASSERT_LT(page, 1000u);
      const std::vector<std::string> all = reference(*s, c.prefix, after);
      bool cut = false;
      const std::vector<std::string> keys = s->list_keys(c.prefix, after, c.limit, &cut);
      const std::vector<std::string> want(all.begin(), all.begin() + std::min(all.size(), c.limit));
      ASSERT_EQ(keys, want) << "page " << page << " after " << after.value_or("-");
      EXPECT_EQ(cut, all.size() > c.limit) << "page " << page;
      for (const std::string& key : keys) EXPECT_TRUE(listed.insert(key).second) << key << " listed twice";
      if (!cut) break;
      after = keys.back();
      const auto step = c.after_page.find(page);
      if (step == c.after_page.end()) continue;
      changed = true;
      const Step& st = step->second;
      for (const std::string& key : st.put) s->put(key, "new " + key + "\n");
      for (const std::string& key : st.remove) EXPECT_TRUE(s->remove(key)) << key;
      for (const std::string& key : st.placed) write_file(root + "/" + key + QV5_SUFFIX, "by hand\n");
      for (const std::string& key : st.unlinked) ASSERT_EQ(::unlink((root + "/" + key + QV5_SUFFIX).c_str()), 0);
      for (const auto* keys : {&st.put, &st.remove, &st.placed, &st.unlinked}) touched.insert(keys->begin(), keys->end());
      if (st.index != Step::Index::kept) {
        s.reset();
        for (const auto& e : std::filesystem::directory_iterator(root + "/" + SCRATCH_DIR + "/listing")) {
          const Bytes text = read_file(e.path().string());
          if (st.index == Step::Index::cut_short) {
            write_file(e.path().string(), text.substr(0, text.size() - 40));
            continue;
          }
          const std::string rel = text.substr(0, text.find('\n', text.find('\n', text.find('\n') + 1) + 1));
          const std::string folder = rel.substr(rel.rfind('\n') + 1);
          write_file(e.path().string(), forged(text, {"k" + folder + "..", "d" + folder + "../"}));
          forged_indexes.push_back(e.path().string());
        }
      }
      if (st.restart || st.index != Step::Index::kept) {
        s.reset();
        s = std::make_unique<CloudStore>(root, o);
      }
    }
    // A forged index that a page read was dropped and named, once (the
    // folder's read may then keep a sound one); one the walk never reached
    // again stays unread.
    const std::string said = ::testing::internal::GetCapturedStderr();
    size_t named = 0;
    for (const std::string& index : forged_indexes) {
      const std::string line = "warning: the listing index " + index + " of the folder '";
      const size_t at = said.find(line);
      EXPECT_EQ(at, said.rfind(line)) << said;
      if (at == std::string::npos) continue;
      ++named;
      if (path_exists(index)) {
        EXPECT_EQ(read_file(index).find("..\n"), std::string::npos) << index;
      }
    }
    EXPECT_EQ(named > 0, !forged_indexes.empty()) << said;
    if (forged_indexes.empty()) {
      EXPECT_EQ(said, "");
    }
    // Every key there throughout, within the walk's range, was listed.
    for (const std::string& key : before) {
      if (!touched.count(key) && key.starts_with(c.prefix) && (!c.after || key > *c.after)) {
        EXPECT_TRUE(listed.count(key)) << key << " skipped";
      }
    }
    if (!changed) {
      EXPECT_EQ(s->folders_read(), 0u) << "a folder was read whole although its index held";
    }
  }
}

// An index file is used only whole and of its folder as it is now: every
// cut, flipped byte or added byte, another identity or another folder gives
// nothing, never other entries.
TEST(ListingIndexFile, OnlyAWholeFileOfTheSameFolderIsRead) {
  s3::FileIdentity id;
  id.present = true;
  id.dev = 7;
  id.ino = 1234;
  id.size = 4096;
  id.mtime = {1700000000, 123};
  id.ctime = {1700000001, 456};
  FolderEntries entries;
  for (const auto& [text, folder] : std::vector<std::pair<std::string, bool>>{
           {"a/b0", false}, {"a/b", false}, {"a/b/", true}, {"a/b-c", false}})
    entries.add(text, folder);
  entries.sort();
  const std::string text = index_text("a/", id, entries);
  const std::optional<FolderEntries> read = parse_index(text, "a/", id);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), entries.size());
  const std::vector<std::pair<std::string_view, bool>> in_order = {
      {"a/b", false}, {"a/b-c", false}, {"a/b/", true}, {"a/b0", false}};
  for (size_t i = 0; i < in_order.size(); ++i) {
    EXPECT_EQ(entries.text(i), in_order[i].first);
    EXPECT_EQ(entries.folder(i), in_order[i].second);
    EXPECT_EQ(read->text(i), in_order[i].first);
    EXPECT_EQ(read->folder(i), in_order[i].second);
  }
  EXPECT_FALSE(parse_index(text, "b/", id));
  s3::FileIdentity later = id;
  later.ctime.tv_nsec += 1;
  EXPECT_FALSE(parse_index(text, "a/", later));
  for (size_t n = 0; n < text.size(); ++n) EXPECT_FALSE(parse_index(text.substr(0, n), "a/", id)) << "cut at " << n;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string flipped = text;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    EXPECT_FALSE(parse_index(flipped, "a/", id)) << "byte " << i;
  }
  EXPECT_FALSE(parse_index(text + "x", "a/", id));
  EXPECT_FALSE(parse_index(text + text, "a/", id));
}

TEST_F(Store, ReaderCacheFollowsTheContainer) {
  CloudStore s(root_.dir());
  s.put("t.csv", csv_rows(200));
  const ReaderPair first = s.reader_for("t.csv");
  ASSERT_TRUE(first.reader);
  EXPECT_EQ(first.names, (std::vector<std::string>{"id", "name", "score"}));
  EXPECT_EQ(s.reader_for("t.csv").reader, first.reader);  // a hit: the same reader

  // A rewritten container (another mtime) opens a new reader.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file("t.csv.qv5").c_str(), times, 0), 0);
  const ReaderPair refreshed = s.reader_for("t.csv");
  EXPECT_NE(refreshed.reader, first.reader);
  EXPECT_EQ(s.reader_for("t.csv").reader, refreshed.reader);

  // put and remove drop the entry of the key as given.
  EXPECT_TRUE(s.cached("t.csv"));
  s.put("t.csv", csv_rows(20));
  EXPECT_FALSE(s.cached("t.csv"));
  s.reader_for("t.csv");
  s.remove("t.csv");
  EXPECT_FALSE(s.cached("t.csv"));
  EXPECT_EQ(s.reader_for("t.csv").reader, nullptr);

  // Not queryable: absent and not remembered.
  s.put("noise.bin", std::string("\x01\x02\x03 not a table \xff"));
  EXPECT_EQ(s.reader_for("noise.bin").reader, nullptr);
  EXPECT_FALSE(s.cached("noise.bin"));
}

// A failed write leaves the root, the counters and the scratch space as they
// were, whichever engine step failed.
TEST_F(Store, FailedWritesChangeNothing) {
  const std::string original = csv_rows(30), upload = csv_rows(60, 5);
  CloudStore(root_.dir()).put("k.csv", original);
  const auto before = snapshot();

  struct Case {
    const char* name;
    std::function<void(EngineOps&)> break_it;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"decoded bytes differ",
       [](EngineOps& e) {
         e.decompress = [](const std::string& in, const std::string& out, uint64_t ceiling) {
           qv5::decompress(in, out, ceiling);
           Bytes b = read_file(out);
           b[b.size() / 2] ^= 1;
           write_file(out, b);
         };
       },
       "RuntimeError: verify_failed"},
      {"engine refuses its output",
       [](EngineOps& e) {
         e.compress = [](const std::string&, const std::string&, const std::string&, const CompressOptions&)
             -> uint64_t { throw ExitRequest{2}; };
       },
       "RuntimeError: verify_failed"},
      {"engine error",
       [](EngineOps& e) {
         e.compress = [](const std::string&, const std::string&, const std::string&, const CompressOptions&)
             -> uint64_t { throw QV5Error("bad input"); };
       },
       "QV5Error: bad input"},
  };
  for (const Case& c : cases) {
    CloudStoreOptions o;
    c.break_it(o.engine);
    CloudStore s(root_.dir(), o);
    try {
      s.put("k.csv", upload);
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.describe(), c.error) << c.name;
    }
    EXPECT_EQ(snapshot(), before) << c.name;
    EXPECT_EQ(s.stats().at("puts"), 0) << c.name;
    EXPECT_EQ(scratch(), std::vector<std::string>{}) << c.name;
  }
  EXPECT_EQ(CloudStore(root_.dir()).get("k.csv"), original);
}

// A put whose sidecar cannot be written (a full disk; here the file size
// limit, which only a sidecar with a long content type passes) fails with
// the store as it was: the old object whole under its key, no new key, no
// temporary file anywhere under the root.
TEST_F(Store, AFailedSidecarWriteLeavesTheOldObject) {
  for (const bool real_engine : {false, true}) {
    SCOPED_TRACE(real_engine ? "the engine" : "a copying engine");
    CloudStoreOptions o;
    if (!real_engine) o.engine = copy_engine();
    CloudStore s(root_.dir(), o);
    const std::string old_body = csv_rows(20), new_body = csv_rows(25, 1);
    const Json stored = s.put("d/k.csv", old_body, "text/csv");
    const auto before = snapshot();
    const std::string long_type = "text/csv; note=" + std::string(64 << 10, 'n');

    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 32 << 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    for (const char* key : {"d/k.csv", "d/new.csv", "top.csv"}) {
      try {
        s.put(key, new_body, long_type);
        ADD_FAILURE() << key;
      } catch (const OSError& e) {
        EXPECT_EQ(e.err(), EFBIG) << key;
      }
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(s.get("d/k.csv"), old_body);
    EXPECT_EQ(s.meta("d/k.csv"), stored);
    EXPECT_EQ(s.get("d/new.csv"), std::nullopt);
    EXPECT_EQ(s.list_keys(), std::vector<std::string>{"d/k.csv"});
    EXPECT_EQ(s.stats().at("puts"), 1);
    EXPECT_EQ(test::TempDir::entries_of(s.scratch_dir()), std::vector<std::string>{});
    s.remove("d/k.csv");
  }
}

// A key's folder that is a bind mount inside the root: another mount of the
// same file system, so the device numbers agree yet a rename into it fails
// with EXDEV. New and replaced objects under it are stored through a copy
// made in the folder, and nothing but the object is left there.
TEST_F(Store, AKeyFolderThatIsAnotherMountIsWritten) {
  const std::string source = file("src"), folder = file("data");
  ASSERT_EQ(::mkdir(source.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  if (::mount(source.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "a bind mount is not permitted here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{folder};
  write_file(file("probe"), "x");
  if (::rename(file("probe").c_str(), (folder + "/probe").c_str()) == 0 || errno != EXDEV) {
    ::unlink((folder + "/probe").c_str());
    ::unlink(file("probe").c_str());
    GTEST_SKIP() << "a rename into the bind mount does not fail here";
  }
  ::unlink(file("probe").c_str());

  const std::string first = csv_rows(40), second = csv_rows(60, 3);
  struct Step {
    std::string key, body;
  };
  for (const Step& step : std::vector<Step>{{"data/k.csv", first},       // a new key
                                            {"data/k.csv", second},      // replaced
                                            {"data/d/e.csv", first}}) {  // a new folder inside the mount
    SCOPED_TRACE(step.key);
    Json m;
    {
      CloudStore s(root_.dir());
      m = s.put(step.key, step.body, "text/csv");
      EXPECT_EQ(m["sha256"], sha256_hex(step.body));
      EXPECT_EQ(s.get(step.key), step.body);
      EXPECT_EQ(TempDir::entries_of(s.scratch_dir()), std::vector<std::string>{});
      EXPECT_EQ(s.stats().at("puts"), 1);
    }
    // The next store over the root reads the same object from the disk.
    EXPECT_EQ(CloudStore(root_.dir()).meta(step.key), m);
  }
  EXPECT_EQ(TempDir::entries_of(folder), (std::vector<std::string>{"d", "k.csv.qv5", "k.csv.qv5meta"}));
  EXPECT_EQ(TempDir::entries_of(folder + "/d"), (std::vector<std::string>{"e.csv.qv5", "e.csv.qv5meta"}));
}

// What writes of killed runs left beside the objects goes when a store opens
// the root; a live process's copy, other hidden files and objects stay.
TEST_F(Store, LeftoversOfKilledWritesGoAtStart) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child), live = std::to_string(::getppid());
  {
    CloudStoreOptions o;
    o.engine = copy_engine();
    CloudStore(root_.dir(), o).put("a/k.txt", std::string("kept"));
  }
  // An output temp file's mark: "PID-START-BOOT-PIDNS", this process's
  // start, boot and namespace with the ended child's id.
  const std::string mine = detail::process_mark();
  const std::string dead_mark = dead + mine.substr(mine.find('-'));
  const std::vector<std::string> stale = {".qv5-Ab12Cd.tmp", "a/.qv5-Zz99Yy.tmp", "a/.qv5putQw12Er.part",
                                          "a/.qv5put-" + dead + "-Ty56Ui.part", "a/.qv5-" + dead_mark + "-Gh34Jk.tmp"};
  const std::vector<std::string> stay = {"a/.qv5put-" + live + "-Op78As.part", ".qv5-notours.tmp", "a/.hidden",
                                         "a/k.txt.qv5", "a/k.txt.qv5meta", "a/.qv5-" + mine + "-Vb56Nm.tmp"};
  for (const std::string& rel : stale) write_file(file(rel), "left by a killed write");
  for (const std::string& rel : stay)
    if (!path_exists(file(rel))) write_file(file(rel), "x");
  CloudStoreOptions o;
  o.engine = copy_engine();
  const CloudStore s(root_.dir(), o);
  for (const std::string& rel : stale) EXPECT_FALSE(path_exists(file(rel))) << rel;
  for (const std::string& rel : stay) EXPECT_TRUE(path_exists(file(rel))) << rel;
  EXPECT_EQ(s.get("a/k.txt"), "kept");
}

// One store per root: the key locks are a process's own, so a second store
// over a root in use (whichever path reaches it), over a folder inside it
// or over a folder above it would let two conditional writes of one file
// both pass. It is refused, naming the holder where its owner file still
// does, whatever became of the holder's scratch folder, and takes nothing
// from it: not its run, not a write it has in progress beside the objects,
// not a folder made inside its root. The holder goes on serving (its
// scratch folder made again where it was moved away). Once the holder is
// gone the root opens again.
TEST_F(Store, OneStorePerRoot) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string name;
    std::string first;   // the holder's root, under the case's folder {r}
    std::string second;  // the second store's root as given
    std::string said;    // its refusal ({second} as made absolute; {holder}: "(pid N[, URL])")
    std::function<void(const std::string& r)> before;  // done to the holder's root first
    bool service = false;
  };
  const auto unlink_owner = [](const std::string& r) {
    ASSERT_EQ(::unlink((r + "/" + SCRATCH_DIR + "/owner").c_str()), 0);
  };
  const auto move_scratch = [](const std::string& r) {
    ASSERT_EQ(::rename((r + "/" + SCRATCH_DIR).c_str(), (r + "-scratch-moved").c_str()), 0);
  };
  const std::string served = "{second} is served by another qv5_cloud {holder}; one store per root";
  const std::string nameless = "{second} is served by another qv5_cloud; one store per root";
  const std::string inside = "{second} lies inside {r}, served by another qv5_cloud {holder}; one store per root";
  const std::string above = "{second} holds a folder served by another qv5_cloud; one store per root";
  const std::vector<Case> cases = {
      {"the same path", "", "{r}", served, nullptr},
      {"another spelling", "", "{r}/./sub/..", served, nullptr},
      {"a link to the root", "", "{r}-link", served, nullptr},
      {"a service over the root", "", "{r}", served, nullptr, true},
      {"a folder inside the root", "", "{r}/a", inside, nullptr},
      {"a new folder inside the root", "", "{r}/new/deeper", inside, nullptr},
      {"a link to a folder inside the root", "", "{r}-link/a", inside, nullptr},
      {"a folder above the root", "inner", "{r}", above, nullptr},
      {"a service over a folder above the root", "inner", "{r}", above, nullptr, true},
      {"the owner file removed", "", "{r}", nameless, unlink_owner},
      {"the scratch folder moved aside", "", "{r}", nameless, move_scratch},
  };
  CloudStoreOptions o;
  o.engine = copy_engine();
  for (const Case& c : cases)
    for (const bool serving : {false, true}) {
      SCOPED_TRACE(c.name + (serving ? ", serving" : ""));
      const std::string r = file(std::to_string(&c - cases.data()) + (serving ? "s" : ""));
      const std::string first_root = c.first.empty() ? r : r + "/" + c.first;
      std::filesystem::create_directories(first_root + "/a");
      ASSERT_EQ(::symlink(first_root.c_str(), (r + "-link").c_str()), 0);
      struct Unlink {
        std::string path;
        ~Unlink() {
          ::unlink(path.c_str());
          std::filesystem::remove_all(path.substr(0, path.size() - 5) + "-scratch-moved");
        }
      } unlink_link{r + "-link"};
      const auto filled = [&](std::string text, const std::map<std::string, std::string>& words) {
        for (const auto& [word, value] : words)
          for (size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += value.size())
            text.replace(at, word.size(), value);
        return text;
      };
      const std::string second = filled(c.second, {{"{r}", r}});
      const auto open_second = [&] {
        if (c.service)
          CloudService again(second);
        else
          CloudStore again(second);
      };
      {
        CloudStore first(first_root, o);
        first.put("a/k.txt", std::string("kept"));
        const std::string in_progress = first_root + "/a/.qv5-Ab12Cd.tmp";
        write_file(in_progress, "a sidecar on its way");
        write_file(first.scratch_dir() + "/busy", "x");
        const std::string address = serving ? "http://127.0.0.1:9" : "";
        if (serving) first.record_address(address);
        if (c.before) c.before(first_root);
        try {
          open_second();
          ADD_FAILURE() << "a second store opened";
        } catch (const RootInUse& e) {
          const std::string holder = "(pid " + pid + (serving ? ", " + address : "") + ")";
          EXPECT_EQ(e.what(),
                    filled(c.said, {{"{second}", abspath_normal(second)}, {"{holder}", holder}, {"{r}", r}}));
        }
        EXPECT_TRUE(path_exists(in_progress));
        EXPECT_FALSE(path_exists(r + "/new")) << "a folder was made inside the served root";
        // The holder serves on: reads and writes (its scratch folder made
        // again where it was moved away), its own run the only one.
        EXPECT_EQ(first.get("a/k.txt"), "kept");
        EXPECT_NO_THROW(first.put("a/k2.txt", std::string("written after")));
        EXPECT_EQ(first.get("a/k2.txt"), "written after");
        std::vector<std::string> runs;
        for (const std::string& e : test::TempDir::entries_of(first_root + "/" + SCRATCH_DIR))
          if (e.rfind("run-", 0) == 0) runs.push_back(first_root + "/" + SCRATCH_DIR + "/" + e);
        EXPECT_EQ(runs, std::vector<std::string>{first.scratch_dir()});
        if (!c.before) {
          EXPECT_TRUE(path_exists(first.scratch_dir() + "/busy"));
        }
        ::unlink(in_progress.c_str());
      }
      EXPECT_NO_THROW(open_second()) << "the first gone";
    }
}

// Tools that hold a folder under their own exclusive flock while they work
// on it (a table's changes, an archive run) meet a store whose root is
// that folder or lies inside it: neither waits for nor keeps out the
// other, whichever came first.
TEST_F(Store, AToolsFolderLockIsNotTheStores) {
  struct Case {
    std::string name;
    std::string locked;  // the folder a tool locks, under the case's folder {r}
    std::string root;    // the store's root
    bool tool_first;     // the tool holds its lock before the store starts
  };
  const std::vector<Case> cases = {
      {"a tool's folder as the root, the store first", "t", "t", false},
      {"a tool's folder as the root, the tool first", "t", "t", true},
      {"a tool's folder holding the root, the store first", "t", "t/store", false},
      {"a tool's folder holding the root, the tool first", "t", "t/store", true},
      {"a tool's folder two levels up, the store first", "t", "t/a/store", false},
      {"a tool's folder two levels up, the tool first", "t", "t/a/store", true},
      {"a tool's folder above a root not made yet, the tool first", "t", "t/new/store", true},
  };
  CloudStoreOptions o;
  o.engine = copy_engine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = file(std::to_string(&c - cases.data()));
    const std::string locked = r + "/" + c.locked;
    std::filesystem::create_directories(locked);
    if (c.root.find("new") == std::string::npos) std::filesystem::create_directories(r + "/" + c.root);
    const UniqueFd tool(::open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(tool.get(), 0);
    if (c.tool_first) {
      ASSERT_EQ(::flock(tool.get(), LOCK_EX | LOCK_NB), 0);
    }
    std::unique_ptr<CloudStore> store;
    try {
      store = std::make_unique<CloudStore>(r + "/" + c.root, o);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the store did not start: " << e.what();
      continue;
    }
    if (!c.tool_first) {
      EXPECT_EQ(::flock(tool.get(), LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    }
    store->put("k.txt", std::string("kept"));
    EXPECT_EQ(store->get("k.txt"), "kept");
  }
}

// A scratch without room for the verdict journal: the store goes on from
// what it keeps in memory, the log says once that the journal is not kept
// and why, the journal is left as it was, and the next run decodes again
// what the lost verdicts held and nothing else.
TEST_F(Store, AJournalWithoutRoomIsSaid) {
  const std::string area = file(SCRATCH_DIR);
  ASSERT_EQ(::mkdir(area.c_str(), 0700), 0);
  if (::mount("tmpfs", area.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{area};

  auto place = [&](const std::string& key) {
    std::filesystem::create_directories(std::filesystem::path(file(key)).parent_path());
    write_file(file(key + QV5_SUFFIX), "body of " + key + "\n");
  };
  auto decodes = std::make_shared<std::atomic<int>>(0);
  CloudStoreOptions o;
  o.engine = counting_engine(decodes);
  auto listing = [&](CloudStore& s) {
    const int before = *decodes;
    for (const std::string& key : s.list_keys()) EXPECT_EQ((*s.meta(key))["orig_bytes"], 9 + key.size()) << key;
    return *decodes - before;
  };
  for (int i = 0; i < 20; ++i) place("old/k" + std::to_string(i));
  {
    CloudStore s(root_.dir(), o);
    EXPECT_EQ(listing(s), 20);
  }
  const std::string journal = area + "/verdicts";
  const Bytes kept = read_file(journal);
  for (int i = 0; i < 20; ++i) place("new/k" + std::to_string(i));

  const std::string filler = area + "/filler";
  ::testing::internal::CaptureStderr();
  {
    CloudStore s(root_.dir(), o);
    EXPECT_EQ(listing(s), 20);  // the new objects
    {
      const UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      const std::string block(4096, 'f');
      while (::write(fd.get(), block.data(), block.size()) > 0) {
      }
      EXPECT_EQ(errno, ENOSPC);
    }
    EXPECT_EQ(listing(s), 0);  // from memory
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "warning: the verdict journal " + journal +
                      " is not kept (no space left on the device): objects decoded since its last write are decoded "
                      "again after a restart\n");
  EXPECT_EQ(read_file(journal), kept);
  EXPECT_EQ(test::TempDir::entries_of(area), (std::vector<std::string>{".lock", "filler", "owner", "verdicts"}));

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  {
    CloudStore s(root_.dir(), o);
    EXPECT_EQ(listing(s), 20);
  }
  CloudStore s(root_.dir(), o);
  EXPECT_EQ(listing(s), 0);
}

// The member a sidecar carries after "ts" when its version may share that
// second with another (a key written in the second its store started in).
std::string shared_mark(const Json& m) { return m.contains("ts_shared") ? ", \"ts_shared\": true" : ""; }

TEST_F(Store, SidecarTextAndRatio) {
  for (const auto& [orig, stored, text] : std::vector<std::tuple<uint64_t, uint64_t, std::string>>{
           {1000, 250, "4.0"}, {1000, 300, "3.333"}, {0, 10, "0.0"}, {0, 0, "0.0"}, {2, 3, "0.667"}})
    EXPECT_EQ(float_repr(storage_ratio(orig, stored)), text) << orig << "/" << stored;

  CloudStoreOptions o;
  o.engine = copy_engine();
  CloudStore s(root_.dir(), o);
  const Json m = s.put("d/\xc3\xbc.txt", std::string("abcd"), "text/plain; charset=\xc3\xa9");
  EXPECT_EQ(read_file(file("d/\xc3\xbc.txt.qv5meta")),
            "{\"key\": \"d/\\u00fc.txt\", \"content_type\": \"text/plain; charset=\\u00e9\", \"orig_bytes\": 4, "
            "\"compressed_bytes\": 4, \"ratio\": 1.0, \"sha256\": \"" +
                sha256_hex("abcd") + "\", \"codec\": \"log\", \"ts\": " + std::to_string(m["ts"].get<int64_t>()) +
                shared_mark(m) + "}");
}

// Whether a version may share its second with another, as the store records
// it when it writes the version: the one it replaced, one removed in that
// second, or, with no object in place, one a run before it may have removed
// in the second it started in. What it records is what a GET reads
// (alone_in_second); a sidecar without the member, as earlier builds wrote
// them, reads as alone, one without a time or placed by hand as not.
TEST_F(Store, ASharedSecondIsRecordedAsAVersionIsWritten) {
  CloudStoreOptions o;
  o.engine = copy_engine();
  CloudStore s(root_.dir(), o);
  constexpr int64_t kSecond = 1'000'000'000;
  auto clock_ns = [] {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * kSecond + t.tv_nsec;
  };
  auto next_second = [&] {
    const int64_t at = (clock_ns() / kSecond + 1) * kSecond + 5'000'000;
    while (clock_ns() < at) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  auto alone = [&](const std::string& key) { return s.find(key)->alone_in_second(); };
  // In the second the store started in, a new key's version may follow a
  // removal an earlier run made in it.
  const Json first = s.put("early.txt", std::string("a"));
  if (first["ts"].get<int64_t>() <= static_cast<int64_t>(s.t0())) {
    EXPECT_EQ(first["ts_shared"], true);
    EXPECT_FALSE(alone("early.txt"));
  }
  // Each way of making two versions in one second, made again until both
  // land in one (the second is asserted, never how fast the writes were).
  const struct {
    const char* key;
    std::function<void(const std::string&)> between;
    bool shared;
  } ways[] = {
      {"alone.txt", [&](const std::string&) { next_second(); }, false},
      {"replaced.txt", [](const std::string&) {}, true},
      {"removed.txt", [&](const std::string& key) { EXPECT_TRUE(s.remove(key)); }, true},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.key);
    bool landed = false;
    for (int attempt = 0; attempt < 10 && !landed; ++attempt) {
      next_second();
      const Json a = s.put(way.key, std::string("one"));
      way.between(way.key);
      const Json b = s.put(way.key, std::string("two"));
      if ((a["ts"] == b["ts"]) != way.shared) continue;
      landed = true;
      EXPECT_EQ(b.contains("ts_shared"), way.shared) << json_dumps(b);
      EXPECT_EQ(json_loads(read_file(file(std::string(way.key) + ".qv5meta"))), b);
      EXPECT_EQ(alone(way.key), !way.shared);
    }
    EXPECT_TRUE(landed);
  }
  // A sidecar an earlier build wrote (no member) reads as alone; one
  // without a time, or no sidecar at all, says nothing of the second.
  Json old = json_loads(read_file(file("alone.txt.qv5meta")));
  old.erase("ts_shared");
  write_file(file("alone.txt.qv5meta"), json_dumps(old));
  EXPECT_TRUE(alone("alone.txt"));
  old.erase("ts");
  write_file(file("alone.txt.qv5meta"), json_dumps(old));
  EXPECT_FALSE(alone("alone.txt"));
  std::filesystem::remove(file("alone.txt.qv5meta"));
  EXPECT_FALSE(alone("alone.txt"));
  EXPECT_EQ(s.get("alone.txt"), std::optional<Bytes>(Bytes("two")));
}

// User metadata follows the eight members; a condition sees the current
// object's tag, time and size (nothing when there is none) and stops the put with
// nothing written.
TEST_F(Store, UserMetadataAndConditions) {
  CloudStoreOptions o;
  o.engine = copy_engine();
  CloudStore s(root_.dir(), o);
  PutOptions with_meta;
  with_meta.user_meta = {{"owner", "ana"}, {"note", "caf\xe9"}};  // header bytes, one per character
  const Json m = s.put("u.txt", s.begin_upload(), with_meta);
  EXPECT_EQ(read_file(file("u.txt.qv5meta")),
            "{\"key\": \"u.txt\", \"content_type\": \"application/octet-stream\", \"orig_bytes\": 0, "
            "\"compressed_bytes\": 0, \"ratio\": 0.0, \"sha256\": \"" +
                sha256_hex("") + "\", \"codec\": \"log\", \"ts\": " + std::to_string(m["ts"].get<int64_t>()) +
                shared_mark(m) + ", \"user_meta\": {\"owner\": \"ana\", \"note\": \"caf\\u00e9\"}}");
  const auto v = s.validators("u.txt");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->first, "\"" + sha256_hex("").substr(0, 32) + "\"");
  EXPECT_EQ(v->second, m["ts"].get<int64_t>());
  EXPECT_EQ(s.validators("none"), std::nullopt);

  std::vector<std::optional<s3::Validators>> seen;
  PutOptions refuse;
  refuse.condition = [&](const std::optional<s3::Validators>& current) {
    seen.push_back(current);
    throw PreconditionFailed("no");
  };
  const auto before = snapshot();
  Upload up = s.begin_upload();
  up.write("new bytes");
  EXPECT_THROW(s.put("u.txt", std::move(up), refuse), PreconditionFailed);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(seen, (std::vector<std::optional<s3::Validators>>{s3::Validators{v->first, v->second, 0}}));

  // Asked twice when it lets the put go: before the work and under the lock.
  seen.clear();
  PutOptions allow;
  allow.condition = [&](const std::optional<s3::Validators>& current) { seen.push_back(current); };
  s.put("fresh.txt", s.begin_upload(), allow);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::nullopt);
}

// A temporary directory on another file system is never used: nothing is
// left there, and no temporary name beside the object.
TEST_F(Store, ScratchOnAnotherFileSystem) {
  struct stat shm {}, here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root_.dir().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  std::string tmpl = "/dev/shm/qv5-cloud-xdev-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string old = std::getenv("TMPDIR");
  ::setenv("TMPDIR", tmpl.c_str(), 1);
  CloudStore s(root_.dir());
  const std::string first = csv_rows(100), second = csv_rows(10, 1);
  s.put("x/k.csv", first);
  s.put("x/k.csv", second);
  const auto got = s.get("x/k.csv");
  ::setenv("TMPDIR", old.c_str(), 1);
  EXPECT_EQ(test::TempDir::entries_of(tmpl), std::vector<std::string>{});
  std::filesystem::remove_all(tmpl);
  EXPECT_EQ(got, second);
  EXPECT_EQ(test::TempDir::entries_of(file("x")), (std::vector<std::string>{"k.csv.qv5", "k.csv.qv5meta"}));
  struct stat st {};
  ASSERT_EQ(::stat(file("x/k.csv.qv5").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~process_umask());
}

// Writers of one key never leave one upload's container beside another's
// sidecar, and readers only ever see whole uploads.
TEST_F(Store, ConcurrentWritersOfOneKey) {
  CloudStoreOptions o;
  o.engine = copy_engine();
  CloudStore s(root_.dir(), o);
  std::vector<std::string> bodies;
  for (int i = 0; i < 8; ++i) bodies.push_back(std::string(1000 + 37 * i, static_cast<char>('a' + i)));
  const std::set<std::string> known(bodies.begin(), bodies.end());
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done) {
        try {
          const auto got = s.get("k");
          if (got && !known.count(*got)) ++bad_reads;
        } catch (const OSError&) {
          // the container was swapped between the check and the read
        }
      }
    });
  // Rounds of eight writers released together; after each, the object's two
  // files must agree.
  int mismatches = 0;
  for (int round = 0; round < 40; ++round) {
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
      writers.emplace_back([&, w] {
        while (!go) std::this_thread::yield();
        if (w == 7 && round % 5 == 4)
          s.remove("k");
        else
          s.put("k", bodies[static_cast<size_t>(w)]);
      });
    go = true;
    for (auto& t : writers) t.join();
    const auto got = s.get("k");
    const auto m = s.meta("k");
    if (!got || !m) {
      mismatches += got || m;  // a removal that came last leaves neither file
      continue;
    }
    if ((*m)["orig_bytes"] != got->size() || (*m)["sha256"] != sha256_hex(*got)) ++mismatches;
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(mismatches, 0);
}

// What a decode found is kept per container file: a store restarted over
// many objects lists them twice without a decode, and so does one whose
// share of verdicts in memory is far below the objects it lists. A
// container replaced or edited in place (its size and time put back) is
// decoded again; a journal damaged or foreign is passed over, never
// trusted, and rebuilt.
TEST_F(Store, VerdictsOutliveARestartAndTheMemoryCap) {
  const int n = 3000;
  std::map<std::string, std::string> bodies;
  for (int i = 0; i < n; ++i) {
    const std::string key = "logs/d" + std::to_string(i / 500) + "/app-" + std::to_string(i) + ".log";
    std::string body;
    for (int line = 0; line <= i % 7; ++line)
      body += "2026-12-15T10:" + std::to_string(10 + line) + ":00Z host" + std::to_string(i % 13) +
              " sshd[" + std::to_string(1000 + i) + "]: Accepted publickey for deploy\n";
    bodies[key] = body;
    std::filesystem::create_directories(std::filesystem::path(file(key)).parent_path());
    write_file(file(key + QV5_SUFFIX), body);
  }
  auto decodes = std::make_shared<std::atomic<int>>(0);
  CloudStoreOptions o;
  o.engine = counting_engine(decodes);
  o.verdicts_kept = 100;
  // A listing asks every object's account; the decodes it took. Every
  // account must be the object's own, whatever was kept.
  auto listing = [&](CloudStore& s) {
    const int before = *decodes;
    const std::vector<std::string> keys = s.list_keys();
    EXPECT_EQ(keys.size(), bodies.size());
    for (const std::string& key : keys) {
      const Json m = *s.meta(key);
      EXPECT_EQ(m["orig_bytes"], bodies.at(key).size()) << key;
      EXPECT_EQ(m["sha256"], sha256_hex(bodies.at(key))) << key;
    }
    return *decodes - before;
  };
  {
    CloudStore s(root_.dir(), o);
    EXPECT_EQ(listing(s), n);
    EXPECT_EQ(listing(s), 0);
    EXPECT_LE(s.verdicts_in_memory(), size_t{100 + 2048});
  }
  {
    CloudStore s(root_.dir(), o);
    EXPECT_EQ(listing(s), 0);
    EXPECT_EQ(listing(s), 0);
    EXPECT_LE(s.verdicts_in_memory(), size_t{100});
  }

  const std::string edited = "logs/d0/app-7.log", replaced = "logs/d1/app-600.log";
  {
    const std::string path = file(edited + QV5_SUFFIX);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::string body = bodies[edited];
    body[0] = '3';  // same size
    write_file(path, body);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    bodies[edited] = body;
    std::string other = bodies[replaced];
    other[1] = '1';
    write_file(file(replaced + ".new"), other);
    ASSERT_EQ(::rename(file(replaced + ".new").c_str(), file(replaced + QV5_SUFFIX).c_str()), 0);
    bodies[replaced] = other;
  }
  {
    CloudStore s(root_.dir(), o);
    EXPECT_EQ(listing(s), 2);
  }

  const std::string journal = root_.dir() + "/" + SCRATCH_DIR + "/verdicts";
  const Bytes sound = read_file(journal);
  ASSERT_EQ(sound.substr(0, sound.find('\n')), JOURNAL_HEAD);
  Bytes flipped = sound;
  flipped[flipped.size() / 2] ^= 0x04;
  Bytes lied = sound;  // a verdict whose checksum no longer holds
  const size_t digest = lied.find(sha256_hex(bodies.begin()->second));
  ASSERT_NE(digest, std::string::npos);
  lied[digest] = lied[digest] == '0' ? '1' : '0';
  const std::vector<std::pair<std::string, Bytes>> journals = {
      {"a flipped byte", flipped},
      {"a changed digest", lied},
      {"cut short", sound.substr(0, sound.size() / 3)},
      {"another program's file", "id,name\n1,two\n"},
      {"empty", ""},
  };
  for (const auto& [name, text] : journals) {
    SCOPED_TRACE(name);
    write_file(journal, text);
    {
      CloudStore s(root_.dir(), o);
      EXPECT_GT(listing(s), 0);
    }
    CloudStore s(root_.dir(), o);
    EXPECT_EQ(listing(s), 0);
  }
}

// The reader cache keeps the readers used last, within a count and within
// the container bytes they hold.
TEST_F(Store, TheReaderCacheIsCapped) {
  std::vector<std::string> keys;
  {
    CloudStore s(root_.dir());
    for (int i = 0; i < 5; ++i) {
      keys.push_back("t" + std::to_string(i) + ".csv");
      s.put(keys.back(), csv_rows(60 + i, i));
    }
  }
  auto size = [&](const std::string& key) { return *file_size(file(key + QV5_SUFFIX)); };
  struct Case {
    std::string name;
    size_t readers;
    uint64_t bytes;
    std::vector<std::string> used;
    std::vector<std::string> cached;
  };
  const std::vector<Case> cases = {
      {"by count", 3, uint64_t{1} << 30, {"t0.csv", "t1.csv", "t2.csv", "t0.csv", "t3.csv", "t4.csv"},
       {"t0.csv", "t3.csv", "t4.csv"}},
      {"by bytes", 100, size("t3.csv") + size("t4.csv"), {"t0.csv", "t1.csv", "t2.csv", "t3.csv", "t4.csv"},
       {"t3.csv", "t4.csv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudStoreOptions o;
    o.readers_kept = c.readers;
    o.reader_bytes_kept = c.bytes;
    CloudStore s(root_.dir(), o);
    for (const std::string& key : c.used) ASSERT_TRUE(s.reader_for(key).reader) << key;
    std::vector<std::string> cached;
    for (const std::string& key : keys)
      if (s.cached(key)) cached.push_back(key);
    EXPECT_EQ(cached, c.cached);
  }
}

}  // namespace
}  // namespace qv5::cloud
