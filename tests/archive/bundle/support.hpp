// Fixtures of the bundle tests: small inputs for the real codecs, bundles
// built by hand, and a guard that runs a block in another working directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/bundle/bundle.hpp"
#include "core/numfmt.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/scoped_codec.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::test {

// A typed table that the automatic choice sends to the queryable codec.
inline Bytes small_csv(int rows = 200) {
  Bytes s = "id,name,price,day\n";
  for (int i = 0; i < rows; ++i)
    s += std::to_string(i) + ",item" + std::to_string(i * 7 % 13) + "," + std::to_string(100 + i * 37 % 900) +
         "." + std::to_string(i % 10) + "5,2024-03-" + std::to_string(10 + i % 18) + "\n";
  return s;
}

// sshd log lines; `variant` changes the content.
inline Bytes sshd_log(int lines, int variant = 0) {
  Bytes s;
  for (int i = 0; i < lines; ++i)
    s += "Dec 10 06:0" + std::to_string(i % 10) + ":1" + std::to_string(variant % 10) + " LabSZ sshd[2420" +
         std::to_string(variant % 10) + "]: Failed password for root from 150.241.33." + std::to_string(i + variant) +
         " port 538" + std::to_string(10 + i % 90) + " ssh2\n";
  return s;
}

// A log too short for its structure to pay off: the raw fallback wins.
inline Bytes short_log() { return sshd_log(3); }

// Whether the codec of `domain` is part of this build.
// Changes the working directory for the life of the guard.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) throw std::runtime_error("getcwd failed");
    old_ = buf;
    if (::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir failed: " + dir);
  }
  ~ScopedCwd() {
    if (::chdir(old_.c_str()) != 0) std::abort();
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

// A raw-fallback inner container (stored back end) of `data`.
inline Bytes stored_container(BytesView data) {
  return qv5::detail::append_integrity(Bytes(MAGIC) + '\xFF' + '\x02' + Bytes(data), data);
}

// A bundle of the given inner containers and manifest records, built with
// the engine's pack, the way creation lays it out.
inline Bytes bundle_bytes(const std::vector<Bytes>& inners, const std::vector<bundle::EntryRecord>& recs) {
  StreamMap streams;
  std::vector<std::string> stored;
  for (size_t i = 0; i < inners.size(); ++i) {
    streams.set("e" + std::to_string(i), inners[i]);
    stored.push_back("e" + std::to_string(i));
  }
  streams.set("manifest", bundle::detail::manifest_text(recs));
  return Bytes(MAGIC) + '\x0C' + pack(streams, 9, B_XZ, stored).blob;
}

// A one-entry bundle per name, each entry holding `data` stored.
inline Bytes named_bundle(const std::vector<std::string>& names, BytesView data) {
  std::vector<Bytes> inners;
  std::vector<bundle::EntryRecord> recs;
  for (const std::string& n : names) {
    inners.push_back(stored_container(data));
    recs.push_back({n, static_cast<int64_t>(data.size()), sha256_hex(data), "log",
                    static_cast<int64_t>(inners.back().size())});
  }
  return bundle_bytes(inners, recs);
}

}  // namespace qv5::test
