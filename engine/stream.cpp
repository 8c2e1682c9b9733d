// Framed stream files (compress_stream, decompress_stream) and the queryable
// streaming compress. Both streaming directions keep one chunk of decoded
// data in memory; outputs go to a temp file beside the destination and are
// renamed into place only when the run succeeded.
#include "engine/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>

#include "core/compress.hpp"

#include "core/escape.hpp"
#include "core/lines.hpp"
#include "core/numfmt.hpp"
#include "core/value.hpp"
#include "core/varint.hpp"
#include "engine/candidate_policy.hpp"
#include "engine/internal.hpp"
#include "engine/roads.hpp"


namespace qv5 {

namespace detail {

// ---------------------------------------------------------------- chunks

namespace {
constexpr size_t READ_BLOCK = size_t(1) << 20;

uint64_t checked_chunk_lines(int64_t n) {
  if (n < 1) throw ValueError("chunk_lines must be a positive integer, not " + std::to_string(n));
  return static_cast<uint64_t>(n);
}
size_t checked_chunk_bytes(int64_t n) {
  if (n < 1) throw ValueError("chunk_bytes must be a positive integer, not " + std::to_string(n));
  return static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), SIZE_MAX / 2));
}
}  // namespace

LineChunks::LineChunks(const std::string& path, int64_t chunk_lines, int64_t chunk_bytes,
                       const std::optional<WalkedFile>& as_read)
    : path_(path),
      as_read_(as_read),
      chunk_lines_(checked_chunk_lines(chunk_lines)),
      chunk_bytes_(checked_chunk_bytes(chunk_bytes)) {}

LineChunks::LineChunks(ByteSource& source, int64_t chunk_lines, int64_t chunk_bytes)
    : source_(&source), chunk_lines_(checked_chunk_lines(chunk_lines)), chunk_bytes_(checked_chunk_bytes(chunk_bytes)) {}

LineChunks::~LineChunks() {
  if (fd_ >= 0) ::close(fd_);
}

// Appends one read to buf_; false at the end of the source.
bool LineChunks::fill() {
  if (head_ > 0 && head_ * 2 >= buf_.size()) {
    buf_.erase(0, head_);
    scan_ -= head_;
    head_ = 0;
  }
  if (!source_ && fd_ < 0 && !file_) {
    file_ = InputFile::if_regular(input_os_path(*path_), as_read_);
    if (!file_) {
      // A pipe, read as it comes.
      fd_ = ::open(input_os_path(*path_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) throw_os_error(*path_);
      struct stat st;
      if (::fstat(fd_, &st) != 0) throw_os_error(*path_);
      if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, *path_);
      check_whole_readable(st, *path_);
    }
  }
  const int fd = file_ ? file_->fd() : fd_;
  const size_t old = buf_.size();
  buf_.resize(old + READ_BLOCK);
  size_t got = 0;
  if (source_) {
    got = source_->read(buf_.data() + old, READ_BLOCK);
  } else {
    ssize_t n;
    do {
      n = ::read(fd, buf_.data() + old, READ_BLOCK);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      buf_.resize(old);
      throw_os_error(*path_);
    }
    got = static_cast<size_t>(n);
  }
  buf_.resize(old + got);
  // A file written to while it was read gave some chunks from before the
  // write and some from after: a file that never existed, which its frames
  // and digest would then vouch for.
  if (got == 0 && file_) file_->check();
  return got > 0;
}

bool LineChunks::next(Bytes& chunk) {
  while (true) {
    // Line ends are looked for only within the chunk's bytes, so a chunk
    // never waits for more of the source than it can hold.
    const size_t limit = head_ + chunk_bytes_;
    const size_t window = std::min(buf_.size(), limit);
    while (lines_ < chunk_lines_ && scan_ < window) {
      const void* nl = std::memchr(buf_.data() + scan_, '\n', window - scan_);
      if (!nl) {
        scan_ = window;
        break;
      }
      scan_ = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
      ++lines_;
    }
    const bool full_lines = lines_ == chunk_lines_;
    const bool full_bytes = !full_lines && scan_ >= limit;
    if (!full_lines && !full_bytes && !eof_) {
      eof_ = !fill();
      continue;
    }
    size_t end = buf_.size();
    if (full_lines) {
      end = scan_;
    } else if (full_bytes) {
      // The last line end within the chunk's bytes; a line longer than the
      // whole chunk is split where the bytes run out.
      end = limit;
      if (lines_ > 0) {
        const void* nl = ::memrchr(buf_.data() + head_, '\n', limit - head_);
        end = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
      }
    }
    if (end == head_) return false;  // only reachable at the end of the source
    const size_t len = end - head_;
    if (head_ == 0 && len >= buf_.size() - end) {
      // Hand over the buffer itself and keep only what follows the chunk,
      // which is no longer than the chunk: a large chunk is never copied,
      // and a small one never costs a copy of a whole read block.
      Bytes rest = buf_.substr(end);
      buf_.resize(end);
      chunk.swap(buf_);
      buf_ = std::move(rest);
      scan_ -= end;
    } else {
      chunk.assign(buf_.data() + head_, end - head_);
      head_ = end;
    }
    lines_ = 0;
    return true;
  }
}

bool raw_frame_decodes_to(int backend, BytesView payload, BytesView chunk) {
  size_t at = 0;
  bool same = true;
  try {
    DecodeBudget budget(chunk.size());
    const uint64_t after = backend_decompress_to(payload, backend, budget, [&](BytesView piece) {
      if (same && piece.size() <= chunk.size() - at && chunk.substr(at, piece.size()) == piece)
        at += piece.size();
      else
        same = false;
    });
    if (after != 0) same = false;
  } catch (const Error&) {
    same = false;
  }
  return same && at == chunk.size();
}

std::string streamable_list() {
  std::vector<std::string_view> names(STREAMABLE.begin(), STREAMABLE.end());
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out + "]";
}

}  // namespace detail

namespace {

using detail::print_line;

constexpr const char* STREAM_INTEGRITY_FAILED =
    "INTEGRITY CHECK FAILED -- decoded stream does not match the embedded SHA-256; "
    "output discarded";

// An output file (see OutputFile) with writes gathered into blocks. Nothing
// appears at a regular destination before commit(); the temp file goes with
// the object otherwise. With `held`, a destination written through (a pipe,
// a device) gets nothing before release() either (see CheckedOutput).
class StagedOutput {
 public:
  explicit StagedOutput(const std::string& path, bool held = false) : out_(path) {
    if (held) checked_.emplace(out_);
  }

  void write(BytesView data) {
    size_ += data.size();
    if (buf_.size() + data.size() < FLUSH_AT) {
      buf_.append(data);
      return;
    }
    flush();
    if (data.size() >= FLUSH_AT)
      put(data);
    else
      buf_.append(data);
  }

  // Hands on what was held back, once the output was checked.
  void release() {
    flush();
    if (checked_) checked_->release();
  }

  // The end of a frame: a reader of a stream written through (a pipe, a
  // terminal) gets each frame once it is made and checked, not a block of
  // several later; a staged file is left to its blocks.
  void frame_done() {
    if (!out_.staged() && !checked_) flush();
  }

  // Flushes and closes; returns the file's size.
  uint64_t close() {
    flush();
    out_.close();
    return size_;
  }

  void commit() { out_.commit(); }

 private:
  static constexpr size_t FLUSH_AT = size_t(1) << 20;
  void put(BytesView data) {
    if (checked_)
      checked_->write(data);
    else
      out_.write(data);
  }
  void flush() {
    if (buf_.empty()) return;
    put(buf_);
    buf_.clear();
  }
  OutputFile out_;
  std::optional<CheckedOutput> checked_;  // after the file it writes to
  Bytes buf_;
  uint64_t size_ = 0;
};

std::string percent_text(uint64_t size, uint64_t original) {
  if (original == 0) return "empty input";
  return format_fixed(static_cast<double>(size) / static_cast<double>(original) * 100.0, 2) +
         "% of original";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string grouped(uint64_t v, size_t width = 0) {
  return group_digits(static_cast<int64_t>(v), width);
}

// A frame's body: the chunk's stream set, or (raw) the chunk compressed
// whole by the back end.
struct FrameBody {
  bool raw = false;
  detail::Encoded payload{B_XZ, Bytes()};
};

// A frame is chosen by the rule a whole-file compress chooses its container
// by, on the same figures, so that a chunk is written the same way framed
// as alone: both sides projected from the plain preset's real encoded
// lengths on the same spread samples and judged (detail::judge_sides); a
// side left out there runs no further trials; where neither is, the same
// rule again on the settings both sides' trials chose; where both are still
// in, the one projected shorter is encoded first and the other stops once
// its output can no longer be shorter. The lengths judged are those of the
// two containers a whole-file compress would write of the chunk (they lie a
// byte apart as the two frame bodies do).
//
// The stream set is checked with `checker` as every frame is: rebuilt
// from what is written, or, left out, from the codec's streams (a mismatch
// clears `lossless`). A stream set whose streams inflate past what its
// body lets a decompress at the default settings allow (very repetitive
// lines) is never written; the raw body stands in, as it would be refused
// otherwise. Frames carry their payloads' own checks (the file's digest
// is only read at its end), and every encoder of a frame stays within the
// memory of one encode of the whole chunk. The codec's streams are taken
// over and let go once the stream set is written: the raw encode and the
// check that may follow it then hold no copy of the chunk beside the chunk
// itself, as a frame did before both sides were judged. From
// kSetAsideMin bytes, what a side's encode does not read waits in a
// scratch file while it runs (detail::SetAside): the chunk while the
// stream set encodes, the codec's streams while the raw body encodes. A
// frame's peak is then one encode and the input it reads, not both
// sides' inputs beside it.
constexpr uint64_t kSetAsideMin = uint64_t(8) << 20;

FrameBody frame_body(Bytes& chunk_bytes, StreamMap streams, const StreamOptions& o, ThreadPool* pool,
                     Codec& checker, bool& lossless) {
  const BytesView chunk = chunk_bytes;
  const uint64_t n = chunk.size();
  MemoryBudget budget(detail::encoder_footprint(n, o.backend, o.preset));
  const detail::StreamSetInputs set = detail::stream_set_inputs(streams, {}, o.backend);
  if (set.bad) std::rethrow_exception(set.bad);
  uint64_t stream_bytes = 0;
  for (const auto& kv : streams) stream_bytes += kv.second.size();

  const detail::PayloadOptions po;
  detail::PayloadTrials structured_side(set.inputs, o.backend, o.preset, pool, &budget, po);
  detail::PayloadTrials raw_side(std::vector<BytesView>{chunk}, o.backend, o.preset, pool, &budget, po,
                                 !detail::raw_plain_only(n, o.backend, o.preset));
  auto structured_length = [&](const std::vector<std::optional<uint64_t>>& payloads) -> std::optional<uint64_t> {
    if (const uint64_t len = detail::projected_stream_set(set, payloads)) return MAGIC.size() + 1 + len;
    return std::nullopt;
  };
  auto raw_length = [](const std::optional<uint64_t>& payload) -> std::optional<uint64_t> {
    if (payload) return MAGIC.size() + 2 + *payload;
    return std::nullopt;
  };

  // The look: each side's plain preset on its spread sample.
  const detail::SpreadStretches spread = detail::spread_stretches(structured_side.spread());
  const std::optional<detail::SampleLengths> raw_spread = raw_side.spread()[0];
  std::optional<uint64_t> structured_projected = structured_length(spread.whole);
  std::optional<uint64_t> raw_projected = raw_length(raw_spread ? std::optional<uint64_t>(raw_spread->whole) : std::nullopt);
  const double structured_reach = structured_side.overall_reach(spread.whole);
  std::optional<detail::SampleLengths> structured_sample, raw_sample;
  detail::Contest contest = detail::Contest::both;
  // The judgement that decided the contest, for a side it left out.
  std::optional<detail::Judgement> judged;
  const std::optional<uint64_t> s_head = structured_length(spread.head), s_quarter = structured_length(spread.quarter);
  if (structured_projected && raw_projected && s_head && s_quarter) {
    structured_sample = detail::SampleLengths{*structured_projected, *s_head, *s_quarter};
    raw_sample = detail::SampleLengths{*raw_projected, *raw_length(raw_spread->head), *raw_length(raw_spread->quarter)};
    judged = detail::judge_sides(*structured_sample, *raw_sample, n, detail::judged_sample(n), detail::Stretches::widest);
    contest = judged->contest;
  }

  // The rest of the trials of the sides still in, and the rule again on
  // the settings they chose.
  std::optional<std::vector<detail::PayloadPlan>> plans;
  std::optional<detail::PayloadPlan> raw_plan;
  if (contest != detail::Contest::raw) {
    plans = structured_side.plan();
    structured_projected = structured_length(detail::projections(*plans));
  }
  if (contest != detail::Contest::structured) {
    raw_plan = std::move(raw_side.plan()[0]);
    raw_projected = raw_length(raw_plan->projected);
  }
  if (contest == detail::Contest::both && structured_sample && raw_sample && structured_projected && raw_projected) {
    judged = detail::judge_as_planned(*structured_sample, *structured_projected, structured_reach, *raw_sample,
                                      *raw_projected, raw_side.reach(0), n);
    contest = judged->contest;
  }

  // The whole encodes. A stopped one comes back empty.
  auto encode_raw = [&](std::optional<uint64_t> limit) {
    detail::PayloadPlan p = raw_plan ? std::move(*raw_plan) : std::move(raw_side.plan()[0]);
    raw_plan.reset();
    detail::keep_preset_candidate(p, n, o.preset, po.covered);
    std::atomic<uint64_t> at_most{limit.value_or(UINT64_MAX)};
    detail::PayloadOptions rpo = po;
    rpo.last_out_limit = &at_most;
    // Held to the stream set's length, it also stops once what it wrote
    // shows it cannot come out shorter, as a whole-file compress's does.
    const std::vector<uint64_t>* profile = detail::stop_profile(raw_side, 0);
    if (limit && profile) {
      const uint64_t cap = *limit;
      rpo.last_hopeless = [profile, n, cap](const std::vector<std::pair<uint64_t, uint64_t>>& seen) {
        return detail::cannot_win(seen, *profile, n, cap);
      };
    }
    detail::Encoded e = detail::carry_out({chunk}, {std::move(p)}, o.backend, o.preset, pool, &budget, rpo)[0];
    if (e.stopped) e.payload.clear();
    return e;
  };
  auto encode_structured = [&](std::optional<uint64_t> limit) -> std::optional<Bytes> {
    if (!plans) plans = structured_side.plan();
    std::atomic<uint64_t> at_most{limit.value_or(UINT64_MAX)};
    detail::PayloadOptions spo = po;
    // Held to the raw body's length, it also stops once what its streams
    // wrote together shows it cannot come out shorter, as a whole-file
    // compress's does.
    if (limit) {
      spo.total_out_limit = &at_most;
      spo.set_profiles = detail::stop_profiles(structured_side, set.inputs.size());
    }
    std::vector<detail::Encoded> encoded =
        detail::carry_out(set.inputs, std::move(*plans), o.backend, o.preset, pool, &budget, spo);
    plans.reset();
    for (const detail::Encoded& e : encoded)
      if (e.stopped) return std::nullopt;
    Bytes out = detail::assemble_stream_set(set, encoded).blob;
    // Written: nothing reads the streams again (an unwritten set is checked
    // from them below).
    streams = StreamMap();
    return out;
  };
  std::optional<Bytes> blob;  // nothing: left out or stopped
  detail::Encoded raw{o.backend, Bytes()};
  detail::SetAside aside;
  auto set_aside_chunk = [&] {
    if (n >= kSetAsideMin) aside.put({{chunk_bytes.data(), chunk_bytes.size()}});
  };
  auto set_aside_streams = [&] {
    if (stream_bytes < kSetAsideMin) return;
    std::vector<std::pair<char*, size_t>> buffers;
    for (auto& kv : streams) buffers.emplace_back(kv.second.data(), kv.second.size());
    aside.put(buffers);
  };
  // Each encode with what it does not read set aside.
  auto encode_raw_aside = [&](std::optional<uint64_t> limit) {
    set_aside_streams();
    detail::Encoded e = encode_raw(limit);
    aside.back();
    return e;
  };
  auto encode_structured_aside = [&](std::optional<uint64_t> limit) {
    set_aside_chunk();
    std::optional<Bytes> b = encode_structured(limit);
    aside.back();
    return b;
  };
  // Whether the written stream set is one a decompress at the default
  // settings reads; checked with it (a mismatch clears `lossless`).
  bool readable = false;
  auto check_blob = [&] {
    const uint64_t body_bytes = blob->size() + 1;
    const uint64_t allowance = default_stream_allowance(body_bytes);
    readable = stream_bytes <= allowance;
    if (!readable) return;
    checker.table_limit = allowance;
    checker.container_bytes = body_bytes;
    try {
      if (checker.decode(unpack(*blob, 0)) != chunk) lossless = false;
    } catch (const StreamAllowanceExceeded&) {
      readable = false;
    }
  };
  const bool raw_first = contest == detail::Contest::both && structured_projected && raw_projected &&
                         *raw_projected < *structured_projected;
  // A side left out whose winner came out past its estimate by more than
  // the judgement allowed is encoded after all, second, as a whole-file
  // compress does (detail::encode_after_all; the estimates are those the
  // side was left out on).
  auto after_all = [&](detail::Contest left_out_by, const std::optional<uint64_t>& estimate, uint64_t written) {
    return contest == left_out_by && judged && detail::encode_after_all(*judged, estimate, written);
  };
  if (contest == detail::Contest::raw) {
    raw = encode_raw_aside(std::nullopt);
    if (!raw.payload.empty() &&
        after_all(detail::Contest::raw, structured_projected, *raw_length(raw.payload.size()))) {
      blob = encode_structured_aside(raw.payload.size() + 1);
      if (blob) check_blob();
    }
  } else if (raw_first) {
    raw = encode_raw_aside(std::nullopt);
    // Its streams' output together past the raw payload and a byte: the
    // stream set's body can no longer be the shorter.
    blob = encode_structured_aside(raw.payload.size() + 1);
    if (blob) check_blob();
  } else {
    blob = encode_structured_aside(std::nullopt);
    // Checked before the raw encode, so that its decode never holds the
    // raw payload beside it, and an unreadable set goes straight to the
    // raw body without a race it could not win.
    check_blob();
    // The raw body is written only when strictly shorter.
    if (readable && (contest == detail::Contest::both ||
                     after_all(detail::Contest::structured, raw_projected, MAGIC.size() + 1 + blob->size())))
      raw = encode_raw(blob->size() >= 2 ? blob->size() - 2 : 0);
  }
  if (!blob && structured_projected) {
    // Not written: the codec must still rebuild the chunk from its streams.
    const uint64_t allowance = default_stream_allowance(*structured_projected);
    checker.table_limit = allowance;
    checker.container_bytes = *structured_projected;
    try {
      if (checker.decode(streams) != chunk) lossless = false;
    } catch (const StreamAllowanceExceeded&) {
    }
  }
  if (blob && !readable && raw.payload.empty()) raw = encode_raw(std::nullopt);
  FrameBody out;
  out.raw = !blob || !readable || (!raw.payload.empty() && raw.payload.size() + 1 < blob->size());
  if (out.raw) {
    out.payload = std::move(raw);
    // Decoded back and compared with its chunk as every encode written is,
    // a piece at a time as a decompress reads it (a mismatch clears
    // `lossless`): the payload's own check vouches only for its bytes, not
    // that they are the chunk's.
    blob.reset();
    streams = StreamMap();
    if (!detail::raw_frame_decodes_to(out.payload.backend, out.payload.payload, chunk)) lossless = false;
  } else {
    out.payload = detail::Encoded{o.backend, std::move(*blob)};
  }
  return out;
}

uint64_t compress_stream_impl(const std::string& domain, detail::LineChunks& chunks,
                              const std::string& output_path, const StreamOptions& o,
                              const std::string& name) {
  CodecOptions enc_opts;
  enc_opts.delimiter = o.delimiter;
  enc_opts.quote_aware = o.quote_aware;
  enc_opts.zstd_level = detail::zstd_level_for(o.backend, o.preset);
  std::unique_ptr<Codec> encoder = make_codec(domain, enc_opts);
  CodecOptions dec_opts;
  dec_opts.delimiter = o.delimiter;
  std::unique_ptr<Codec> checker = make_codec(domain, dec_opts);
  const auto t0 = std::chrono::steady_clock::now();

  StagedOutput out(output_path);
  Bytes header(MAGIC_STREAM);
  header.push_back(static_cast<char>(CODEC_ID.at(domain)));
  put_varint(header, static_cast<u128>(o.chunk_lines));
  out.write(header);

  Sha256 sha;
  bool lossless = true;
  uint64_t in_bytes = 0, frames = 0, n_raw = 0, largest = 0;
  const size_t workers = detail::set_encode_workers();
  const std::unique_ptr<ThreadPool> pool = workers > 1 ? std::make_unique<ThreadPool>(workers) : nullptr;
  Bytes chunk;
  while (chunks.next(chunk)) {
    sha.update(chunk);
    largest = std::max<uint64_t>(largest, chunk.size());
    FrameBody body;
    {
      StreamMap streams;
      {
        TextLines cl = split_text_lines(chunk);
        streams = std::move(encoder->encode_lines(cl.lines, cl.trailing_newline).streams);
      }
      body = frame_body(chunk, std::move(streams), o, pool.get(), *checker, lossless);
    }
    Bytes lead;
    const BytesView payload = body.payload.payload;
    put_varint(lead, static_cast<u128>(payload.size() + (body.raw ? 2 : 1)));
    lead.push_back(body.raw ? '\x01' : '\x00');
    if (body.raw) {
      lead.push_back(static_cast<char>(body.payload.backend));
      ++n_raw;
    }
    out.write(lead);
    out.write(payload);
    out.frame_done();
    in_bytes += chunk.size();
    ++frames;
  }

  Bytes trailer = sha.digest();
  trailer.append(INTEG_MAGIC);
  out.write(trailer);
  const uint64_t size = out.close();
  const double elapsed = seconds_since(t0);

  print_line("[" + domain + "/stream] " + name);
  print_line("  original : " + grouped(in_bytes, 14) + " bytes   (" + std::to_string(frames) +
             " frames of <= " + grouped(static_cast<uint64_t>(o.chunk_lines)) + " lines / " +
             grouped(chunks.chunk_bytes()) + " bytes, " + std::to_string(n_raw) + " raw-fallback)");
  print_line("  QV-5     : " + grouped(size, 14) + " bytes  (" + percent_text(size, in_bytes) + ")");
  // Memory follows the largest chunk (its encode, its check and its raw
  // candidate), not the input: the report names that chunk's size.
  print_line(std::string("  LOSSLESS (byte-for-byte): ") + (lossless ? "True" : "False") + "   (" +
             format_fixed(elapsed, 1) + "s, peak memory ~ one chunk, the largest " + grouped(largest) +
             " bytes)");
  if (!lossless) {
    print_line("  !! REFUSING TO TRUST THIS OUTPUT");
    throw ExitRequest{2};
  }
  // Only a verified file whose report went out reaches the destination; a
  // refused one is dropped with its temp file.
  detail::check_report_written();
  out.commit();
  return size;
}

void check_streamable(const std::string& domain) {
  if (!is_streamable(domain))
    throw ValueError("domain '" + domain + "' does not support streaming (use " +
                     detail::streamable_list() + ")");
}

std::string label_or(const StreamOptions& o, std::string_view fallback) {
  if (o.label && !o.label->empty()) return *o.label;
  return std::string(fallback);
}

}  // namespace

uint64_t compress_stream(const std::string& domain, const std::string& input_path,
                         const std::string& output_path, const StreamOptions& options) {
  check_streamable(domain);
  check_distinct_output(output_path, {input_path});
  detail::LineChunks chunks(input_path, options.chunk_lines, options.chunk_bytes, options.input_as);
  try {
    return compress_stream_impl(domain, chunks, output_path, options,
                                label_or(options, detail::base_name(input_path)));
  } catch (...) {
    // A chunk that fails may be one read from a file written to meanwhile:
    // that is what is said.
    chunks.check_unchanged();
    throw;
  }
}

uint64_t compress_stream(const std::string& domain, ByteSource& input,
                         const std::string& output_path, const StreamOptions& options) {
  check_streamable(domain);
  detail::LineChunks chunks(input, options.chunk_lines, options.chunk_bytes);
  return compress_stream_impl(domain, chunks, output_path, options, label_or(options, "stream"));
}

// ---------------------------------------------------------------- decompress

void decompress_stream(BytesView blob, const std::string& output_path,
                       const std::optional<Bytes>& expected, uint64_t ceiling, bool keep_unchecked) {
  Sha256 sha;
  std::optional<StagedOutput> out;
  // The output opens once the header was read: a file refused on its header
  // leaves nothing. A pipe or a device gets nothing before the digest
  // matched: the frames wait in a scratch file until then.
  const std::string domain = detail::decode_frames(blob, ceiling, [&](BytesView piece) {
    if (!out) out.emplace(output_path, true);
    sha.update(piece);
    out->write(piece);
  });
  if (!out) out.emplace(output_path, true);

  const std::string line = "[" + domain + "/stream] decompressed -> " + escape_controls(output_path);
  if (expected && sha.digest() != *expected) {
    print_line(line);
    throw QV5Error(STREAM_INTEGRITY_FAILED);
  }
  // A caller that does not say the output is unchecked keeps nothing of it:
  // a file at its name would pass for the whole original.
  if (!expected && !keep_unchecked) throw StreamEndUnseen();
  out->release();
  out->close();
  print_line(line);
  if (expected) {
    print_line("  integrity: SHA-256 verified (decode == original)");
    detail::check_report_written();
    out->commit();
    return;
  }
  // A framed stream file always ends with its trailer; without one the file
  // was cut (perhaps at a frame boundary) and the output may be a prefix:
  // what the frames hold is kept, and the run says it is unchecked.
  print_line("  (no integrity hash in file)");
  print_line(std::string("  ") + STREAM_END_UNSEEN);
  detail::check_report_written();
  out->commit();
  throw StreamEndUnseen();
}

namespace {
const bool stream_reader_registered = [] {
  set_stream_decompress_hook(
      [](BytesView core, const std::string& out, const std::optional<Bytes>& digest, uint64_t ceiling,
         bool keep_unchecked) {
        decompress_stream(core, out, digest, ceiling, keep_unchecked);
      });
  return true;
}();
}  // namespace

// ---------------------------------------------------------------- queryable

namespace {

LinesResult run_encode_streaming(Codec& codec, const std::string& domain,
                                 const std::string& input_path, std::optional<int64_t> row_group) {
  if (std::optional<LinesResult> r = codec.encode_file_streaming(input_path, row_group)) return std::move(*r);
  throw NotImplementedError("the '" + domain +
                            "' codec has no streaming encode (encode_streaming)");
}

// Checks decoded pieces against the file they must equal, reading it a block
// at a time, and hashes the file on the way: the check holds one block of
// the input, never all of it. A regular input is read through the file the
// run holds open (`file`), from its start.
class FileMatcher {
 public:
  FileMatcher(const std::string& path, const InputFile* file) : path_(path), file_(file) {
    fd_ = file ? ::dup(file->fd()) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw_os_error(path);
  }
  ~FileMatcher() { ::close(fd_); }
  FileMatcher(const FileMatcher&) = delete;
  FileMatcher& operator=(const FileMatcher&) = delete;

  void feed(BytesView piece) {
    while (same_ && !piece.empty()) {
      if (at_ == buf_.size() && !refill()) {
        same_ = false;  // the decode is longer than the file
        return;
      }
      const size_t n = std::min(piece.size(), buf_.size() - at_);
      if (std::memcmp(piece.data(), buf_.data() + at_, n) != 0) same_ = false;
      at_ += n;
      piece.remove_prefix(n);
    }
  }
  // Whether the pieces equalled the whole file; then the file's digest is
  // complete.
  bool matched() { return same_ && at_ == buf_.size() && !refill(); }
  // Refuses the output (status 2) unless the pieces equalled the file,
  // which was read as it stood at the run's open: a file that changed under
  // the encode's passes is named as such (InputChanged), matched or not.
  void require_match() {
    const bool same = matched();
    if (file_) file_->check();
    if (same) return;
    print_line("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
    throw ExitRequest{2};
  }
  Bytes digest() { return sha_.digest(); }
  uint64_t size() const { return size_; }

 private:
  bool refill() {
    buf_.resize(detail::READ_BLOCK);
    ssize_t n;
    do {
      n = file_ ? ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(size_))
                : ::read(fd_, buf_.data(), buf_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw_os_error(path_);
    buf_.resize(static_cast<size_t>(n));
    at_ = 0;
    sha_.update(buf_);
    size_ += buf_.size();
    return n > 0;
  }

  std::string path_;
  const InputFile* file_;
  int fd_ = -1;
  Bytes buf_;
  size_t at_ = 0;
  bool same_ = true;
  uint64_t size_ = 0;
  Sha256 sha_;
};

// ---------------------------------------------------------------- bounded spilled encode

// The dictionary of a stream encoded as it is made: its state is about
// eleven times this at preset 9, and it is alive beside one row group's
// cells and their block encoders. A dictionary of the whole stream (up to
// 64 MiB) bought about 2% on the verbatim lines of event logs for eight
// times the memory.
constexpr uint32_t kStreamDict = uint32_t(8) << 20;
// A stream no longer than this is held and packed as the in-memory encode
// packs it, trials and all, so small files come out as they always did.
constexpr uint64_t kHeldStream = uint64_t(2) << 20;
constexpr size_t kPiece = size_t(1) << 20;

// A file of spilled bytes beside the output (or in the temp directory when
// that cannot take one), without a name from the start, so that nothing is
// left behind however the run ends: what grows with the input goes to
// disk, not to memory. An output written through (a pipe, a device,
// standard output) has no folder of its own: beside /dev/stdout is the
// devices' folder, held in memory, so there the temp directory takes it.
class Spill {
 public:
  explicit Spill(const std::string& output_path) {
    const size_t slash = output_path.rfind('/');
    const std::string dir = written_through(output_path) ? temp_dir()
                            : slash == std::string::npos ? "."
                            : slash == 0                 ? "/"
                                                         : output_path.substr(0, slash);
    for (const std::string& d : {dir, temp_dir()}) {
      if (fd_ >= 0) break;
      std::string name = path_join(d, ".qv5-spill-XXXXXX");
      fd_ = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd_ >= 0) {
        ::unlink(name.c_str());
        break;
      }
    }
    if (fd_ < 0) throw_os_error(dir);
    path_ = dir;
  }
  ~Spill() { ::close(fd_); }
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  void write(BytesView b) {
    buf_ += b;
    size_ += b.size();
    if (buf_.size() >= kPiece) flush();
  }
  void flush() {
    if (!buf_.empty()) write_all(fd_, buf_, path_);
    buf_.clear();
  }
  uint64_t size() const { return size_; }
  // Up to `n` bytes at `off` (fewer past the end), once flushed.
  Bytes read(uint64_t off, uint64_t n) const {
    Bytes out;
    if (off >= size_) return out;
    n = std::min<uint64_t>(n, size_ - off);
    out.resize(static_cast<size_t>(n));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw_os_error(path_);
      got += static_cast<size_t>(r);
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::string path_;  // the directory, for messages
  Bytes buf_;
  uint64_t size_ = 0;
};

// One stream of the set (row modes or verbatim lines) encoded as its pieces
// arrive, with the back end and preset of the set. A stream of at most
// kHeldStream bytes is held and packed whole; a longer one is encoded into
// a spill file: xz with the candidate its first bytes choose and a
// dictionary of at most kStreamDict, zstd as one frame, or stored as is.
class StreamEncoder {
 public:
  // A `deferred` stream is kept raw in a spill file of its own until
  // finish(), so that its encoder runs after the others are gone.
  StreamEncoder(std::string name, const std::string& output_path, int backend, int preset, bool deferred = false)
      : name_(std::move(name)), output_path_(output_path), backend_(backend), preset_(preset), deferred_(deferred) {}
  ~StreamEncoder() {
    lzma_end(&xz_);
    ZSTD_freeCCtx(zstd_);
  }
  StreamEncoder(const StreamEncoder&) = delete;
  StreamEncoder& operator=(const StreamEncoder&) = delete;

  void start(uint64_t total) {
    total_ = total;
    held_ = total <= kHeldStream || !(backend_ == B_STORED || backend_ == B_ZSTD || (preset_ >= 0 && preset_ <= 9));
    if (held_) return;
    if (deferred_) raw_.emplace(output_path_);
    spill_.emplace(output_path_);
    if (backend_ == B_STORED) {
      started_ = true;
    } else if (backend_ == B_ZSTD) {
      zstd_ = ZSTD_createCCtx();
      if (!zstd_) throw std::bad_alloc();
      check_zstd(ZSTD_CCtx_setParameter(zstd_, ZSTD_c_compressionLevel, preset_ >= 10 ? preset_ : 3));
      check_zstd(ZSTD_CCtx_setPledgedSrcSize(zstd_, total));
      zstd_set_frame_check(zstd_);
      started_ = true;
    }
  }

  void feed(BytesView b) {
    fed_ += b.size();
    if (raw_) {
      raw_->write(b);
      return;
    }
    push(b);
  }

  // Ends the stream: its header and payload (held) or its header with the
  // payload in the spill file.
  void finish() {
    if (fed_ != total_) throw ValueError("qjson: the input changed while it was being read");
    if (raw_) {
      raw_->flush();
      for (uint64_t off = 0; off < raw_->size(); off += kPiece) push(raw_->read(off, kPiece));
      raw_.reset();
    }
    if (held_) {
      StreamMap one;
      one.set(name_, std::move(head_));
      Packed p = pack(one, preset_, backend_, {});
      packed_ = p.blob.substr(decode_varint(p.blob, 0).pos);
      head_ = Bytes();
      return;
    }
    if (!started_) begin_xz();
    code({}, true);
    // The encoder's state goes now, before the next stream's encoder starts.
    lzma_end(&xz_);
    ZSTD_freeCCtx(zstd_);
    zstd_ = nullptr;
    Bytes().swap(out_);
    spill_->flush();
    put_varint(header_, name_.size());
    header_ += name_;
    header_.push_back(static_cast<char>(backend_));
    put_varint(header_, spill_->size());
  }

  // The bytes before the payload in the spill (all of them when held).
  const Bytes& front() const { return held_ ? packed_ : header_; }
  const Spill* spill() const { return held_ ? nullptr : &*spill_; }

  // The stream decoded back from what will be written, a piece at a time.
  std::function<Bytes()> reader() const {
    if (held_) {
      auto done = std::make_shared<bool>(false);
      return [this, done]() -> Bytes {
        if (*done) return {};
        *done = true;
        return unpack(packed_with_count(), 0).at(name_);
      };
    }
    auto st = std::make_shared<Reader>(*spill_, backend_);
    return [st]() { return st->next(); };
  }

 private:
  void push(BytesView b) {
    if (held_ || !started_) {
      head_ += b;
      if (!held_ && head_.size() >= detail::trial_sample(total_)) begin_xz();
      return;
    }
    code(b, false);
  }

  Bytes packed_with_count() const {
    Bytes b;
    put_varint(b, 1);
    return b + packed_;
  }

  static void check_zstd(size_t r) {
    if (ZSTD_isError(r)) throw ValueError(std::string("zstd: ") + ZSTD_getErrorName(r));
  }

  // The xz settings the plain candidates' trials on the first bytes choose
  // (preset 9; another preset is itself), then the encoder over what came.
  void begin_xz() {
    XzSettings base;
    base.preset = static_cast<uint32_t>(preset_);
    lzma_options_lzma probe;
    const uint32_t cap = lzma_lzma_preset(&probe, base.preset) ? kStreamDict : std::min(probe.dict_size, kStreamDict);
    base.dict_size = xz_dict_for(total_, cap);
    XzSettings pick = base;
    if (preset_ == 9) {
      const BytesView sample = BytesView(head_).substr(0, detail::trial_sample(total_));
      std::vector<detail::TrialResult> tried;
      std::vector<XzSettings> cands;
      for (const auto& c : detail::XZ_CANDIDATES) {
        if (c.extreme) continue;  // never on a stream this long
        XzSettings t = base;
        t.lc = c.lc;
        t.lp = c.lp;
        t.pb = c.pb;
        tried.push_back({cands.size(), xz_compress(sample, t).size(), false});
        cands.push_back(t);
      }
      pick = cands[detail::pick_trial_winner(tried)];
    }
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, pick.preset)) throw LZMAError("xz: LZMA_OPTIONS_ERROR");
    opt.dict_size = pick.dict_size;
    if (pick.lc >= 0) opt.lc = static_cast<uint32_t>(pick.lc);
    if (pick.lp >= 0) opt.lp = static_cast<uint32_t>(pick.lp);
    if (pick.pb >= 0) opt.pb = static_cast<uint32_t>(pick.pb);
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret r = lzma_stream_encoder(&xz_, filters, LZMA_CHECK_CRC64);
    if (r != LZMA_OK) throw LZMAError("xz: stream encoder setup failed (" + std::to_string(int(r)) + ")");
    started_ = true;
    Bytes head = std::move(head_);
    head_ = Bytes();
    code(head, false);
  }

  void code(BytesView in, bool last) {
    if (backend_ == B_STORED) {
      spill_->write(in);
      return;
    }
    out_.resize(size_t(256) << 10);
    if (backend_ == B_ZSTD) {
      ZSTD_inBuffer ib{in.data(), in.size(), 0};
      while (true) {
        ZSTD_outBuffer ob{out_.data(), out_.size(), 0};
        const size_t left = ZSTD_compressStream2(zstd_, &ob, &ib, last ? ZSTD_e_end : ZSTD_e_continue);
        check_zstd(left);
        spill_->write(BytesView(out_).substr(0, ob.pos));
        if (last ? left == 0 : ib.pos == ib.size) return;
      }
    }
    xz_.next_in = reinterpret_cast<const uint8_t*>(in.data());
    xz_.avail_in = in.size();
    while (true) {
      xz_.next_out = reinterpret_cast<uint8_t*>(out_.data());
      xz_.avail_out = out_.size();
      const lzma_ret r = lzma_code(&xz_, last ? LZMA_FINISH : LZMA_RUN);
      spill_->write(BytesView(out_).substr(0, out_.size() - xz_.avail_out));
      if (r == LZMA_STREAM_END) return;
      if (r != LZMA_OK) throw LZMAError("xz: encoder failed (" + std::to_string(int(r)) + ")");
      if (!last && xz_.avail_in == 0) return;
    }
  }

  // Reads a spilled payload back as its decoder sees it.
  class Reader {
   public:
    Reader(const Spill& spill, int backend) : spill_(spill), backend_(backend) {
      if (backend_ == B_STORED) return;
      if (backend_ == B_ZSTD) {
        zstd_ = ZSTD_createDStream();
        if (!zstd_) throw std::bad_alloc();
        return;
      }
      const lzma_ret r = lzma_stream_decoder(&xz_, XZ_DECODER_MEMLIMIT, 0);
      if (r != LZMA_OK) throw LZMAError("xz: stream decoder setup failed");
    }
    ~Reader() {
      lzma_end(&xz_);
      ZSTD_freeDStream(zstd_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    Bytes next() {
      if (backend_ == B_STORED) {
        Bytes b = spill_.read(off_, kPiece);
        off_ += b.size();
        return b;
      }
      Bytes out(kPiece, '\0');
      size_t made = 0;
      while (made < out.size() && !ended_) {
        if (at_ == in_.size()) {
          in_ = spill_.read(off_, kPiece);
          off_ += in_.size();
          at_ = 0;
        }
        if (backend_ == B_ZSTD) {
          ZSTD_inBuffer ib{in_.data() + at_, in_.size() - at_, 0};
          ZSTD_outBuffer ob{out.data() + made, out.size() - made, 0};
          const size_t r = ZSTD_decompressStream(zstd_, &ob, &ib);
          if (ZSTD_isError(r)) throw QV5Error("corrupt zstd stream");
          at_ += ib.pos;
          made += ob.pos;
          if (r == 0) ended_ = true;
          else if (ib.size == 0 && ob.pos == 0) throw QV5Error("corrupt zstd stream");
          continue;
        }
        xz_.next_in = reinterpret_cast<const uint8_t*>(in_.data() + at_);
        xz_.avail_in = in_.size() - at_;
        xz_.next_out = reinterpret_cast<uint8_t*>(out.data() + made);
        xz_.avail_out = out.size() - made;
        const lzma_ret r = lzma_code(&xz_, in_.empty() ? LZMA_FINISH : LZMA_RUN);
        at_ = in_.size() - xz_.avail_in;
        made = out.size() - xz_.avail_out;
        if (r == LZMA_STREAM_END) ended_ = true;
        else if (r != LZMA_OK) throw QV5Error("corrupt backend stream (LZMAError)");
      }
      out.resize(made);
      return out;
    }

   private:
    const Spill& spill_;
    int backend_;
    lzma_stream xz_ = LZMA_STREAM_INIT;
    ZSTD_DStream* zstd_ = nullptr;
    Bytes in_;
    size_t at_ = 0;
    uint64_t off_ = 0;
    bool ended_ = false;
  };

  std::string name_, output_path_;
  int backend_, preset_;
  uint64_t total_ = 0, fed_ = 0;
  bool deferred_;
  bool held_ = true, started_ = false;
  Bytes head_, out_, packed_, header_;
  std::optional<Spill> raw_, spill_;
  lzma_stream xz_ = LZMA_STREAM_INIT;
  ZSTD_CCtx* zstd_ = nullptr;
};

// The streaming compress of a codec that spills (qjson) with every buffer
// bounded: the row modes and verbatim lines are encoded as they come and
// the blocks go to a spill file, the check reads them back a piece at a
// time, and the container is written by copying from the spills. Memory
// stays at one row group of cells, its block encoders and one stream
// encoder, whatever the file's size. Nullopt when the codec does not spill
// (nothing has been read or written then).
std::optional<uint64_t> compress_spilled_bounded(Codec& codec, const std::string& domain,
                                                 const std::string& input_path,
                                                 const std::string& output_path,
                                                 const QueryableStreamOptions& o, const InputFile* file) {
  const auto t0 = std::chrono::steady_clock::now();
  StreamEncoder modes("row_modes", output_path, o.backend, o.preset, true);
  StreamEncoder verbatim("verbatim", output_path, o.backend, o.preset);
  // The blocks' spill is made once the codec has shown that it spills.
  std::optional<Spill> blocks_spill;
  auto blocks_file = [&]() -> Spill& {
    if (!blocks_spill) blocks_spill.emplace(output_path);
    return *blocks_spill;
  };
  SpillSinks sinks;
  sinks.sizes = [&](uint64_t m, uint64_t v) {
    blocks_file();
    modes.start(m);
    verbatim.start(v);
  };
  sinks.row_modes = [&](BytesView b) { modes.feed(b); };
  sinks.verbatim = [&](BytesView b) { verbatim.feed(b); };
  sinks.blocks = [&](BytesView b) { blocks_file().write(b); };
  std::optional<LinesResult> spilled = codec.encode_file_spilled(input_path, o.row_group, sinks);
  if (!spilled) return std::nullopt;
  LinesResult& enc = *spilled;
  Spill& blocks = blocks_file();
  verbatim.finish();
  modes.finish();
  blocks.flush();

  // The small streams, packed as always: those before the row modes, and the
  // index after the verbatim lines.
  const std::vector<std::string> order = {"meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"};
  {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : enc.streams) names.push_back(name);
    if (names != order) throw AssertionError(domain + " streaming layout: unexpected stream order");
  }
  StreamMap before, after;
  for (const char* n : {"meta", "template", "paths"}) before.set(n, enc.streams.at(n));
  after.set("index", enc.streams.at("index"));
  const Bytes packed_before = pack(before, o.preset, o.backend, {}).blob;
  const Bytes packed_after = pack(after, o.preset, o.backend, {}).blob;
  Bytes blocks_head;
  put_varint(blocks_head, std::string_view("blocks").size());
  blocks_head += "blocks";
  blocks_head.push_back(static_cast<char>(B_STORED));
  put_varint(blocks_head, blocks.size());

  // The gate, piece by piece against the input as read from disk, from the
  // bytes that will be written; the trailer's digest comes from that read.
  Bytes digest;
  uint64_t n = 0;
  {
    StreamMap small = unpack(packed_before, 0);
    small.set("index", unpack(packed_after, 0).at("index"));
    SpillSources src;
    src.row_modes = modes.reader();
    src.verbatim = verbatim.reader();
    src.read_block = [&](uint64_t off, uint64_t len) { return blocks.read(off, len); };
    std::unique_ptr<Codec> checker = make_codec(domain, CodecOptions{});
    FileMatcher input(input_path, file);
    checker->decode_spilled(small, src, [&](BytesView piece) { input.feed(piece); });
    input.require_match();
    digest = input.digest();
    n = input.size();
  }

  OutputFile out(output_path);
  uint64_t c = 0;
  auto put = [&](BytesView b) {
    out.write(b);
    c += b.size();
  };
  auto copy = [&](const Spill& s) {
    for (uint64_t off = 0; off < s.size(); off += kPiece) put(s.read(off, kPiece));
  };
  Bytes head(MAGIC);
  head.push_back(static_cast<char>(CODEC_ID.at(domain)));
  put_varint(head, order.size());
  put(head);
  put(BytesView(packed_before).substr(decode_varint(packed_before, 0).pos));
  for (StreamEncoder* e : {&modes, &verbatim}) {
    put(e->front());
    if (e->spill()) copy(*e->spill());
  }
  put(BytesView(packed_after).substr(decode_varint(packed_after, 0).pos));
  put(blocks_head);
  copy(blocks);
  digest.append(INTEG_MAGIC);
  put(digest);
  out.close();

  print_line("[" + domain + " stream] " + std::string(detail::base_name(input_path)));
  print_line("  original : " + grouped(n, 14) + " bytes");
  print_line("  QV-5     : " + grouped(c, 14) + " bytes  (" + percent_text(c, n) +
             ")  [bounded-memory]");
  print_line("  stats    : " + stats_report(enc.stats));
  print_line("  LOSSLESS (byte-for-byte): True   (" + format_fixed(seconds_since(t0), 1) + "s)");
  detail::check_report_written();
  out.commit();
  return c;
}

// The queryable streaming compress of a regular file held open (`held`) or
// of a pipe (null).
uint64_t queryable_streaming(Codec& codec, const std::string& domain, const std::string& input_path,
                             const std::string& output_path, const QueryableStreamOptions& o,
                             const InputFile* held) {
  if (std::optional<uint64_t> c = compress_spilled_bounded(codec, domain, input_path, output_path, o, held))
    return *c;
  const auto t0 = std::chrono::steady_clock::now();

  LinesResult enc = run_encode_streaming(codec, domain, input_path, o.row_group);
  // The stored stream (the compressed blocks, which the layout puts last)
  // stays where the encode left it: the other streams are packed on their
  // own and the blocks written after them, so the container is never held
  // beside a copy of itself.
  const std::string last_name = enc.streams.back().first;
  if (codec.stored_streams() != std::vector<std::string>{last_name})
    throw AssertionError("the streaming layout stores exactly its last stream");
  Bytes last = std::move(enc.streams.at(last_name));
  enc.streams.erase(last_name);
  Packed packed = pack(enc.streams, o.preset, o.backend, {});
  enc.streams = StreamMap{};
  const auto count = decode_varint(packed.blob, 0);
  Bytes set_head;
  put_varint(set_head, count.value + 1);
  Bytes last_head;
  put_varint(last_head, last_name.size());
  last_head += last_name;
  last_head.push_back(static_cast<char>(B_STORED));
  put_varint(last_head, last.size());

  // The gate, piece by piece against the input as read from disk; the
  // trailer's digest comes from that same read.
  Bytes digest;
  uint64_t n = 0;
  {
    CodecOptions check_opts;
    check_opts.delimiter = o.delimiter;
    std::unique_ptr<Codec> checker = make_codec(domain, check_opts);
    StreamMap check = unpack(packed.blob, 0);
    check.set(last_name, std::move(last));
    FileMatcher input(input_path, held);
    checker->decode_to(check, [&](BytesView piece) { input.feed(piece); });
    last = std::move(check.at(last_name));
    input.require_match();
    digest = input.digest();
    n = input.size();
  }

  OutputFile out(output_path);
  Bytes head(MAGIC);
  head.push_back(static_cast<char>(CODEC_ID.at(domain)));
  const BytesView rest = BytesView(packed.blob).substr(count.pos);
  digest.append(INTEG_MAGIC);
  uint64_t c = 0;
  for (BytesView piece : {BytesView(head), BytesView(set_head), rest, BytesView(last_head), BytesView(last),
                          BytesView(digest)}) {
    out.write(piece);
    c += piece.size();
  }
  out.close();
  packed.blob = Bytes{};
  last = Bytes{};

  print_line("[" + domain + " stream] " + std::string(detail::base_name(input_path)));
  print_line("  original : " + grouped(n, 14) + " bytes");
  print_line("  QV-5     : " + grouped(c, 14) + " bytes  (" + percent_text(c, n) +
             ")  [bounded-memory]");
  print_line("  stats    : " + stats_report(enc.stats));
  print_line("  LOSSLESS (byte-for-byte): True   (" + format_fixed(seconds_since(t0), 1) + "s)");
  detail::check_report_written();
  out.commit();
  return c;
}

}  // namespace

uint64_t compress_queryable_streaming(const std::string& domain, const std::string& input_path,
                                      const std::string& output_path,
                                      const QueryableStreamOptions& o) {
  check_distinct_output(output_path, {input_path});
  // Held from before the encode's first pass to after the check's read: the
  // container vouches for the file only as it stood at this open.
  const std::optional<InputFile> file = InputFile::if_regular(input_path, o.input_as);
  const InputFile* held = file ? &*file : nullptr;
  CodecOptions copts;
  copts.delimiter = o.delimiter;
  copts.quote_aware = detail::quote_aware_for(domain, input_path, o.quote_aware);
  copts.row_group = o.row_group;
  copts.zstd_level = detail::zstd_level_for(o.backend, o.preset);
  std::unique_ptr<Codec> codec = make_codec(domain, copts);
  try {
    return queryable_streaming(*codec, domain, input_path, output_path, o, held);
  } catch (...) {
    // An encode pass that fails on what it read (a row shaped otherwise
    // than the first pass saw it) may have read a file written to between
    // the passes: that is what is said.
    if (held) held->check();
    throw;
  }
}

}  // namespace qv5
