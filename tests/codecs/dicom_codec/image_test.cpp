// Lossless JPEG 2000 and JPEG-LS payloads: which regions get one, exactness,
// and the decoder's size check.
#include <gtest/gtest.h>

#include "codecs/dicom_codec/dicom_codec.hpp"
#include "tests/codecs/dicom_codec/dicom_writer.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/errors.hpp"

namespace qv5 {
namespace {

TEST(DicomImage, ExactCandidatesDecodeBack) {
  struct Case {
    const char* name;
    DicomGeometry g;
    Bytes region;
  };
  const Case cases[] = {
      {"16bit_2x3", {2, 3, 1, 16}, test::hx("01 00 02 01 FF FF 00 80 34 12 00 00")},
      {"8bit_rgb", {5, 7, 3, 8}, test::make_pixels(5, 7, 3, 8)},
      {"16bit_ct", {64, 48, 1, 16}, test::make_pixels(64, 48, 1, 16)},
      {"16bit_rgb", {9, 4, 3, 16}, test::make_pixels(9, 4, 3, 16)},
      // bits 32, one sample: an 8-bit image of 4 * rows lines of cols bytes.
      {"32bit_as_bytes", {3, 5, 1, 32}, test::make_pixels(12, 5, 1, 8)},
  };
  for (const auto& c : cases) {
    auto img = LosslessDICOM::image_candidate(c.region, c.g);
    ASSERT_TRUE(img) << c.name;
    EXPECT_TRUE(img->tid == T_IMG_J2K || img->tid == T_IMG_JLS) << c.name;
    EXPECT_EQ(LosslessDICOM::decode_image(img->tid, img->blob, c.g), c.region) << c.name;
    // The other coder cannot read the blob.
    EXPECT_NE(test::error_of([&] {
                LosslessDICOM::decode_image(img->tid == T_IMG_J2K ? T_IMG_JLS : T_IMG_J2K,
                                            img->blob, c.g);
              }),
              "no error")
        << c.name;
  }
}

TEST(DicomImage, RegionsWithoutAShapeGetNone) {
  EXPECT_FALSE(LosslessDICOM::image_candidate(Bytes(12 * 2 * 2 * 3, 'a'), {2, 2, 3, 32}));
  EXPECT_FALSE(LosslessDICOM::image_candidate(Bytes(13, 'a'), {1, 13, 1, 16}));  // odd 16-bit
  EXPECT_FALSE(LosslessDICOM::image_candidate(Bytes(12, 'a'), {2, 0, 1, 8}));    // cols 0
  EXPECT_FALSE(
      LosslessDICOM::image_candidate(Bytes(10, 'a'), {2, 3, 3, 8}));  // does not fill 2x3x3
  EXPECT_FALSE(LosslessDICOM::image_candidate("", {1, 1, 1, 8}));
}

TEST(DicomImage, DecoderChecksTheDeclaredSizeFirst) {
  const Bytes region = test::make_pixels(16, 16, 1, 16);
  auto img = LosslessDICOM::image_candidate(region, {16, 16, 1, 16});
  ASSERT_TRUE(img);
  const std::string mismatch = "ValueError: dicom: image size does not match the pixel geometry";
  for (DicomGeometry g :
       {DicomGeometry{16, 16, 1, 8}, DicomGeometry{17, 16, 1, 16}, DicomGeometry{0, 16, 1, 16},
        DicomGeometry{u128(1) << 40, u128(1) << 40, 1, 16}})
    EXPECT_EQ(test::error_of([&] { LosslessDICOM::decode_image(img->tid, img->blob, g); }),
              mismatch);
}

TEST(DicomImage, EachCoderAloneAndDamagedBlobs) {
  const DicomGeometry g{12, 10, 1, 16};
  const Bytes region = test::make_pixels(12, 10, 1, 16);
  for (int tid : {T_IMG_J2K, T_IMG_JLS}) {
    auto blob = LosslessDICOM::encode_image(tid, region, g);
    ASSERT_TRUE(blob) << tid;
    EXPECT_EQ(LosslessDICOM::decode_image(tid, *blob, g), region) << tid;
    // Damaged blobs end in a library error or in bytes of the declared size;
    // a JPEG-LS stream cut short is refused before the decoder sees it.
    if (tid == T_IMG_JLS) {
      EXPECT_EQ(test::error_of([&] {
                  LosslessDICOM::decode_image(tid, blob->substr(0, blob->size() - 1), g);
                }),
                "ValueError: dicom: corrupt JPEG-LS payload: no end-of-image marker");
    }
    for (const Bytes& bad : test::mutated_copies(*blob, 5, 3, "tail")) {
      try {
        EXPECT_EQ(LosslessDICOM::decode_image(tid, bad, g).size(), region.size());
      } catch (const Error&) {
      }
    }
  }
}

}  // namespace
}  // namespace qv5
