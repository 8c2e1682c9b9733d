/*
 * Checks the component container from both ends: how one component is compressed and measured, and
 * how a list of them is written to a file and read back. A file is a 7-byte magic, a count, and
 * then per component a name length, name, payload length, xz payload and raw length. The helpers
 * assemble these bytes by hand, so the writer is compared with an independent layout and the
 * reader can be given counts and lengths that lie. The later tests feed the reader damaged,
 * oversized and mutated input and expect an error of the library's own types or an unchanged
 * result.
 */
#include <gtest/gtest.h>

#include <climits>

#include "core/component.hpp"
#include "core/compress.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/value.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/legacy_lzma.hpp"

namespace qv5 {
namespace {

// Four bytes, lowest first: u32(5) is 05 00 00 00.
Bytes u32(uint32_t v) {
  Bytes b;
  put_u32le(b, v);
  return b;
}

// The name and payload lengths follow the arguments, but raw_len is taken as given, so a test can
// record a length that the payload does not decode to. A record takes 12 bytes besides its name
// and payload.
Bytes record(std::string_view name, BytesView payload, uint32_t raw_len) {
  return u32(static_cast<uint32_t>(name.size())) + std::string(name) + u32(static_cast<uint32_t>(payload.size())) +
         std::string(payload) + u32(raw_len);
}

// The count is not checked against the records, which lets a test promise more of them than
// follow.
Bytes file_of(uint32_t count, BytesView records) {
  return std::string(component_file::MAGIC) + u32(count) + std::string(records);
}

// The writer refuses a component that was never compressed, so tests build theirs through this
// helper.
Component compressed(std::string name, Bytes raw, int preset = 9) {
  Component c(std::move(name), std::move(raw));
  c.compress(preset);
  return c;
}

TEST(Component, SizesAndRatio) {
  Component fresh("x", Bytes(1000, 'a'));
  EXPECT_EQ(fresh.comp_size(), 0u);
  EXPECT_EQ(fresh.ratio(), 0.0);
  // Set directly to get a round figure: the ratio is a percentage of the raw size, 100 * 250 /
  // 1000 = 25.
  fresh.compressed = Bytes(250, 'z');
  EXPECT_EQ(fresh.ratio(), 25.0);

  // With no raw bytes the ratio would divide by zero, so it is 0.0 although the stream itself
  // takes 32 bytes: a 12-byte header, an 8-byte index and a 12-byte footer.
  Component empty("e", "");
  EXPECT_EQ(empty.compress().size(), 32u);  // the .xz stream of nothing, CRC-64
  EXPECT_EQ(empty.raw_size(), 0u);
  EXPECT_EQ(empty.ratio(), 0.0);
  EXPECT_EQ(xz_decompress(*empty.compressed, 10).data, "");
}

TEST(Component, CompressIsOneXzStreamAtPreset) {
  Bytes raw;
  for (int i = 0; i < 2000; ++i) raw += "line " + std::to_string(i % 37) + "\n";
  Component c("lines", raw);
  const Bytes& z = c.compress();
  EXPECT_EQ(z, compress_lzma_stream(raw, 9));
  // The literal is split because "\xFD7" would read the 7 as another hex digit, and the explicit
  // length keeps the NUL at the end.
  EXPECT_EQ(z.substr(0, 6), Bytes("\xFD" "7zXZ\0", 6));
  EXPECT_EQ(z[7], '\x04');  // stream flags: CRC-64
  EXPECT_EQ(xz_decompress(z, raw.size()).data, raw);
  EXPECT_EQ(c.comp_size(), z.size());

  // Presets outside 0-9 are refused, the extreme flag included; the last
  // stream stays.
  for (int bad : {10, -1, static_cast<int>(0x80000009u)}) {
    EXPECT_THROW(c.compress(bad), LZMAError) << bad;
    EXPECT_EQ(*c.compressed, z);
  }
}

TEST(ComponentFile, LayoutOfWrittenFiles) {
  TempFile tmp(".frm");
  write_qv5_file(tmp.path(), {});
  // An empty list still writes the magic and a zero count, 7 + 4 = 11 bytes.
  EXPECT_EQ(read_file(tmp.path()), Bytes("QV5FRM1\0\0\0\0", 11));
  EXPECT_TRUE(read_qv5_file(tmp.path()).empty());

  Component a = compressed("a", "hello");
  Component e = compressed("\xC3\xA9", "");  // é: two UTF-8 bytes
  write_qv5_file(tmp.path(), {a, e});
  Bytes want = file_of(2, record("a", *a.compressed, 5) + record("\xC3\xA9", *e.compressed, 0));
  EXPECT_EQ(read_file(tmp.path()), want);
  EXPECT_EQ(want.substr(7, 9), Bytes("\x02\0\0\0\x01\0\0\0a", 9));
  // Counted back from the end: raw length 4, payload 32, payload length 4, name 2, then the name
  // length itself. It is 2 because lengths count bytes, not characters.
  EXPECT_EQ(want.substr(want.size() - 4 - 32 - 4 - 2 - 4, 4), Bytes("\x02\0\0\0", 4));  // name length of é
  EXPECT_EQ(e.compressed->size(), 32u);

  auto back = read_qv5_file(tmp.path());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], ComponentEntry("a", "hello"));
  EXPECT_EQ(back[1], ComponentEntry("\xC3\xA9", ""));
}

TEST(ComponentFile, WriterRefusesBeforeWriting) {
  TempFile tmp(".frm");
  write_file(tmp.path(), "keep");
  Component raw_only("late", "data");
  // The bad component comes second, so a writer that checked each one just before writing it would
  // already have overwritten the file.
  EXPECT_THROW(write_qv5_file(tmp.path(), {compressed("ok", "x"), raw_only}), TypeError);
  EXPECT_THROW(write_qv5_file(tmp.path(), {compressed("\xFF", "x")}), ValueError);
  EXPECT_EQ(read_file(tmp.path()), "keep");
}

// Each row is a damaged file with the start of the error it must give. In the row cut to 30 bytes,
// the fields before the payload take 7 + 4 + 4 + 1 + 4 = 20, so 10 payload bytes remain.
TEST(ComponentFile, ReaderMessages) {
  Bytes a = *compressed("a", "hello").compressed;
  struct Case {
    Bytes file;
    std::string error;
  } cases[] = {
      {"", "AssertionError: Bad magic: b''"},
      {Bytes("PK\x03\x04\x14\x00\x00", 7) + "rest of a zip",
       "AssertionError: Bad magic: b'PK\\x03\\x04\\x14\\x00\\x00'"},
      {file_of(1, record("a", a, 6)), "AssertionError: a: size mismatch"},
      {file_of(1, record("a", a, 4)), "AssertionError: a: size mismatch"},
      {file_of(1, ""), "StructError: unpack requires a buffer of 4 bytes"},
      {std::string(component_file::MAGIC) + "\x01\0", "StructError: unpack requires a buffer of 4 bytes"},
      // A cut payload is noticed at the raw length field behind it.
      {file_of(1, record("a", a, 5)).substr(0, 30), "StructError: unpack requires a buffer of 4 bytes"},
      {file_of(1, record("\xC3", a, 5)), "UnicodeDecodeError"},
      {file_of(1, record("a", "", 0)), "LZMAError"},
      {file_of(1, record("a", "not xz at all", 0)), "LZMAError"},
      {file_of(1, record("a", a.substr(0, a.size() - 1), 5)), "LZMAError"},
  };
  for (auto& c : cases) {
    std::string got = test::error_of([&] { read_qv5_bytes(c.file); });
    // Compares just the expected prefix, so rows that name an error type alone accept whatever
    // message follows it.
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << bytes_repr(c.file);
  }
}

TEST(ComponentFile, AutomaticFormatPayloads) {
  Bytes one = compress_lzma_stream("abc"), two = compress_lzma_stream("defg");
  struct Case {
    Bytes payload;
    uint32_t raw_len;
    Bytes data;
  } cases[] = {
      {one + two, 7, "abcdefg"},                        // streams are joined
      {one + "trailing junk", 3, "abc"},                // junk after a stream is ignored
      {test::lzma_alone("legacy format"), 13, "legacy format"},
  };
  for (auto& c : cases) {
    // The recorded raw length covers the joined output: "abc" and "defg" give 3 + 4 = 7.
    auto back = read_qv5_bytes(file_of(1, record("p", c.payload, c.raw_len)));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].second, c.data);
  }
  // A second stream that starts but is cut short is an error, not junk.
  EXPECT_THROW(read_qv5_bytes(file_of(1, record("p", one + two.substr(0, 20), 7))), LZMAError);
  // Bytes after the last record are not looked at.
  Bytes file = file_of(1, record("p", one, 3));
  EXPECT_EQ(read_qv5_bytes(file + "QV5FRM1 whatever"), read_qv5_bytes(file));
}

TEST(ComponentFile, DecodeIsBounded) {
  Bytes zeros = compress_lzma_stream(Bytes(4 << 20, '\0'));
  // A payload far larger than its recorded length stops one byte past it.
  EXPECT_EQ(test::error_of([&] { read_qv5_bytes(file_of(1, record("bomb", zeros, 16))); }),
            "AssertionError: bomb: size mismatch");
  // The total over all components is capped by the ceiling.
  Bytes two = file_of(2, record("x", zeros, 4 << 20) + record("y", zeros, 4 << 20));
  // Both components fit under the default ceiling. With 6 MiB, the first 4 MiB leave 2 MiB for the
  // second, which then fails although its recorded length is right.
  EXPECT_EQ(read_qv5_bytes(two).size(), 2u);
  EXPECT_EQ(test::error_of([&] { read_qv5_bytes(two, (6 << 20)); }),
            "QV5Error: xz output exceeds decode ceiling");
  // A huge count or length costs nothing before the data runs out.
  EXPECT_THROW(read_qv5_bytes(file_of(0xFFFFFFFFu, "")), StructError);
  EXPECT_THROW(read_qv5_bytes(file_of(1, u32(0xFFFFFFF0u) + "a")), StructError);
}

TEST(ComponentFile, MutationsEndInLibraryErrors) {
  TempFile tmp(".frm");
  // A small dictionary keeps the many decodes cheap.
  write_qv5_file(tmp.path(), {compressed("first", "alpha beta gamma", 0), compressed("second", "", 0),
                              compressed("third", Bytes(300, 'q'), 0)});
  const Bytes good = read_file(tmp.path());
  const auto want = read_qv5_bytes(good);
  // A mutated file may decode or fail with an Error; another kind of exception escapes and fails
  // the test. The 1 MiB ceiling bounds the work when a flip enlarges a length.
  auto survives = [](BytesView file) {
    try {
      read_qv5_bytes(file, 1 << 20);
    } catch (const Error&) {
    }
  };
  // The last record ends with its raw length field, so no shorter prefix is a complete file.
  for (size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_THROW(read_qv5_bytes(good.substr(0, cut)), Error) << "cut at " << cut;
  for (size_t i = 0; i < good.size(); ++i) {
    // Flips the lowest bit, the highest bit and then the whole byte, each on a fresh copy. No
    // error is demanded, since some flips give a valid file: 'f' ^ 0x01 is 'g', which just renames
    // "first" to "girst".
    for (int mask : {0x01, 0x80, 0xFF}) {
      Bytes m = good;
      m[i] = static_cast<char>(m[i] ^ mask);
      survives(m);
    }
  }
  for (BytesView tail : {BytesView("\0", 1), BytesView("QV5FRM1"), BytesView("\xFF\xFF\xFF\xFF")})
    EXPECT_EQ(read_qv5_bytes(good + std::string(tail)), want);
}

}  // namespace
}  // namespace qv5
