/*
 * Checks that the columnar decoder restores text exactly and turns bad streams into library
 * errors. Some tests encode real text and decode the result, while others assemble the named
 * streams byte by byte to reach layouts and faults that ordinary text would not give. The last
 * test damages real encodings one stream at a time. Decoders are default-constructed and learn the
 * delimiter, row count and column count from the meta stream, so what a test puts there governs
 * how the other streams are read.
 */
#include <gtest/gtest.h>

#include <random>

#include "codecs/columnar_codec/columnar_codec.hpp"
#include "core/errors.hpp"
#include "test_util.hpp"

namespace qv5 {
namespace {

using test::hex;

// The decoder gets the streams alone, neither the delimiter nor the qa flag, so whatever it needs
// to rebuild the text has to be stored in them.
Bytes roundtrip(BytesView text, const std::string& delim, bool qa) {
  auto r = test::encode_text(text, delim, qa);
  ColumnarDelimited dec;
  return dec.decode(r.streams);
}

// A large table goes out in pieces of about a MiB, which together are the
// whole text: a caller never has to hold all of it.
TEST(Decoder, DecodeToHandsLargeOutputOutInPieces) {
  std::string text = "time,level,msg,size\n";
  for (int i = 0; text.size() < (size_t(3) << 20); ++i) {
    // These lines contain no delimiter, unlike the four-field rows around them, so the output
    // mixes both kinds across piece boundaries.
    if (i % 997 == 0) text += "# a line that is no row\n";
    text += std::to_string(1000000 + i * 3) + "," + (i % 5 ? "INFO" : "WARN") + ",\"Served block, id " +
            std::to_string(i % 4099) + "\"," + std::to_string(i * 7919 % 65536) + "\n";
  }
  const auto r = test::encode_text(text, ",", true);
  ColumnarDelimited dec;
  std::vector<size_t> sizes;
  Bytes joined;
  dec.decode_to(r.streams, [&](BytesView piece) {
    // The piece is a view, so its bytes are copied during the call instead of being kept by
    // reference.
    sizes.push_back(piece.size());
    joined += piece;
  });
  // Comparing to a bool keeps a failure from printing two strings of more than 3 MiB.
  EXPECT_EQ(joined == text, true);
  EXPECT_GE(sizes.size(), 3u);
  // The 256 bytes leave room for a piece to run slightly past the MiB. Two pieces at this limit
  // hold 2 MiB + 512 bytes, less than the text, which is why at least three are expected above.
  for (size_t n : sizes) EXPECT_LE(n, (size_t(1) << 20) + 256);
  EXPECT_EQ(ColumnarDelimited().decode(r.streams) == text, true);
}

TEST(Decoder, RoundTripsAwkwardInputs) {
  // The second column has 21 digits or more and the third alternates in sign around 10^20 or
  // beyond, so neither fits a 64-bit integer.
  std::string long_ints;
  for (int i = 0; i < 40; ++i)
    long_ints += std::to_string(i) + "," + std::string(20 + i % 21, '9') + std::to_string(i) + "," +
                 (i % 2 ? "-" : "") + "1" + std::string(19, '0') + std::to_string(i) + "\n";
  // The values alternate between -2^69 and 2^64, a range of 70 bits, so a shuffled offset would
  // need 9 bytes.
  std::string wide_shuffle = "v\n";
  for (int i = 0; i < 40; ++i)
    wide_shuffle += (i % 2 ? "18446744073709551616" : "-590295810358705651712") + std::string("\n");
  // The second column follows from the first, the third has two decimals, and the fourth is an
  // integer except for an NA in every fiftieth row.
  std::string many_rows;
  for (int i = 0; i < 3000; ++i)
    many_rows += std::to_string(i % 7) + ",cat" + std::to_string(i % 7) + "," +
                 std::to_string(i * 37 % 1000) + "." + std::to_string(i % 10) + "5," +
                 (i % 50 ? std::to_string(i) : "NA") + "," + (i % 3 ? "yes" : "no") + "\n";
  // The explicit length of 14 on the binary case matters: without it the string would end at the
  // first NUL. Other cases leave out the last newline, use CRLF, put a newline inside quotes or
  // vary the field count from row to row.
  const std::string cases[] = {
      "",
      "\n",
      "\n\n\n",
      "a",
      "a,b,c\n1,2,3\n4,5,6",
      "a,b,c\n1,2,3\n4,5,6\n",
      "id,name\r\n1,x\r\n2,y\r\n",
      "\"q\",\"a,b\",\"say \"\"hi\"\"\"\n\"\",x,\n,,\n",
      "\"open\nclose\"\n1,\"2\"\n",
      "\"a\"b,c\n x,\"y\"\n\"z\"\r\n",
      std::string("n\xe9,\xff\x00,\x80\n\x01,\x00\x00,\n", 14),
      "a,b,c\nd\ne,f\n,,,,\n",
      "1,2,x,4\n1.5,2.25,3.5,\n-0.0,1.5,2.5\n-0,007,+5\n",
      "x\n" + std::string(300, '1') + "\n0." + std::string(300, '2') + "\n",
      long_ints,
      wide_shuffle,
      many_rows,
  };
  for (const auto& text : cases) {
    for (bool qa : {false, true}) {
      // The texts contain no semicolon, double colon or tab, so with these three delimiters no
      // line is split, while the comma splits most cases into columns.
      for (const char* d : {",", ";", "::", "\t"}) {
        EXPECT_EQ(test::printable(roundtrip(text, d, qa)), test::printable(text))
            << "qa=" << qa << " delim=" << test::printable(d);
      }
    }
  }
}

// Streams left at their default are still set, as empty ones. That differs from a missing stream,
// which can raise KeyError.
StreamMap streams(Bytes meta, Bytes row_modes, Bytes fieldcounts, Bytes coltypes, Bytes col_index,
                  Bytes values, Bytes quotemodes = "", Bytes quotebits = "", Bytes verbatim = "",
                  Bytes header = "") {
  StreamMap m;
  m.set("meta", meta);
  m.set("row_modes", row_modes);
  m.set("fieldcounts", fieldcounts);
  m.set("coltypes", coltypes);
  m.set("col_index", col_index);
  m.set("values", values);
  m.set("quotemodes", quotemodes);
  m.set("quotebits", quotebits);
  m.set("verbatim", verbatim);
  m.set("header", header);
  return m;
}

// meta for `rows` rows, no trailing newline or header, delimiter ",".
Bytes meta(int rows, int cols, int trailing = 0, int header = 0) {
  // Each number goes in as one raw byte, which equals its varint only below 128, so rows and cols
  // must stay under that.
  return hex({rows, trailing, header, 1, ',', cols});
}

// In the mode 2 case the quote bits 05 01 select positions 0, 2 and 8, so 1, 3 and 9 are quoted.
// In the exception case bitmap 05 marks the first and third values as numbers; 0A is 5 and 04 adds
// 2, giving 5, ?, 7. Derived values number the distinct source texts as they appear: x, y, x, z is
// 0, 1, 0, 2 and picks first, 2, first, 3.
TEST(Decoder, HandBuiltStreams) {
  struct Case {
    const char* what;
    // A row mode of 0 takes a line from the verbatim stream and 1 builds a row from the columns.
    // Each col_index entry is the byte length of one column's chunk in values, so editing a chunk
    // means updating its entry too.
    StreamMap s;
    Bytes want;
  } cases[] = {
      {"no rows", streams(meta(0, 0), "", "", "", "", ""), ""},
      {"no rows, trailing", streams(meta(0, 0, 1), "", "", "", "", ""), "\n"},
      {"header only", streams(meta(0, 0, 1, 1), "", "", "", "", "", "", "", "", "h"), "h\n"},
      {"empty verbatim stream gives one empty line", streams(meta(1, 0), hex({0}), "", "", "", ""),
       ""},
      {"empty text payload", streams(meta(1, 1), hex({1}), hex({1}), hex({T_TEXT}), hex({0}), ""),
       ""},
      {"text with empty middle", streams(meta(3, 1), hex({1, 1, 1}), hex({1, 1, 1}), hex({T_TEXT}),
                                         hex({4}), "a\n\nb"),
       "a\n\nb"},
      {"short quotemodes leave columns unquoted",
       streams(meta(1, 2), hex({1}), hex({2}), hex({T_TEXT, T_TEXT}), hex({1, 1}), "ab", hex({1})),
       "\"a\",b"},
      {"mode 2 over nine values",
       streams(meta(9, 1), std::string(9, '\1'), std::string(9, '\1'), hex({T_INT}), hex({9}),
               std::string(9, '\2'), hex({7}), hex({0x05, 0x01})),
       "\"1\"\n2\n\"3\"\n4\n5\n6\n7\n8\n\"9\""},
      {"ragged rows consume only their columns",
       streams(meta(3, 2), hex({1, 1, 1}), hex({1, 2, 1}), hex({T_TEXT, T_TEXT}), hex({5, 1}),
               "a\nb\ncX"),
       "a\nb,X\nc"},
      {"multi-byte and empty delimiters", streams(hex({1, 0, 0, 2, '<', '>', 2}), hex({1}), hex({2}),
                                                  hex({T_TEXT, T_TEXT}), hex({1, 1}), "ab"),
       "a<>b"},
      {"empty delimiter", streams(hex({1, 0, 0, 0, 2}), hex({1}), hex({2}), hex({T_TEXT, T_TEXT}),
                                  hex({1, 1}), "ab"),
       "ab"},
      {"extra data ignored",
       streams(hex({1, 0, 0, 1, ',', 1, 0x55}), hex({1, 0, 0}), hex({1, 9, 9}), hex({T_DICT}),
               hex({8}), hex({2, 2, 1, 'x', 1, 'y', 1, 0}), "", "", "v1\nv2"),
       "y"},
      {"shuffle of width 0", streams(meta(3, 1), hex({1, 1, 1}), hex({1, 1, 1}), hex({T_SHUF}),
                                     hex({3}), hex({3, 0x0E, 0})),
       "7\n7\n7"},
      {"numbers continue across exceptions",
       streams(meta(3, 1), hex({1, 1, 1}), hex({1, 1, 1}), hex({T_NUMEXC}), hex({8}),
               hex({0, 3, 0x05, 1, 1, '?', 0x0A, 0x04})),
       "5\n?\n7"},
      {"derived takes map texts in first-occurrence order",
       streams(meta(4, 2), hex({1, 1, 1, 1}), hex({2, 2, 2, 2}), hex({T_TEXT, T_DERIVED}),
               hex({7, 12}), Bytes("x\ny\nx\nz") + hex({0, 3, 5, 'f', 'i', 'r', 's', 't', 1, '2', 1, '3'})),
       "x,first\ny,2\nx,first\nz,3"},
      {"twenty-digit integers",
       streams(meta(2, 1), hex({1, 1}), hex({1, 1}), hex({T_INT}), hex({11}),
               // 2^64 + 1 then 1 more: deltas 18446744073709551617, 1
               hex({0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x04, 0x02})),
       "18446744073709551617\n18446744073709551618"},
  };
  for (auto& c : cases) {
    // A decoder keeps the delimiter of its last meta, so a new one per case prevents carry-over.
    ColumnarDelimited dec;
    EXPECT_EQ(test::printable(dec.decode(c.s)), test::printable(c.want)) << c.what;
  }
}

// The minimum is -2^68 and the largest value 2^70 - 1, so the offsets span 71 bits and fill nine
// planes.
TEST(Decoder, WideBytePlanesAndLongSumsAreExact) {
  // Offsets of 9 bytes and more; the minimum stays within the reader's range.
  std::vector<std::string> vals = {"-295147905179352825856", "18446744073709551616",
                                   "1180591620717411303423", "0", "-1"};
  Bytes chunk = ColumnarDelimited::enc_shuf(test::views(vals));
  int n = static_cast<int>(vals.size());
  // The chunk takes 1 + 10 + 1 + 45 = 57 bytes, below 128, so its length still fits the single
  // byte written to col_index.
  StreamMap s = streams(meta(n, 1), std::string(vals.size(), '\1'), std::string(vals.size(), '\1'),
                        hex({T_SHUF}), hex({static_cast<int>(chunk.size())}), chunk);
  EXPECT_EQ(ColumnarDelimited().decode(s), "-295147905179352825856\n18446744073709551616\n"
                                           "1180591620717411303423\n0\n-1");
  // A running sum that outgrows 64 bits, rendered as a decimal.
  Bytes deltas;
  // These ten bytes are the varint of 2^64 - 2, which zigzag turns into 2^63 - 1. The third sum,
  // 27670116110564327421, is already beyond an unsigned 64-bit integer.
  for (int i = 0; i < 4; ++i) deltas += hex({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  s = streams(meta(4, 1), "\1\1\1\1", "\1\1\1\1", hex({T_DEC}), hex({41}), hex({3}) + deltas);
  EXPECT_EQ(ColumnarDelimited().decode(s),
            "9223372036854775.807\n18446744073709551.614\n27670116110564327.421\n"
            "36893488147419103.228");
}

// Surplus data is tolerated, as the hand-built cases show, but data that runs short must fail.
// Width 0 needs its own check: it has no planes, so a count of 2^32 - 1 takes just five bytes and
// only the row count can expose it. A derived column must name an earlier one, so column 0 naming
// itself is refused.
TEST(Decoder, MalformedStreamsRaiseLibraryErrors) {
  struct Case {
    const char* what;
    StreamMap s;
  } cases[] = {
      {"second verbatim row without a line", streams(meta(2, 0), hex({0, 0}), "", "", "", "")},
      {"row wider than the columns", streams(meta(1, 1), hex({1}), hex({2}), hex({T_TEXT}), hex({1}), "a")},
      {"column shorter than its rows",
       streams(meta(2, 1), hex({1, 1}), hex({1, 1}), hex({T_INT}), hex({1}), hex({2}))},
      {"dictionary index past the entries",
       streams(meta(1, 1), hex({1}), hex({1}), hex({T_DICT}), hex({5}), hex({1, 1, 1, 'a', 1}))},
      {"derived from a later column",
       streams(meta(1, 1), hex({1}), hex({1}), hex({T_DERIVED}), hex({2}), hex({0, 0}))},
      {"more distinct values than map texts",
       streams(meta(2, 2), hex({1, 1}), hex({2, 2}), hex({T_TEXT, T_DERIVED}), hex({3, 4}),
               Bytes("a\nb") + hex({0, 1, 1, 'z'}))},
      {"missing exception", streams(meta(1, 1), hex({1}), hex({1}), hex({T_NUMEXC}), hex({4}),
                                    hex({0, 1, 0, 0}))},
      {"numeric subtype 2", streams(meta(1, 1), hex({1}), hex({1}), hex({T_NUMEXC}), hex({5}),
                                    hex({2, 1, 1, 0, 2}))},
      {"decimals without digits", streams(meta(1, 1), hex({1}), hex({1}), hex({T_DEC}), hex({2}),
                                          hex({0, 2}))},
      {"truncated delta", streams(meta(1, 1), hex({1}), hex({1}), hex({T_INT}), hex({1}), hex({0x80}))},
      {"row modes shorter than the rows", streams(meta(2, 1), hex({1}), hex({1, 1}), hex({T_TEXT}), hex({1}), "a")},
      {"width 0 with more values than rows",
       streams(meta(1, 1), hex({1}), hex({1}), hex({T_SHUF}), hex({7}),
               hex({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00}))},
      {"plane cut short", streams(meta(2, 1), hex({1, 1}), hex({1, 1}), hex({T_SHUF}), hex({4}),
                                  hex({2, 0, 1, 7}))},
      {"bitmap cut short", streams(meta(9, 1), std::string(9, '\1'), std::string(9, '\1'),
                                   hex({T_TEXT}), hex({17}), "1\n2\n3\n4\n5\n6\n7\n8\n9", hex({2}), hex({1}))},
  };
  for (auto& c : cases) {
    ColumnarDelimited dec;
    // Error is matched as a base class here, so a more specific library error passes as well.
    EXPECT_THROW(dec.decode(c.s), Error) << c.what;
  }
  ColumnarDelimited dec;
  StreamMap s = streams(hex({1, 0, 0, 1, ';', 1}), hex({1}), hex({1}), hex({T_TEXT}), hex({1}), "a");
  // The stream was empty and no column is quoted, yet it must be present.
  s.erase("quotebits");
  EXPECT_THROW(dec.decode(s), KeyError);
  // The delimiter is taken from meta even when the decode fails later.
  EXPECT_EQ(dec.delim(), ";");
  // With zero rows it is the header flag in meta that makes the header stream necessary.
  s = streams(meta(0, 0, 0, 1), "", "", "", "", "");
  s.erase("header");
  EXPECT_THROW(dec.decode(s), KeyError);
}

// Mutates real encodings: every truncation and a random flip or extension
// must decode or raise a library error, never crash or hang.
TEST(Decoder, MutationLoop) {
  std::string text =
      "id,city,price,qty,note\n"
      "1,Oslo,1.50,3,\"a, b\"\n2,Rome,2.25,,x\n3,Oslo,0.99,12,\"say \"\"hi\"\"\"\n"
      "4,Rome,1.00,7,y\n5,Oslo,3.75,?,\n6,Rome,2.50,1,\"open\n7,Oslo,1.25,2,z\n"
      "8,Rome,9.99,4,w\n9,Oslo,0.10,5,v\n10,Rome,0.20,6,u\n11,Oslo,0.30,7,t\n"
      "12,Rome,0.40,8,s\n13,Oslo,0.50,9,r\n14,Rome,0.60,10,q\n15,Oslo,0.70,11,p\n"
      "16,Rome,0.80,12,o\n17,Oslo,0.90,13,n\n18,Rome,1.90,14,m\n";
  // The fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (bool qa : {false, true}) {
    auto enc = test::encode_text(text, ",", qa);
    // Confirms that the untouched streams decode before any damage is done; otherwise the loop
    // below would prove little.
    ASSERT_EQ(ColumnarDelimited().decode(enc.streams), text);
    for (auto& [name, data] : enc.streams) {
      const Bytes orig = data;
      // Works on a copy, so damage never adds up between attempts. The decoded text is ignored
      // because a mutation may still be valid; an exception of another type escapes the handler
      // and fails the test.
      auto attempt = [&](const Bytes& mutated) {
        StreamMap m = enc.streams;
        m.set(name, mutated);
        try {
          ColumnarDelimited().decode(m);
        } catch (const Error&) {
        }
      };
      for (size_t cut = 0; cut < orig.size(); ++cut) attempt(orig.substr(0, cut));
      // The check for an empty stream prevents a modulo by zero when a position is picked.
      for (int k = 0; k < 200 && !orig.empty(); ++k) {
        Bytes m = orig;
        size_t at = rng() % m.size();
        m[at] = static_cast<char>(m[at] ^ (1 << (rng() % 8)));
        // FF has the varint continuation bit set, so a number that ended at this byte now runs on
        // into the next one.
        if (k % 3 == 0) m[at] = static_cast<char>(0xFF);
        attempt(m);
      }
      for (int k = 0; k < 20; ++k) {
        Bytes m = orig;
        // Appends between 1 and 11 bytes, about half of them FF. Empty streams get this treatment
        // too, although the truncation and flip loops pass them by.
        for (int j = 0; j <= k % 11; ++j) m.push_back(static_cast<char>(rng() % 2 ? 0xFF : rng()));
        attempt(m);
      }
    }
  }
}

}  // namespace
}  // namespace qv5
