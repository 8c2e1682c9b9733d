// The encoder on synthetic DICOM files: how each kind of file is split, the
// statistics it reports, and that every file decodes back byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>

#include "codecs/dicom_codec/dicom_codec.hpp"
#include "tests/codecs/dicom_codec/dicom_writer.hpp"
#include "tests/support/bytes.hpp"

namespace qv5 {
namespace {

using test::DicomFile;
using test::hx;

// Sets or clears QV5_DICOM_IMAGE_CODECS for the life of the guard.
class ImageCodecsEnv {
 public:
  explicit ImageCodecsEnv(const char* value) {
    // The text is copied into a string because the pointer from getenv need not survive the setenv
    // or unsetenv that follows.
    if (const char* old = std::getenv(kName)) old_ = old;
    // Null and "" are different settings: null removes the variable, while "" leaves it set but
    // empty.
    if (value)
      ::setenv(kName, value, 1);
    else
      ::unsetenv(kName);
  }
  ~ImageCodecsEnv() {
    // An empty old_ means the variable was not set before, so it is removed again rather than set
    // to "".
    if (old_)
      ::setenv(kName, old_->c_str(), 1);
    else
      ::unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "QV5_DICOM_IMAGE_CODECS";
  std::optional<std::string> old_;
};

struct Encoded {
  LinesResult r;
  std::vector<std::string> stored;
  std::string stats;
};

// Encodes `file`, checks that it decodes back exactly, and returns the result.
Encoded encode_checked(const Bytes& file) {
  LosslessDICOM enc;
  // Braced initializers run left to right, so encode_bytes has finished by the time stored_streams
  // is read.
  Encoded e{enc.encode_bytes(file), enc.stored_streams(), ""};
  e.stats = stats_repr(e.r.stats);
  // A new object decodes, so the file has to come back from the streams alone, with no help from
  // state left in `enc`.
  EXPECT_EQ(LosslessDICOM().decode(e.r.streams), file) << e.stats;
  return e;
}

// make_pixels writes two bytes a sample only when `bits` is 16 and one byte otherwise, so other
// depths above 8 give fewer bytes than the header declares.
DicomFile image_file(uint16_t rows, uint16_t cols, uint16_t samples, uint16_t bits,
                     int frames = 1) {
  DicomFile f;
  f.set_image(rows, cols, samples, bits, frames);
  f.pixels = test::make_pixels(rows, cols, samples, bits, frames);
  return f;
}

TEST(DicomEncode, FileOutcomes) {
  ImageCodecsEnv off(nullptr);
  struct Case {
    std::string name;
    DicomFile file;
    std::string stats;  // a verbatim reason may be given by its start only
  };
  std::vector<Case> cases;
  // `f` is taken by value, so a block can go on changing its file after adding it, and the earlier
  // case keeps its own copy.
  auto add = [&](std::string name, DicomFile f, std::string stats) {
    cases.push_back({std::move(name), std::move(f), std::move(stats)});
  };
  // Only the raw transform is admitted; with '?' the winner among the
  // admitted transforms depends on xz and is not pinned.
  const std::string native0 = "{'mode': 'native', 'transform': 0, 'decode_class': 0, 'pad': 0}";
  const std::string native_any = "{'mode': 'native', 'transform': ?, 'decode_class': 0, 'pad': 0}";
  const std::string encapsulated = "{'mode': 'encapsulated-verbatim'}";

  {
    DicomFile f = image_file(2, 2, 1, 8);
    // Without pixels or fragments write() leaves the PixelData element out; the "" below writes
    // the element with a length of zero.
    f.pixels.reset();
    add("no_pixel_data", f, "{'mode': 'verbatim', 'reason': 'not-dicom-or-no-pixeldata:KeyError'}");
    f.pixels = "";
    add("empty_pixel_data", f, "{'mode': 'verbatim', 'reason': 'empty-pixeldata'}");
  }
  {
    DicomFile f = image_file(2, 4, 1, 8);
    // These are the 8 bytes a 2 x 4 image needs, and the text element, which sorts before
    // PixelData, holds the same 8.
    f.pixels = "QV5PIXEL";
    f.elements[test::tag(0x0020, 0x4000)] = DicomFile::text("LT", "see QV5PIXEL");
    add("pixel_bytes_twice", f,
        "{'mode': 'verbatim', 'reason': 'pixeldata-not-uniquely-locatable'}");
  }
  {
    DicomFile f = image_file(3, 4, 1, 8);
    f.transfer_syntax = test::TS_J2K_LOSSLESS;
    f.pixels.reset();
    f.fragments = std::vector<Bytes>{"", Bytes("\xFF\x4F\xFF\x51 fake codestream", 20)};
    add("encapsulated_j2k", f, encapsulated);
  }
  {
    // The pixels here are native, but without file meta information the file names no transfer
    // syntax, and the expected mode is the encapsulated one.
    DicomFile f = image_file(6, 5, 1, 8);
    f.meta = false;
    add("preamble_without_file_meta", f, encapsulated);
    f.preamble = false;
    add("no_preamble_no_file_meta", f, encapsulated);
  }
  {
    DicomFile f = image_file(6, 5, 3, 8);
    f.transfer_syntax = test::TS_IMPLICIT_LE;
    f.implicit = true;
    add("implicit_le_rgb_8bit", f, native_any);
  }
  {
    // image_file has no argument for signed samples, so set_image is called directly.
    DicomFile f;
    f.set_image(7, 5, 1, 16, 1, true);
    f.pixels = test::make_pixels(7, 5, 1, 16);
    add("signed_16bit_odd_sizes", f, native_any);
  }
  {
    // The image is 3 x 3 = 9 bytes; the added zero makes the value 10 bytes long, which leaves a
    // pad of 1.
    DicomFile f = image_file(3, 3, 1, 8);
    *f.pixels += '\0';
    add("odd_pixel_count_with_padding_byte", f,
        "{'mode': 'native', 'transform': ?, 'decode_class': 0, 'pad': 1}");
    // Back to 9 bytes: the writer puts out the odd length as it is, and nothing is left over as
    // pad.
    f.pixels->pop_back();
    add("odd_length_value", f, native_any);
  }
  // One frame is 4 x 6 x 2 = 48 bytes. The value holds 144, and the two frames after the first
  // count as pad: 96.
  add("multi_frame", image_file(4, 6, 1, 16, 3),
      "{'mode': 'native', 'transform': ?, 'decode_class': 0, 'pad': 96}");
  {
    DicomFile f = image_file(4, 6, 1, 16);
    f.transfer_syntax = test::TS_EXPLICIT_BE;
    // 16-bit pixels have the VR OW, so write() swaps each pair of pixel bytes as well as the
    // numeric elements.
    f.big_endian = true;
    add("big_endian", f, "{'mode': 'verbatim', 'reason': 'pixeldata-not-uniquely-locatable'}");
  }
  {
    DicomFile f = image_file(4, 6, 1, 8);
    // Two 16-bit values of 4 in one element: equal, but still not the single integer the geometry
    // needs.
    f.elements[test::TAG_ROWS] = {"US", hx("04 00 04 00"), 2};
    add("rows_with_two_values", f,
        "{'mode': 'verbatim', 'reason': 'geometry-not-one-integer:Rows'}");
  }
  // 2 x 3 samples of 32 bits would take 24 bytes, but make_pixels gives 6.
  add("bits_32", image_file(2, 3, 1, 32), native0);
  {
    DicomFile f = image_file(6, 8, 1, 8);
    f.elements.erase(test::TAG_ROWS);
    add("rows_missing", f, native0);
    // This puts Rows back and declares 100 bytes, while the pixels are still the 48 of the 6 x 8
    // image.
    f.set_image(10, 10, 1, 8);
    add("pixels_shorter_than_geometry", f, native0);
  }
  {
    DicomFile f = image_file(4, 4, 1, 8);
    // An explicit little endian element (FFFC,FFFC) of VR OB with four zero bytes, so the pixel
    // value does not end the file.
    f.trailer = hx("FC FF FC FF 4F 42 00 00 04 00 00 00 00 00 00 00");
    add("element_after_pixel_data", f, native_any);
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Encoded e = encode_checked(c.file.write());
    std::string stats = e.stats;
    const size_t t = stats.find("'transform': ");
    // The key with its colon and space is 13 characters long, so t + 13 is the transform's digit.
    // Only one character is masked; stats without a transform stay as they are and fail the
    // comparison.
    if (c.stats.find('?') != std::string::npos && t != std::string::npos) stats[t + 13] = '?';
    EXPECT_EQ(stats, c.stats);
    const bool stored = c.stats == encapsulated;
    EXPECT_EQ(e.stored, stored ? std::vector<std::string>{"pix"} : std::vector<std::string>{});
  }
}

TEST(DicomEncode, NotDicomIsKeptWhole) {
  // Plain text, an empty file, and a preamble with "DICM" but no element after it.
  for (const Bytes& file : {Bytes("id,name\n1,a\n2,b\n"), Bytes(), Bytes(128, '\0') + "DICM"}) {
    const Encoded e = encode_checked(file);
    EXPECT_EQ(e.r.streams.size(), 2u);
    EXPECT_EQ(e.r.streams.at("meta"), hx("00"));
    EXPECT_EQ(e.r.streams.at("raw"), file);
    // rfind from position 0 tests for a prefix; the error name after the colon is left open.
    EXPECT_EQ(e.stats.rfind("{'mode': 'verbatim', 'reason': 'not-dicom-or-no-pixeldata:", 0), 0u)
        << e.stats;
    EXPECT_TRUE(e.stored.empty());
  }
}

TEST(DicomEncode, EncapsulatedStreams) {
  DicomFile f = image_file(3, 4, 1, 8);
  f.transfer_syntax = test::TS_J2K_LOSSLESS;
  f.pixels.reset();
  f.fragments = std::vector<Bytes>{"", "frame"};
  const Bytes file = f.write();
  const Encoded e = encode_checked(file);
  // The value is the items as they stand, up to the sequence delimiter.
  const Bytes items = hx("FE FF 00 E0 00 00 00 00 FE FF 00 E0 05 00 00 00") + "frame";
  // After the leading 01 come transform 0 and decode class 0, then rows 3, columns 4, samples 1,
  // bits 8 and a pad length of 0.
  EXPECT_EQ(e.r.streams.at("meta"), hx("01 00 00 03 04 01 08 00"));
  EXPECT_EQ(e.r.streams.at("pix"), items);
  // The three streams join without gap or overlap, and the delimiter belongs to `suf`, not to the
  // pixel value.
  EXPECT_EQ(e.r.streams.at("pre") + items + e.r.streams.at("suf"), file);
  EXPECT_EQ(e.r.streams.at("suf"), hx("FE FF DD E0 00 00 00 00"));
}

TEST(DicomEncode, VerticalDeltaWinnerMeta) {
  ImageCodecsEnv off(nullptr);
  // Columns of unrelated levels with a little noise down each column: only
  // the vertical delta is small.
  DicomFile f;
  f.set_image(512, 512, 1, 16);
  Bytes px;
  uint64_t x = 7;
  std::vector<uint16_t> level(512);
  // The top 14 bits give levels up to 16383, so adding noise of at most 3 cannot overflow 16 bits.
  for (auto& l : level) l = static_cast<uint16_t>((x = x * 6364136223846793005ull + 1) >> 50);
  for (int r = 0; r < 512; ++r)
    for (int c = 0; c < 512; ++c) {
      // The top two bits are noise of 0 to 3, so vertical neighbours differ by at most 3 while
      // horizontal ones are unrelated.
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      const auto v = static_cast<uint16_t>(level[c] + (x >> 62));
      px += {char(v & 0xFF), char(v >> 8)};
    }
  f.pixels = px;
  const Encoded e = encode_checked(f.write());
  // Transform 2, class 0, then varints with seven bits a byte, low bits first: 512 is 80 04, as 4
  // x 128 = 512. Samples 1, bits 16 (hex 10) and pad 0 follow.
  EXPECT_EQ(e.r.streams.at("meta"), hx("01 02 00 80 04 80 04 01 10 00"));
  EXPECT_EQ(e.stats, "{'mode': 'native', 'transform': 2, 'decode_class': 0, 'pad': 0}");
}

TEST(DicomEncode, ImageCodecSwitch) {
  const Bytes file = image_file(128, 128, 1, 16).write();
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // deduce.
  for (const char* value : {static_cast<const char*>(nullptr), "", "0", "1"}) {
    ImageCodecsEnv env(value);
    // Any non-empty value switches the codecs on, "0" included. The null test has to come before
    // the dereference.
    const bool on = value && *value;
    EXPECT_EQ(LosslessDICOM().image_codecs(), on);
    const Encoded e = encode_checked(file);
    if (on) {
      // A noisy smooth image codes far smaller as an image than through xz.
      EXPECT_NE(e.stats.find("'decode_class': 1"), std::string::npos) << e.stats;
      EXPECT_EQ(e.stored, std::vector<std::string>{"pix"});
    } else {
      EXPECT_NE(e.stats.find("'decode_class': 0"), std::string::npos) << e.stats;
      EXPECT_TRUE(e.stored.empty());
    }
  }
}

TEST(DicomEncode, DamagedFilesStillRoundTrip) {
  ImageCodecsEnv on("1");
  DicomFile encapsulated = image_file(3, 4, 1, 8);
  encapsulated.transfer_syntax = test::TS_J2K_LOSSLESS;
  encapsulated.pixels.reset();
  encapsulated.fragments = std::vector<Bytes>{"", "frame one", "frame two!"};
  DicomFile implicit = image_file(5, 4, 1, 16, 2);
  implicit.transfer_syntax = test::TS_IMPLICIT_LE;
  implicit.implicit = true;
  for (const Bytes& good :
       {image_file(6, 5, 3, 8).write(), implicit.write(), encapsulated.write()}) {
    // The bytes passed here are a little endian item tag with a length of 0x7FFFFFFF, far more
    // than any of these files holds.
    for (const Bytes& bad : test::mutated_copies(good, 7, 3, hx("FE FF 00 E0 FF FF FF 7F"))) {
      LosslessDICOM enc;
      const LinesResult r = enc.encode_bytes(bad);
      // Damage may change how a file is split, so the mode is not checked, only that the bytes
      // come back. ASSERT stops at the first copy that fails.
      ASSERT_EQ(LosslessDICOM().decode(r.streams), bad) << stats_repr(r.stats);
    }
  }
}

TEST(DicomEncode, DamagedStreamsFailCleanly) {
  ImageCodecsEnv on("1");
  for (const Bytes& file : {image_file(6, 5, 1, 8).write(), image_file(16, 16, 1, 16).write()}) {
    LosslessDICOM enc;
    const StreamMap good = enc.encode_bytes(file).streams;
    for (const char* name : {"meta", "pix"}) {
      // Both 80 bytes have the varint continuation bit set, so a number read there runs on into
      // whatever follows.
      for (const Bytes& bad : test::mutated_copies(good.at(name), 3, 1, "\x80\x80")) {
        // Each round starts from the intact streams, so just one stream is damaged at a time.
        StreamMap s = good;
        s[name] = bad;
        // Decoding may succeed, even with other bytes, or throw Error; an exception of another
        // type leaves the loop and fails the test.
        try {
          LosslessDICOM().decode(s);
        } catch (const Error&) {
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv5
