// An image payload of a few hundred bytes whose header declares a plane of
// gigabytes, decoded in a child whose address space is capped: refused
// within the decode limit before the decoder sizes anything.
#include <gtest/gtest.h>

#include "codecs/dicom_codec/dicom_codec.hpp"
#include "core/varint.hpp"
#include "tests/support/bounded_child.hpp"

namespace qv5 {
namespace {

void put_be32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

// A JPEG 2000 codestream of a small flat image with its size marker saying
// `side` x `side` in one tile, and the meta of that geometry.
StreamMap j2k_bomb(uint32_t side) {
  DicomGeometry small{64, 64, 1, 8};
  std::optional<Bytes> blob = LosslessDICOM::encode_image(T_IMG_J2K, Bytes(64 * 64, '\x10'), small);
  EXPECT_TRUE(blob);
  Bytes pix = blob.value_or(Bytes());
  // SOC, then SIZ: marker, length, capabilities, then the image and tile
  // sizes as 32-bit big-endian fields.
  EXPECT_EQ(pix.substr(0, 4), Bytes("\xFF\x4F\xFF\x51", 4));
  put_be32(pix, 8, side);
  put_be32(pix, 12, side);
  put_be32(pix, 24, side);
  put_be32(pix, 28, side);
  Bytes meta(1, '\x01');
  meta.push_back(char(T_IMG_J2K));
  meta.push_back(char(DC_IMAGE));
  for (uint64_t v : {uint64_t(side), uint64_t(side), uint64_t(1), uint64_t(8), uint64_t(0)}) put_varint(meta, v);
  StreamMap s;
  s.set("meta", meta);
  s.set("pre", Bytes());
  s.set("pix", pix);
  s.set("suf", Bytes());
  return s;
}

TEST(DicomDecodeLimit, DeclaredImagePlaneIsRefused) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  // 32768^2 samples: 1 GiB of output and 4 GiB of decoder planes.
  const Bytes container = test::bomb_container("dicom", j2k_bomb(32768));
  ASSERT_LT(container.size(), 8192u);
  test::expect_refused_at_limit(container, 64);
}

}  // namespace
}  // namespace qv5
