// Byte-level pixel transforms: the candidate sequence and both directions of
// every transform, wrap-around included.
#include <gtest/gtest.h>

#include "codecs/dicom_codec/dicom_codec.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/errors.hpp"

namespace qv5 {
namespace {

using test::hx;

struct TransformCase {
  const char* name;
  int tid;
  DicomGeometry g;
  const char* region;
  const char* payload;
};

class DicomTransform : public ::testing::TestWithParam<TransformCase> {};

TEST_P(DicomTransform, ForwardAndInverse) {
  const auto& c = GetParam();
  EXPECT_EQ(LosslessDICOM::transform(c.tid, hx(c.region), c.g), hx(c.payload));
  EXPECT_EQ(LosslessDICOM::untransform(c.tid, hx(c.payload), c.g), hx(c.region));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DicomTransform,
    ::testing::Values(
        TransformCase{"hdelta_8bit_two_rows", T_HDELTA, {2, 2, 1, 8}, "01 02 00 05", "01 01 00 05"},
        TransformCase{"vdelta_8bit_two_rows", T_VDELTA, {2, 2, 1, 8}, "01 02 00 05", "01 02 FF 03"},
        TransformCase{"hdelta_8bit_wraps", T_HDELTA, {1, 3, 1, 8}, "0A 05 FA", "0A FB F5"},
        TransformCase{"hdelta_16bit_wraps", T_HDELTA, {1, 2, 1, 16}, "FF FF 00 00", "FF FF 01 00"},
        TransformCase{"byteplane_16bit", T_BYTEPLANE, {1, 2, 1, 16}, "34 12 CD AB", "12 AB 34 CD"},
        TransformCase{"vdelta_one_row_is_region", T_VDELTA, {1, 3, 1, 8}, "07 09 02", "07 09 02"},
        TransformCase{
            "hdelta_one_column_is_region", T_HDELTA, {3, 1, 1, 8}, "07 09 02", "07 09 02"},
        TransformCase{
            "vdelta_one_column_is_1d_delta", T_VDELTA, {3, 1, 1, 8}, "07 09 02", "07 02 F9"},
        // Interleaved colour: the first sample of a pixel is taken against
        // the last sample of the pixel before it.
        TransformCase{
            "hdelta_rgb", T_HDELTA, {1, 2, 3, 8}, "10 20 30 11 22 33", "10 10 10 E1 11 11"},
        // bits 12 and 32 work on single bytes, a view row being cols bytes.
        TransformCase{"hdelta_bits32_bytes", T_HDELTA, {1, 2, 1, 32}, "01 03 05 06", "01 02 05 01"},
        TransformCase{"vdelta_16bit", T_VDELTA, {2, 1, 1, 16}, "00 01 FF 00", "00 01 FF FF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DicomTransform, CandidateSequence) {
  struct Case {
    DicomGeometry g;
    size_t len;
    std::vector<int> ids;
  };
  const Case cases[] = {
      {{2, 2, 1, 8}, 4, {T_RAW, T_HDELTA, T_VDELTA}},
      {{1, 2, 1, 16}, 4, {T_RAW, T_HDELTA, T_VDELTA, T_BYTEPLANE}},
      {{1, 2, 1, 32}, 8, {T_RAW, T_HDELTA, T_VDELTA}},
      {{2, 0, 1, 8}, 4, {T_RAW}},   // cols 0
      {{2, 2, 0, 8}, 4, {T_RAW}},   // samples 0
      {{4, 2, 1, 8}, 7, {T_RAW}},   // 7 samples do not fill rows of 2
      {{1, 3, 1, 16}, 5, {T_RAW}},  // a 16-bit region of odd length
  };
  for (const auto& c : cases)
    EXPECT_EQ(LosslessDICOM::candidate_ids(Bytes(c.len, 'x'), c.g), c.ids) << c.len;
}

TEST(DicomTransform, InverseEdges) {
  const DicomGeometry g8{1, 2, 1, 8};
  // T_RAW gives the payload back whatever its length; unknown ids are
  // vertical deltas; byte planes under 8 bits keep each low byte.
  EXPECT_EQ(LosslessDICOM::untransform(T_RAW, hx("01 02 03"), g8), hx("01 02 03"));
  EXPECT_EQ(LosslessDICOM::untransform(7, hx("01 02 FF 03"), g8), hx("01 02 00 05"));
  EXPECT_EQ(LosslessDICOM::untransform(T_BYTEPLANE, hx("05 06 05 06"), g8), hx("05 06"));
  EXPECT_EQ(test::error_of([&] {
              LosslessDICOM::untransform(T_BYTEPLANE, hx("05 06 07"), {1, 1, 1, 16});
            }),
            "ValueError: dicom: byte planes of unequal length");
  EXPECT_NE(test::error_of([&] { LosslessDICOM::untransform(T_HDELTA, hx("05 06 07"), g8); }),
            "no error");
  EXPECT_NE(test::error_of([&] {
              LosslessDICOM::untransform(T_VDELTA, hx("05 06 07"), {1, 1, 1, 16});
            }),
            "no error");
}

}  // namespace
}  // namespace qv5
