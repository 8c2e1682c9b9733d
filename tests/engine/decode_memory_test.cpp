// Crafted containers whose payloads decode to far more than the lines they
// describe: streams decoded at once stay within one decode limit together,
// and bytes no line uses end the decode with an error, not a small output
// reported as a success.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/compress.hpp"
#include "core/decode_budget.hpp"
#include "core/varint.hpp"
#include "tests/support/bounded_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

constexpr uint64_t kLimitMb = 64;
constexpr uint64_t kLimit = kLimitMb << 20;

// The peak resident size of this process since the last reset, in bytes.
uint64_t peak_resident() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      uint64_t kb = 0;
      in >> kb;
      return kb << 10;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

// Starts a new peak: the resident size from here on.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

// A zstd frame of `n` copies of `fill` after `head`: a few kilobytes.
Bytes zstd_of(const Bytes& head, size_t n, char fill = '\0') {
  return zstd_compress(head + Bytes(n, fill), 1);
}

// The streams of a small real-shaped file under `domain`.
StreamMap encoded(const std::string& domain, const std::string& text) {
  test::TempDir dir;
  const std::string in = dir.write("in", text);
  return make_codec(domain)->encode(in).streams;
}

std::string log_lines() {
  std::string s;
  for (int i = 0; i < 200; ++i)
    s += "2024-05-0" + std::to_string(i % 9 + 1) + " 10:00:" + std::to_string(10 + i % 50) + " INFO worker " +
         std::to_string(i % 7) + " served /api/item/" + std::to_string(i * 31) + " in " + std::to_string(i % 90) +
         " ms\n";
  return s;
}

std::string ssh_lines() {
  std::string s;
  for (int i = 0; i < 200; ++i)
    s += "Dec 10 06:55:" + std::to_string(10 + i % 50) + " LabSZ sshd[" + std::to_string(24200 + i) +
         "]: Failed password for invalid user admin from 173.234.31." + std::to_string(i % 250) + " port " +
         std::to_string(38000 + i) + " ssh2\n";
  return s;
}

// `streams` packed with every stream as a zstd frame, `grown` replaced by
// `payload` (already a zstd frame).
Bytes container_with(const std::string& domain, const StreamMap& streams,
                     const std::vector<std::string>& grown, const std::function<Bytes(const Bytes&)>& payload) {
  Bytes out = Bytes(MAGIC) + char(CODEC_ID.at(domain));
  put_varint(out, streams.size());
  for (const auto& [name, bytes] : streams) {
    put_varint(out, name.size());
    out += name;
    out.push_back(char(B_ZSTD));
    bool grow = false;
    for (const auto& g : grown) grow = grow || g == name;
    const Bytes p = grow ? payload(bytes) : zstd_compress(bytes, 3);
    put_varint(out, p.size());
    out += p;
  }
  return out;
}

TEST(DecodeMemory, StreamsDecodedAtOnceShareOneLimit) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow pages blur the resident size";
  // Four streams of 0.9x the limit each, decoded on four threads against one
  // budget: together they may hold about one limit, never four.
  const Bytes bomb = zstd_of("", kLimit / 10 * 9, 'a');
  ASSERT_LT(bomb.size(), 16384u);
  DecodeBudget budget(kLimit);
  std::vector<Bytes> held(4);
  std::vector<int> refused(4, 0);
  ASSERT_TRUE(reset_peak());
  const uint64_t before = peak_resident();
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < held.size(); ++i)
      threads.emplace_back([&, i] {
        try {
          held[i] = detail::backend_decompress(bomb, B_ZSTD, budget);
        } catch (const DecodeLimitExceeded&) {
          refused[i] = 1;
        }
      });
    for (auto& t : threads) t.join();
  }
  const uint64_t grew = peak_resident() - before;
  EXPECT_GE(refused[0] + refused[1] + refused[2] + refused[3], 3);
  // One limit, a charge step per thread and one buffer copy while growing.
  EXPECT_LT(grew, 2 * kLimit + (uint64_t(32) << 20)) << grew / 1e6 << " MB";
}

struct Crafted {
  const char* name;
  std::string domain;
  std::vector<std::string> grown;  // streams whose payload is replaced
  bool keep_bytes;                 // true: the stream's own bytes, `sep`, then zeros
  const char* sep;
  size_t zeros;
  uint64_t limit_mb;
  std::string expected;  // the start of the error the decode ends with
};

TEST(DecodeMemory, CraftedStreamsEndInAnError) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  const StreamMap log = encoded("log", log_lines());
  const StreamMap ssh = encoded("ssh", ssh_lines());
  // Each container is a few kilobytes: its streams stop inflating at what
  // its size allows, before the limit or the rule on unused bytes is met.
  const std::string unused = "QV5Error: streams inflate past ";
  const Crafted cases[] = {
      // 100 MiB of bytes no line asks for, within the limit: the lenient
      // readers skip them, so the decode would hold them all for an output
      // of a few kilobytes and report a success. A line feed first in the
      // streams of joined entries, so that the zeros are entries of their
      // own rather than the last one grown.
      {"log vars", "log", {"vars"}, true, "\n", 100 << 20, 128, unused},
      {"log tids", "log", {"tids"}, true, "", 100 << 20, 128, unused},
      {"ssh pids", "ssh", {"pids"}, true, "", 100 << 20, 128, unused},
      {"ssh hosts", "ssh", {"hosts"}, true, "\n", 100 << 20, 128, unused},
      // A template table just under the limit, which the decoder would
      // hold several times over.
      {"ssh templates", "ssh", {"templates"}, true, "\n", 60 << 20, kLimitMb, unused},
      // Every stream just under the limit: together far past it.
      {"log all", "log", {"meta", "templates", "flags", "tids", "vars", "verbatim"}, false, "", 60 << 20, kLimitMb,
       unused},
      {"ssh all",
       "ssh",
       {"flags", "months", "days", "times", "hosts", "pids", "template_ids", "vars", "rawmsgs", "verbatim"},
       false,
       "",
       60 << 20,
       kLimitMb,
       unused},
  };
  for (const Crafted& c : cases) {
    const StreamMap& streams = c.domain == "log" ? log : ssh;
    const Bytes container = container_with(c.domain, streams, c.grown, [&](const Bytes& own) {
      return zstd_of(c.keep_bytes ? own + c.sep : Bytes(), c.zeros);
    });
    ASSERT_LT(container.size(), 65536u) << c.name;
    const test::BoundedOutcome o = test::decompress_bounded(container, c.limit_mb);
    EXPECT_EQ(o.how, "error") << c.name << ": " << o.message;
    EXPECT_EQ(o.message.substr(0, c.expected.size()), c.expected) << c.name << ": " << o.message;
  }
}

}  // namespace
}  // namespace qv5
