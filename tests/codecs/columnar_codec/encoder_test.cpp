/*
 * Pins the exact streams and statistics the columnar encoder produces for small texts. The tests
 * mainly hand a text to encode_text, which splits it into lines and encodes them with a new codec,
 * then compare stream bytes or the column type bytes; the line limit test goes through a file and
 * also decodes. Because expectations are literal bytes, a change to stream order, varint layout or
 * type choice fails here even when encoder and decoder still agree with each other.
 */
#include <gtest/gtest.h>

#include "codecs/columnar_codec/columnar_codec.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/varint.hpp"
#include "test_util.hpp"

namespace qv5 {
namespace {

using test::encode_text;
using test::hex;

// One byte per column, in column order, so index 0 is the type of the first column.
Bytes types_of(const LinesResult& r) { return r.streams.at("coltypes"); }

// The last value gets a newline too, so the text has no unterminated final line and no extra empty
// row.
std::string column(std::initializer_list<const char*> vals) {
  std::string s;
  for (const char* v : vals) s += std::string(v) + "\n";
  return s;
}

TEST(Encoder, StreamsInFixedOrderAndStats) {
  auto r = encode_text("id,name\n1,a\n2,b\n");
  std::vector<std::string> want = {"meta",       "row_modes",  "fieldcounts", "coltypes", "col_index",
                                   "values",     "quotemodes", "quotebits",   "verbatim", "header"};
  EXPECT_EQ(r.streams.keys(), want);
  std::vector<std::string> stat_keys = {"rows",     "structured",  "verbatim",     "columns",
                                        "int_cols", "dec_cols",    "numexc_cols",  "derived_cols",
                                        "dict_cols", "text_cols"};
  EXPECT_EQ(r.stats.keys(), stat_keys);
  EXPECT_EQ(r.streams.at("header"), "id,name");
  // rows 2, trailing 1, header 1, delimiter ",", 2 columns
  EXPECT_EQ(r.streams.at("meta"), hex({0x02, 0x01, 0x01, 0x01, ',', 0x02}));
  EXPECT_EQ(types_of(r), hex({T_INT, T_TEXT}));
  // Column 0 is stored as zigzag varints of differences starting from zero: 1 gives 0x02, and 2 -
  // 1 = 1 gives 0x02 again. Column 1 follows at once as text joined by newlines, with none after
  // the last value.
  EXPECT_EQ(r.streams.at("values"), hex({0x02, 0x02, 'a', '\n', 'b'}));
  // Byte lengths of the two column sections, 2 and 3. The values stream has no mark between
  // columns, so a reader needs these to find the boundary.
  EXPECT_EQ(r.streams.at("col_index"), hex({0x02, 0x03}));
  EXPECT_EQ(py_repr(Value(ValueDict{r.stats.keys(), [&] {
              std::vector<Value> v;
              for (auto& kv : r.stats) v.push_back(kv.second);
              return v;
            }()})),
            "{'rows': 2, 'structured': 2, 'verbatim': 0, 'columns': 2, 'int_cols': 1, "
            "'dec_cols': 0, 'numexc_cols': 0, 'derived_cols': 0, 'dict_cols': 0, 'text_cols': 1}");
}

// A header needs at least three lines and one position whose first field does not look numeric
// while the next two do. In id,name / 1,a / 2,b position 0 votes. In a,1 / b,2 / c,3 position 0 is
// text throughout and position 1 is numeric throughout, so neither votes.
TEST(Encoder, HeaderVote) {
  struct Case {
    const char* text;
    bool header;
  } cases[] = {
      {"id,name\n1,a\n2,b\n", true},
      {"id,name\n1,a\n", false},          // two lines only
      {"a,1\nb,2\nc,3\n", false},         // no position votes
      {"x,5\n1,5\n2,6\n", true},          // one voting position is enough
      {"\n1\n2\n", true},                 // an empty header line
      {"x\n1.5\n-0.0\n", true},           // decimals look numeric too
      {"x,y\n1,2\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = encode_text(c.text);
    const Bytes& meta = r.streams.at("meta");
    auto rows = decode_varint(meta, 0);
    // rows.pos is the offset just past the row count; that byte is the trailing-newline flag and
    // the one after it the header flag. For meta starting 02 01 01, pos is 1 and meta[2] is read.
    EXPECT_EQ(meta[rows.pos + 1], c.header ? 1 : 0) << c.text;
  }
  // A verbatim line among the first three prevents a header.
  auto r = encode_text("id,name\n1,\"a\n2,b\n", ",", true);
  EXPECT_EQ(r.streams.at("header"), "");
  // With no header split off, the first line stays an ordinary row, which gives three modes. The
  // unclosed quote makes the second row verbatim, mode 0.
  EXPECT_EQ(r.streams.at("row_modes"), hex({1, 0, 1}));
}

// T_DEC needs the same number of decimal places in the whole column: 1.50 and 2.25 qualify, while
// 1.5 and 2.25 become T_NUMEXC, which keeps misfits as exceptions. A -0.0 is such a misfit because
// a scaled integer 0 would lose its sign.
TEST(Encoder, ColumnTypingTable) {
  struct Case {
    std::string text;
    Bytes types;
  } cases[] = {
      {column({"1", "2", "x", "4"}), hex({T_NUMEXC})},
      {column({"1.50", "2.25"}), hex({T_DEC})},
      {column({"1.5", "2.25", "3.5"}), hex({T_NUMEXC})},
      {column({"1.5", "2.25"}), hex({T_NUMEXC})},
      {column({"1", "2", "3.5"}), hex({T_NUMEXC})},
      {column({"-0.0", "1.5", "2.5"}), hex({T_NUMEXC})},
      {column({"", "", ""}), hex({T_TEXT})},
      {column({"-0", "-0", "-0"}), hex({T_TEXT})},
      {column({"0.0", "1.0", "2.0"}), hex({T_DEC})},
      // CR LF line ends keep the CR in the last value: never numeric.
      {"1\r\n2\r\n3\r\n", hex({T_TEXT})},
      {"a,1\r\nb,2\r\nc,3\r\n", hex({T_TEXT, T_TEXT})},
  };
  for (const auto& c : cases) {
    auto r = encode_text(c.text);
    EXPECT_EQ(test::printable(types_of(r)), test::printable(c.types)) << test::printable(c.text);
  }
  // The exception in 1.5, 2.25, 3.5 is 2.25, with D 1.
  auto r = encode_text(column({"1.5", "2.25", "3.5"}));
  EXPECT_EQ(r.streams.at("values").substr(0, 5), hex({0x01, 0x01, 0x03, 0x05, 0x01}));
}

// A column that compresses far better as byte planes: values near 2^40
// that jump around within one byte of range.
std::string shuffle_friendly(size_t n) {
  std::string s;
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned 32-bit arithmetic wraps modulo 2^32, so the sequence, and with it the type chosen
    // in the tests, is the same on each run.
    x = x * 1103515245u + 12345u;
    // Adds bits 16 to 23 of x to 2^40, so values span 2^40 to 2^40 + 255. Only the lowest byte
    // changes and the higher byte planes are constant, while differences between neighbours keep
    // jumping.
    s += std::to_string(1099511627776ull + ((x >> 16) & 0xFF)) + "\n";
  }
  return s;
}

// Fifteen values stay T_INT although their pattern suits planes; 400 values save enough for the
// plane form to win.
TEST(Encoder, ShuffleTrialNeedsSixteenValues) {
  EXPECT_EQ(types_of(encode_text(shuffle_friendly(15))), hex({T_INT}));
  EXPECT_EQ(types_of(encode_text(shuffle_friendly(400))), hex({T_SHUF}));
}

TEST(Encoder, DictionaryNeedsCardinalityBelowHalf) {
  // 4 values never qualify; 5 with exactly two distinct values may.
  std::string four = column({"alpha", "beta", "alpha", "beta"});
  EXPECT_EQ(types_of(encode_text(four)), hex({T_TEXT}));
  std::string many;
  // Two distinct values in 300 rows, 100 of one and 200 of the other, are far below half. Neither
  // string holds a comma, so each row stays one field.
  for (int i = 0; i < 300; ++i) many += std::string(i % 3 ? "Mozilla/5.0 (X11; Linux)" : "curl/8.1") + "\n";
  EXPECT_EQ(types_of(encode_text(many)), hex({T_DICT}));
}

TEST(Encoder, TrialsSkippedAboveFiveHundredTwelveColumns) {
  for (size_t ncols : {512u, 513u}) {
    std::string text;
    bool t;
    std::string first = shuffle_friendly(400);
    // The pieces are views into first, which therefore has to stay alive and unchanged while the
    // rows are built.
    auto firsts = test::lines_of(first, t);
    for (size_t r = 0; r < 400; ++r) {
      std::string row;
      for (size_t c = 0; c < ncols; ++c) {
        if (c) row += ",";
        // Column 0 compresses better as planes; the others are constant.
        row += c == 0 ? std::string(firsts[r]) : "k";
      }
      text += row + "\n";
    }
    auto r = encode_text(text);
    // Column 0 holds the same values in both passes, so only the column count can turn its type
    // from T_SHUF to T_INT.
    EXPECT_EQ(static_cast<uint8_t>(types_of(r)[0]), ncols == 512 ? T_SHUF : T_INT) << ncols;
  }
}

TEST(Encoder, RaggedRowsAndVerbatimRows) {
  auto r = encode_text("a,b,c\nd\ne,f\n");
  EXPECT_EQ(r.streams.at("fieldcounts"), hex({3, 1, 2}));
  // Short rows add nothing to the columns they lack: column 0 is a, d, e, column 1 is b, f and
  // column 2 is c. The field counts 3, 1, 2 tell which rows own the values.
  EXPECT_EQ(r.streams.at("values"), "a\nd\ne" "b\nf" "c");
  EXPECT_EQ(r.streams.at("col_index"), hex({5, 3, 1}));

  auto q = encode_text("\"a\",b\n\"x\ny\"\nc,\"d\"\"\"\n", ",", true);
  EXPECT_EQ(q.streams.at("row_modes"), hex({1, 0, 0, 1}));
  EXPECT_EQ(q.streams.at("verbatim"), "\"x\ny\"");
  EXPECT_EQ(q.streams.at("values"), "a\nc" "b\nd\"");
  EXPECT_EQ(q.streams.at("quotemodes"), hex({2, 2}));
  // One bitmap per mixed column, lowest bit first, over structured rows only. Column 0 has flags
  // 1, 0 and gives 0x01; column 1 has 0, 1 and gives 0x02.
  EXPECT_EQ(q.streams.at("quotebits"), hex({0x01, 0x02}));
  EXPECT_EQ(q.stats.at("verbatim"), Value(2));
}

TEST(Encoder, LongNumbersFallBackToText) {
  // Deltas past 2^69 cannot be read back by the 10-byte varint reader.
  std::string ids = column({"123456789012345678901234567890", "987654321098765432109876543210"});
  EXPECT_EQ(types_of(encode_text(ids)), hex({T_TEXT}));
  // One oversized number rules out the exception form as well, so the whole column becomes text.
  std::string mixed = column({"1", "2", "123456789012345678901234567890"});
  EXPECT_EQ(types_of(encode_text(mixed)), hex({T_TEXT}));
  std::string dec = column({"0.123456789012345678901234567890", "0.5"});
  EXPECT_EQ(types_of(encode_text(dec)), hex({T_TEXT}));
  std::string deep = "0." + std::string(300, '1') + "\n";
  EXPECT_EQ(types_of(encode_text(deep + deep)), hex({T_TEXT}));
  // Twenty digits still fit: a delta below 2^69.
  std::string twenty = column({"12345678901234567890", "12345678901234567891"});
  // Ten varint bytes carry 70 bits and zigzag spends one on the sign, hence the bound of 2^69. The
  // first value counts as a difference from zero, so it must fit too.
  EXPECT_EQ(types_of(encode_text(twenty)), hex({T_INT}));
}

TEST(Encoder, EmptyInputs) {
  auto r = encode_text("");
  // An empty text is still one row with one empty field: 1 row, no trailing newline, no header, a
  // delimiter of length 1, 1 column.
  EXPECT_EQ(r.streams.at("meta"), hex({1, 0, 0, 1, ',', 1}));
  EXPECT_EQ(types_of(r), hex({T_TEXT}));
  EXPECT_EQ(r.streams.at("col_index"), hex({0}));

  ColumnarDelimited c;
  // No lines at all differs from one empty line: rows and columns are both 0, yet each stream is
  // still present, only empty.
  auto none = c.encode_lines({}, false);
  EXPECT_EQ(none.streams.at("meta"), hex({0, 0, 0, 1, ',', 0}));
  for (const char* s : {"row_modes", "fieldcounts", "coltypes", "col_index", "values",
                        "quotemodes", "quotebits", "verbatim", "header"})
    EXPECT_EQ(none.streams.at(s), "") << s;
}

TEST(Encoder, MultiCharacterDelimiterInMeta) {
  auto r = encode_text("a::b\n", "::");
  // The delimiter is preceded by its length, 2 here, so a reader knows where it ends and the
  // column count begins.
  EXPECT_EQ(r.streams.at("meta"), hex({1, 1, 0, 2, ':', ':', 2}));
}

TEST(Encoder, LineLimit) {
  TempFile f(".csv");
  f.write("h,v\n1,2\n3,4\n5,6\n");
  f.close();
  // The limit counts file lines, header included, and a negative one drops lines from the end.
  // Limit 2 keeps h,v and 1,2, too few for a header vote, so both count as rows. Limit -1 keeps
  // three lines, the first becomes the header and again 2 rows remain.
  struct Case {
    std::optional<int64_t> limit;
    const char* original;
    int64_t rows;
  } cases[] = {
      {std::nullopt, "h,v\n1,2\n3,4\n5,6\n", 3},
      {0, "\n", 0},
      {2, "h,v\n1,2\n", 2},
      {100, "h,v\n1,2\n3,4\n5,6\n", 3},
      {-1, "h,v\n1,2\n3,4\n", 2},  // all but the last line
      {-10, "\n", 0},
  };
  for (const auto& c : cases) {
    ColumnarDelimited codec;
    auto r = codec.encode(f.path(), c.limit);
    EXPECT_EQ(r.original, c.original) << (c.limit ? *c.limit : 999);
    EXPECT_EQ(r.stats.at("rows"), Value(c.rows));
    // A new codec decodes from the streams alone, so nothing can leak over from the encoding
    // object.
    EXPECT_EQ(ColumnarDelimited().decode(r.streams), r.original);
  }
  EXPECT_THROW(ColumnarDelimited().encode(f.path() + ".missing"), OSError);
}

TEST(Encoder, EncodeLeavesCodecUnchangedAndRepeats) {
  ColumnarDelimited c(";", true);
  bool t;
  std::string text = "a;b\n1;2\n3;4\n";
  auto lines = test::lines_of(text, t);
  auto a = c.encode_lines(lines, t);
  // The second call on the same object would differ if the first had left state behind.
  auto b = c.encode_lines(lines, t);
  EXPECT_EQ(a.streams, b.streams);
  EXPECT_EQ(c.delim(), ";");
  EXPECT_TRUE(c.quote_aware());
}

}  // namespace
}  // namespace qv5
