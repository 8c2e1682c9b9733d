// The codec object: in-memory encode, decode, and decode of damaged input.
#include <gtest/gtest.h>

#include <random>

#include "core/compress.hpp"
#include "core/varint.hpp"
#include "qcol_test_util.hpp"

namespace qv5 {
namespace {

using test::hex;

using test::fixtures;

Bytes decode_streams(const StreamMap& s) {
  QueryableColumnar q;
  return q.decode(s);
}

TEST(QcolCodec, RoundTripsAcrossRowGroupsAndWorkers) {
  // Each worker setting runs in a process of its own; both must give the
  // same streams, and every container must decode to the input.
  auto run_all = [] {
    std::string out;
    for (const auto& fx : fixtures()) {
      for (std::optional<int64_t> rg : {std::optional<int64_t>(1), std::optional<int64_t>(2),
                                        std::optional<int64_t>(3), std::optional<int64_t>()}) {
        // xz at preset 6 is costly per block: the default row group keeps
        // "auto", the small ones (many blocks) use zstd alone.
        auto enc = test::encode_text(fx.data, rg, fx.quote_aware, true, fx.delim, std::nullopt,
                                     rg ? "zstd" : "auto");
        const bool same = enc.original == fx.data && decode_streams(enc.streams) == fx.data;
        out += fx.name + (same ? " ok " : " MISMATCH ") + test::flatten(enc.streams) + "\n";
      }
    }
    return out;
  };
  const std::string one = test::run_in_child(
      {{"QV5_ENCODE_WORKERS", "1"}, {"QV5_DECODE_WORKERS", "1"}}, run_all);
  const std::string eight = test::run_in_child(
      {{"QV5_ENCODE_WORKERS", "8"}, {"QV5_DECODE_WORKERS", "8"}}, run_all);
  EXPECT_EQ(one.find("MISMATCH"), std::string::npos) << one.substr(0, 400);
  EXPECT_EQ(one.find("ERROR"), std::string::npos) << one.substr(0, 400);
  EXPECT_TRUE(one == eight) << "streams differ between 1 and 8 workers";
}

TEST(QcolCodec, EncodeShapesAndStats) {
  // Field counts 3,2,2,3,3,2: 3 occurs first among the tied counts.
  auto enc = test::encode_text("a,b,c\nd,e\nf,g\nh,i,j\nk,l,m\nn,o\n");
  QcolMeta m = QueryableColumnar::parse_meta(enc.streams.at("meta"));
  EXPECT_EQ(m.ncols, 3u);
  EXPECT_EQ(enc.streams.at("row_modes"), hex({1, 0, 0, 1, 1, 0}));
  EXPECT_EQ(enc.streams.at("verbatim"), "d,e\nf,g\nn,o");
  std::string stats;
  for (auto& [k, v] : enc.stats) stats += k + "=" + py_repr(v) + " ";
  // "a,b,c" is a row of texts over text columns: a header, which no count holds.
  EXPECT_EQ(stats, "rows=5 structured=2 verbatim=3 columns=3 row_groups=1 row_group=16384 bloom=False ");
  for (const auto& [text, rows] : std::vector<std::pair<std::string, std::string>>{
           {"id,name\n1,a\n2,b\n", "2"}, {"1,a\n2,b\n", "2"}, {"id\n", "0"}, {"", "0"}})
    EXPECT_EQ(py_repr(test::encode_text(text).stats.at("rows")), rows) << text;

  // Empty file and a lone line feed differ only in the trailing byte.
  auto e0 = test::encode_text("");
  auto e1 = test::encode_text("\n");
  EXPECT_EQ(e0.streams.at("meta"), hex({1, 0, 1, ',', 1, 0x80, 0x80, 1, 1, 1, 0}));
  EXPECT_EQ(e1.streams.at("meta"), hex({1, 1, 1, ',', 1, 0x80, 0x80, 1, 1, 1, 0}));
  EXPECT_EQ(e0.streams.at("row_modes"), hex({1}));
  EXPECT_EQ(detail::block_decompress(e0.streams.at("blocks")), "");
  EXPECT_EQ(e1.streams.at("index"), e0.streams.at("index"));

  // Row groups: n_struct == rg gives one group, rg + 1 two.
  for (auto [rows, groups] : std::vector<std::pair<int, uint64_t>>{{4, 1}, {5, 2}}) {
    Bytes data;
    for (int i = 0; i < rows; ++i) data += std::to_string(i) + ",x\n";
    auto e = test::encode_text(data, 4);
    EXPECT_EQ(QueryableColumnar::parse_meta(e.streams.at("meta")).nrg, groups);
  }

  // Bloom asked for but nothing qualifies: no stream, stats still True.
  auto eb = test::encode_text("a,b\n1,2\n", std::nullopt, false, true);
  EXPECT_FALSE(eb.streams.contains("bloom"));
  EXPECT_EQ(py_repr(eb.stats.at("bloom")), "True");
  Bytes wide = "k\n";
  for (int i = 0; i < 100; ++i) wide += "key" + std::to_string(i) + "\n";
  auto ew = test::encode_text(wide, 50, false, true);
  ASSERT_TRUE(ew.streams.contains("bloom"));
  EXPECT_EQ(ew.streams.keys().back(), "bloom");

  // Integers beyond the index's range: the column is stored as text.
  auto eh = test::encode_text("n,m\n1,1\n999999999999999999999999,2\n");
  EXPECT_EQ(QueryableColumnar::parse_meta(eh.streams.at("meta")).coltypes, (std::vector<int>{T_TEXT, T_INT}));

  EXPECT_THROW(QueryableColumnar(",", -1), ValueError);
  QueryableColumnar q;
  const TempFile f = test::csv_file("1\n");
  EXPECT_THROW(q.encode(f.path(), std::nullopt, -5), ValueError);
  EXPECT_EQ(q.row_group, 16384);
  EXPECT_EQ(QueryableColumnar(",", 0).row_group, 16384);
  EXPECT_EQ(q.stored_streams(), (std::vector<std::string>{"blocks"}));
  EXPECT_THROW(q.encode("/nonexistent/qcol/file.csv"), OSError);
}

TEST(QcolCodec, MultilineRecordsAreRows) {
  // In quote-aware splitting a record ends only at a line end outside
  // quotes: a quoted field holding LF or CR LF is one cell of one row. The
  // layout says so with a flag and escapes the cells in its blocks.
  const Bytes data = "id,text\n1,\"one\ntwo\"\n2,plain\n3,\"cr\r\nlf\\x\"\n4,\"never closed\n5,last\n";
  auto enc = test::encode_text(data, std::nullopt, true);
  EXPECT_EQ(enc.streams.at("row_modes"), hex({1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(enc.streams.at("verbatim"), "");
  EXPECT_EQ(QueryableColumnar::parse_meta(enc.streams.at("meta")).flags, QCOL_ESCAPED);
  QueryableColumnar q;
  std::vector<std::string> rows;
  for (const Row& r : q.query(enc.streams).rows) rows.push_back(r.at(0) + "|" + r.at(1));
  EXPECT_EQ(rows, (std::vector<std::string>{"1|\"one\ntwo\"", "2|plain", "3|\"cr\r\nlf\\x\"",
                                            "4|\"never closed", "5|last"}));
  EXPECT_EQ(q.decode(enc.streams), data);
  Bytes streamed;
  q.decode_to(enc.streams, [&](BytesView b) { streamed += b; });
  EXPECT_EQ(streamed, data);
  // Without such a record the layout has no flag: the meta is as it was.
  auto plain = test::encode_text("a,b\n1,\"x,y\"\n", std::nullopt, true);
  EXPECT_EQ(QueryableColumnar::parse_meta(plain.streams.at("meta")).flags, 0);

  // Plain splitting is unchanged: the pieces are split as they come.
  auto naive = test::encode_text(data);
  EXPECT_EQ(naive.streams.at("row_modes"), hex({1, 1, 0, 1, 1, 0, 1, 1}));
}

// A table whose lines end with a lone CR is read as CSV readers read it:
// one row per line, a quoted CR or LF kept in its cell. The layout records
// the line end so that every encode rebuilds the bytes; a file it cannot
// hold so (mixed line ends, a line feed outside quotes) is cut at line
// feeds as it always was, and comes back byte for byte too.
TEST(QcolCodec, LoneCrLineEndsAreRows) {
  struct Case {
    const char* name;
    Bytes data;
    bool quote_aware;
    bool cr;                        // the layout records lone CR line ends
    std::vector<std::string> rows;  // as a query gives them, cells joined by "|"
  };
  const std::vector<Case> cases = {
      {"header_and_final_cr", "id,big\r1,9007199254740993\r2,17\r", false, true,
       {"1|9007199254740993", "2|17"}},
      {"no_final_cr", "id,big\r1,9007199254740993\r2,17", false, true, {"1|9007199254740993", "2|17"}},
      {"quoted_cr_and_lf", "id,t\r1,\"a\rb\"\r2,\"c\nd\\e\"\r3,f\r", true, true,
       {"1|\"a\rb\"", "2|\"c\nd\\e\"", "3|f"}},
      // Quotes unread: the CR inside them ends the line.
      {"quoted_cr_naive", "id,t\r1,\"a\rb\"\r3,f\r", false, true, {"1|\"a", "3|f"}},
      {"lf_inside_quotes_naive", "id,t\r1,\"c\nd\"\r3,f\r", false, false, {}},
      {"lf_outside_quotes", "id,t\r1,c\nd\r3,f\r", true, false, {}},
      {"cr_then_crlf", "id,t\r1,a\r\n2,b\r\n", false, false, {}},
      {"cr_lf_and_crlf", "id,v\r1,a\r\n2,b\n3,c\r4,d", false, false, {}},
      {"crlf_only", "id,v\r\n1,a\r\n", false, false, {"1|a"}},
      {"lf_only", "id,v\n1,a\n", false, false, {"1|a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool bloom : {false, true}) {
      auto enc = test::encode_text(c.data, 2, c.quote_aware, bloom);
      const QcolMeta m = QueryableColumnar::parse_meta(enc.streams.at("meta"));
      EXPECT_EQ((m.flags & QCOL_CR_ENDS) != 0, c.cr);
      QueryableColumnar q;
      EXPECT_EQ(q.decode(enc.streams), c.data);
      Bytes streamed;
      q.decode_to(enc.streams, [&](BytesView b) { streamed += b; });
      EXPECT_EQ(streamed, c.data);
      if (!c.cr && c.rows.empty()) continue;  // a table of mixed line ends has no promised rows
      std::vector<std::string> rows;
      for (const Row& r : q.query(enc.streams).rows) rows.push_back(r.at(0) + "|" + r.at(1));
      EXPECT_EQ(rows, c.rows);
    }
    // A line limit counts the lines a CSV reader counts.
    if (c.cr && c.rows.size() == 2) {
      auto one = test::encode_text(c.data, std::nullopt, c.quote_aware, false, ",", 2);
      const size_t second_end = c.data.find('\r', c.data.find('\r') + 1);
      EXPECT_EQ(one.original, c.data.substr(0, second_end) + (c.data.back() == '\r' ? "\r" : ""));
      EXPECT_EQ(QueryableColumnar().decode(one.streams), one.original);
    }
  }
}

// The line end is the whole file's, wherever its first line end lies, and
// the same for every encode; a byte-order mark opening the file is no part
// of the first cell, and comes back with the file.
TEST(QcolCodec, TheWholeFileDecidesItsLineEndAndTheMarkIsNoCell) {
  struct Case {
    const char* name;
    Bytes data;
    bool quote_aware;
    bool cr, bom;                   // the layout's flags
    std::vector<std::string> rows;  // as a query gives them, the first two cells joined by "|"
  };
  const Bytes long_cell(70000, 'x');
  const std::vector<Case> cases = {
      {"quoted_lf_in_first_record", "1,\"a\nb\"\r2,plain\r3,\"x,y\"\r", true, true, false,
       {"1|\"a\nb\"", "2|plain", "3|\"x,y\""}},
      {"quoted_lf_in_header", "id,\"v\nw\"\r1,a\r2,b\r", true, true, false, {"1|a", "2|b"}},
      {"first_line_past_64_kib", "1," + long_cell + "\r2,b\r3,c\r", false, true, false,
       {"1|" + long_cell, "2|b", "3|c"}},
      {"quoted_cr_past_64_kib_then_lf", "1,\"" + long_cell + "\r\"\n2,b\n", true, false, false,
       {"1|\"" + long_cell + "\r\"", "2|b"}},
      {"lf_outside_quotes_past_64_kib", "1,a\r" + long_cell + ",b\n2,c\r", true, false, false, {}},
      {"bom_no_header", "\xEF\xBB\xBF" "1,a\n2,b\n3,a\n", false, false, true, {"1|a", "2|b", "3|a"}},
      {"bom_cr_quoted_lf", "\xEF\xBB\xBF" "1,\"a\nb\"\r2,b\r", true, true, true, {"1|\"a\nb\"", "2|b"}},
      {"bom_quote_opens_first_cell", "\xEF\xBB\xBF\"1\",\"a\rb\"\r2,c\r", true, true, true,
       {"\"1\"|\"a\rb\"", "2|c"}},
      {"bom_header", "\xEF\xBB\xBFid,v\n1,a\n2,b\n", false, false, true, {"1|a", "2|b"}},
      {"bom_alone", "\xEF\xBB\xBF", false, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFile f = test::csv_file(c.data);
    std::vector<std::pair<std::string, StreamMap>> encodes;
    for (bool bloom : {false, true}) {
      QueryableColumnar q(",", 2, bloom, "auto", c.quote_aware);
      encodes.emplace_back(bloom ? "bloom" : "in memory", q.encode(f.path(), std::nullopt).streams);
    }
    encodes.emplace_back("line limit", QueryableColumnar(",", 2, false, "auto", c.quote_aware).encode(f.path(), 99).streams);
    encodes.emplace_back("streaming", QueryableColumnar(",", 2, false, "auto", c.quote_aware).encode_streaming(f.path()).streams);
    for (auto& [road, streams] : encodes) {
      SCOPED_TRACE(road);
      const QcolMeta m = QueryableColumnar::parse_meta(streams.at("meta"));
      EXPECT_EQ((m.flags & QCOL_CR_ENDS) != 0, c.cr);
      EXPECT_EQ((m.flags & QCOL_BOM) != 0, c.bom);
      QueryableColumnar q;
      EXPECT_EQ(q.decode(streams), c.data);
      Bytes streamed;
      q.decode_to(streams, [&](BytesView b) { streamed += b; });
      EXPECT_EQ(streamed, c.data);
      if (c.rows.empty()) continue;
      std::vector<std::string> rows;
      for (const Row& r : q.query(streams).rows) rows.push_back(r.at(0) + "|" + r.at(1));
      EXPECT_EQ(rows, c.rows);
      for (const char* name : {"meta", "row_modes", "verbatim", "index", "blocks"})
        EXPECT_EQ(streams.at(name), encodes.front().second.at(name)) << name;
    }
  }
}

TEST(QcolCodec, MaxLines) {
  const Bytes data = "a,b\n1,2\n3,4\n";
  struct Case {
    int64_t max_lines;
    Bytes original;
    uint64_t nlines;
  };
  const std::vector<Case> cases = {
      {0, "\n", 0}, {1, "a,b\n", 1}, {-1, "a,b\n1,2\n", 2}, {-3, "\n", 0}, {-9, "\n", 0}, {3, data, 3}, {99, data, 3},
  };
  for (const auto& c : cases) {
    auto enc = test::encode_text(data, std::nullopt, false, false, ",", c.max_lines);
    EXPECT_EQ(enc.original, c.original) << c.max_lines;
    EXPECT_EQ(QueryableColumnar::parse_meta(enc.streams.at("meta")).nlines, c.nlines);
    EXPECT_EQ(decode_streams(enc.streams), c.original) << c.max_lines;
  }
  auto zero = test::encode_text("1,2\n3,4", std::nullopt, false, false, ",", 0);
  EXPECT_EQ(zero.original, "");
  for (const char* s : {"row_modes", "verbatim", "index", "blocks"}) EXPECT_EQ(zero.streams.at(s), "") << s;
  auto cut = test::encode_text("1,2\n3,4", std::nullopt, false, false, ",", 1);
  EXPECT_EQ(cut.original, "1,2");
}

// Builds a stream set by hand: blocks from raw payloads, integer-free types.
StreamMap handmade(const std::vector<Bytes>& payloads, uint64_t ncols, uint64_t nrg, Bytes modes,
                   Bytes verbatim, int trailing = 0, const Bytes& delim = ",") {
  Bytes meta;
  put_varint(meta, modes.size());
  meta.push_back(static_cast<char>(trailing));
  put_varint(meta, delim.size());
  meta += delim;
  put_varint(meta, ncols);
  put_varint(meta, 2);
  put_varint(meta, 0);
  put_varint(meta, nrg);
  meta += Bytes(ncols, '\0');
  Bytes index, blocks;
  for (const Bytes& p : payloads) {
    Bytes b = detail::block_compress(p, 6, "zstd");
    put_varint(index, b.size());
    blocks += b;
  }
  StreamMap s;
  s.set("meta", meta);
  s.set("row_modes", modes);
  s.set("verbatim", verbatim);
  s.set("index", index);
  s.set("blocks", blocks);
  return s;
}

TEST(QcolCodec, DecodeEdgeCases) {
  // Mode bytes other than 1 take verbatim lines.
  EXPECT_EQ(decode_streams(handmade({"a\nb", "1\n2"}, 2, 1, hex({1, 2, 1, 0}), "v\nw")), "a,1\nv\nb,2\nw");
  // Surplus rows and verbatim lines are ignored; trailing with no lines.
  EXPECT_EQ(decode_streams(handmade({"a\nb"}, 1, 1, hex({1}), "v\nw")), "a");
  EXPECT_EQ(decode_streams(handmade({}, 0, 0, "", "", 1)), "\n");
  // Too many structured or verbatim requests: out of range.
  EXPECT_THROW(decode_streams(handmade({"a"}, 1, 1, hex({1, 1}), "")), IndexError);
  EXPECT_THROW(decode_streams(handmade({"a"}, 1, 1, hex({1, 0, 0}), "v")), IndexError);
  // Blocks of one group that disagree on their cell count.
  try {
    decode_streams(handmade({"a", "1\n2"}, 2, 1, hex({1}), ""));
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "qcolumnar: inconsistent cell counts within a row group");
  }
  // Ten million cells per column and a 100000-byte delimiter, none of them
  // asked for by row_modes: the output is empty, and nothing is sized from
  // the rows times the delimiter (a terabyte).
  {
    StreamMap big = handmade({"", ""}, 2, 1, "", "", 0, Bytes(100000, ';'));
    Bytes blk(1, static_cast<char>(B_BLK_ZSTD));
    blk += zstd_compress(Bytes(10000000, '\n'), 1);
    Bytes index;
    put_varint(index, blk.size());
    put_varint(index, blk.size());
    big.at("index") = index;
    big.at("blocks") = blk + blk;
    EXPECT_EQ(decode_streams(big), "");
  }
  // ncols 0 with a huge group count never visits the groups.
  StreamMap zero = handmade({}, 0, uint64_t(1) << 50, hex({0, 0}), "x\ny");
  EXPECT_EQ(decode_streams(zero), "x\ny");

  // A missing stream names itself; bloom and extra blocks bytes change nothing.
  auto enc = test::encode_text("a;b\n1;2\n", 1, false, false, ";");
  for (const char* name : {"meta", "index", "blocks", "verbatim", "row_modes"}) {
    StreamMap s = enc.streams;
    s.erase(name);
    try {
      decode_streams(s);
      ADD_FAILURE() << name;
    } catch (const KeyError& e) {
      EXPECT_EQ(e.key(), name);
    }
  }
  StreamMap more = enc.streams;
  more.at("blocks") += "junk";
  more.set("bloom", "garbage");
  QueryableColumnar other("|");
  EXPECT_EQ(other.decode(more), "a;b\n1;2\n");
}

TEST(QcolCodec, DamagedContainersFailCleanly) {
  std::mt19937 rng(12345);
  int decoded = 0, refused = 0;
  for (const auto& fx : fixtures()) {
    auto enc = test::encode_text(fx.data, 2, fx.quote_aware, true, fx.delim);
    for (const auto& [name, body] : enc.streams) {
      std::vector<Bytes> variants;
      for (size_t cut : {size_t(0), body.size() / 2, body.size() ? body.size() - 1 : 0})
        variants.push_back(body.substr(0, cut));
      variants.push_back(body + "\x80\x80\xff" + body);
      for (int i = 0; i < 25 && !body.empty(); ++i) {
        Bytes b = body;
        b[rng() % b.size()] ^= static_cast<char>(1 << (rng() % 8));
        if (rng() % 3 == 0) b[rng() % b.size()] = static_cast<char>(rng() % 256);
        variants.push_back(b);
      }
      for (const Bytes& v : variants) {
        StreamMap s = enc.streams;
        s.at(name) = v;
        try {
          decode_streams(s);
          ++decoded;
        } catch (const Error&) {
          ++refused;
        }
        try {
          QueryableColumnar q;
          PredicateMap p;
          p.set(0, Predicate::between(BigInt(0), BigInt(10)));
          q.query(s, p);
        } catch (const Error&) {
        }
      }
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace qv5
