// Lossless JPEG 2000 and JPEG-LS payloads: which regions get one, exactness,
// and the decoder's size check.
#include <gtest/gtest.h>
#include <openjpeg.h>

#include <cstring>

#include "codecs/dicom_codec/dicom_codec.hpp"
#include "tests/codecs/dicom_codec/dicom_writer.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/errors.hpp"

namespace qv5 {
namespace {

// `region` (rows x cols pixels of `comps` samples) as a reversible JPEG 2000
// codestream cut into tiles of `tile` x `tile`, which the codec's encoder
// never writes but a file handed to the decoder may hold.
Bytes tiled_j2k(const Bytes& region, uint32_t rows, uint32_t cols, uint32_t comps, bool wide, uint32_t tile) {
  std::vector<opj_image_cmptparm_t> parms(comps);
  for (auto& p : parms) {
    std::memset(&p, 0, sizeof p);
    p.dx = p.dy = 1;
    p.w = cols;
    p.h = rows;
    p.prec = wide ? 16 : 8;
  }
  opj_image_t* img = opj_image_create(comps, parms.data(), comps == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
  img->x1 = cols;
  img->y1 = rows;
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(region[k]); };
  for (size_t i = 0; i < size_t(rows) * cols; ++i)
    for (uint32_t c = 0; c < comps; ++c) {
      const size_t k = i * comps + c;
      img->comps[c].data[i] = wide ? byte(2 * k) | (byte(2 * k + 1) << 8) : byte(k);
    }
  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  p.tcp_numlayers = 1;
  p.tcp_rates[0] = 0;
  p.cp_disto_alloc = 1;
  p.numresolution = 3;
  p.tile_size_on = OPJ_TRUE;
  p.cp_tdx = p.cp_tdy = static_cast<int>(tile);
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  Bytes out;
  struct Sink {
    Bytes* out;
    size_t pos = 0;
  } sink{&out};
  opj_stream_t* stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE);
  opj_stream_set_user_data(stream, &sink, nullptr);
  opj_stream_set_write_function(stream, [](void* buf, OPJ_SIZE_T n, void* user) -> OPJ_SIZE_T {
    auto* s = static_cast<Sink*>(user);
    if (s->out->size() < s->pos + n) s->out->resize(s->pos + n);
    std::memcpy(s->out->data() + s->pos, buf, n);
    s->pos += n;
    return n;
  });
  opj_stream_set_skip_function(stream, [](OPJ_OFF_T n, void* user) -> OPJ_OFF_T {
    auto* s = static_cast<Sink*>(user);
    s->pos += static_cast<size_t>(n);
    if (s->out->size() < s->pos) s->out->resize(s->pos);
    return n;
  });
  opj_stream_set_seek_function(stream, [](OPJ_OFF_T n, void* user) -> OPJ_BOOL {
    static_cast<Sink*>(user)->pos = static_cast<size_t>(n);
    return OPJ_TRUE;
  });
  const bool ok = opj_setup_encoder(codec, &p, img) && opj_start_compress(codec, img, stream) &&
                  opj_encode(codec, stream) && opj_end_compress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(img);
  EXPECT_TRUE(ok);
  return out;
}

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

// A JPEG 2000 image decodes a window at a time: whole strips of rows, runs of
// columns of one row when a row is larger than a window, and a codestream of
// several tiles read afresh for each window, all to the same bytes.
TEST(DicomImage, JpegTwoThousandDecodesInWindows) {
  struct Case {
    const char* name;
    DicomGeometry g;
    uint32_t tile;  // 0: the codec's own single-tile coding
  };
  const Case cases[] = {
      {"8bit", {150, 230, 1, 8}, 0},   {"16bit", {97, 130, 1, 16}, 0}, {"8bit_rgb", {61, 83, 3, 8}, 0},
      {"8bit_tiled", {150, 230, 1, 8}, 64}, {"16bit_rgb_tiled", {70, 90, 3, 16}, 32},
  };
  for (const Case& c : cases) {
    const auto rows = static_cast<uint32_t>(c.g.rows), cols = static_cast<uint32_t>(c.g.cols);
    const auto comps = static_cast<uint32_t>(c.g.samples);
    const Bytes region = test::make_pixels(rows, cols, comps, static_cast<int>(c.g.bits));
    const Bytes blob = c.tile ? tiled_j2k(region, rows, cols, comps, c.g.bits == 16, c.tile)
                              : LosslessDICOM::encode_image(T_IMG_J2K, region, c.g).value_or("");
    ASSERT_FALSE(blob.empty()) << c.name;
    // One window; strips of a few rows; a window smaller than one row.
    for (uint64_t window : {uint64_t(1) << 22, uint64_t(7) * cols * comps + 5, uint64_t(40)}) {
      Bytes out;
      size_t pieces = 0;
      detail::j2k_decode_to(blob, c.g, DEFAULT_DECODE_LIMIT, [&](BytesView p) { out.append(p), ++pieces; }, window);
      EXPECT_TRUE(out == region) << c.name << " in windows of " << window;
      EXPECT_GT(pieces, 0u);
    }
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
