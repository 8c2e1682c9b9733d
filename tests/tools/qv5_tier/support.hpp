// Shared pieces of the bucket agent's tests: a wrapper over any S3Api that
// counts calls and lets a test break or change one, an engine stand-in
// whose steps a test can spoil, and the moto peer of the s3_peer fixture.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "core/files.hpp"
#include "engine/engine_ops.hpp"
#include "services/s3_common/s3_client.hpp"
#include "tools/qv5_tier/tier.hpp"

namespace qv5::tier::test {

// Counts every call by operation name ("list", "list_versions", "head",
// "head_version", "get", "put", "delete", "get_small", "put_small") and runs `before` ahead of each call,
// which may throw to break it. The run's lock (keys under LOCK_DIR) passes
// through unwatched: the tests of the lock watch it themselves.
struct Watched : s3::S3Api {
  s3::S3Api& inner;
  std::map<std::string, int> calls;
  std::vector<std::string> tokens;  // the token of every list_page call
  std::vector<s3::DeleteTarget> deletes;  // what every delete_object call named
  std::function<void(const std::string& op, const std::string& key)> before;
  // Hands the store's version listing on one entry per page, each page
  // pointing at the next through the store's own markers.
  bool one_version_per_page = false;
  // Edits each page of the version listing as the store handed it on.
  std::function<void(s3::VersionPage&)> edit_versions;

  explicit Watched(s3::S3Api& s) : inner(s) {}
  void note(const std::string& op, const std::string& key) {
    ++calls[op];
    if (before) before(op, key);
  }
  int total() const {
    int n = 0;
    for (const auto& [op, c] : calls) n += c;
    return n;
  }
  static bool lock(const std::string& key) { return key.starts_with(LOCK_DIR); }
  s3::ListPage list_page(const std::string& b, const std::string& p, const std::string& t) override {
    if (lock(p)) return inner.list_page(b, p, t);
    tokens.push_back(t);
    note("list", p);
    return inner.list_page(b, p, t);
  }
  s3::VersionPage list_versions_page(const std::string& b, const std::string& p, const std::string& km,
                                     const std::string& vm) override {
    note("list_versions", p);
    s3::VersionPage page = inner.list_versions_page(b, p, km, vm);
    if (edit_versions) edit_versions(page);
    if (!one_version_per_page || page.entries.size() <= 1) return page;
    page.entries.resize(1);
    page.is_truncated = true;
    page.next_key_marker = page.entries[0].key;
    page.next_version_id_marker = page.entries[0].version_id;
    return page;
  }
  std::optional<s3::ObjectHead> head(const std::string& b, const std::string& k) override {
    note("head", k);
    return inner.head(b, k);
  }
  std::optional<s3::ObjectHead> head_version(const std::string& b, const std::string& k,
                                             const std::string& v) override {
    note("head_version", k);
    return inner.head_version(b, k, v);
  }
  s3::ObjectHead get_to_file(const std::string& b, const std::string& k, const std::string& path) override {
    note("get", k);
    return inner.get_to_file(b, k, path);
  }
  std::string put_file(const std::string& path, const std::string& b, const std::string& k,
                       const s3::PutCondition& c = {}) override {
    note("put", k);
    return inner.put_file(path, b, k, c);
  }
  s3::DeleteOutcome delete_object(const std::string& b, const std::string& k, const s3::DeleteTarget& t) override {
    if (lock(k)) return inner.delete_object(b, k, t);
    deletes.push_back(t);
    note("delete", k);
    return inner.delete_object(b, k, t);
  }
  std::optional<s3::SmallObject> get_small(const std::string& b, const std::string& k, uint64_t cap) override {
    if (lock(k)) return inner.get_small(b, k, cap);
    note("get_small", k);
    return inner.get_small(b, k, cap);
  }
  s3::PutOutcome put_small(const std::string& b, const std::string& k, BytesView body,
                           const s3::PutCondition& c) override {
    if (lock(k)) return inner.put_small(b, k, body, c);
    note("put_small", k);
    return inner.put_small(b, k, body, c);
  }
};

// An engine stand-in: "log" for every file, the archive is "Z" + the bytes
// (plus `grow` extra bytes), decoding drops them again. With `run_length`,
// a file of one repeated byte becomes "R<count>:<byte>" instead, so an
// archive is smaller than its original. `spoil_decode` flips the first
// decoded byte; `before_compress` runs first.
struct FakeEngine {
  size_t grow = 0;
  bool run_length = false;
  bool spoil_decode = false;
  std::function<void()> before_compress;

  EngineOps ops() {
    EngineOps e;
    e.auto_select = [](const std::string&, const std::string& optimize) {
      EXPECT_EQ(optimize, "query");
      return Selection{"log", std::nullopt};
    };
    e.compress = [this](const std::string&, const std::string& in, const std::string& out,
                        const CompressOptions& o) -> uint64_t {
      EXPECT_TRUE(o.keep_queryable);
      EXPECT_TRUE(o.quiet);
      EXPECT_EQ(o.preset, 9);
      if (before_compress) before_compress();
      const Bytes original = read_file(in);
      if (run_length && !original.empty() && original.find_first_not_of(original[0]) == Bytes::npos) {
        const Bytes data = "R" + std::to_string(original.size()) + ":" + original[0];
        write_file(out, data);
        return data.size();
      }
      const Bytes data = "Z" + original + std::string(grow, '+');
      write_file(out, data);
      return data.size();
    };
    e.decompress = [this](const std::string& in, const std::string& out, uint64_t) {
      const Bytes archive = read_file(in);
      if (archive.starts_with("R")) {
        const size_t colon = archive.find(':');
        write_file(out, Bytes(std::stoul(archive.substr(1, colon - 1)), archive.at(colon + 1)));
        return;
      }
      Bytes data = archive.substr(1);
      data.resize(data.size() - grow);
      if (spoil_decode && !data.empty()) data[0] = static_cast<char>(data[0] ^ 1);
      write_file(out, data);
    };
    return e;
  }
};

// QV5_MOTO_URL of the running s3_peer fixture; fails the test without it.
inline std::string moto_url() {
  const char* dir = std::getenv("QV5_SERVICES_DIR");
  if (dir) {
    const std::string env = read_file(std::string(dir) + "/moto/services.env");
    const std::string name = "QV5_MOTO_URL=";
    const size_t at = env.find(name);
    if (at != std::string::npos) {
      const size_t end = env.find('\n', at);
      return env.substr(at + name.size(), end == std::string::npos ? std::string::npos : end - at - name.size());
    }
  }
  ADD_FAILURE() << "moto is not running: run this test through ctest (fixture s3_peer)";
  return "";
}

inline s3::ClientOptions moto_options() {
  s3::ClientOptions o;
  o.endpoint = moto_url();
  o.credentials = s3::Credentials{"AK", "SK", ""};
  return o;
}

// A fresh bucket with a name of its own, made with a signed PUT that
// carries `headers`.
inline std::string make_bucket_with(s3::S3Client& c, const s3::HeaderMap& headers) {
  static std::atomic<int> n{0};
  std::random_device rd;
  const std::string name = "t-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" + std::to_string(rd() % 100000);
  s3::S3Request r;
  r.http.method = "PUT";
  r.bucket = name;
  r.extra_headers = headers;
  const HttpResponse resp = c.send(r);
  EXPECT_EQ(resp.status, 200) << resp.body;
  return name;
}

inline std::string make_bucket(s3::S3Client& c) { return make_bucket_with(c, {}); }

}  // namespace qv5::tier::test
