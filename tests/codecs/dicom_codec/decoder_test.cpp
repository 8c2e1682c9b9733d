// The decoder on hand-made stream maps: every path, the size check and the
// errors.
#include <gtest/gtest.h>

#include "codecs/dicom_codec/dicom_codec.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/errors.hpp"

namespace qv5 {
namespace {

using test::hx;

// Builds the form with the pixels held apart from the bytes around them. The PRE and SUF markers
// make lost or misplaced bytes show up in the output.
StreamMap split(const Bytes& meta, const Bytes& pix) {
  StreamMap s;
  s["meta"] = meta;
  s["pre"] = "PRE";
  s["suf"] = "SUF";
  s["pix"] = pix;
  return s;
}

// Folds both outcomes into one string, so a table row can expect either decoded bytes or an error
// text.
std::string decode_or_error(const StreamMap& s) {
  std::string out;
  std::string err = test::error_of([&] { out = LosslessDICOM().decode(s); });
  return err == "no error" ? out : err;
}

// After the mode byte 01, meta holds the transform id, the class, then rows, columns, samples and
// bits as varints, and last the pad length with the pad bytes. Transform 0 copies pix with no size
// check. The others compare its length with rows x columns x samples x bytes per sample: 2 x 2 at
// 12 bits needs 8 bytes, so 4 are refused.
TEST(DicomDecode, Table) {
  struct Case {
    const char* name;
    const char* meta;
    Bytes pix;
    std::string want;
  };
  // Each byte is added to the one above it, modulo 256: the second row is 01 + FF = 00 and 02 + 03
  // = 05.
  const Bytes vdelta_2x2 = hx("01 02 FF 03");
  // In the first row each byte adds to its left neighbour, and each image row starts afresh: 01,
  // 01 + 01 = 02, then 00, 00 + 05 = 05. Byte planes store the high bytes first, so 12 AB and 34
  // CD become the little-endian samples 34 12 and CD AB.
  const Case cases[] = {
      {"hdelta_worked_example", "01 01 00 02 02 01 08 00", hx("01 01 00 05"),
       "PRE" + hx("01 02 00 05") + "SUF"},
      {"byteplanes", "01 03 00 01 02 01 10 00", hx("12 AB 34 CD"),
       "PRE" + hx("34 12 CD AB") + "SUF"},
      {"byteplanes_short_pix", "01 03 00 01 02 01 10 00", hx("12 AB 34"),
       "ValueError: dicom: pixel size mismatch"},
      {"raw_with_pad", "01 00 00 01 02 01 10 01 AA", hx("34 12 CD AB"),
       "PRE" + hx("34 12 CD AB AA") + "SUF"},
      {"raw_ignores_geometry", "01 00 00 05 05 01 10 00", "xyz", "PRExyzSUF"},
      {"raw_empty_pix", "01 00 00 00 00 00 00 00", "", "PRESUF"},
      {"pad_clipped_at_meta_end", "01 00 00 01 01 01 08 05 AA BB", "p",
       "PREp" + hx("AA BB") + "SUF"},
      {"extra_meta_bytes_ignored", "01 00 00 01 01 01 08 01 AA BB", "p", "PREp" + hx("AA") + "SUF"},
      {"dc_other_than_1_is_bytelevel", "01 02 07 02 02 01 08 00", vdelta_2x2,
       "PRE" + hx("01 02 00 05") + "SUF"},
      {"unknown_tid_is_vdelta", "01 0A 00 02 02 01 08 00", vdelta_2x2,
       "PRE" + hx("01 02 00 05") + "SUF"},
      {"rows_zero", "01 01 00 00 02 01 08 00", "", "ValueError: dicom: pixel size mismatch"},
      {"bits_12_counts_two_bytes", "01 01 00 02 02 01 0C 00", hx("01 02 00 05"),
       "ValueError: dicom: pixel size mismatch"},
      // 2^63 * 2 * 1 * 1 wraps to 0 in 64 bits: the product must not match an empty pix.
      {"product_overflow", "01 01 00 80 80 80 80 80 80 80 80 80 01 02 01 08 00", "",
       "ValueError: dicom: pixel size mismatch"},
      {"product_of_70bit_varints", "01 01 00 FF FF FF FF FF FF FF FF FF 3F 01 01 08 00", "x",
       "ValueError: dicom: pixel size mismatch"},
      {"meta_too_short", "01 01", "", "IndexError: index out of range"},
      {"bad_mode", "02", "", "ValueError: dicom: bad meta mode"},
      {"truncated_varint", "01 01 00 80", "", "ValueError: truncated varint"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_or_error(split(hx(c.meta), c.pix)), c.want) << c.name;
}

TEST(DicomDecode, VerbatimAndMissingStreams) {
  StreamMap v;
  // Mode 0 returns the raw stream as it is and ignores the rest of meta.
  v["meta"] = hx("00 07 07");
  v["raw"] = "the whole file";
  EXPECT_EQ(LosslessDICOM().decode(v), "the whole file");

  StreamMap empty;
  // An empty meta stream fails as a bad mode, unlike an absent one, which is a missing key.
  empty["meta"] = "";
  EXPECT_EQ(decode_or_error(empty), "ValueError: dicom: bad meta mode");
  EXPECT_EQ(decode_or_error(StreamMap{}), "KeyError: 'meta'");
  StreamMap no_pix = split(hx("01 00 00 01 01 01 08 00"), "");
  // An empty pix would decode here, as transform 0 checks no size, so the error comes from the
  // missing key alone.
  no_pix.erase("pix");
  EXPECT_EQ(decode_or_error(no_pix), "KeyError: 'pix'");
  StreamMap no_raw;
  no_raw["meta"] = hx("00");
  EXPECT_EQ(decode_or_error(no_raw), "KeyError: 'raw'");
}

// Class 1 is what selects the image path: transform 10 with class 0 is decoded as a vertical delta
// in the table above. Only the start of the message is compared, since rfind with position 0
// matches nowhere else.
TEST(DicomDecode, ImageClassGoesToTheImageDecoders) {
  // dc 1 decodes as JPEG 2000 for tid 10 and as JPEG-LS for any other id;
  // neither accepts a blob that is not an image.
  for (const char* meta :
       {"01 0A 01 01 01 01 08 00", "01 00 01 01 01 01 08 00", "01 0B 01 01 01 01 08 00"})
    EXPECT_NE(decode_or_error(split(hx(meta), "not an image")).rfind("ValueError: dicom: ", 0),
              std::string::npos)
        << meta;
}

}  // namespace
}  // namespace qv5
