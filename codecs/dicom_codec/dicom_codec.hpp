// DICOM codec ("dicom", codec id 9): one DICOM file split at the value of its
// PixelData element. The bytes before and after that value travel unchanged;
// native pixels are rewritten by a reversible byte-level transform, or, when
// QV5_DICOM_IMAGE_CODECS is set to any non-empty text, re-coded as lossless
// JPEG 2000 or JPEG-LS when that decodes back exactly.
//
// Streams, in this order:
//   verbatim  meta = 00, raw = the whole file
//   split     meta, pre (file bytes before the PixelData value), suf (file
//             bytes after it), pix (the pixel payload)
//
// Split-mode meta (integers are unsigned varints):
//   01, tid (1 byte), dc (1 byte), rows, cols, samples, bits, pad length P,
//   then P pad bytes: the part of the PixelData value after the pixel region
//   (an odd-length padding byte, or every frame after the first). Nothing
//   follows the pad.
//
// The file is pre + region + pad + suf, where the region is pix for T_RAW,
// the byte-level inverse of pix for the other decode-class-0 ids, and the
// decoded image for decode class 1. Encapsulated (already compressed) pixel
// data is carried as T_RAW; pix is then stored without recompression, as is
// an image payload.
//
// Byte-level transforms work on samples of 16 bits (little-endian) when bits
// is 16 and on single bytes otherwise, viewed as rows of cols * samples:
//   T_HDELTA    each sample minus its left neighbour in the row, modulo 2^B
//   T_VDELTA    each sample minus the one above it, modulo 2^B
//   T_BYTEPLANE (16 bits only) all high bytes, then all low bytes
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/codec.hpp"

namespace qv5 {

// Transform ids of the pixel payload.
inline constexpr int T_RAW = 0;
inline constexpr int T_HDELTA = 1;
inline constexpr int T_VDELTA = 2;
inline constexpr int T_BYTEPLANE = 3;
inline constexpr int T_IMG_J2K = 10;
inline constexpr int T_IMG_JLS = 11;
// Decode classes: what a reader needs to rebuild the pixel region.
inline constexpr int DC_BYTELEVEL = 0;
inline constexpr int DC_IMAGE = 1;

// The image geometry as the meta stream records it. A decoder reads varints
// of up to 70 bits, so the fields are wide and every product is checked.
struct DicomGeometry {
  u128 rows = 0;
  u128 cols = 0;
  u128 samples = 1;
  u128 bits = 8;
};

struct ImageCandidate {
  int tid;
  Bytes blob;
};

class LosslessDICOM : public Codec {
 public:
  LosslessDICOM();

  EncodeResult encode(const std::string& path,
                      std::optional<int64_t> max_lines = std::nullopt) override;
  Bytes decode(const StreamMap& streams) override;
  // The file handed to `sink` part by part (the bytes before the pixels,
  // the pixel region, the pad, the bytes after), never joined into one
  // buffer; the sizes are checked against the decode limit first, and an
  // image payload's geometry against the file's own header
  // (detail::header_declares), and its size with the pad against the
  // PixelData value that header declares (detail::header_holds), on every
  // road that decodes a container, before any decoder starts.
  void decode_to(const StreamMap& streams, const DecodeSink& sink) override;
  std::vector<std::string> stored_streams() const override { return stored_; }
  // An image payload (decode class 1) decodes in a confined child.
  bool decodes_confined(const StreamMap& streams) const override;

  // The encoder on the bytes of one file: the stream map and statistics.
  LinesResult encode_bytes(BytesView raw);

  bool image_codecs() const { return image_codecs_; }

  // Byte-level transforms. The candidates come in the order T_RAW, T_HDELTA,
  // T_VDELTA, then T_BYTEPLANE for 16 bits; a region that does not fill whole
  // rows of cols * samples samples gives T_RAW alone.
  static std::vector<int> candidate_ids(BytesView region, const DicomGeometry& g);
  static Bytes transform(int tid, BytesView region, const DicomGeometry& g);
  // Rebuilds the region; ids outside the four invert as T_VDELTA. Checks
  // nothing beyond whole samples and rows: the decoder checks sizes first.
  static Bytes untransform(int tid, BytesView payload, const DicomGeometry& g);

  // `region` coded losslessly as JPEG 2000 (T_IMG_J2K) or JPEG-LS (any other
  // id), or nothing when it has no image shape or the coder refuses it.
  static std::optional<Bytes> encode_image(int tid, BytesView region, const DicomGeometry& g);
  // The shorter exact lossless image coding of `region` (JPEG 2000 wins
  // ties), or nothing when neither coder gives the region back.
  static std::optional<ImageCandidate> image_candidate(BytesView region, const DicomGeometry& g);
  // Decodes an image payload: JPEG 2000 for T_IMG_J2K, JPEG-LS otherwise. The
  // image must have exactly rows * cols * samples * max(1, bits / 8) bytes,
  // and its own header (the SIZ marker, the JPEG-LS frame header) must
  // declare it in the form the encoder writes it: its width, lines and
  // components, 8 or 16 bits. That is checked here, before any decoder
  // starts, and so is that the output fits `limit` bytes. (decode_to checks
  // the geometry against the file's own header first.) A JPEG 2000 image is decoded a
  // window of rows at a time, so the decoder's 32-bit samples never hold
  // more than a few dozen MiB whatever the image's size. Either library
  // runs in a confined child (core/confined.hpp) within twice the image's
  // size plus 64 MiB of memory, never more than `limit` (which the confined
  // decodes of the process running at once share), and 30 CPU-seconds plus
  // one per MiB of payload; past that the decode is refused
  // (AllowanceExceeded).
  static Bytes decode_image(int tid, BytesView blob, const DicomGeometry& g,
                            uint64_t limit = DEFAULT_DECODE_LIMIT);
  // The same image handed to `sink` in pieces as it is made (a JPEG-LS
  // image whole, once decoded); the checks come first.
  static void decode_image_to(int tid, BytesView blob, const DicomGeometry& g, uint64_t limit,
                              const DecodeSink& sink);

 private:
  LinesResult verbatim(BytesView raw, const std::string& reason);
  LinesResult split_streams(BytesView prefix, BytesView suffix, int tid, int dc,
                            const DicomGeometry& g, BytesView pad, Bytes pix, bool store_pix,
                            Stats stats);

  bool image_codecs_;
  std::vector<std::string> stored_;
};

namespace detail {

// The JPEG 2000 decode behind decode_image_to, a window of at most
// `window_samples` samples at a time (the codec's own decodes use 4 Mi).
void j2k_decode_to(BytesView blob, const DicomGeometry& g, uint64_t limit, const DecodeSink& sink,
                   uint64_t window_samples);

}  // namespace detail

}  // namespace qv5
