// Bundle manifests that a few kilobytes make huge or deep: refused before
// they are parsed, in a child whose address space is capped.
#include <gtest/gtest.h>

#include <cstdlib>

#include "archive/bundle/bundle.hpp"
#include "core/compress.hpp"
#include "core/sha256.hpp"
#include "core/varint.hpp"
#include "tests/archive/bundle/support.hpp"
#include "tests/support/bounded_child.hpp"

namespace qv5 {
namespace {

// A bundle holding only `manifest` (and `entries` empty entry streams).
Bytes bundle_with_manifest(const Bytes& manifest, size_t entries = 0) {
  StreamMap s;
  for (size_t i = 0; i < entries; ++i) s.set("e" + std::to_string(i), Bytes());
  s.set("manifest", manifest);
  return Bytes(MAGIC) + char(bundle::BUNDLE_ID) + pack(s, 6).blob;
}

TEST(BundleManifestLimit, OversizedOrNestedManifestsAreRefused) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  const size_t depth = size_t(1) << 20;
  struct Case {
    const char* what;
    Bytes file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"1 MiB of nesting for no entry", bundle_with_manifest(Bytes(depth, '[') + Bytes(depth, ']')),
       "QV5Error: bundle manifest of 2097152 bytes for 0 entries"},
      // Far more than a few kilobytes of bundle allow: the manifest stops
      // inflating before it is whole.
      {"40 MiB of nesting for no entry", bundle_with_manifest(Bytes(40 * depth, '[') + Bytes(40 * depth, ']')),
       "QV5Error: streams inflate past 38 MB, more than 12358 bytes of container allow; set QV5_DECODE_LIMIT_MB "
       "above 4096 to decode it"},
      {"records nested in lists", bundle_with_manifest("[[[[]]]]", 1),
       "QV5Error: bundle manifest nested deeper than its records"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string path = dir.write("b.qv5", c.file);
    const test::BoundedOutcome o = test::run_bounded([&] { bundle::list_entries(path); });
    EXPECT_EQ(o.how, "error") << c.what << ": " << o.message;
    EXPECT_EQ(o.message, c.error) << c.what;
  }
  // A flat manifest within its bound still reads.
  test::TempDir dir;
  const std::string path = dir.write(
      "b.qv5", bundle_with_manifest(
                   R"([{"name": "a", "size": 0, "sha256": "", "codec": "log", "qv5_bytes": 0}])", 1));
  EXPECT_EQ(bundle::list_entries(path).size(), 1u);
}

// A bundle of one real entry whose stream carries a compressed run of
// 512 MiB after the entry's container: extracted at the default settings in
// a capped child, it is refused before the run is inflated, and the
// directories the extraction made are gone again.
TEST(BundleCrafted, EntryWithARunRefusedAndNothingLeft) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  test::TempDir dir;
  const Bytes data = test::sshd_log(300);
  const std::string original = dir.write("auth.log", data);
  CompressOptions o;
  o.quiet = true;
  compress("ssh", original, dir.path("inner.qv5"), o);
  const Bytes inner = read_file(dir.path("inner.qv5"));
  const std::string manifest = bundle::detail::manifest_text(
      {{"auth.log", static_cast<int64_t>(data.size()), sha256_hex(data), "ssh", static_cast<int64_t>(inner.size())}});
  Bytes file = Bytes(MAGIC) + '\x0C';
  put_varint(file, 2);
  const Bytes run = zstd_compress(inner + Bytes(size_t(512) << 20, '\0'), 1);
  const Bytes packed_manifest = zstd_compress(manifest, 3);
  for (const auto& [name, payload] : {std::pair<std::string, const Bytes*>{"e0", &run}, {"manifest", &packed_manifest}}) {
    put_varint(file, name.size());
    file += name;
    file.push_back(char(B_ZSTD));
    put_varint(file, payload->size());
    file += *payload;
  }
  ASSERT_LT(file.size(), 65536u);
  const std::string path = dir.write("b.qv5", file);
  const std::string out = dir.path("out/deeper");
  const test::BoundedOutcome o2 = test::run_bounded(
      [&] {
        ::unsetenv("QV5_DECODE_LIMIT_MB");
        bundle::extract(path, out, std::nullopt, /*quiet=*/true);
      },
      test::ChildCaps{uint64_t(768) << 20, 0});
  EXPECT_EQ(o2.how, "error") << o2.message;
  EXPECT_EQ(o2.message.rfind("QV5Error: streams inflate past ", 0), 0u) << o2.message;
  EXPECT_LE(o2.grew, test::kDefaultsSlack) << o2.grew / 1e6 << " MB";
  EXPECT_FALSE(path_exists(dir.path("out")));
}

}  // namespace
}  // namespace qv5
