// Queryable containers of a few dozen kilobytes whose small streams (index,
// meta, row modes, paths, verbatim) carry a compressed run of 512 MiB:
// opened by the readers at their default limit in a child, each is refused
// before its streams inflate past what the container's size allows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "core/compress.hpp"
#include "core/varint.hpp"
#include "readers/qv5reader.hpp"
#include "readers/range_reader.hpp"
#include "tests/support/bounded_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

std::string csv_rows() {
  std::string s = "id,city,amount\n";
  for (int i = 0; i < 400; ++i)
    s += std::to_string(1000 + i) + "," + (i % 3 ? "Lyon" : "\"Porto, PT\"") + "," + std::to_string(i * 7 % 300) + "\n";
  return s;
}

std::string ndjson_rows() {
  std::string s;
  for (int i = 0; i < 400; ++i)
    s += i % 9 ? "{\"ts\":" + std::to_string(1700000000 + i) + ",\"user\":" + std::to_string(i % 31) + "}\n"
               : "{\"heartbeat\":" + std::to_string(i) + "}\n";
  return s;
}

// The container of `domain` for `text`, `grown`'s payload replaced by its
// own bytes and a run of 512 MiB of zeros in one zstd frame.
Bytes with_run(const std::string& domain, const std::string& text, const std::string& grown) {
  test::TempDir dir;
  const std::unique_ptr<Codec> codec = make_codec(domain);
  const StreamMap streams = codec->encode(dir.write("in", text)).streams;
  const std::vector<std::string> stored = codec->stored_streams();
  Bytes out = Bytes(MAGIC) + char(CODEC_ID.at(domain));
  put_varint(out, streams.size());
  for (const auto& [name, bytes] : streams) {
    put_varint(out, name.size());
    out += name;
    Bytes payload;
    if (name == grown) {
      out.push_back(char(B_ZSTD));
      payload = zstd_compress(bytes + Bytes(size_t(512) << 20, '\0'), 1);
    } else if (std::find(stored.begin(), stored.end(), name) != stored.end()) {
      out.push_back(char(B_STORED));
      payload = bytes;
    } else {
      out.push_back(char(B_ZSTD));
      payload = zstd_compress(bytes, 3);
    }
    put_varint(out, payload.size());
    out += payload;
  }
  return out;
}

TEST(ReadersCrafted, SmallStreamsStopAtWhatTheContainerAllows) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  struct Row {
    std::string domain, text, stream;
  };
  const Row rows[] = {
      {"qjson", ndjson_rows(), "verbatim"}, {"qjson", ndjson_rows(), "row_modes"},
      {"qjson", ndjson_rows(), "paths"},    {"qjson", ndjson_rows(), "index"},
      {"qcolumnar", csv_rows(), "meta"},    {"qcolumnar", csv_rows(), "row_modes"},
      {"qcolumnar", csv_rows(), "verbatim"},
  };
  for (const Row& row : rows) {
    const Bytes container = with_run(row.domain, row.text, row.stream);
    ASSERT_LT(container.size(), 65536u) << row.domain << " " << row.stream;
    test::TempDir dir;
    const std::string path = dir.write("c.qv5", container);
    const std::function<void()> opens[] = {[&] { QV5Reader r(path); }, [&] { RangeReader r(path); }};
    for (size_t k = 0; k < 2; ++k) {
      const std::string what = row.domain + " " + row.stream + (k ? " (range reader)" : " (reader)");
      const test::BoundedOutcome o = test::run_bounded(
          [&] {
            ::unsetenv("QV5_DECODE_LIMIT_MB");
            opens[k]();
          },
          test::ChildCaps{uint64_t(768) << 20, 0});
      EXPECT_EQ(o.how, "error") << what << ": " << o.message;
      EXPECT_EQ(o.message.rfind("QV5Error: streams inflate past ", 0), 0u) << what << ": " << o.message;
      EXPECT_LE(o.grew, test::kDefaultsSlack) << what << ": grew " << o.grew / 1e6 << " MB";
    }
  }
}

}  // namespace
}  // namespace qv5
