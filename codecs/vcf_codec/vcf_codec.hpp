// The sparse genotype VCF codec: per variant line only the sample cells that
// differ from one reference token are stored.
//
// Lines are bytes split at 0x0A, columns at 0x09 (empty columns count). A
// line is structured when it does not begin with "#", has more than FIXED
// columns, and has as many sample columns (those after the ninth) as the
// first structured line of the call (`nsamp`); every other line is verbatim.
// The reference token is the most frequent sample cell of the call (ties: the
// first counted); every other cell value is a vocabulary entry, ids by
// falling count, ties in first-seen order.
//
// Streams, always all thirteen, in this order ("joined" = items separated by
// one 0x0A, none after the last; a reader takes an empty stream as one empty
// item):
//
//   meta      varint n_lines, byte trailing_nl (1: input ended with "\n"),
//             varint nsamp, byte pos_delta, varint length + bytes of ref_tok
//             ("0|0" when no line is structured), varint nvoc, then nvoc
//             times varint length + bytes of the entry
//   flags     one byte per line: 1 structured, 0 verbatim (a reader takes
//             every non-zero byte as structured)
//   chrom pos id ref alt qual filter info format
//             the fixed column of every structured line, joined; with
//             pos_delta = 1 `pos` is instead one signed varint per
//             structured line, POS minus the previous structured line's POS
//             (the first from 0), used when every POS is canonical decimal
//   gt        per structured line: varint count of non-reference cells, then
//             per such cell in sample order varint gap (index minus the
//             previous such index of the line, the first from 0) and varint
//             vocabulary id
//   verbatim  the verbatim lines, joined
//
// Each encode_lines call has its own meta, so every frame of a framed stream
// file carries its own sample count, reference token, vocabulary and POS base.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/codec.hpp"

namespace qv5 {

// The fixed VCF columns (CHROM POS ID REF ALT QUAL FILTER INFO FORMAT) and the
// place of POS among them.
inline constexpr size_t FIXED = 9;
inline constexpr size_t POS_COL = 1;
// The streams of the fixed columns, in column order.
inline constexpr std::array<const char*, FIXED> COLUMN_STREAMS = {
    "chrom", "pos", "id", "ref", "alt", "qual", "filter", "info", "format"};

class LosslessVCF : public Codec {
 public:
  EncodeResult encode(const std::string& path,
                      std::optional<int64_t> max_lines = std::nullopt) override;
  LinesResult encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) override;
  // Rebuilds the text. A missing stream is a KeyError (looked up in the order
  // meta, flags, the nine columns, verbatim, gt); a stream too short for the
  // lines it must serve, a sample index at or past nsamp or a vocabulary id
  // past the vocabulary is an IndexError; a bad varint a ValueError. The size
  // of the output is worked out before anything is built: beyond
  // `decode_limit` bytes it is DecodeLimitExceeded.
  Bytes decode(const StreamMap& streams) override;
  // The same text handed to `sink` in pieces of about a MiB as it is
  // rebuilt, after the same checks and the same size walk: nothing goes out
  // for streams that fail them.
  void decode_to(const StreamMap& streams, const DecodeSink& sink) override;
  bool streamable() const override { return true; }
};

// Whether `pos` is the canonical decimal text of an integer in 0..INT64_MAX:
// ASCII digits only, no leading zero unless it is "0".
bool is_canonical_pos(BytesView pos);

}  // namespace qv5
