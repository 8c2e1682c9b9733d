// Container formats: constants, back ends, stream set, integrity trailer,
// probes.
#include <zstd.h>

#include "core/compress.hpp"
#include "tests/engine/support.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/legacy_lzma.hpp"

namespace qv5 {
namespace {

using test::vi;

using test::error_of;

// CODEC_ID is an ordered list from domain to id and ID_DOMAIN its inverse. The id is the fifth
// byte of a container, so moving an entry would make existing files decode with another codec.
TEST(Constants, TablesAndMagics) {
  EXPECT_EQ(CODEC_ID.size(), 12u);
  EXPECT_EQ(CODEC_ID.front().first, "ssh");
  EXPECT_EQ(CODEC_ID.back().first, "qjson2");
  EXPECT_EQ(ID_DOMAIN.at(0), "ssh");
  EXPECT_EQ(ID_DOMAIN.at(11), "qjson2");
  // Codec ids run from 0 to 11. Neither 12 nor RAW_ID may map to a domain, because containers with
  // those ids are not handed to a codec from this table.
  EXPECT_FALSE(ID_DOMAIN.contains(12));
  EXPECT_FALSE(ID_DOMAIN.contains(RAW_ID));
  for (const auto& [d, id] : CODEC_ID) EXPECT_EQ(ID_DOMAIN.at(id), d);
  // 36 is the 32-byte SHA-256 digest plus the 4-byte marker that closes the trailer.
  EXPECT_EQ(INTEG_LEN, 36u);
  EXPECT_EQ(INTEG_MAGIC, BytesView("\xA1\x53\x36\x01", 4));
  // The two magics differ in the fourth byte alone, so a reader has to compare all four to tell a
  // plain container from a framed one.
  EXPECT_EQ(MAGIC.substr(0, 3), MAGIC_STREAM.substr(0, 3));
  EXPECT_EQ(MAGIC[3], '\x02');
  EXPECT_EQ(MAGIC_STREAM[3], '\x03');
  EXPECT_TRUE(is_streamable("ssh"));
  EXPECT_FALSE(is_streamable("qcolumnar"));
  EXPECT_STREQ(QV5_VERSION, "0.2.3");
  // QV5Error is a value error; a plain value error is not a QV5Error.
  EXPECT_THROW(throw QV5Error("x"), ValueError);
  // The inner handler must not match: the plain ValueError passes it and reaches the outer check.
  // If ValueError were ever caught as a QV5Error, FAIL would run instead.
  EXPECT_THROW(
      {
        try {
          throw ValueError("x");
        } catch (const QV5Error&) {
          FAIL();
        }
      },
      ValueError);
}

// ------------------------------------------------------------ back ends

TEST(Backend, RoundTripsEveryBackendIncludingEmpty) {
  for (BytesView data : {BytesView(""), BytesView("hello hello hello hello")}) {
    // 7 and 255 are unassigned back end ids. Both directions have to treat them alike, or a
    // payload written under such an id could not be read back.
    for (int b : {B_XZ, B_ZSTD, B_STORED, 7, 255}) {
      Bytes p = detail::backend_compress(data, b, 9);
      EXPECT_EQ(detail::backend_decompress(p, b), data) << "backend " << b;
      // Stored is the one back end here that adds no framing, so empty input stays empty. The
      // others still write a header or footer for zero bytes.
      if (b == B_STORED) EXPECT_EQ(p, data);
      else EXPECT_FALSE(p.empty());
    }
  }
}

TEST(Backend, UnassignedIdsWriteXzAndZstdLevelFollowsPreset) {
  Bytes data = test::sample_lines(50);
  EXPECT_EQ(detail::backend_compress(data, 7, 6), detail::backend_compress(data, B_XZ, 6));
  // Presets 3 and 9 both end up at zstd level 3, while 19 is passed through as level 19.
  EXPECT_EQ(detail::backend_compress(data, B_ZSTD, 9), zstd_compress(data, 3));
  EXPECT_EQ(detail::backend_compress(data, B_ZSTD, 3), zstd_compress(data, 3));
  EXPECT_EQ(detail::backend_compress(data, B_ZSTD, 19), zstd_compress(data, 19));
  // Stored never looks at the preset, so even 99 is accepted. The xz presets end at 9, hence the
  // LZMAError for 10 below.
  EXPECT_EQ(detail::backend_compress(data, B_STORED, 99), data);
  EXPECT_THROW(detail::backend_compress(data, B_XZ, 10), LZMAError);
}

// Builds a valid zstd frame whose header omits the content size, as a streaming writer does when
// it cannot know the length in advance. The buffer is larger than ZSTD_compressBound, so one call
// with ZSTD_e_end can finish the frame, and ob.pos is then its length.
Bytes zstd_without_size(BytesView data) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  Bytes out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{data.data(), data.size(), 0};
  ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  out.resize(ob.pos);
  return out;
}

TEST(Backend, AcceptsOtherWritersForms) {
  Bytes data = test::sample_lines(20);
  Bytes frame = zstd_without_size(data);
  // Makes sure the frame really lacks a size; otherwise the decode below would pass without taking
  // the path for unknown lengths.
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(detail::backend_decompress(frame, B_ZSTD), data);
  // The xz back end also reads the older .lzma container, which has a different header from xz.
  EXPECT_EQ(detail::backend_decompress(test::lzma_alone(data), B_XZ), data);
  // Bytes after the first xz stream are ignored.
  EXPECT_EQ(detail::backend_decompress(xz_compress(data, 1) + "junk", B_XZ), data);
}

// An output of exactly the ceiling is allowed and one byte more is refused: 1000 bytes pass at
// 1000 and fail at 999.
TEST(Backend, CeilingIsInclusive) {
  Bytes data(1000, 'a');
  for (int b : {B_XZ, B_ZSTD}) {
    Bytes p = detail::backend_compress(data, b, 6);
    EXPECT_EQ(detail::backend_decompress(p, b, 1000).size(), 1000u);
    EXPECT_EQ(error_of([&] { detail::backend_decompress(p, b, 999); }),
              b == B_XZ ? "QV5Error: xz output exceeds decode ceiling"
                        : "QV5Error: zstd output exceeds decode ceiling");
  }
  // With no size in the header there is nothing to compare up front, so the refusal has to come
  // from counting the bytes as they are decoded.
  EXPECT_EQ(error_of([&] { detail::backend_decompress(zstd_without_size(data), B_ZSTD, 999); }),
            "QV5Error: zstd output exceeds decode ceiling");
}

TEST(Backend, ForgedZstdSizeIsRefusedBeforeAllocation) {
  // A frame header declaring 16 GiB in front of a tiny body.
  Bytes frame = zstd_compress("abc", 3);
  Bytes forged = zstd_without_size(Bytes(1, 'x'));
  // Frame header: magic, descriptor with an 8-byte content size field.
  Bytes hdr("\x28\xB5\x2F\xFD", 4);
  hdr.push_back('\xC0');  // FCS 8 bytes, single segment
  uint64_t huge = uint64_t(16) << 30;
  for (int i = 0; i < 8; ++i) hdr.push_back(static_cast<char>((huge >> (8 * i)) & 0xFF));
  hdr += Bytes("\x01\x00\x00", 3);  // one empty last raw block
  // The frame holds no data, so counting output could never reach the 1 MiB ceiling. Only the size
  // claimed in the header can cause this message.
  EXPECT_EQ(error_of([&] { detail::backend_decompress(hdr, B_ZSTD, 1 << 20); }),
            "QV5Error: zstd output exceeds decode ceiling");
  // Under the ceiling the claim sizes nothing either: a header declaring
  // 32 TiB over an empty block is read as data and found corrupt, not
  // answered with an allocation of the declared size.
  Bytes claim("\x28\xB5\x2F\xFD\xE0", 5);  // single segment, 8-byte size
  // The size field is little-endian: 1 << 45 puts 0x20 in the sixth byte and zero in the other
  // seven.
  for (int i = 0; i < 8; ++i) claim.push_back(static_cast<char>(((uint64_t(1) << 45) >> (8 * i)) & 0xFF));
  claim += Bytes("\x01\x00\x00", 3);
  // The ceiling of 64 TiB lies above the claimed 32 TiB, so the ceiling check cannot be what ends
  // this decode.
  EXPECT_EQ(error_of([&] { detail::backend_decompress(claim, B_ZSTD, uint64_t(1) << 46); }),
            "QV5Error: corrupt zstd stream");
  EXPECT_EQ(detail::backend_decompress(frame, B_ZSTD), "abc");
  (void)forged;
}

TEST(Backend, CorruptPayloadsGiveFixedMessages) {
  Bytes data = test::sample_lines(40);
  Bytes xz = xz_compress(data, 6);
  Bytes flipped = xz;
  // One bit in the middle is flipped, which leaves the xz magic intact: the payload is still
  // recognised as xz and the damage is met later.
  flipped[xz.size() / 2] = static_cast<char>(flipped[xz.size() / 2] ^ 0x40);
  // For xz the message separates damaged data (LZMAError) from input that stops early (EOFError);
  // zstd has one message for both. Id 7 fails in the words of xz because unassigned ids go to that
  // reader.
  struct Case {
    const char* name;
    Bytes payload;
    int backend;
    const char* message;
  } cases[] = {
      {"xz data flipped", flipped, B_XZ, "QV5Error: corrupt backend stream (LZMAError)"},
      {"neither xz nor lzma", Bytes("\xFF\x01\x02\x03", 4), 7,
       "QV5Error: corrupt backend stream (LZMAError)"},
      {"xz cut short", xz.substr(0, xz.size() / 2), B_XZ,
       "QV5Error: corrupt backend stream (EOFError)"},
      {"zstd bad magic", Bytes("abcdefgh"), B_ZSTD, "QV5Error: corrupt zstd stream"},
      {"zstd empty", Bytes(), B_ZSTD, "QV5Error: corrupt zstd stream"},
      {"zstd cut short", zstd_without_size(data).substr(0, 20), B_ZSTD,
       "QV5Error: corrupt zstd stream"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { detail::backend_decompress(c.payload, c.backend); }), c.message)
        << c.name;
  // An empty payload is a valid empty output for xz, although the same input is corrupt for zstd
  // in the table above.
  EXPECT_EQ(detail::backend_decompress("", B_XZ), "");
}

// ------------------------------------------------------------ stream set

TEST(StreamSet, ByteExampleAndEdgeMaps) {
  StreamMap one;
  one.set("a", "xy");
  // The last argument names streams to store uncompressed whatever back end was asked for. A name
  // that matches no stream is ignored.
  Packed p = pack(one, 9, B_XZ, {"a", "not-a-stream"});
  // Read in order: count 1, name length 1, "a", back end 2 (stored), body length 2, "xy".
  EXPECT_EQ(p.blob, Bytes("\x01\x01\x61\x02\x02\x78\x79", 7));
  EXPECT_EQ(p.sizes.at("a"), std::make_pair(size_t(2), size_t(2)));
  EXPECT_EQ(unpack(p.blob), one);

  Packed empty = pack(StreamMap{});
  EXPECT_EQ(empty.blob, Bytes(1, '\0'));
  EXPECT_TRUE(empty.sizes.empty());
  EXPECT_TRUE(unpack(empty.blob).empty());
  // A count of zero ends the set at once, so the bytes after it are not examined.
  EXPECT_TRUE(unpack(Bytes("\x00garbage", 8)).empty());

  // Covers an empty name with an empty body, a UTF-8 name outside ASCII, and a body holding NUL
  // and 0xFF. Names and bodies are length-prefixed, so no byte value acts as a terminator.
  StreamMap odd;
  odd.set("", "");
  odd.set("größe", Bytes("\x00\xFF", 2));
  odd.set("big", test::sample_lines(200));
  for (int b : {B_XZ, B_ZSTD, B_STORED}) {
    Packed q = pack(odd, 6, b);
    EXPECT_EQ(unpack(q.blob), odd);
    // A trailer after the set changes nothing; the set may start later.
    EXPECT_EQ(unpack(Bytes("QV5\x02\x00", 5) + q.blob + Bytes(36, '\xA1'), 5), odd);
  }
  // The back end id takes one byte in the stream header, so values outside 0 to 255 are refused
  // rather than cut down to fit.
  EXPECT_THROW(pack(one, 9, 256), ValueError);
  EXPECT_THROW(pack(one, 9, -1), ValueError);
}

TEST(StreamSet, RepeatedNameKeepsFirstPlaceAndLaterData) {
  // Written by hand as a=1, b=2, a=3. The second "a" replaces the data in the first slot, giving
  // a=3, b=2.
  Bytes blob = vi(3) + vi(1) + "a" + '\x02' + vi(1) + "1" + vi(1) + "b" + '\x02' + vi(1) + "2" +
               vi(1) + "a" + '\x02' + vi(1) + "3";
  StreamMap m = unpack(blob);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.front().first, "a");
  EXPECT_EQ(m.front().second, "3");
  EXPECT_EQ(m.back().second, "2");
}

TEST(StreamSet, MalformedSetsGiveTheirMessages) {
  // A stream header up to its back end byte; a case adds the body length and the body.
  Bytes stored_a = vi(1) + "a" + '\x02';
  // The count is checked against the size of the whole input. Count 5 in 4 bytes is refused at
  // once; count 4 in 4 bytes passes and fails later, where the first stream's body length is
  // missing. Likewise a name of length 3 with 2 bytes left is out of range, while one of length 2
  // fits and then lacks its back end byte.
  struct Case {
    const char* name;
    Bytes blob;
    const char* message;
  } cases[] = {
      {"empty", "", "ValueError: truncated varint"},
      {"count 1, nothing else", vi(1), "ValueError: truncated varint"},
      {"count above size", vi(5) + "abc", "QV5Error: stream count exceeds input size"},
      {"count equal to size passes the count check", vi(4) + "\x01\x61\x02",
       "ValueError: truncated varint"},
      {"varint too long", Bytes(10, '\x80') + "\x01", "ValueError: varint too long"},
      {"name past end", vi(1) + vi(3) + "ab", "QV5Error: stream name out of range"},
      {"name ends at end", vi(1) + vi(2) + "ab", "QV5Error: truncated stream header"},
      {"bad utf-8 name", vi(1) + vi(1) + "\xFF" + '\x02' + vi(0), "UnicodeDecodeError: "},
      {"body past end", vi(1) + stored_a + vi(3) + "xy", "QV5Error: stream body out of range"},
      {"bad xz body", vi(1) + vi(1) + "a" + '\x00' + vi(2) + "\xFF\xFF",
       "QV5Error: corrupt backend stream (LZMAError)"},
  };
  for (const auto& c : cases) {
    std::string got = error_of([&] { unpack(c.blob); });
    // Only the start is compared, because the UnicodeDecodeError entry gives just the error's type
    // and leaves its detail open.
    EXPECT_EQ(got.substr(0, std::string(c.message).size()), c.message) << c.name;
  }
  // A body that ends exactly at the end is fine.
  EXPECT_EQ(unpack(vi(1) + stored_a + vi(2) + "xy").at("a"), "xy");
}

// ------------------------------------------------------------ trailer

TEST(Integrity, AppendSplitAndEdges) {
  // The second argument is the original data, which is hashed but not stored; the first is the
  // container body placed before the trailer.
  Bytes t = detail::append_integrity("", "");
  ASSERT_EQ(t.size(), 36u);
  auto s = detail::split_integrity(t);
  EXPECT_EQ(s.core, "");
  ASSERT_TRUE(s.digest);
  EXPECT_EQ(*s.digest, sha256_digest(""));
  // The published digest of empty input ties the hash to real SHA-256, which comparing
  // sha256_digest with itself would not.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  for (BytesView core : {BytesView("x"), BytesView("QV5\x02\x00\x00", 6)}) {
    Bytes f = detail::append_integrity(core, "payload");
    auto sp = detail::split_integrity(f);
    EXPECT_EQ(sp.core, core);
    EXPECT_EQ(*sp.digest, sha256_digest("payload"));
  }
  // 31 + 4 = 35 bytes end in the right marker but leave no room for a 32-byte digest, so the whole
  // input comes back as core.
  Bytes short35 = Bytes(31, 'z') + Bytes(INTEG_MAGIC);
  EXPECT_EQ(detail::split_integrity(short35).core, short35);
  EXPECT_FALSE(detail::split_integrity(short35).digest);
  Bytes bit = detail::append_integrity("core", "d");
  // Damaging the marker makes the trailer look absent. The split itself raises no error, so a
  // caller that must tell damaged from missing has to check further.
  bit.back() = static_cast<char>(bit.back() ^ 0x01);
  EXPECT_FALSE(detail::split_integrity(bit).digest);
}

TEST(Integrity, VerifyPrintsOrRemoves) {
  test::TempDir dir;
  std::string out = dir.write("out", "data");
  EXPECT_EQ(test::capture_stdout([&] { detail::verify_integrity("data", std::nullopt, out); }),
            "  (no integrity hash in file)\n");
  EXPECT_EQ(test::capture_stdout([&] { detail::verify_integrity("data", sha256_digest("data"), out); }),
            "  integrity: SHA-256 verified (decode == original)\n");
  EXPECT_TRUE(path_exists(out));
  // On a mismatch the output file is removed before the error leaves, so unverified bytes do not
  // stay under the output name.
  EXPECT_THROW(detail::verify_integrity("data", sha256_digest("other"), out), QV5Error);
  EXPECT_FALSE(path_exists(out));
  // Same error when the file is already gone.
  EXPECT_THROW(detail::verify_integrity("data", sha256_digest("other"), out), QV5Error);
}

// ------------------------------------------------------------ probes

TEST(Probes, CodecIdFromFirstFiveBytes) {
  test::TempDir dir;
  // The id is reported as found, without asking whether a codec exists for it: 12 and 255 come
  // back too. Four bytes are too few to hold an id, and a fourth byte of 1 matches neither magic,
  // so both give no id.
  struct Case {
    Bytes content;
    std::optional<int> id;
    bool queryable;
  } cases[] = {
      {"", std::nullopt, false},
      {Bytes(MAGIC), std::nullopt, false},
      {Bytes(MAGIC) + '\x07', 7, true},
      {Bytes(MAGIC) + '\x08' + "rest", 8, true},
      {Bytes(MAGIC) + '\x0B', 11, false},
      {Bytes(MAGIC) + '\xFF', 255, false},
      {Bytes(MAGIC) + '\x0C', 12, false},
      {Bytes(MAGIC_STREAM) + '\x07', 7, true},
      {Bytes("QV5\x01\x07", 5), std::nullopt, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string p = dir.write(std::to_string(i++) + ".bin", c.content);
    EXPECT_EQ(qv5_codec_id(p), c.id) << p;
    EXPECT_EQ(is_queryable_qv5(p), c.queryable) << p;
  }
  // A path that cannot be read as a file gives no id instead of an exception, so callers can probe
  // any path without a handler.
  EXPECT_EQ(qv5_codec_id(dir.path("missing")), std::nullopt);
  EXPECT_EQ(qv5_codec_id(dir.dir()), std::nullopt);
  EXPECT_FALSE(is_queryable_qv5(dir.dir()));
}

}  // namespace
}  // namespace qv5
