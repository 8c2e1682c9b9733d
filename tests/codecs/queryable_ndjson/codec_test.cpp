// Round trips, streaming against batch, and damaged containers.
#include <gtest/gtest.h>

#include <memory>

#include "qjson_test_util.hpp"
#include "tests/support/errors.hpp"

namespace qv5 {
namespace {

using test::error_of;
using test::hx;

TEST(QjsonCodec, RoundTripsAcrossRowGroups) {
  for (const auto& f : test::fixtures()) {
    for (std::optional<int64_t> rg : {std::optional<int64_t>(1), std::optional<int64_t>(3),
                                      std::optional<int64_t>()}) {
      EncodeResult r = test::encode_text(f.data, rg);
      EXPECT_EQ(r.original, f.data) << f.name;
      EXPECT_EQ(QueryableJSON().decode(r.streams), f.data) << f.name << " rg " << rg.value_or(0);
    }
  }
  // The zstd block back end decodes the same way.
  const TempFile f = test::ndjson_file(test::event_log(40));
  QueryableJSON q(3);
  q.block_backend = "zstd";
  EncodeResult r = q.encode(f.path());
  EXPECT_EQ(QueryableJSON().decode(r.streams), r.original);
}

// Lines of three shapes, so a third of them or more are verbatim, numbered
// so that no two are alike.
Bytes three_shapes(int n) {
  Bytes s;
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    switch (i % 3) {
      case 0: s += "{\"ts\":" + k + ",\"kind\":\"view\",\"page\":\"/p/" + k + "\"}\n"; break;
      case 1: s += "{\"ts\":" + k + ",\"user\":{\"id\":" + k + "},\"ok\":true}\n"; break;
      default: s += "not json " + k + "\n";
    }
  }
  return s;
}

// With sinks, the row modes, verbatim lines and blocks come out in pieces
// that make the same streams, and read back through sources, a few bytes a
// piece, they decode to the file.
TEST(QjsonCodec, StreamingPiecesMakeTheSameStreams) {
  std::vector<test::Fixture> cases = test::fixtures();
  cases.push_back({"three shapes", three_shapes(400)});
  cases.push_back({"three shapes, no final line feed", three_shapes(100).substr(0, three_shapes(100).size() - 1)});
  for (const auto& f : cases) {
    const TempFile file = test::ndjson_file(f.data);
    QueryableJSON q;
    const StreamingEncodeResult whole = q.encode_streaming(file.path(), 7, 4096);
    Bytes modes, verbatim, blocks;
    uint64_t modes_len = 0, verbatim_len = 0;
    int pieces = 0;
    QjsonStreamSinks sinks;
    sinks.piece = 64;
    sinks.sizes = [&](uint64_t m, uint64_t v) {
      modes_len = m;
      verbatim_len = v;
    };
    sinks.row_modes = [&](BytesView b) { modes += b, ++pieces; };
    sinks.verbatim = [&](BytesView b) { verbatim += b, ++pieces; };
    sinks.blocks = [&](BytesView b) { blocks += b, ++pieces; };
    StreamingEncodeResult st = q.encode_streaming(file.path(), 7, 4096, sinks);
    EXPECT_EQ(modes, whole.streams.at("row_modes")) << f.name;
    EXPECT_EQ(verbatim, whole.streams.at("verbatim")) << f.name;
    EXPECT_EQ(blocks, whole.streams.at("blocks")) << f.name;
    EXPECT_EQ(modes_len, modes.size()) << f.name;
    EXPECT_EQ(verbatim_len, verbatim.size()) << f.name;
    for (const char* n : {"meta", "template", "paths", "index"})
      EXPECT_EQ(st.streams.at(n), whole.streams.at(n)) << f.name << " " << n;
    if (f.name == "three shapes") {
      EXPECT_GT(pieces, 20);
    }

    for (size_t step : {size_t(1), size_t(5), size_t(1) << 20}) {
      auto cut = [step](const Bytes& s) {
        auto at = std::make_shared<size_t>(0);
        return [&s, at, step]() {
          Bytes p = s.substr(std::min(*at, s.size()), step);
          *at += p.size();
          return p;
        };
      };
      QjsonStreamSources src;
      src.row_modes = cut(modes);
      src.verbatim = cut(verbatim);
      src.read_block = [&](uint64_t off, uint64_t len) { return blocks.substr(off, len); };
      Bytes back;
      QueryableJSON().decode_to(st.streams, src, [&](BytesView p) { back += p; });
      EXPECT_EQ(back, f.data) << f.name << " step " << step;
    }
  }
}

// More line shapes than the streaming encode's template table holds: the
// shape on a fifth of the lines still wins, the one on a tenth does not,
// and the streams are the batch encode's.
TEST(QjsonCodec, StreamingFindsTheModalShapeAmongThousands) {
  Bytes data;
  for (int i = 0; i < 12000; ++i) {
    const std::string k = std::to_string(i);
    if (i % 5 == 2)
      data += "{\"ts\":" + k + ",\"ok\":true}\n";
    else if (i % 10 == 3)
      data += "{\"ts\":" + k + ",\"no\":1}\n";
    else
      data += "{\"k" + k + "\":" + k + "}\n";
  }
  const TempFile file = test::ndjson_file(data);
  QueryableJSON q;
  const EncodeResult batch = q.encode(file.path());
  const StreamingEncodeResult st = q.encode_streaming(file.path());
  EXPECT_EQ(q.field_names(st.streams), (std::vector<Bytes>{"ts", "ok"}));
  EXPECT_EQ(test::flatten(st.streams), test::flatten(batch.streams));
}

TEST(QjsonCodec, StreamingEqualsBatch) {
  for (const auto& f : test::fixtures()) {
    const TempFile file = test::ndjson_file(f.data);
    // Row groups of one and two rows and the default, read in chunks that
    // cut lines anywhere.
    for (auto [rg, chunk] : {std::pair<int64_t, size_t>{1, 7}, {3, 1}, {16384, 1 << 20}}) {
      {
        QueryableJSON q;
        EncodeResult batch = q.encode(file.path(), std::nullopt, rg);
        // The huge line is read in larger pieces: one byte a read is slow.
        StreamingEncodeResult st =
            q.encode_streaming(file.path(), rg, f.data.size() > 100000 ? std::max<size_t>(chunk, 4096) : chunk);
        ASSERT_EQ(test::flatten(st.streams), test::flatten(batch.streams))
            << f.name << " rg " << rg << " chunk " << chunk;
        Stats want = batch.stats;
        want.set("streaming", Value(true));
        EXPECT_EQ(stats_repr(st.stats), stats_repr(want)) << f.name;
      }
    }
  }
}

TEST(QjsonCodec, MalformedStreamMaps) {
  const EncodeResult good = test::encode_text("{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"b\":\"y\"}\nzz\n");
  QueryableJSON q;
  {
    StreamMap s = good.streams;
    s.set("row_modes", hx("01 02 01"));  // any byte but 1 takes a verbatim line
    EXPECT_EQ(q.decode(s), "{\"a\":1,\"b\":\"x\"}\nzz\n{\"a\":2,\"b\":\"y\"}\n");
    s.set("row_modes", hx("01 01 01"));
    EXPECT_EQ(error_of([&] { q.decode(s); }),
              "IndexError: qjson: row modes ask for more structured rows than the blocks hold");
    s.set("row_modes", hx("00 00"));
    EXPECT_EQ(error_of([&] { q.decode(s); }),
              "IndexError: qjson: row modes ask for more verbatim lines than the stream holds");
    s.set("row_modes", "");
    EXPECT_EQ(q.decode(s), "\n");
  }
  {
    // Column 1's block holds one cell more than column 0's.
    StreamMap s = good.streams;
    const QcolMeta m = QueryableJSON::parse_meta(s.at("meta"));
    const auto recs = QueryableJSON::parse_index(s.at("index"), m, QueryableJSON());
    Bytes b0 = s.at("blocks").substr(recs[0].off, recs[0].clen);
    Bytes b1 = detail::block_compress("\"x\"\n\"y\"\n\"z\"", 6);
    s.set("blocks", b0 + b1);
    s.set("index", test::vi(b0.size()) + hx("02 04") + test::vi(b1.size()));
    EXPECT_EQ(error_of([&] { q.decode(s); }),
              "ValueError: qjson: inconsistent cell counts within a row group");
    EXPECT_EQ(error_of([&] { q.query(s); }),
              "ValueError: qjson: inconsistent cell counts within a row group");
  }
  {
    StreamMap s = good.streams;
    s.set("template", hx("01 00"));  // fewer segments than the columns need
    EXPECT_EQ(error_of([&] { q.decode(s); }), "IndexError: list index out of range");
  }
  for (const char* name : {"meta", "template", "index", "blocks", "verbatim", "row_modes"}) {
    StreamMap s = good.streams;
    s.erase(name);
    EXPECT_EQ(error_of([&] { q.decode(s); }), std::string("KeyError: '") + name + "'");
  }
  StreamMap nopaths = good.streams;
  nopaths.erase("paths");
  EXPECT_EQ(q.decode(nopaths), good.original);
}

// Truncated, flipped and extended copies of every stream of real
// containers end in a library error or decode to some bytes; nothing else.
TEST(QjsonCodec, MutatedStreamsFailCleanly) {
  for (const char* name : {"events", "nested", "mixed"}) {
    const Bytes* data = nullptr;
    for (const auto& f : test::fixtures())
      if (f.name == name) data = &f.data;
    const EncodeResult good = test::encode_text(*data, 4);
    for (const auto& [stream, bytes] : good.streams) {
      for (const Bytes& bad : test::mutated_copies(bytes, std::max<size_t>(1, bytes.size() / 40),
                                                   std::max<size_t>(1, bytes.size() / 60), "\x80\x80\x80")) {
        StreamMap s = good.streams;
        s.set(stream, bad);
        try {
          (void)test::limited<QueryableJSON>().decode(s);
        } catch (const Error&) {
        }
        try {
          PredicateMap where;
          where.set(0, Predicate::between(BigInt(1000), BigInt(1020)));
          (void)QueryableJSON().query(s, where);
        } catch (const Error&) {
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv5
