// Bundle manifests that a few kilobytes make huge or deep: refused before
// they are parsed, in a child whose address space is capped.
#include <gtest/gtest.h>

#include "archive/bundle/bundle.hpp"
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
       "QV5Error: streams inflate past 38 MB, more than 12358 bytes of container allow; set QV5_DECODE_LIMIT_MB to "
       "decode it"},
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

}  // namespace
}  // namespace qv5
