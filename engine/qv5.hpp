// The container engine: container formats, entropy back ends, the stream set,
// the integrity trailer, the codec registry, batch compress with the
// verification gate, decompress, verify, and automatic codec selection.
//
// Container file
//   0   4  MAGIC "QV5" 0x02
//   4   1  codec id (CODEC_ID of the domain)
//   5   .. stream set
//   -36 36 integrity trailer
//
// Raw-fallback container
//   0   4  MAGIC
//   4   1  RAW_ID (255)
//   5   1  backend id
//   6   .. the whole original as one payload of that back end (no length)
//   -36 36 integrity trailer
// or, as every writer now writes an original stored as it is:
//   5   1  RAW_STORED_SIZED (3)
//   6   .. varint L, then the L bytes of the original
//   -36 36 integrity trailer
// A compressed payload shows its own end (its xz stream's footer, its zstd
// frame); stored bytes show none, so a stored container cut anywhere, or
// with bytes appended, would read as a shorter or longer original: its
// length tells. Files with backend 2 (stored, no length) still decode.
//
// A framed stream file opens with MAGIC_STREAM and a codec id byte instead;
// codec id 12 marks a bundle file. Both are read by other libraries through
// the hooks below.
//
// Stream set: varint N, then N times: varint name length L, L bytes of UTF-8
// name, one backend byte, varint payload length P, P bytes of payload. No
// total length, terminator or checksum; whatever follows is not part of it.
//
// Integrity trailer: SHA-256 of the decoded data (32 bytes), then INTEG_MAGIC
// A1 53 36 01. A file has one exactly when it is at least 36 bytes long and
// ends with INTEG_MAGIC. Writers always append it; a container without one
// still decodes, unless its data shows that a trailer followed it (bytes
// after its stream set, its xz stream, its zstd frame or its stored
// original's length, or a stored raw payload without a length that holds
// its own digest and a marker, or ends in its digest):
// that trailer was damaged or had bytes appended, and the file is refused
// rather than read unchecked. Nothing is ever written between a container's
// data and its trailer: a file with bytes there (another container
// appended) is refused too.
//
// Backend payloads: 0 one .xz stream (LZMA2, CRC-64, the caller's preset);
// 1 one zstd frame with the content size and its content checksum, level 3
// or the preset when >= 10 (frames written without the checksum still read);
// 2 the bytes as they are; 3..255 are written and read as xz, except that
// a raw-fallback container's backend byte 3 is RAW_STORED_SIZED. No payload
// may decode to more than the decode ceiling (2^34 bytes by default).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "core/bytes.hpp"
#include "core/codec.hpp"
#include "core/decode_budget.hpp"
#include "core/errors.hpp"  // QV5Error, NotQueryable, ExitRequest
#include "core/files.hpp"
#include "core/ordered_map.hpp"
#include "core/sha256.hpp"  // sha256_digest, sha256_hex
#include "core/thread_pool.hpp"

namespace qv5 {

// ---------------------------------------------------------------- constants

inline constexpr std::string_view MAGIC{"QV5\x02", 4};
inline constexpr std::string_view MAGIC_STREAM{"QV5\x03", 4};
inline constexpr std::string_view INTEG_MAGIC{"\xA1\x53\x36\x01", 4};
inline constexpr size_t INTEG_LEN = 32 + INTEG_MAGIC.size();
inline constexpr int RAW_ID = 255;
inline constexpr int B_XZ = 0;
inline constexpr int B_ZSTD = 1;
inline constexpr int B_STORED = 2;
// The backend byte of a raw-fallback container whose original is stored
// with its length (see the layout above). Only the raw container's header
// reads it so; in a stream set or a frame the byte stays an xz id. No writer
// of this system ever put 3 there: its programs and tools pass xz or zstd,
// and a raw payload's own choice is one of 0, 1 and 2; a library caller
// asking for backend 3 gets B_XZ written.
inline constexpr int RAW_STORED_SIZED = 3;
inline constexpr const char* QV5_VERSION = "0.2.3";

struct CodecIdEntry {
  std::string_view domain;
  int id;
};
// The codec id table in its fixed order.
inline constexpr std::array<CodecIdEntry, 12> CODEC_ID_TABLE{{
    {"ssh", 0}, {"json", 1}, {"osm", 2}, {"log", 3}, {"columnar", 4}, {"vcf", 5},
    {"jsondoc", 6}, {"qcolumnar", 7}, {"qjson", 8}, {"dicom", 9}, {"embed", 10},
    {"qjson2", 11},
}};
// Domain -> codec id and its inverse, in table order.
extern const OrderedMap<std::string, int> CODEC_ID;
extern const OrderedMap<int, std::string> ID_DOMAIN;
// The domains whose codecs encode chunks of lines.
inline constexpr std::array<std::string_view, 5> STREAMABLE{"log", "columnar", "vcf", "ssh", "json"};
bool is_streamable(std::string_view domain);

namespace detail {
inline constexpr size_t AUTO_SLICE = 4194304;
// The bake-off's slice of an input of `n` bytes: all of it up to
// AUTO_SLICE; of a longer one a quarter, between AUTO_SLICE_MIN and
// AUTO_SLICE, so that its trials (each candidate and the raw stream at
// preset 6) cost a fraction of the encode that follows: on a 10 MB file,
// slices of 4 MiB made auto cost 1.4 times the chosen codec's compress.
inline constexpr size_t AUTO_SLICE_MIN = size_t(2) << 20;
inline size_t auto_slice(uint64_t n) {
  return n <= AUTO_SLICE ? AUTO_SLICE : static_cast<size_t>(std::clamp<uint64_t>(n / 4, AUTO_SLICE_MIN, AUTO_SLICE));
}
inline constexpr uint64_t MAX_BACKEND_OUT = DEFAULT_DECODE_LIMIT;
// Codec id byte of a bundle file.
inline constexpr int BUNDLE_CODEC_ID = 12;
}  // namespace detail

// A library or codec that this build does not provide (the optional embed
// codec, a codec library not built, the bundle or streaming reader).
class ModuleUnavailable : public Error {
 public:
  explicit ModuleUnavailable(const std::string& msg) : Error(msg) {}
  const char* kind() const noexcept override { return "ImportError"; }
};
class CodecUnavailable : public ModuleUnavailable {
 public:
  using ModuleUnavailable::ModuleUnavailable;
};

// A framed stream file without its integrity trailer. Its format records no
// frame count or total length, so the trailer is the only sign of its end:
// without one, a file cut at a frame boundary reads like a whole one and
// nothing can check what it holds. No decode answers for such a file as
// whole: decompress throws this and leaves no output (unless its caller
// asked to keep what the frames hold, and says they are unchecked); a decode
// handed out in pieces refuses it before the first piece unless the caller
// gave a digest of its own (PieceDecode::expect). A QV5Error, so every road
// that refuses a damaged file refuses this one. The text is
// STREAM_END_UNSEEN.
class StreamEndUnseen : public QV5Error {
 public:
  StreamEndUnseen();
};
inline constexpr const char* STREAM_END_UNSEEN =
    "a framed stream file ends with its integrity trailer and this one has none: "
    "it cannot be checked and may be cut short";

// ---------------------------------------------------------------- back ends

namespace detail {
// The zstd level that `backend` and `preset` compress streams at, or 0 when
// the back end is not zstd (a preset below 10 means zstd's default, 3).
inline int zstd_level_for(int backend, int preset) { return backend == B_ZSTD ? (preset >= 10 ? preset : 3) : 0; }
// Compresses one payload. Ids other than B_STORED and B_ZSTD mean xz. An xz
// run stops early with an empty result once *cancel turns true.
Bytes backend_compress(BytesView data, int backend, int preset,
                       const std::atomic<bool>* cancel = nullptr);
// Decodes one payload, refusing output above `ceiling` bytes. Every failure
// is a QV5Error: "corrupt zstd stream", "zstd output exceeds decode ceiling",
// "xz output exceeds decode ceiling" or "corrupt backend stream (<Kind>)".
Bytes backend_decompress(BytesView data, int backend, uint64_t ceiling = MAX_BACKEND_OUT);
// The same within what is left of `budget`, which is charged with the output;
// passing it is DecodeLimitExceeded.
Bytes backend_decompress(BytesView data, int backend, DecodeBudget& budget);
// The same handed to `sink` in pieces of 256 KiB as they are decoded,
// never held whole, and charged to `budget` as they come: a payload stops
// as soon as it passes the budget or the size it declares. The failures are
// those above; whatever `sink` throws passes as it is. Returns how many
// bytes of `data` follow its xz stream or zstd frame (none for stored
// bytes), which the decode leaves alone.
uint64_t backend_decompress_to(BytesView data, int backend, DecodeBudget& budget,
                               const std::function<void(BytesView)>& sink);

// Worker counts for the streams of a set, from QV5_ENCODE_WORKERS /
// QV5_DECODE_WORKERS (read once; unset: min(cpus, 8); a value that cannot be
// honoured is a SettingError at every use).
size_t set_encode_workers();
size_t set_decode_workers();
// Memory that concurrent encoders of one compress may touch together: a
// quarter of the machine's memory, at least one xz -9 encoder's state and at
// most four. Each encoder asks for what its own dictionary needs (a 10 MB
// stream 16 MiB, not the preset's 64), so the streams of a 10 to 100 MB
// input encode at once instead of one after another.
uint64_t encode_memory_budget();
// Memory one encoder of `backend` at `preset` touches for `n` input bytes,
// its dictionary sized to the input.
uint64_t encoder_footprint(uint64_t n, int backend, int preset);

// How the engine writes one payload of the xz back end: with a dictionary
// no larger than the payload and
//   - at preset 9, the smallest of XZ_CANDIDATES: the plain ones are tried
//     on trial_sample() bytes of the payload, half from its head and half
//     from its middle (all of it when it is no longer), then the extreme
//     twin of their winner (see extreme_twin), taken only where it pays
//     (see kExtremeMinGain); a payload longer than the sample is then
//     encoded whole by the winner alone;
//   - at any other preset, that preset alone.
// A payload `covered` by the file's SHA-256 trailer, which every reader of
// it checks before anything is used, carries no check of its own, and below
// kTinyPayload bytes it is the smallest of xz, zstd -19 and the bytes stored
// (the back-end byte says which). Payloads that are read without that check
// (queryable containers read in place, bundles) keep xz with its CRC-64.
// Candidates run at once on `pool` (null: one after another), each within
// `budget`. Ties go to the earlier candidate, so the result does not depend
// on timing. zstd and stored payloads are written as asked.
struct Encoded {
  int backend;
  Bytes payload;
  // Stopped at its output limit: it could no longer win.
  bool stopped = false;
  // Stopped: how many bytes of its input it had read.
  uint64_t read = 0;
};
inline constexpr size_t kTinyPayload = 4096;
// The sample a payload's candidates are tried on: a quarter of it, at
// least kTrialMin and at most kTrialSample bytes, so the trials of three
// plain candidates cost under the payload's own encode from 1 MiB on, and
// 0.3 of it at 10 MB (with 1 MiB samples they cost 1.2 times it on a 2.5
// MB stream). Samples of 64 KiB chose settings up to 12% worse than -9 on
// the whole.
inline constexpr size_t kTrialSample = size_t(1) << 20;
inline constexpr size_t kTrialMin = size_t(256) << 10;
inline size_t trial_sample(size_t n) { return std::clamp(n / 4, kTrialMin, kTrialSample); }
// Preset 9 as it is (lc 3, lp 0, pb 2); tuned for text (literals predicted
// from 4 bits of the previous byte, no position context); tuned for binary
// records (literals and matches by position in 4-byte units); then the
// extreme variants (LZMA_PRESET_EXTREME: a deeper match search and longer
// matches) of the binary one and of the first two. The extreme mode pays on
// binary records (a 1 MB table of fixed-width rows: 88,708 B at -9, 14,672 B
// at -9e, 9,072 B tuned) and on log text whose records repeat with small
// changes (sshd messages: 17% smaller on the whole, 12% on a 1 MiB sample),
// but on other repetitive text costs up to nine times the CPU of -9 for a
// fraction of a percent.
struct XzCandidate {
  int lc, lp, pb;
  bool extreme;
};
inline constexpr XzCandidate XZ_CANDIDATES[] = {{3, 0, 2, false}, {4, 0, 0, false}, {0, 2, 2, false},
                                                {0, 2, 2, true},  {3, 0, 2, true},  {4, 0, 0, true}};
// The index of the extreme twin of plain candidate `c` in XZ_CANDIDATES.
inline constexpr size_t extreme_twin(size_t c) { return c == 2 ? 3 : c == 0 ? 4 : 5; }
// The extreme variant of the plain candidate that won the sample trials is
// then tried on the same sample, whatever the payload's length: the sample
// (half from the head, half from the middle, up to 1 MiB) is long enough
// to show the gains of the deeper search, which only grow over the whole.
// The binary extreme candidate is also tried on payloads of at most
// kExtremeMaxPayload bytes, whatever its plain twin scored: on a 300 KB
// sshd log the twin lost to the text settings while the extreme mode came
// out about 10% smaller than them. An extreme candidate is taken only when
// at least kExtremeMinGain smaller on the sample than the best plain one:
// on a 10 MB HDFS-like CSV the extreme setting cost 8.6x the CPU of xz -9
// for 0.3% fewer bytes; on sshd text 2.5x for 17%.
inline constexpr double kExtremeMinGain = 0.02;
inline constexpr uint64_t kExtremeMaxPayload = uint64_t(2) << 20;
// The candidate a payload's sample trials choose: the smallest (the earlier
// on a tie), an extreme one only by kExtremeMinGain. `tried` is not empty.
struct TrialResult {
  size_t cand;
  size_t size;
  bool extreme;
};
size_t pick_trial_winner(const std::vector<TrialResult>& tried);
struct PayloadOptions {
  bool covered = false;
  const std::atomic<bool>* cancel = nullptr;  // an xz run stops early with an empty result
  // A whole-payload xz encode (not a trial) also stops with an empty result
  // once its output passes *out_limit: it could no longer win.
  const std::atomic<uint64_t>* out_limit = nullptr;
  // The trials also ask whether a payload has anything to gain at all; one
  // without is planned stored (see PayloadTrials).
  bool flat_check = false;
  // carry_out: the last input's encodes stop (empty, `stopped`) once past
  // *last_out_limit.
  const std::atomic<uint64_t>* last_out_limit = nullptr;
  // carry_out: the last input's xz encodes also stop (empty, `stopped`)
  // once this says they can no longer win, asked with each (input read,
  // output written) so far, one more each time the output grows.
  std::function<bool(const std::vector<std::pair<uint64_t, uint64_t>>&)> last_hopeless;
  // carry_out: every encode stops (empty, `stopped`) once the outputs of
  // all of them together pass *total_out_limit: the set could no longer
  // win.
  const std::atomic<uint64_t>* total_out_limit = nullptr;
  // carry_out, with total_out_limit: each input's whole-input fast-pass
  // profile (PayloadTrials::fast_profile; null where its projection is not
  // to be trusted). Given, the encodes also stop once what they wrote
  // together shows the set cannot come out within the limit (cannot_win
  // in engine/candidate_policy), and *set_gave_up is set.
  std::vector<const std::vector<uint64_t>*> set_profiles;
  std::atomic<bool>* set_gave_up = nullptr;
};
std::vector<Encoded> encode_payloads(const std::vector<BytesView>& inputs, int backend, int preset,
                                     ThreadPool* pool, MemoryBudget* budget, const PayloadOptions& po = {});
// The length a raw-fallback container of `data` would about have, from a
// sample of up to 1 MiB (four slices spread over it) compressed with the back
// end at one setting and scaled to the whole: a figure for a report where
// that container can never be written, at a small part of its cost.
uint64_t raw_estimate(BytesView data, int backend, int preset);

// The raw-fallback candidate of a compress is one xz stream at any length,
// its dictionary carried over the whole input as xz -9 carries it
// (independent blocks, each from an empty dictionary, came out up to 1.6
// times xz -9 on repetitive logs). From kRawLookMin bytes its trials are
// the plain preset-9 candidates alone (raw_plain_only). Whether it is
// encoded at all is the candidate policy's rule (judge_sides), for a whole
// file and for each frame of a stream file alike.
inline constexpr uint64_t kRawLookMin = uint64_t(4) << 20;

}  // namespace detail

// ---------------------------------------------------------------- stream set

// Per stream: (length of the stream, length of its payload), in set order.
using SizeReport = OrderedMap<std::string, std::pair<size_t, size_t>>;
struct Packed {
  Bytes blob;
  SizeReport sizes;
};
// Writes the stream set of `streams`; names in `stored` use B_STORED.
// A backend outside 0..255 is a ValueError.
// The streams are compressed in parallel (encode workers, within the encode
// memory budget); the bytes are those of a serial run.
Packed pack(const StreamMap& streams, int preset = 9, int backend = B_XZ,
            const std::vector<std::string>& stored = {});
namespace detail {
// pack() drawing on a budget shared with other encoders (null: no limit),
// on `pool` when given (else a pool of its own); `covered` as for
// encode_payloads (pack() itself writes checked payloads).
Packed pack_streams(const StreamMap& streams, int preset, int backend,
                    const std::vector<std::string>& stored, MemoryBudget* budget,
                    ThreadPool* pool = nullptr, bool covered = false);
}  // namespace detail
// Reads the stream set starting at `pos`; every bound is checked against the
// whole of `blob`. A repeated name keeps its first place and the later data.
// Payloads decode in parallel (decode workers); together they may not decode
// to more than `ceiling` bytes (DecodeLimitExceeded).
StreamMap unpack(BytesView blob, size_t pos = 0, uint64_t ceiling = detail::MAX_BACKEND_OUT);
// unpack() for a container from outside: the streams together may also not
// inflate past stream_allowance(blob.size(), ceiling), and a stream stops as
// soon as their running total would (StreamAllowanceExceeded).
StreamMap unpack_container(BytesView blob, size_t pos, uint64_t ceiling);

namespace detail {
// A container of streams opened for decoding: its stream set unpacked
// within what the container's size allows (unpack_container) and a codec of
// its domain whose decode and tables are held to the same bounds. Every road
// that rebuilds such a container's original (decompress, a decode handed
// out in pieces, the frames of a framed stream, the page builder) opens it
// here, so that none of them decodes past what the container allows.
// `blob` is all of the container that its size counts (its trailer, if
// `trailer`, split off), its stream set at `pos`; bytes after the stream set
// are refused.
struct OpenedContainer {
  StreamMap streams;
  std::unique_ptr<Codec> codec;
};
OpenedContainer open_container(BytesView blob, size_t pos, const std::string& domain, uint64_t ceiling,
                               bool trailer);
// Sets the decode and table limits of `codec` for a container of
// `container_bytes` decoded within `ceiling`, as open_container does.
void limit_to_container(Codec& codec, uint64_t container_bytes, uint64_t ceiling);
// The offset just past the stream set that starts at `pos`, from its
// headers alone; QV5Error when they are malformed.
size_t stream_set_end(BytesView blob, size_t pos);
// For a single-file container read without a trailer (`core` is the whole
// file): QV5Error when its data shows that a trailer was written after it
// and has been damaged or had bytes appended, so that the decode would go
// unchecked. Bytes after the stream set, after the xz stream (up to a
// trailer's length; more only its decode finds), after the zstd frame or
// after the stored original's length of a raw container (one that holds
// fewer bytes than that length is refused as cut short), or a stored raw
// payload without a length that holds, anywhere, its own
// digest of what precedes it followed by INTEG_MAGIC, or that ends in that
// digest and a damaged marker or the first bytes of one (a trailer cut
// short within its marker), are such a trailer. A file
// whose data ends at its last byte passes; so does a header too short or
// too malformed to tell, which the decode itself then refuses.
void check_trailer_not_lost(BytesView core);
// For a reader that opens a container of streams in place, without holding
// the whole file: refuses (QV5Error, as decompress words it) a container
// whose stream set, ending at `end`, is not followed by exactly nothing or
// exactly one integrity trailer in a file of `size` bytes whose last bytes
// (at least INTEG_MAGIC's length of them, fewer only in a shorter file) are
// `tail`. A stream set that runs past the file, or into its trailer, is cut
// short; bytes after it are a damaged trailer or bytes appended. The
// trailer's digest is not compared: that needs the whole decode.
void check_stream_set_end(uint64_t end, uint64_t size, BytesView tail);
// For a reader that holds only the first bytes (`held`) of a container of
// `size` bytes: QV5Error, in check_layout's words, where the headers the
// held bytes hold already show a fault check_layout would refuse (a
// framed file's frames, a stream set's lengths, against the file's size).
// A field that runs past the held bytes ends the check unjudged; a raw
// payload is not judged.
void check_held_headers(BytesView held, uint64_t size);
}  // namespace detail

// ---------------------------------------------------------------- integrity

namespace detail {
struct SplitFile {
  BytesView core;
  std::optional<Bytes> digest;  // absent when the file carries no trailer
};
Bytes append_integrity(BytesView blob, BytesView original);
// The same with the original's SHA-256 digest already taken.
Bytes append_integrity_digest(BytesView blob, BytesView digest);
SplitFile split_integrity(BytesView blob);
// Prints the integrity line; on a mismatch removes `output_path` (ignoring
// OS errors) and throws QV5Error.
void verify_integrity(BytesView data, const std::optional<Bytes>& expected,
                      const std::string& output_path);
}  // namespace detail

// ---------------------------------------------------------------- probes

// The codec id byte of a container or framed stream file, or nullopt when
// the file cannot be read or does not start with a magic. Reads 5 bytes.
std::optional<int> qv5_codec_id(const std::string& path);
// True for codec ids 7 and 8.
bool is_queryable_qv5(const std::string& path);

// ---------------------------------------------------------------- registry

// A new codec for `domain`. Unknown domain: ValueError "unknown domain: X".
// A known domain whose codec library is not part of this build:
// CodecUnavailable naming the domain. Sets block_backend on the queryable
// codecs.
std::unique_ptr<Codec> make_codec(const std::string& domain, const CodecOptions& options = {});
// Whether this build can make a codec for `domain` (its library loaded on
// first use, as make_codec loads it). False for an unknown domain.
bool codec_available(const std::string& domain);

// ---------------------------------------------------------------- hooks

// The streaming reader: (core without trailer, output path, expected digest,
// decode ceiling, whether what unchecked frames hold is kept).
using StreamDecompressHook =
    std::function<void(BytesView, const std::string&, const std::optional<Bytes>&, uint64_t, bool)>;
// The bundle extractor: (bundle path, output directory, decode ceiling) ->
// paths written.
using BundleExtractHook =
    std::function<std::vector<std::string>(const std::string&, const std::string&, uint64_t)>;
void set_stream_decompress_hook(StreamDecompressHook hook);
// The bundle checker: (bundle bytes, name shown, decode ceiling); checks
// every entry as the extractor does, writes and prints nothing.
using BundleCheckHook = std::function<void(BytesView, const std::string&, uint64_t)>;
void set_bundle_extract_hook(BundleExtractHook hook, BundleCheckHook check = nullptr);
namespace detail {
// Checks a bundle held whole (`blob`, named `name`) as extracting it would,
// through the bundle library's checker, writing and printing nothing.
void check_bundle(BytesView blob, const std::string& name, uint64_t ceiling);
}  // namespace detail

// ---------------------------------------------------------------- operations

// While one lives, the engine's operations on this thread print no report
// lines: a service that decodes to answer a request prints nothing per
// request. Guards nest.
class QuietReports {
 public:
  QuietReports();
  ~QuietReports();
  QuietReports(const QuietReports&) = delete;
  QuietReports& operator=(const QuietReports&) = delete;
  // Whether one lives on this thread: a caller that reports for the engine
  // stays as quiet as the engine would.
  static bool active();

 private:
  bool was_quiet_;
};

// Why a compress wrote what it wrote, for a caller that reports it.
struct CompressOutcome {
  bool raw = false;  // the raw fallback was written
  // ... in place of a structured container that was smaller but whose
  // streams inflate past what a decompress at the default settings allows.
  bool raw_stands_in = false;
  // ... as the only container: the codec declined the input, which holds a
  // line of this many bytes (too long to be a template).
  std::optional<uint64_t> declined_line = std::nullopt;
  // ... as the structured container, projected longer, was never
  // encoded: no length of it was measured.
  bool structured_unencoded = false;
};

struct CompressOptions {
  int preset = 9;
  std::optional<std::string> template_csv;
  std::optional<int64_t> max_lines;
  std::string delimiter = ",";
  // Quote-aware splitting; none lets detail::quote_aware_for decide.
  std::optional<bool> quote_aware;
  int backend = B_XZ;
  std::optional<int64_t> row_group;
  bool bloom = false;
  bool quiet = false;
  bool keep_queryable = false;
  std::string block_backend = "auto";
  // The permission bits of a new output file, not masked by the umask
  // (default 0666 & ~umask); an output being replaced keeps its own.
  std::optional<mode_t> new_file_mode;
  // When set, told what was written.
  CompressOutcome* outcome = nullptr;
  // The input's status as the caller read it (a sample that chose the codec,
  // a fingerprint): the file compressed must still be that one, unchanged,
  // from the engine's open to its last read (InputChanged otherwise).
  std::optional<WalkedFile> input_as;
  // The name the report gives the input where its path names nothing a user
  // knows (a file without a name); none: the input's file name.
  std::optional<std::string> label;
};

// Encodes `input_path` with the codec of `domain`, checks that the result
// decodes back exactly (else prints the refusal line and throws
// ExitRequest{2}, writing nothing), picks the structured or the raw-fallback
// container, appends the trailer and writes `output_path` atomically
// (OutputFile), moving it into place after the report. An output that is the
// input or the template file is refused first (SameFileError); a report that
// could not be written fails the call and leaves no output. A regular input
// is held open from before the first read to after the last, and is vouched
// for only as it stood at that open (InputFile): one that changed meanwhile,
// whoever put its modification time back, is refused with InputChanged
// ("IN changed while it was compressed (...); nothing was written"),
// nothing written. A pipe is read once, by the codec.
// Returns the number of bytes written.
uint64_t compress(const std::string& domain, const std::string& input_path,
                  const std::string& output_path, const CompressOptions& options = {});

// Rebuilds the original of any container kind. The digest is checked before
// the output is written, so a mismatch leaves no file and never clobbers one;
// as in compress, an output that is the input is refused first, and the
// output takes its place only after the report. The decode may not produce
// more than `ceiling` bytes (streams and output each; DecodeLimitExceeded):
// callers that read untrusted files pass a lower budget. The large streams
// of a codec that reads them in pieces (`ssh`, `log`) wait in unlinked
// files in $TMPDIR while it decodes. A framed stream file without its
// trailer is refused (StreamEndUnseen) and leaves no output; with
// `keep_unchecked` what its frames hold is written out and reported first,
// for a caller that says it is unchecked.
void decompress(const std::string& input_path, const std::string& output_path,
                uint64_t ceiling = detail::MAX_BACKEND_OUT, bool keep_unchecked = false);
// decompress of a single-file container (not a framed stream, not a bundle)
// into an output the caller opened, reported under out.path(): the same
// checks, report and order, up to the final commit(), which is the
// caller's, after checks of its own. Returns the SHA-256 (hex) of the
// decoded bytes.
std::string decompress_staged(const std::string& input_path, OutputFile& out,
                              uint64_t ceiling = detail::MAX_BACKEND_OUT);

// Whether a file without an integrity trailer is whole as it stands, told
// from its layout alone (nothing is inflated): true when its headers, stream
// set, a stored original's length, or a compressed raw payload's
// own end (one zstd frame, or one xz stream as its index tells), end
// exactly where the file ends; false
// where only a decode can tell (a raw payload whose end its bytes do not
// show), and for a framed stream file, whose end only its trailer shows
// (StreamEndUnseen). A file cut short, one whose trailer was
// damaged (bytes follow its data) and one whose header no decode accepts
// are refused as decompress refuses them (QV5Error): check_layout below.
// A file that carries a trailer gives false, or is refused there.
bool whole_without_trailer(const std::string& input_path);

// What a file's header, trailer and layout show, checked as the roads that
// decode it check them before and while they decode, but with nothing
// inflated and no digest compared: the magic and size, the codec id (a
// framed stream file's too, and its frame lengths), a raw payload's header
// (a stored one's length, a compressed one's first header) and, where its
// layout shows it, where its data ends; without a trailer also the signs
// of a lost one (as whole_without_trailer). A fault is QV5Error in the
// decoders' words. With a `decode_ceiling`, a raw xz payload whose end its
// layout does not show (its index does not span it) is decoded, its output
// dropped, within that ceiling, to find where it ends: bytes after it are
// refused as every decode refuses them. What the payloads decode to, and
// whether that matches the trailer, only a full decode tells (`qv5
// integrity`).
struct Layout {
  bool trailer = false;  // an integrity trailer closes the file
  // Its data ends exactly where the file, less any trailer, does, as its
  // layout shows (or the decode above found); false where only a decode
  // can tell (a raw xz payload whose index does not span it, a bundle), and
  // for a framed stream file without its trailer, which nothing can tell
  // from a file cut at a frame boundary (StreamEndUnseen).
  bool whole = false;
  // A framed stream file: how many of its frames its codec decodes (the
  // others are stored raw by a back end). Only those tie the header's codec
  // id to the trailer's digest; in a file without one the id takes no part
  // in rebuilding it, and nothing vouches for it.
  uint64_t codec_frames = 0;
};
Layout check_layout(BytesView file, std::optional<uint64_t> decode_ceiling = std::nullopt);
// check_layout of the file at `path`, nothing inflated, the file mapped
// rather than read from kMapLayoutMin bytes on: only the pages its headers,
// stream and frame lengths, a raw payload's ends and its trailer lie on are
// read, so a large container costs its layout, not its size (a stored raw
// payload without a trailer is scanned whole, as decompress scans it). A
// file cut short under the mapping is InputChanged.
Layout check_file_layout(const std::string& path);
inline constexpr uint64_t kMapLayoutMin = uint64_t(1) << 20;
// A framed stream file's codec id and frame kinds checked against its
// frames: the smallest frame its codec decodes and the smallest raw frame
// are decoded (the output dropped, within `decode_ceiling`), so an id moved
// to another codec, or a frame's kind byte changed, is refused as a decode
// refuses it.
void check_frames_codec(BytesView file, uint64_t decode_ceiling);

// A container or framed stream file decoded for a reader that takes the
// original as it is rebuilt (a service answering a GET), so that neither the
// original nor a copy of it on disk is ever held whole. What the decode holds is the
// container's streams (unpacked, as decompress holds them; the large ones
// of the log and sshd codecs in scratch files) and about two MiB of output; a raw-fallback container is read from the file and
// decoded a MiB at a time; a framed stream file is held as decompress holds
// it and decoded a frame at a time. The descriptor stays open, so a
// container replaced meanwhile does not change what this one decodes.
class PieceDecode {
 public:
  // A framed stream file without a trailer, where no digest was given by
  // expect(), is refused by run() before the first piece (StreamEndUnseen).
  // Opens the container and reads what comes before the first piece: the
  // trailer and, for a container of streams, the streams themselves, so a
  // malformed container fails here (QV5Error, as decompress words it)
  // before anything is handed out (a framed stream file: its frame
  // lengths). A bundle is QV5Error "not a single-file container: '<path>'".
  // The decode may not produce more than `ceiling` bytes
  // (DecodeLimitExceeded), and the streams
  // and tables of a container of streams not more than its size allows
  // (detail::open_container, as decompress). The streams of a large
  // container are kept in unlinked files in `scratch_dir` ($TMPDIR when
  // empty) and read back in pieces, so what the decode holds stays about one
  // stream's decoder whatever the container's size. A container with bytes
  // after its data (a damaged trailer, bytes or a container appended) is
  // refused as decompress refuses it: here when its data is in memory or
  // stored, by run() when they follow a compressed raw payload.
  // Without a `scratch_dir` (nullopt) nothing is written anywhere: those
  // streams stay compressed in memory and are inflated as the decode reads
  // them, so what it holds is their decoders' state instead (run it once).
  explicit PieceDecode(const std::string& input_path, uint64_t ceiling = detail::MAX_BACKEND_OUT,
                       const std::optional<std::string>& scratch_dir = std::string());
  // The same for a container held in memory; `shown` names it in errors.
  PieceDecode(Bytes container, const std::string& shown, uint64_t ceiling,
              const std::optional<std::string>& scratch_dir);
  ~PieceDecode();
  PieceDecode(const PieceDecode&) = delete;
  PieceDecode& operator=(const PieceDecode&) = delete;

  // The SHA-256 the trailer declares; nullopt for a container without one.
  const std::optional<Bytes>& declared_digest() const;
  // What decoded it, as decompress names it in its report: "raw", the
  // codec's domain, or "<domain>/stream" for a framed stream file.
  const std::string& label() const;
  // The SHA-256 that run() checks the original against when the container
  // declares none: what the container's keeper recorded of it (a store's
  // record of the object). A trailer's digest, when there is one, is the
  // check instead.
  void expect(Bytes digest);
  // Hands the original to `sink` in pieces of about a MiB, in order, as it
  // is rebuilt, and returns the SHA-256 of all of it. The digest can only
  // be checked at the end: every piece but the last goes out before it, and
  // the last only once it matched. A mismatch is QV5Error
  // detail::INTEGRITY_FAILED, so a caller that forwards the pieces must be
  // able to take them back (abort what it sent); it never has the whole of
  // a wrong original. A sink that throws stops the decode and its error
  // passes out. May be run again.
  Bytes run(const DecodeSink& sink);

  // Whether run() hands untrusted bytes to a decoder in a confined child
  // (Codec::decodes_confined): whether it fits its allowance is then known
  // only once it has run, so a caller that must not fail after it answered
  // runs it once first (and a second run of it gets room to spare).
  bool decodes_confined() const;

  // A file that PieceDecode reads: a single-file container or a framed
  // stream file by its magic and codec id (bundles are not).
  static bool takes(const std::string& input_path);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

struct VerifyOptions {
  std::optional<std::string> template_csv;
  int preset = 9;
  std::optional<int64_t> max_lines;
  std::string delimiter = ",";
  // Quote-aware splitting; none lets detail::quote_aware_for decide.
  std::optional<bool> quote_aware;
};
// In-memory round trip with a summary line; true, or ExitRequest{2}.
bool verify(const std::string& domain, const std::string& input_path,
            const VerifyOptions& options = {});

// ---------------------------------------------------------------- selection

struct Family {
  std::string family;  // dicom embed vcf jsondoc ndjson table log
  std::optional<std::string> delimiter;
  bool operator==(const Family&) const = default;
};
// The structural family of a file, from its head (detail::sniff_head).
Family detect_family(const std::string& path);

struct Selection {
  std::string domain;
  std::optional<std::string> delimiter;
  bool operator==(const Selection&) const = default;
};
// The codec for "auto": by family, then by a trial bake-off on a slice. A
// family whose codec this build lacks (an NPY array without the optional
// embed codec) is judged as if that rule were not there, so "auto" only
// ever selects a codec the build can run.
Selection auto_select(const std::string& path, const std::string& optimize = "size");
// The queryable codec that reads the file, as the family sniffing sees it:
// qcolumnar (with the delimiter sniffed) for a delimited table, qjson for
// NDJSON (one JSON object on one line, all of the file seen, too); nullopt
// for any other file.
std::optional<Selection> queryable_selection(const std::string& path);
// A choice of auto's for a road that keeps files searchable: where a
// queryable codec reads the file (qjson for NDJSON, which auto's bake-off
// weighs against codecs that answer no query), that codec, else `chosen`.
Selection searchable_choice(const std::string& path, const Selection& chosen);

namespace detail {
inline constexpr size_t HEAD_BYTES = 65536;
// The head every sniff judges a file by is its first HEAD_BYTES, which hold
// many lines of an ordinary file. Where they hold fewer than SNIFF_LINES line
// ends and the file goes on, its first lines are too long for them: the head
// then runs to the end of the file's SNIFF_LINES-th line (as many lines as
// the NDJSON test looks at; a table needs three), or to the file's end, but
// never past LONG_HEAD_BYTES, so that a file of no line ends costs at most
// that. The head is read in doubling steps: its cost is linear in its length.
inline constexpr size_t SNIFF_LINES = 5;
inline constexpr size_t LONG_HEAD_BYTES = size_t(4) << 20;
struct SniffHead {
  Bytes bytes;
  bool whole = false;  // the head is all of the file
};
// The length of the head of a file whose first bytes are `bytes` (`whole`:
// all of it), or nullopt where more of the file is needed to tell.
std::optional<size_t> sniff_extent(BytesView bytes, bool whole);
// The head of a source whose first `n` bytes `first(n, ends)` gives (fewer
// only where it ends), setting `ends` where it knows the source ends there.
SniffHead sniff_head(const std::function<Bytes(size_t, bool&)>& first);
SniffHead sniff_head(const std::string& path);
// Whether `domain` splits `input_path` quote-aware: the caller's `choice`
// when given; otherwise "qcolumnar" does when the head the sniffing judges
// a regular file by (sniff_head) holds a double quote, since a plain split would leave
// every row with a quoted delimiter out of the columns, unseen by queries.
// Every other codec splits plainly unless asked.
bool quote_aware_for(const std::string& domain, const std::string& input_path,
                     std::optional<bool> choice);
// The head (sniff_head) decoded as UTF-8 with replacement.
std::u32string head_text(const std::string& path);
std::optional<std::string> detect_delim(std::u32string_view sample_text);
bool looks_like_json(std::u32string_view stripped);
bool ndjson_like(const std::vector<std::u32string_view>& head_lines);

// A newline-cut head of at most `cap` bytes in a private temp file
// (suffix ".qv5autosel"), removed when the guard goes.
TempFile newline_slice_to_tmp(const std::string& path, size_t cap);
// The smaller of the structured and raw container sizes at xz preset 6, or
// nullopt when any step fails.
std::optional<uint64_t> trial_size(const std::string& domain, const std::string& path,
                                   const std::optional<std::string>& delimiter);

struct Trial {
  uint64_t size;
  std::string domain;
  std::optional<std::string> delimiter;
};
// The bake-off rule: smallest by (size, domain), but "qcolumnar" wins when it
// is at most 1.1 times the smallest. `candidates` gives the fallback when no
// trial succeeded.
Selection choose(std::vector<Trial> trials, const std::vector<Selection>& candidates);

// The bake-off runs in two rounds. The first tries every candidate on the
// slice's head of kFirstTrialShare of it (at least kFirstTrialMin bytes);
// its choice stands when no one of its sizes, made kTrialMargin larger or
// smaller, would change it. Otherwise the candidates whose sizes would,
// with the choice and the smallest trial, are tried again on the whole
// slice (the slice's raw container too where it is within the margin of
// one of them, or itself would change the choice: then every candidate),
// and the choice among them stands; the others were too far off to take
// part. Ratios between trials on an eighth of the slice and on all of it
// moved by up to 3.5% on the benches' logs and tables, while near calls
// (an sshd/HDFS mix whose log and ssh trials differ by 0.2%) flip between
// the two. A clear call costs an eighth of the trials, a near one the
// trials of its contenders again.
inline constexpr size_t kFirstTrialShare = 8;
inline constexpr size_t kFirstTrialMin = size_t(256) << 10;
inline constexpr double kTrialMargin = 0.05;
// One candidate's trial: the structured container's size and, where the
// codec's original is not the slice, its own raw container's (else the
// slice's raw container, shared by every candidate, stands in).
struct TrialParts {
  uint64_t structured;
  std::optional<uint64_t> raw;
};
// The choice from a round's sizes: `parts` per candidate (nullopt: failed
// or not tried), `raw` the slice's raw container (nullopt: failed, which
// drops the candidates without a raw size of their own; UINT64_MAX: not
// measured, never the smaller).
Selection choose_from(const std::vector<std::optional<TrialParts>>& parts, std::optional<uint64_t> raw,
                      const std::vector<Selection>& candidates);
// What a first round leaves open: the candidates to try again on the whole
// slice (none: its choice stands) and whether the slice's raw container is
// measured again with them.
struct Rerun {
  std::vector<size_t> candidates;
  bool raw = false;
};
Rerun rerun_after_first(const std::vector<std::optional<TrialParts>>& parts, std::optional<uint64_t> raw,
                        const std::vector<Selection>& candidates);
}  // namespace detail

}  // namespace qv5
