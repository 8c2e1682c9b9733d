// Queryable containers of a few dozen kilobytes whose small streams (index,
// meta, row modes, paths, verbatim) carry a compressed run of 512 MiB, or
// whose index claims a grid whose records would take far more than the
// container allows: opened by the readers at their default limit in a
// child, each is refused before it holds more than the container allows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "core/compress.hpp"
#include "core/varint.hpp"
#include "readers/qv5reader.hpp"
#include "readers/range_reader.hpp"
#include "readers/remote.hpp"
#include "tests/support/bounded_child.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/queryable_grid.hpp"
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

StreamMap encoded(const std::string& domain, const std::string& text) {
  test::TempDir dir;
  return make_codec(domain)->encode(dir.write("in", text)).streams;
}

// `streams` of `domain` as a container: the streams the codec stores as they
// are stored, the others zstd, `grown`'s payload followed by `run` zero
// bytes in its frame.
Bytes packed(const std::string& domain, const StreamMap& streams, const std::string& grown, size_t run) {
  const std::vector<std::string> stored = make_codec(domain)->stored_streams();
  Bytes out = Bytes(MAGIC) + char(CODEC_ID.at(domain));
  put_varint(out, streams.size());
  for (const auto& [name, bytes] : streams) {
    put_varint(out, name.size());
    out += name;
    Bytes payload;
    if (name == grown) {
      out.push_back(char(B_ZSTD));
      payload = zstd_compress(bytes + Bytes(run, '\0'), 1);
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

// The container of `domain` for `text`, `grown`'s payload replaced by its
// own bytes and a run of 512 MiB of zeros in one zstd frame.
Bytes with_run(const std::string& domain, const std::string& text, const std::string& grown) {
  return packed(domain, encoded(domain, text), grown, size_t(512) << 20);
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

// A meta that claims 2^22 row groups over an index of 24 MiB of zero bytes:
// the run stays within what the container's size lets its streams inflate
// to, but each zero is a one-byte index entry whose record takes eighty.
// Every reader, at its default limit in a child, refuses the file before it
// makes the records: the reader of a whole file and the range reader as they
// open it, the remote reader in the query that first needs the index.
TEST(ReadersCrafted, AGrownGridIsHeldToWhatTheContainerAllows) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  const std::pair<std::string, std::string> kinds[] = {{"qjson", ndjson_rows()}, {"qcolumnar", csv_rows()}};
  for (const auto& [domain, text] : kinds) {
    const StreamMap streams =
        test::grown_grid(domain, encoded(domain, text), uint64_t(1) << 22, size_t(24) << 20);
    const Bytes container = packed(domain, streams, "index", 0);
    ASSERT_LT(container.size(), 65536u) << domain;
    test::TempDir dir;
    const std::string path = dir.write("c.qv5", container);
    struct Road {
      const char* name;
      std::function<void()> run;
    };
    const Road roads[] = {
        {"reader", [&] { QV5Reader r(path); }},
        {"range reader", [&] { RangeReader r(path); }},
        {"remote reader",
         [&] {
           // The server lives in the child, so that the fork copies no
           // thread of it.
           qv5::testing::HttpServer server([&](const qv5::testing::HttpRequest& req) {
             return qv5::testing::serve_bytes(req, container);
           });
           RemoteQV5 r(server.url("/c.qv5"));
           r.query({}, std::nullopt);
         }},
    };
    for (const Road& road : roads) {
      const std::string what = domain + " (" + road.name + ")";
      const test::BoundedOutcome o = test::run_bounded(
          [&] {
            ::unsetenv("QV5_DECODE_LIMIT_MB");
            road.run();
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
