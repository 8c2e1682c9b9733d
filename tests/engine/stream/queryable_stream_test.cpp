// The queryable streaming compress against the batch encode of the same codec.
#include <gtest/gtest.h>

#include <functional>

#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "engine/stream.hpp"
#include "stream_support.hpp"

#if defined(QV5_HAVE_QUERYABLE_COLUMNAR)
#include "codecs/queryable_columnar/queryable_columnar.hpp"
#endif
#if defined(QV5_HAVE_QUERYABLE_NDJSON)
#include "codecs/queryable_ndjson/queryable_ndjson.hpp"
#endif

namespace qv5::stest {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

Bytes table(int rows) {
  Bytes csv = "id,city,temp,note\n";
  const char* cities[] = {"Oslo", "Lima", "Pune", "Graz"};
  for (int i = 0; i < rows; ++i)
    csv += std::to_string(1000 + i) + "," + cities[i % 4] + "," + std::to_string(i % 37 - 5) +
           "." + std::to_string(i % 10) + ",n" + std::to_string(i * 31 % 97) + "\n";
  csv += "short,row\n";
  return csv;
}

// Events of one shape with a few lines of others, none last.
Bytes events(int rows) {
  Bytes s;
  for (int i = 0; i < rows; ++i) {
    if (i % 17 == 5) {
      s += "{\"heartbeat\": " + std::to_string(i) + "}\n";
      continue;
    }
    s += "{\"ts\": " + std::to_string(1700000000 + i * 7) + ", \"kind\": \"k" + std::to_string(i % 5) +
         "\", \"tags\": [" + std::to_string(i % 3) + "], \"ok\": " + (i % 2 ? "true" : "false") + "}\n";
  }
  return s;
}

TEST(QueryableStream, MatchesTheBatchEncode) {
  struct Case {
    std::string codec, file;
    int id;
    Bytes data;
  };
  const Case cases[] = {{"qcolumnar", "t.csv", 7, table(300)}, {"qjson", "t.ndjson", 8, events(300)}};
  for (const Case& c : cases) {
    for (std::optional<int64_t> rg : {std::optional<int64_t>(), std::optional<int64_t>(64)}) {
      if (!has_codec(c.codec)) GTEST_SKIP() << c.codec << " not in this build";
      SCOPED_TRACE(c.codec + (rg ? " row group 64" : " default row group"));
      TempDir dir;
      const Bytes& csv = c.data;
      const std::string in = dir.write(c.file, csv);
      QueryableStreamOptions o;
      o.preset = 1;
      o.row_group = rg;
      const std::string out = dir.path("t.qv5");
      CaptureStdout();
      const uint64_t size = compress_queryable_streaming(c.codec, in, out, o);
      auto report = lines_of(GetCapturedStdout());
      const Bytes file = read_file(out);
      EXPECT_EQ(size, file.size());

      CodecOptions copts;
      copts.row_group = rg;
      auto batch = make_codec(c.codec, copts);
      EncodeResult enc = batch->encode(in, std::nullopt);
      EXPECT_FALSE(enc.streams.contains("bloom"));
      Bytes expected(MAGIC);
      expected.push_back(static_cast<char>(c.id));
      expected += pack(enc.streams, 1, B_XZ, batch->stored_streams()).blob;
      EXPECT_EQ(file, detail::append_integrity(expected, csv));

      ASSERT_EQ(report.size(), 5u);
      EXPECT_EQ(report[0], "[" + c.codec + " stream] " + c.file);
      EXPECT_EQ(report[1], "  original : " + group_digits(static_cast<int64_t>(csv.size()), 14) + " bytes");
      EXPECT_EQ(report[2].rfind("  QV-5     : " + group_digits(static_cast<int64_t>(size), 14) + " bytes  (", 0), 0u);
      EXPECT_NE(report[2].find("% of original)  [bounded-memory]"), std::string::npos);
      EXPECT_EQ(report[3].rfind("  stats    : {", 0), 0u);
      EXPECT_NE(report[3].find("'streaming': True"), std::string::npos);
      EXPECT_EQ(report[4].rfind("  LOSSLESS (byte-for-byte): True   (", 0), 0u);

      CaptureStdout();
      decompress(out, dir.path("back.csv"));
      GetCapturedStdout();
      EXPECT_EQ(read_file(dir.path("back.csv")), csv);
    }
  }
}

#if defined(QV5_HAVE_QUERYABLE_NDJSON)
// Events of three shapes, about `bytes` long: two thirds of the lines are
// verbatim, so at a few megabytes that stream is encoded as it comes, in
// many pieces, rather than held and packed whole.
Bytes three_event_shapes(size_t bytes) {
  Bytes s;
  for (uint64_t i = 0; s.size() < bytes; ++i) {
    const std::string ts = std::to_string(1700000000000 + i * 37), id = std::to_string(i * 7919 % 100003);
    switch (i % 3) {
      case 0:
        s += "{\"ts\":" + ts + ",\"kind\":\"view\",\"page\":\"/p/" + id + "\",\"ms\":" + std::to_string(i % 900) + "}\n";
        break;
      case 1:
        s += "{\"ts\":" + ts + ",\"user\":{\"id\":" + id + ",\"ip\":\"10.0." + std::to_string(i % 256) +
             ".7\"},\"ok\":" + (i % 7 ? "true" : "false") + "}\n";
        break;
      default:
        s += "{\"ts\":" + ts + ",\"search\":{\"q\":\"w" + id + "\",\"hits\":" + std::to_string(i % 80) + "}}\n";
    }
  }
  return s;
}

TEST(QueryableStream, QjsonLongStreamsComeOutAsTheBatchEncodes) {
  if (!has_codec("qjson")) GTEST_SKIP() << "qjson not in this build";
  TempDir dir;
  const Bytes data = three_event_shapes(size_t(3600) << 10);
  const std::string in = dir.write("e.ndjson", data);
  CaptureStdout();
  compress_queryable_streaming("qjson", in, dir.path("e.qv5"));
  GetCapturedStdout();
  // Every stream is the batch encode's, so every query answers alike.
  const Bytes file = read_file(dir.path("e.qv5"));
  ASSERT_GT(file.size(), MAGIC.size() + 1);
  EXPECT_EQ(static_cast<uint8_t>(file[MAGIC.size()]), 8);
  const StreamMap got = unpack(file, MAGIC.size() + 1);
  const EncodeResult batch = QueryableJSON().encode(in);
  ASSERT_GT(batch.streams.at("verbatim").size(), size_t(2) << 20);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : got) {
    names.push_back(name);
    EXPECT_TRUE(bytes == batch.streams.at(name)) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"}));
  PredicateMap p;
  p.set(0, Predicate::between(BigInt(int64_t(1700000100000)), BigInt(int64_t(1700000200000))));
  const QueryResult a = QueryableJSON().query(got, p), b = QueryableJSON().query(batch.streams, p);
  EXPECT_FALSE(a.rows.empty());
  EXPECT_EQ(a.rows, b.rows);

  CaptureStdout();
  decompress(dir.path("e.qv5"), dir.path("back.ndjson"));
  GetCapturedStdout();
  EXPECT_TRUE(read_file(dir.path("back.ndjson")) == data);
}
#endif

TEST(QueryableStream, EmptyInputAndRefusedCodecs) {
  if (!has_codec("qcolumnar")) GTEST_SKIP() << "qcolumnar not in this build";
  TempDir dir;
  const std::string empty = dir.write("e.csv", "");
  CaptureStdout();
  const uint64_t size = compress_queryable_streaming("qcolumnar", empty, dir.path("e.qv5"));
  auto report = lines_of(GetCapturedStdout());
  EXPECT_EQ(size, read_file(dir.path("e.qv5")).size());
  EXPECT_EQ(report.at(2), "  QV-5     : " + group_digits(static_cast<int64_t>(size), 14) +
                              " bytes  (empty input)  [bounded-memory]");

  // A codec without a streaming encode, and a name that is no codec.
  ScopedRunCodec vcf("vcf");
  EXPECT_THROW(compress_queryable_streaming("vcf", empty, dir.path("x.qv5")), NotImplementedError);
  EXPECT_THROW(compress_queryable_streaming("nope", empty, dir.path("x.qv5")), ValueError);
  EXPECT_FALSE(path_exists(dir.path("x.qv5")));
}

#if defined(QV5_HAVE_QUERYABLE_COLUMNAR)
// A queryable codec whose decode is changed by `lie`: the check must catch
// it, however the decode differs.
class LyingQueryable : public QueryableColumnar {
 public:
  explicit LyingQueryable(std::function<Bytes(Bytes)> lie) : lie_(std::move(lie)) {}
  Bytes decode(const StreamMap& streams) override { return lie_(QueryableColumnar::decode(streams)); }
  void decode_to(const StreamMap& streams, const DecodeSink& sink) override { sink(decode(streams)); }

 private:
  std::function<Bytes(Bytes)> lie_;
};

TEST(QueryableStream, MismatchRefusesAndKeepsTheExistingFile) {
  const std::function<Bytes(Bytes)> lies[] = {
      [](Bytes b) { return b + "!"; },
      [](Bytes b) { return b.substr(0, b.size() - 1); },
      [](Bytes b) { return b.substr(0, b.size() - 1) + "?"; },
      [](Bytes b) {
        b[b.size() / 2] ^= 1;
        return b;
      },
      [](Bytes) { return Bytes(); },
  };
  for (const auto& lie : lies) {
    test::ScopedCodec liar("qcolumnar", [&](const CodecOptions&) {
      return std::make_unique<LyingQueryable>(lie);
    });
    TempDir dir;
    const std::string in = dir.write("t.csv", table(20));
    const std::string out = dir.write("t.qv5", "existing");
    QueryableStreamOptions o;
    o.preset = 1;
    CaptureStdout();
    int status = -1;
    try {
      compress_queryable_streaming("qcolumnar", in, out, o);
    } catch (const ExitRequest& e) {
      status = e.status;
    }
    EXPECT_EQ(lines_of(GetCapturedStdout()),
              std::vector<std::string>{"  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch"});
    EXPECT_EQ(status, 2);
    EXPECT_EQ(read_file(out), "existing");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"t.csv", "t.qv5"}));
  }
}
#endif

}  // namespace
}  // namespace qv5::stest
