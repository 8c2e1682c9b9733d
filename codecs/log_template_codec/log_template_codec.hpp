// The auto-templating log codec: line-oriented text of any kind, with the
// line templates learnt from the input itself.
//
// Line model. A line (bytes without 0x0A, one byte per character) splits at
// every maximal run of whitespace bytes (09-0D, 1C-1F, 20, 85, A0) into
// tokens and separators. A token holding a digit byte (0-9, B2, B3, B9) is a
// variable; the template is the line with each variable replaced by MARK
// (0x00). A line holding 0x00 is never templated; it goes verbatim.
//
// Streams, always all six, in this order ("joined" = items separated by one
// 0x0A, none after the last; no items and one empty item both give an empty
// stream, and a reader takes an empty stream as one empty item):
//
//   meta       varint line count, then 0x01 (input ended with "\n") or 0x00
//   templates  the distinct templates in first-seen order (id 0, 1, ...), joined
//   flags      one byte per line: 0x01 templated, 0x00 verbatim (a reader
//              takes every non-zero byte as templated)
//   tids       per templated line: its template id as a varint, back to back
//   vars       the variables of all templated lines, in line order, joined;
//              a line takes as many as its template has markers
//   verbatim   the verbatim lines, joined
//
// Ids restart at 0 in every encode_lines call, so each frame of a framed
// stream file carries its own templates.
//
// Stream blob of the stand-alone harness (logtpl::serialize / logtpl::deserialize):
// the shared blob layout of core/stream_blob.hpp, streams in map order, names
// in UTF-8.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/codec.hpp"
#include "core/stream_blob.hpp"

namespace qv5 {

// The byte that stands in a template for one variable token.
inline constexpr char MARK = '\0';

// Splits a line into its pieces tok0, sep1, tok1, ..., sepn, tokn at every
// maximal whitespace run, keeping the runs: the pieces concatenate to the
// line, and only the first and last token can be empty.
struct PieceSplitter {
  std::vector<BytesView> split(BytesView line) const;
};
inline constexpr PieceSplitter SPLIT_RE{};

struct Templated {
  Bytes tmpl;
  std::vector<BytesView> vars;  // views into the line
};

// The template and the variables of `line`, in one pass over it.
Templated templatize(BytesView line);
// Appends `tmpl` with its markers replaced by `vars` to `out`, pairing marker
// i with variable i while both last: surplus variables are ignored, and the
// segments after the last used variable are dropped with their markers.
void append_fill(Bytes& out, BytesView tmpl, const std::vector<BytesView>& vars);
Bytes fill(BytesView tmpl, const std::vector<BytesView>& vars);

class LosslessLog : public Codec {
 public:
  // Lines templatized per task of the encode; the tasks run on up to
  // `workers` threads (QV5_ENCODE_WORKERS by default) and the streams are
  // the same for any count.
  static constexpr size_t kEncodeRun = 4096;
  LosslessLog();
  explicit LosslessLog(size_t encode_workers) : workers(std::max<size_t>(encode_workers, 1)) {}
  size_t workers;

  EncodeResult encode(const std::string& path,
                      std::optional<int64_t> max_lines = std::nullopt) override;
  LinesResult encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) override;
  // Rebuilds the text. A missing stream is a KeyError (meta, templates, flags,
  // tids, vars, verbatim are looked up in that order); a short meta, flags or
  // verbatim stream or a template id out of range is an IndexError; a bad
  // varint a ValueError. Running out of variables only shortens lines. An
  // output that would pass `decode_limit` bytes is DecodeLimitExceeded.
  Bytes decode(const StreamMap& streams) override;
  void decode_to(const StreamMap& streams, const DecodeSink& sink) override;
  // flags, tids, vars and verbatim can come from a source.
  std::vector<std::string> source_streams() const override;
  void decode_from(const StreamMap& streams, const StreamSources& sources, const DecodeSink& sink) override;
  bool streamable() const override { return true; }
};

namespace logtpl {

// The blob of the codec's streams in map order at xz `preset`; `sizes` holds
// per stream (raw length, payload length).
SerializedBlob serialize(const StreamMap& streams, uint32_t preset = 9);
StreamMap deserialize(BytesView blob);

struct RunResult {
  bool lossless;
  uint64_t blob_size;
  uint64_t lzma_size;
};

// Encodes `input_path` (its first `max_lines` lines when given), packs the
// streams into a blob, decodes them with a fresh codec and prints a size
// report against plain xz at the same preset to `out`. For an empty input the
// report stops after the stream rows with ZeroDivisionError.
RunResult run(const std::string& input_path, uint32_t preset, std::optional<int64_t> max_lines,
              std::ostream& out);

}  // namespace logtpl

}  // namespace qv5
