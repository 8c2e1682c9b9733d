// The codec interface and the registry that the engine's make_codec reads.
//
// A codec turns one input into a map of named byte streams and back. Codec
// libraries sit below the engine, so each registers a factory for its domain
// here when it is loaded (QV5_REGISTER_CODEC); the engine never links upward.
//
// The stream map keeps insertion order, which becomes the order of the stream
// set on disk. A decoder needs nothing but the streams: everything it reads
// (templates, delimiter, vocabularies) travels in them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/decode_budget.hpp"
#include "core/ordered_map.hpp"
#include "core/piece_reader.hpp"
#include "core/value.hpp"

namespace qv5 {

using StreamMap = OrderedMap<std::string, Bytes>;
using Stats = OrderedMap<std::string, Value>;

// The display form of a statistics map: {'rows': 3, 'kind': 'csv'}.
std::string stats_repr(const Stats& stats);
// The same for a report line: a list of more than `max_items` items (the
// field names of a wide document) shows its first `max_items` and a count
// of the rest, so one line stays readable.
std::string stats_report(const Stats& stats, size_t max_items = 20);

// Construction options of every codec (the registry passes what applies).
struct CodecOptions {
  std::optional<std::string> template_csv;
  std::string delimiter = ",";
  bool quote_aware = false;
  std::optional<int64_t> row_group;
  bool bloom = false;
  std::string block_backend = "auto";
  // The container's streams go to zstd at this level (0: they go to xz). A
  // user who picks zstd asks for speed, so a codec's own size trials and the
  // queryable blocks follow the same back end instead of running xz.
  int zstd_level = 0;
};

struct EncodeResult {
  StreamMap streams;
  Stats stats;
  Bytes original;  // exactly what decode(streams) gives back
  // Set where the original is the whole of Codec::held_input, which the
  // encode read in place of the file: `original` is then left empty.
  bool original_is_held_input = false;
  // Set where a line codec's whole-file encode declined the input: it holds
  // a line of this many bytes, at least Codec::line_limit. Nothing else is
  // set then.
  std::optional<uint64_t> declined_line = std::nullopt;
};

struct LinesResult {
  StreamMap streams;
  Stats stats;
};

// Receives decoded output piece by piece, in order.
using DecodeSink = std::function<void(BytesView)>;

// Streams a decoder reads a piece at a time instead of from memory, by name:
// those of a large container that the engine decoded to scratch files.
using StreamSources = std::map<std::string, PieceSource>;

// Where a bounded-memory encode sends the streams that grow with the input
// (row modes, verbatim lines, blocks), a piece at a time, instead of holding
// them: the pieces concatenate to the streams a whole encode gives.
struct SpillSinks {
  // Called once before any piece, with the whole lengths of the row modes
  // and of the verbatim stream.
  std::function<void(uint64_t row_modes, uint64_t verbatim)> sizes;
  std::function<void(BytesView)> row_modes, verbatim, blocks;
  size_t piece = size_t(1) << 20;  // the size at which a piece goes out
};

// The same streams read back a piece at a time, for a check of a container
// that is never held whole: each function returns the next piece of its
// stream, empty at the end.
struct SpillSources {
  std::function<Bytes()> row_modes, verbatim;
  std::function<Bytes(uint64_t off, uint64_t clen)> read_block;  // a block's stored bytes
};

class Codec {
 public:
  virtual ~Codec() = default;

  // Encodes the file at `path`; with `max_lines`, only its first lines.
  virtual EncodeResult encode(const std::string& path,
                              std::optional<int64_t> max_lines = std::nullopt) = 0;
  virtual Bytes decode(const StreamMap& streams) = 0;
  // The same output handed to `sink` in pieces, in order. Codecs that can
  // rebuild their output a part at a time override this, so that a check
  // of a large file never holds all of it; by default the whole decode is
  // one piece.
  virtual void decode_to(const StreamMap& streams, const DecodeSink& sink) { sink(decode(streams)); }

  // Line codecs also encode a chunk of lines (without their "\n"); the flag
  // says whether the chunk ended with a line feed.
  virtual bool streamable() const { return false; }
  virtual LinesResult encode_lines(const std::vector<BytesView>& lines, bool trailing_newline);

  // Codecs that can encode a whole file holding a part of it at a time (the
  // queryable ones, a row group at a time) return its streams here; the
  // others return nullopt. Virtual, so the engine reaches it without
  // linking the codec's library.
  virtual std::optional<LinesResult> encode_file_streaming(const std::string& path,
                                                           std::optional<int64_t> row_group) {
    (void)path;
    (void)row_group;
    return std::nullopt;
  }

  // Codecs whose streaming encode can also hand the streams that grow with
  // the input to `sinks` as they are made return the other streams here
  // (those handed on are left empty); the others return nullopt. With this
  // and decode_spilled, the engine compresses a file of any size in bounded
  // memory without linking the codec's library.
  virtual std::optional<LinesResult> encode_file_spilled(const std::string& path,
                                                         std::optional<int64_t> row_group,
                                                         const SpillSinks& sinks) {
    (void)path;
    (void)row_group;
    (void)sinks;
    return std::nullopt;
  }
  // decode_to with the small streams from `small` and the others read
  // through `sources`, for the codecs that spill; the others throw
  // NotImplementedError.
  virtual void decode_spilled(const StreamMap& small, const SpillSources& sources, const DecodeSink& sink);

  // The streams that decode_from can read through sources: those that grow
  // with the input, which a decoder reads once from front to back. None by
  // default.
  virtual std::vector<std::string> source_streams() const { return {}; }
  // decode_to with the streams named in `sources` (some of source_streams())
  // read from them a piece at a time; their entries in `streams`, if any,
  // are not read. The same output and errors as decode_to. Codecs without
  // source_streams() throw NotImplementedError.
  virtual void decode_from(const StreamMap& streams, const StreamSources& sources, const DecodeSink& sink);

  // Streams whose payload is already compressed and must be stored as is.
  virtual std::vector<std::string> stored_streams() const { return {}; }

  // Whether decoding `streams` (those held in memory; the spilled ones are
  // absent) hands untrusted bytes to a third-party decoder that runs in a
  // confined child (core/confined.hpp): whether such a decode fits its
  // allowance is only known by running it, so a caller that must answer
  // before it sends anything (a service's status line) runs it first.
  virtual bool decodes_confined(const StreamMap& streams) const {
    (void)streams;
    return false;
  }

  // Block back end of the queryable codecs ("auto", "xz", "zstd", or
  // "zstd:LEVEL" when the container's streams are zstd at LEVEL).
  std::string block_backend = "auto";
  // See CodecOptions::zstd_level.
  int zstd_level = 0;
  // The most bytes that decode() may produce; past it, DecodeLimitExceeded.
  uint64_t decode_limit = DEFAULT_DECODE_LIMIT;
  // The most bytes the tables a decode builds from its streams (one entry
  // per template, column or value) may hold: what the streams themselves
  // may inflate to, for a container from outside (stream_allowance). A
  // table past it is refused with StreamAllowanceExceeded.
  uint64_t table_limit = UINT64_MAX;
  // The container's size, for that refusal's message.
  uint64_t container_bytes = 0;
  // The file's bytes where the caller already holds them (in memory or
  // mapped): the line codecs' whole-file encode (encode_file_lines) reads
  // them here instead of the file, so that a large input is not held twice.
  // They must outlive the encode's result.
  std::optional<BytesView> held_input;
  // A line codec's whole-file encode of held_input declines an input with a
  // line of this many bytes or more (EncodeResult::declined_line): such a
  // line is its own template or verbatim entry, held whole beside the input
  // by the encode and again by every decode, for nothing a plain xz stream
  // of the file does not find.
  uint64_t line_limit = UINT64_MAX;
};

// The whole-file encode of a line codec: reads `path`, splits it at "\n" (a
// final line feed sets the flag and adds no empty line), keeps the first
// `max_lines` lines (a negative limit drops that many from the end, as a slice
// does) and hands them to `codec.encode_lines`. `original` is the kept lines
// joined with "\n", plus "\n" when the file ended with one.
EncodeResult encode_file_lines(Codec& codec, const std::string& path,
                               std::optional<int64_t> max_lines);

using CodecFactory = std::function<std::unique_ptr<Codec>(const CodecOptions&)>;

// Registers the factory for `domain`; a later registration replaces it.
void register_codec(const std::string& domain, CodecFactory factory);
// The factory for `domain`, or nullptr when no loaded library provides one.
const CodecFactory* find_codec_factory(const std::string& domain);

namespace detail {
struct CodecRegistrar {
  CodecRegistrar(const char* domain, CodecFactory f) { register_codec(domain, std::move(f)); }
};
}  // namespace detail

// Registers a codec when its library is loaded.
#define QV5_CODEC_CONCAT2(a, b) a##b
#define QV5_CODEC_CONCAT(a, b) QV5_CODEC_CONCAT2(a, b)
#define QV5_REGISTER_CODEC(domain, factory_expr)                                     \
  namespace {                                                                        \
  const ::qv5::detail::CodecRegistrar QV5_CODEC_CONCAT(qv5_codec_registrar_, __LINE__){ \
      domain, factory_expr};                                                         \
  }

}  // namespace qv5
