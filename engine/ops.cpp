// Batch compress with the verification gate, decompress and verify.
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>

#include "core/compress.hpp"
#include "core/escape.hpp"
#include "core/numfmt.hpp"
#include "core/value.hpp"
#include "engine/candidate_policy.hpp"
#include "engine/internal.hpp"

namespace qv5 {

namespace detail {
std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool quote_aware_for(const std::string& domain, const std::string& input_path,
                     std::optional<bool> choice) {
  if (choice) return *choice;
  if (domain != "qcolumnar") return false;
  // A pipe's bytes belong to the codec alone: no sample is taken from one.
  struct stat st;
  if (::stat(input_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  try {
    return read_head(input_path, HEAD_BYTES).find('"') != Bytes::npos;
  } catch (const OSError&) {
    return false;  // the codec reports the input's faults in its own words
  }
}
}  // namespace detail

namespace {

using detail::print_line;

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Bytes container_header(int id) {
  Bytes h(MAGIC);
  h.push_back(static_cast<char>(id));
  return h;
}

void check_backend_byte(int backend) {
  if (backend < 0 || backend > 255) throw ValueError("byte must be in range(0, 256)");
}

}  // namespace

uint64_t compress(const std::string& domain, const std::string& input_path,
                  const std::string& output_path, const CompressOptions& o) {
  check_distinct_output(output_path, {input_path, o.template_csv.value_or("")});
  CodecOptions copts;
  copts.template_csv = o.template_csv;
  copts.delimiter = o.delimiter;
  copts.quote_aware = detail::quote_aware_for(domain, input_path, o.quote_aware);
  copts.row_group = o.row_group;
  copts.bloom = o.bloom;
  copts.block_backend = o.block_backend;
  copts.zstd_level = detail::zstd_level_for(o.backend, o.preset);
  std::unique_ptr<Codec> codec = make_codec(domain, copts);

  const auto t0 = std::chrono::steady_clock::now();
  // What is encoded whole is the candidate policy's to say
  // (engine/candidate_policy.hpp): every payload's settings and whether the
  // structured container, the raw one or both are encoded come from sample
  // trials, before any whole encode. The raw candidate's trials need only
  // the original, so they run on a thread of their own while the codec
  // encodes; they and the streams' share the engine's pool and one memory
  // budget. The raw candidate is always the one stream a serial run would
  // write, so the file written is the same on any worker count.
  // Kept queryable it can never be written: it is not encoded at all, and a
  // report shows an estimate from a sample instead.
  const bool keep_set = o.keep_queryable && detail::is_queryable_domain(domain);
  const bool build_raw = !keep_set;
  const bool estimate_raw = keep_set && !o.quiet;
  MemoryBudget budget(detail::encode_memory_budget());
  const size_t workers = detail::set_encode_workers();
  std::unique_ptr<ThreadPool> pool = workers > 1 ? std::make_unique<ThreadPool>(workers) : nullptr;
  std::atomic<bool> cancel_raw{false};
  Bytes input;  // the file as read for a raw candidate started before the encode
  std::future<uint64_t> raw_estimate;  // kept queryable: the report's figure
  // The raw candidate's trials, and their first look: its length projected
  // from the plain preset on its sample.
  std::optional<detail::PayloadTrials> raw_side;
  std::future<std::optional<uint64_t>> raw_look;
  std::future<detail::PayloadPlan> raw_trials;
  // Any way out before the trials are taken stops them early.
  struct StopRaw {
    std::atomic<bool>& flag;
    std::future<std::optional<uint64_t>>& look;
    std::future<detail::PayloadPlan>& f;
    ~StopRaw() {
      flag = true;
      if (look.valid()) look.wait();
      if (f.valid()) f.wait();
    }
  } stop_raw{cancel_raw, raw_look, raw_trials};
  // Decompress checks the digest before the payload's bytes go anywhere.
  detail::PayloadOptions raw_po;
  raw_po.covered = true;
  raw_po.cancel = &cancel_raw;
  auto start_raw = [&](const Bytes& src) {
    if (estimate_raw) {
      raw_estimate = std::async(std::launch::async, [&, &src = src] {
        return detail::raw_estimate(src, o.backend, o.preset);
      });
      return;
    }
    raw_look = std::async(std::launch::async, [&, &src = src] {
      raw_side.emplace(std::vector<BytesView>{src}, o.backend, o.preset, pool.get(), &budget, raw_po,
                       !detail::raw_plain_only(src.size(), o.backend, o.preset));
      return raw_side->look()[0];
    });
  };
  const bool raw_wanted = build_raw || estimate_raw;
  // The whole file is the original unless lines are limited, so the
  // candidate can start before the codec has read it. Only a regular file
  // can be read twice: a pipe's bytes belong to the codec alone.
  if (raw_wanted && !o.max_lines && o.backend >= 0 && o.backend <= 255 && is_regular_file(input_path)) {
    try {
      input = read_file(input_path);
      start_raw(input);
    } catch (const OSError&) {
      // The codec reports the input's faults in its own words.
    }
  }

  EncodeResult enc = codec->encode(input_path, o.max_lines);
  if (raw_look.valid() || raw_estimate.valid()) {
    if (enc.original == input) {
      Bytes().swap(enc.original);  // one copy of the original is enough
    } else {
      // The codec saw other bytes (the file changed): start over from them.
      cancel_raw = true;
      if (raw_look.valid()) raw_look.wait();
      if (raw_estimate.valid()) raw_estimate.wait();
      raw_look = {};
      raw_estimate = {};
      raw_side.reset();
      cancel_raw = false;
      Bytes().swap(input);
    }
  }
  const Bytes& original = raw_look.valid() || raw_estimate.valid() ? input : enc.original;

  check_backend_byte(o.backend);
  if (raw_wanted && !raw_look.valid() && !raw_estimate.valid()) start_raw(original);

  // Stored streams are read after encode: some codecs decide them while
  // encoding.
  // Queryable containers are read in place, without the digest: their
  // payloads keep a check of their own.
  uint64_t stream_bytes = 0;
  for (const auto& kv : enc.streams) stream_bytes += kv.second.size();
  const detail::StreamSetInputs set = detail::stream_set_inputs(enc.streams, codec->stored_streams(), o.backend);
  if (set.bad) std::rethrow_exception(set.bad);
  detail::PayloadOptions stream_po;
  stream_po.covered = !detail::is_queryable_domain(domain);
  detail::PayloadTrials structured_side(set.inputs, o.backend, o.preset, pool.get(), &budget, stream_po);
  // The containers' lengths as the trials project them: the header and the
  // stream set; the header, the back-end byte and the payload.
  auto structured_length = [&](const std::vector<std::optional<uint64_t>>& payloads) -> std::optional<uint64_t> {
    if (const uint64_t n = detail::projected_stream_set(set, payloads)) return MAGIC.size() + 1 + n;
    return std::nullopt;
  };
  auto raw_length = [&](const std::optional<uint64_t>& payload) -> std::optional<uint64_t> {
    if (payload) return MAGIC.size() + 2 + *payload;
    return std::nullopt;
  };
  // The first look: both sides from the plain preset alone. The raw
  // candidate's other trials run only where it may still win.
  std::optional<uint64_t> structured_projected = structured_length(structured_side.look());
  std::optional<uint64_t> raw_projected;
  bool raw_in = raw_look.valid();
  if (raw_in) {
    raw_projected = raw_length(raw_look.get());
    raw_in = !detail::raw_clearly_longer_at_look(structured_projected, raw_projected,
                                                 detail::raw_plain_only(original.size(), o.backend, o.preset));
  }
  if (raw_in)
    raw_trials = std::async(std::launch::async, [&] { return std::move(raw_side->plan()[0]); });
  std::vector<detail::PayloadPlan> plans = structured_side.plan();
  structured_projected = structured_length(detail::projections(plans));
  std::optional<detail::PayloadPlan> raw_plan;
  if (raw_trials.valid()) {
    raw_plan = raw_trials.get();
    raw_projected = raw_length(raw_plan->projected);
  }
  const detail::Contest contest =
      raw_plan ? detail::choose_contest(structured_projected, raw_projected) : detail::Contest::structured;
  const bool encode_structured = contest != detail::Contest::raw;
  const bool encode_raw = raw_plan && contest != detail::Contest::structured;

  // The whole encodes of both containers run in one pool, the longest
  // first; the raw payload, when it is encoded, is the last input.
  std::vector<BytesView> inputs;
  std::vector<detail::PayloadPlan> chosen_plans;
  if (encode_structured) {
    inputs = set.inputs;
    chosen_plans = std::move(plans);
  }
  if (encode_raw) {
    inputs.push_back(original);
    chosen_plans.push_back(std::move(*raw_plan));
    raw_plan.reset();
  }
  detail::PayloadOptions carry_po;
  carry_po.cancel = &cancel_raw;
  std::vector<detail::Encoded> encoded =
      detail::carry_out(inputs, std::move(chosen_plans), o.backend, o.preset, pool.get(), &budget, carry_po);
  std::optional<detail::Encoded> raw_payload;
  if (encode_raw) {
    raw_payload = std::move(encoded.back());
    encoded.pop_back();
  }
  Bytes structured;
  if (encode_structured) {
    Packed packed = detail::assemble_stream_set(set, encoded);
    structured = container_header(CODEC_ID.at(domain));
    structured += packed.blob;
  }
  encoded.clear();

  // The gate: a fresh codec that knows only the domain and the delimiter
  // must rebuild the original from the stored bytes alone, holding its
  // tables to what a default decompress allows them. A structured container
  // left unencoded is judged on its streams as the codec wrote them: the
  // codec must still rebuild the original, or the compress is refused.
  // Returns false when the streams inflate past `allowance`.
  auto gate = [&](const StreamMap& streams, uint64_t container_bytes, uint64_t allowance) {
    CodecOptions check_opts;
    check_opts.delimiter = o.delimiter;
    std::unique_ptr<Codec> checker = make_codec(domain, check_opts);
    checker->table_limit = allowance;
    checker->container_bytes = container_bytes;
    // Compared a piece at a time as a decompress hands them out, so the
    // check never holds a second copy of the original.
    size_t at = 0;
    bool same = true;
    try {
      checker->decode_to(streams, [&](BytesView piece) {
        if (same && (piece.size() > original.size() - at || BytesView(original).substr(at, piece.size()) != piece))
          same = false;
        if (same) at += piece.size();
      });
    } catch (const StreamAllowanceExceeded&) {
      return false;
    }
    if (!same || at != original.size()) {
      print_line("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
      throw ExitRequest{2};
    }
    return true;
  };

  // A plain decompress at the default settings refuses a container whose
  // streams inflate past what its size allows (very repetitive input can
  // compress further than that): such a container is never written where
  // the raw one can stand in, which decodes within any allowance.
  const uint64_t allowance = default_stream_allowance(structured.size());
  bool structured_readable = encode_structured && stream_bytes <= allowance;
  if (structured_readable) structured_readable = gate(unpack(structured, 5), structured.size(), allowance);
  if (!encode_structured) {
    const uint64_t bytes = *structured_projected;
    gate(enc.streams, bytes, default_stream_allowance(bytes));
  }
  enc.streams = StreamMap();  // the check below needs only the original
  if (encode_structured && !structured_readable && !build_raw) {
    print_line("  !! REFUSING TO WRITE THIS OUTPUT -- its streams inflate past what its size lets a "
               "decompress at the default settings allow; compress it without --keep-queryable");
    throw ExitRequest{2};
  }

  auto raw_container = [&](const detail::Encoded& payload) {
    Bytes out = container_header(RAW_ID);
    out.reserve(6 + payload.payload.size());
    out.push_back(static_cast<char>(payload.backend));
    out += payload.payload;
    return out;
  };
  Bytes raw;
  // The containers' lengths as the report shows them: exact, or an
  // estimate where one was not encoded.
  std::string structured_shown = group_digits(static_cast<int64_t>(structured.size()));
  if (!encode_structured) structured_shown = group_digits(static_cast<int64_t>(*structured_projected)) + " (estimate)";
  std::string raw_shown;
  bool raw_smaller = false;
  if (raw_estimate.valid()) {
    const uint64_t est = raw_estimate.get();
    raw_shown = group_digits(static_cast<int64_t>(est)) + " (estimate)";
    raw_smaller = est < structured.size();
  } else if (raw_payload) {
    raw = raw_container(*raw_payload);
    raw_payload.reset();
    raw_shown = group_digits(static_cast<int64_t>(raw.size()));
    // Left unencoded, the structured container projected no shorter.
    raw_smaller = !encode_structured || raw.size() < structured.size();
  } else if (raw_projected) {
    raw_shown = group_digits(static_cast<int64_t>(*raw_projected)) + " (estimate)";
  }

  bool raw_stands_in = false;
  if (encode_structured && !structured_readable) {
    if (raw.empty()) {
      // Left out as it projected longer: encode it whole after all.
      if (!raw_plan) raw_plan = std::move(raw_side->plan()[0]);
      raw = raw_container(detail::carry_out({original}, {std::move(*raw_plan)}, o.backend, o.preset, pool.get(),
                                            &budget, carry_po)[0]);
      raw_shown = group_digits(static_cast<int64_t>(raw.size()));
    }
    // Written because the structured container cannot be read at the
    // default settings, not because it is smaller: the report says which.
    raw_stands_in = raw.size() >= structured.size();
    raw_smaller = true;
  }
  // The raw container is checked as the structured one is: its payload
  // must decode to the original, compared a piece at a time.
  if (raw_smaller && !keep_set) {
    size_t at = 0;
    bool same = true;
    try {
      DecodeBudget check_budget(original.size());
      detail::backend_decompress_to(BytesView(raw).substr(6), byte_at(raw, 5), check_budget, [&](BytesView piece) {
        if (same && (piece.size() > original.size() - at || BytesView(original).substr(at, piece.size()) != piece))
          same = false;
        if (same) at += piece.size();
      });
    } catch (const Error&) {
      same = false;
    }
    if (!same || at != original.size()) {
      print_line("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
      throw ExitRequest{2};
    }
  }
  const bool keep = raw_smaller && keep_set;
  std::string label;
  const Bytes* chosen = &structured;
  if (keep) {
    label = domain + " transform (kept queryable; raw estimated at " +
            raw_shown.substr(0, raw_shown.find(' ')) + " B)";
  } else if (raw_smaller) {
    chosen = &raw;
    label = "RAW-LZMA fallback";
    if (raw_stands_in && !o.quiet)
      print_line("  note: RAW fallback written in place of the " + domain + " encoding (" +
                 structured_shown + " bytes), whose streams inflate past what a decompress at the default settings allows" +
                 (detail::is_queryable_domain(domain) ? " -- this file will NOT be queryable in place" : ""));
    else if (detail::is_queryable_domain(domain) && !o.quiet)
      print_line(
          "  note: RAW fallback won on size -- this file will NOT be queryable in place "
          "(use keep_queryable/--keep-queryable to keep the queryable encoding)");
  } else {
    label = domain + " transform";
  }

  if (o.outcome) *o.outcome = {chosen == &raw, chosen == &raw && raw_stands_in};
  Bytes file = detail::append_integrity(*chosen, original);
  OutputFile out = stage_output(output_path, file, o.new_file_mode);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  if (!o.quiet) {
    std::string ratio = original.empty()
                            ? std::string("empty input")
                            : format_fixed(100.0 * static_cast<double>(file.size()) /
                                               static_cast<double>(original.size()),
                                           2) +
                                  "% of original";
    print_line("[" + domain + "] " + std::string(detail::base_name(input_path)));
    print_line("  original : " + group_digits(static_cast<int64_t>(original.size()), 14) + " bytes");
    print_line("  QV-5     : " + group_digits(static_cast<int64_t>(file.size()), 14) + " bytes  (" +
               ratio + ")  [" + label + "]");
    print_line("  vs structured " + structured_shown + " / raw-lzma " + (raw_shown.empty() ? std::string("0") : raw_shown));
    print_line("  stats    : " + stats_report(enc.stats));
    print_line("  LOSSLESS (byte-for-byte): True   (" + format_fixed(elapsed, 1) + "s)");
  }
  // The output takes its place only after its report went out.
  detail::check_report_written();
  out.commit();
  return file.size();
}

namespace detail {

void limit_to_container(Codec& codec, uint64_t container_bytes, uint64_t ceiling) {
  codec.decode_limit = ceiling;
  codec.table_limit = stream_allowance(container_bytes, ceiling);
  codec.container_bytes = container_bytes;
}

SpillingContainer open_container_spilling(BytesView blob, size_t pos, const std::string& domain,
                                          uint64_t ceiling, const std::string& scratch_dir) {
  SpillingContainer o;
  o.codec = make_codec(domain);
  {
    DecodeBudget budget(ceiling, DecodeBudget::ForContainer{blob.size()});
    o.streams = unpack_spilling(blob, pos, budget, o.codec->source_streams(), scratch_dir);
  }
  limit_to_container(*o.codec, blob.size(), ceiling);
  return o;
}

void SpillingContainer::decode_to(const DecodeSink& put) {
  if (streams.spilled.empty()) codec->decode_to(streams.held, put);
  else codec->decode_from(streams.held, streams.sources(), put);
}

OpenedContainer open_container(BytesView blob, size_t pos, const std::string& domain, uint64_t ceiling) {
  // Nothing spills: the caller wants every stream in memory.
  SpillingContainer spilling = open_container_spilling(blob, pos, domain, ceiling, "");
  OpenedContainer o;
  o.streams = std::move(spilling.streams.held);
  o.codec = std::move(spilling.codec);
  return o;
}

void trailer_lost(uint64_t after) {
  throw QV5Error("corrupt container: " + std::to_string(after) +
                 " bytes follow its data but no integrity trailer closes it (a damaged trailer)");
}

namespace {

// The xz stream format's first bytes.
constexpr std::string_view kXzMagic{"\xFD" "7zXZ\0", 6};

}  // namespace

void check_trailer_not_lost(BytesView core) {
  if (core.size() < 6 || core.substr(0, 4) != MAGIC) return;
  const int id = byte_at(core, 4);
  if (id == BUNDLE_CODEC_ID) return;  // a bundle's entries carry their own checks
  if (id != RAW_ID) {
    size_t end = 0;
    try {
      end = stream_set_end(core, 5);
    } catch (const Error&) {
      return;  // the decode words what is wrong with the headers
    }
    if (end < core.size()) trailer_lost(core.size() - end);
    return;
  }
  const int backend = byte_at(core, 5);
  const BytesView p = core.substr(6);
  const size_t n = p.size();
  if (backend == B_STORED) {
    // Only the bytes tell: a trailer whose marker alone was damaged still
    // holds the digest of what comes before it.
    if (n >= INTEG_LEN && sha256_digest(p.substr(0, n - INTEG_LEN)) == p.substr(n - INTEG_LEN, 32))
      trailer_lost(INTEG_LEN);
    return;
  }
  if (backend == B_ZSTD) {
    // One frame or several back to back, as the decoder reads them.
    size_t at = 0;
    while (at < n) {
      const size_t frame = ZSTD_findFrameCompressedSize(p.data() + at, n - at);
      if (ZSTD_isError(frame)) {
        if (at == 0) return;  // no frame at all: the decode says so
        trailer_lost(n - at);
      }
      at += frame;
    }
    return;
  }
  // An xz stream ends with a 12-byte footer (its own check and magic), at
  // a multiple of four bytes from its start. One that ends a trailer's
  // length or less before the payload does was followed by a trailer.
  // Other payloads (a legacy .lzma stream) and streams cut short are the
  // decode's to judge.
  if (n < 2 * LZMA_STREAM_HEADER_SIZE || p.substr(0, kXzMagic.size()) != kXzMagic) return;
  lzma_stream_flags flags;
  auto footer_at = [&](size_t end) {
    return end >= 2 * LZMA_STREAM_HEADER_SIZE &&
           lzma_stream_footer_decode(&flags, reinterpret_cast<const uint8_t*>(p.data()) + end -
                                                 LZMA_STREAM_HEADER_SIZE) == LZMA_OK;
  };
  if (footer_at(n)) return;
  for (size_t after = 1; after <= INTEG_LEN && after < n; ++after)
    if (n % 4 == after % 4 && footer_at(n - after)) trailer_lost(after);
}

}  // namespace detail

namespace {

struct Decoded {
  std::string line;  // the report line
  Bytes digest;      // SHA-256 of what went to the sink
  bool had_digest = false;
};

// Streams far larger than the output they decoded to: codecs read leniently
// and leave bytes no line or value asks for, but no encoder writes streams
// several times the size of their output, and a container of a few
// kilobytes whose payloads decode to gigabytes of such bytes would otherwise
// cost all that memory and end as a success with a small or empty output.
void check_streams_used(uint64_t total, size_t output) {
  constexpr uint64_t kFactor = 8, kSlack = uint64_t(64) << 20;
  if (total > kFactor * uint64_t(output) + kSlack)
    throw QV5Error("corrupt container: its streams hold " + group_digits(static_cast<int64_t>(total)) +
                   " bytes for " + group_digits(static_cast<int64_t>(output)) + " bytes of output");
}

// Hands a decode's pieces on in blocks of about a MiB, hashing them and
// holding their total to the decode limit as they pass. A full block is
// hashed and handed on by a helper thread while the decode goes on (one
// block at a time, in order), so neither the hash nor the write holds the
// decode up; a small output never starts one.
class CheckedSink {
 public:
  CheckedSink(const DecodeSink& next, uint64_t ceiling) : next_(next), budget_(ceiling) {}
  void put(BytesView piece) {
    total_ += piece.size();
    budget_.check_total(total_);
    if (buf_.size() + piece.size() < FLUSH_AT) {
      buf_.append(piece);
      return;
    }
    if (piece.size() < FLUSH_AT) {
      buf_.append(piece);
      hand_on();
      return;
    }
    // A piece this large is the caller's to keep: it is taken as it is.
    hand_on();
    wait();
    sha_.update(piece);
    next_(piece);
  }
  // Hands on what is left and waits until everything is out.
  void finish() {
    wait();
    if (buf_.empty()) return;
    sha_.update(buf_);
    next_(buf_);
    buf_.clear();
  }
  uint64_t total() const { return total_; }
  Bytes digest() { return sha_.digest(); }

 private:
  static constexpr size_t FLUSH_AT = size_t(1) << 20;
  void wait() {
    if (pending_.valid()) pending_.get();  // rethrows a failed write
  }
  void hand_on() {
    if (buf_.empty()) return;
    wait();
    std::swap(buf_, out_);
    buf_.clear();
    pending_ = std::async(std::launch::async, [this] {
      sha_.update(out_);
      next_(out_);
    });
  }
  const DecodeSink& next_;
  DecodeBudget budget_;
  Sha256 sha_;
  Bytes buf_, out_;
  uint64_t total_ = 0;
  // Last, so that it is gone (its block finished) before what it uses.
  std::future<void> pending_;
};

// The original held by a whole container (not a framed stream, not a
// bundle) written to the output `open` gives, which is opened only once the
// container's streams decoded (a malformed container opens nothing), and
// checked against the trailer's digest at the end: a mismatch prints the
// report line and fails. A staged output (a regular file, moved into place
// only on commit) takes the original in pieces as it is rebuilt, so it is
// never held whole; one written through (a pipe, a device) gets nothing
// before the digest matched, so the original is held until then. The report
// names `shown` as the output.
Decoded decode_whole(Bytes blob, const std::string& shown, uint64_t ceiling,
                     const std::function<OutputFile&()>& open) {
  detail::SplitFile split = detail::split_integrity(blob);
  const std::optional<Bytes> digest = split.digest;
  BytesView core = split.core;
  if (!digest) detail::check_trailer_not_lost(core);
  const int id = byte_at(core, 4);
  std::string label;
  Decoded d;
  OutputFile* file = nullptr;
  Bytes held;
  const DecodeSink to_file = [&](BytesView piece) {
    if (file->staged())
      file->write(piece);
    else
      held.append(piece);
  };
  CheckedSink out(to_file, ceiling);
  if (id == RAW_ID) {
    if (core.size() < 6) throw QV5Error("truncated raw container");
    // One stream: it is decoded a piece at a time while a helper thread
    // hashes and writes the pieces before it, so the original is never held
    // whole (unless the output is written through) and the digest costs no
    // time of the decode. The output opens with the first piece decoded.
    DecodeBudget budget(ceiling);
    detail::backend_decompress_to(core.substr(6), byte_at(core, 5), budget, [&](BytesView piece) {
      if (!file) file = &open();
      out.put(piece);
    });
    if (!file) file = &open();
    label = "raw";
  } else {
    const std::string* domain = ID_DOMAIN.find(id);
    if (!domain) throw QV5Error("unknown codec id " + std::to_string(id));
    detail::SpillingContainer opened = detail::open_container_spilling(core, 5, *domain, ceiling, "");
    // Only the digest (a copy) is needed from the file from here on.
    core = {};
    Bytes().swap(blob);
    file = &open();
    try {
      opened.decode_to([&](BytesView piece) { out.put(piece); });
    } catch (const std::bad_alloc&) {
      // The machine's memory ran out before the limit did: still a refusal
      // for size, never an out-of-memory failure.
      throw DecodeLimitExceeded(ceiling);
    }
    check_streams_used(opened.streams.total, out.total());
    label = *domain;
  }
  out.finish();
  d.line = "[" + label + "] decompressed -> " + escape_controls(shown) + " (" +
           group_digits(static_cast<int64_t>(out.total())) + " bytes)";
  d.had_digest = digest.has_value();
  d.digest = out.digest();
  if (digest && d.digest != *digest) {
    print_line(d.line);
    throw QV5Error(detail::INTEGRITY_FAILED);
  }
  if (!file->staged()) file->write(held);
  return d;
}

// The container's magic checked; a framed stream or a bundle is `kind`.
// The file, read whole only when its first bytes are a container's magic:
// a large file of another kind is refused unread. A file too short to hold
// a trailer and a header besides is read whole, and checked_core tells what
// is missing.
Bytes read_container(const std::string& path) {
  const Bytes head = read_head(path, 4);
  if (head.size() == 4 && head != MAGIC && head != MAGIC_STREAM && file_size(path).value_or(0) >= INTEG_LEN + 5)
    throw QV5Error("not an QV-5 file (bad magic " + bytes_repr(head) + ")");
  return read_file(path);
}

BytesView checked_core(const Bytes& blob) {
  BytesView core = detail::split_integrity(blob).core;
  if (core.size() < 5)
    throw QV5Error("not an QV-5 file (only " + std::to_string(core.size()) + " bytes)");
  BytesView magic = core.substr(0, 4);
  if (magic != MAGIC && magic != MAGIC_STREAM)
    throw QV5Error("not an QV-5 file (bad magic " + bytes_repr(magic) + ")");
  return core;
}

}  // namespace

void decompress(const std::string& input_path, const std::string& output_path, uint64_t ceiling) {
  check_distinct_output(output_path, {input_path});
  Bytes blob = read_container(input_path);
  const BytesView core = checked_core(blob);
  if (core.substr(0, 4) == MAGIC_STREAM) {
    detail::SplitFile split = detail::split_integrity(blob);
    detail::stream_decompress_hook()(split.core, output_path, split.digest, ceiling);
    return;
  }
  if (byte_at(core, 4) == detail::BUNDLE_CODEC_ID) {
    auto written = detail::bundle_extract_hook()(input_path, output_path, ceiling);
    print_line("[bundle] extracted " + std::to_string(written.size()) + " entries -> " + output_path);
    return;
  }
  std::optional<OutputFile> out;
  const Decoded d =
      decode_whole(std::move(blob), output_path, ceiling, [&]() -> OutputFile& { return out.emplace(output_path); });
  out->close();
  print_line(d.line);
  // The digest was checked above: hashing the output again would only cost
  // another pass over it.
  detail::print_integrity_result(d.had_digest);
  detail::check_report_written();
  out->commit();
}

std::string decompress_staged(const std::string& input_path, OutputFile& out, uint64_t ceiling) {
  Bytes blob = read_container(input_path);
  const BytesView core = checked_core(blob);
  if (core.substr(0, 4) == MAGIC_STREAM || byte_at(core, 4) == detail::BUNDLE_CODEC_ID)
    throw QV5Error("not a single-file container: " + py_repr_str(input_path));
  const Decoded d = decode_whole(std::move(blob), out.path(), ceiling, [&]() -> OutputFile& { return out; });
  out.close();
  print_line(d.line);
  detail::print_integrity_result(d.had_digest);
  detail::check_report_written();
  return hex_encode(d.digest);
}

bool whole_without_trailer(const std::string& input_path) {
  const Bytes blob = read_container(input_path);
  const BytesView core = checked_core(blob);
  if (detail::split_integrity(blob).digest) return false;
  const int id = byte_at(core, 4);
  if (core.substr(0, 4) == MAGIC_STREAM) {
    // What a frame's streams hold is the decode's to judge.
    detail::check_frames(core);
    return true;
  }
  if (id == RAW_ID) {
    if (core.size() < 6) throw QV5Error("truncated raw container");
    detail::check_trailer_not_lost(core);
    const int backend = byte_at(core, 5);
    const BytesView p = core.substr(6);
    if (backend == B_STORED) return true;
    if (backend == B_ZSTD) {
      size_t at = 0;
      while (at < p.size()) {
        const size_t frame = ZSTD_findFrameCompressedSize(p.data() + at, p.size() - at);
        if (ZSTD_isError(frame)) return false;
        at += frame;
      }
      return at > 0;
    }
    // An xz stream whose footer ends the payload; anything else (a legacy
    // .lzma stream, a cut one) only its decode can judge.
    lzma_stream_flags flags;
    return backend == B_XZ && p.size() >= 2 * LZMA_STREAM_HEADER_SIZE &&
           p.substr(0, detail::kXzMagic.size()) == detail::kXzMagic &&
           lzma_stream_footer_decode(&flags, reinterpret_cast<const uint8_t*>(p.data()) + p.size() -
                                                 LZMA_STREAM_HEADER_SIZE) == LZMA_OK;
  }
  if (id != detail::BUNDLE_CODEC_ID && !ID_DOMAIN.find(id)) throw QV5Error("unknown codec id " + std::to_string(id));
  const size_t end = detail::stream_set_end(core, 5);
  if (end == core.size()) return true;
  // A bundle's entries carry their own checks: bytes after them are its
  // reader's to judge.
  if (id == detail::BUNDLE_CODEC_ID) return false;
  detail::trailer_lost(core.size() - end);
}

// ---------------------------------------------------------------- pieces

namespace {

constexpr size_t kPieceBlock = size_t(1) << 20;

// Reads `n` bytes at `at`, all of them or OSError / a truncation error.
Bytes read_at(int fd, uint64_t at, size_t n, const std::string& path) {
  Bytes out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw OSError(errno, path);
    if (r == 0) throw QV5Error("truncated container: " + py_repr_str(path));
    got += static_cast<size_t>(r);
  }
  return out;
}

// The raw fallback's one payload decoded a block at a time from the file:
// the same back ends and the same words for their faults as
// backend_decompress. Returns how many bytes of the payload follow its
// compressed stream (none for a stored one).
uint64_t decode_raw_payload(int fd, const std::string& path, uint64_t at, uint64_t len, int backend,
                            const std::function<void(BytesView)>& put) {
  if (backend == B_STORED) {
    for (uint64_t done = 0; done < len;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceBlock, len - done));
      put(read_at(fd, at + done, n, path));
      done += n;
    }
    return 0;
  }
  Bytes in, out(kPieceBlock, '\0');
  uint64_t fed = 0;
  auto refill = [&] {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceBlock, len - fed));
    in = read_at(fd, at + fed, n, path);
    fed += n;
  };
  if (backend == B_ZSTD) {
    std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> d(ZSTD_createDStream(), ZSTD_freeDStream);
    if (!d) throw QV5Error("corrupt backend stream (MemoryError)");
    ZSTD_inBuffer ib{nullptr, 0, 0};
    size_t r = 1;  // not yet at the end of the frame
    while (r != 0) {
      if (ib.pos == ib.size) {
        if (fed == len) throw QV5Error("corrupt zstd stream");
        refill();
        ib = {in.data(), in.size(), 0};
      }
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      r = ZSTD_decompressStream(d.get(), &ob, &ib);
      if (ZSTD_isError(r)) throw QV5Error("corrupt zstd stream");
      if (ob.pos) put(BytesView(out.data(), ob.pos));
    }
    return (ib.size - ib.pos) + (len - fed);
  }
  // An empty payload, which no writer produces, reads as empty data.
  if (len == 0) return 0;
  lzma_stream st = LZMA_STREAM_INIT;
  struct End {
    lzma_stream* s;
    ~End() { lzma_end(s); }
  } end{&st};
  if (lzma_auto_decoder(&st, XZ_DECODER_MEMLIMIT, 0) != LZMA_OK) throw QV5Error("corrupt backend stream (LZMAError)");
  while (true) {
    if (st.avail_in == 0 && fed < len) {
      refill();
      st.next_in = reinterpret_cast<const uint8_t*>(in.data());
      st.avail_in = in.size();
    }
    st.next_out = reinterpret_cast<uint8_t*>(out.data());
    st.avail_out = out.size();
    const lzma_ret r = lzma_code(&st, fed == len ? LZMA_FINISH : LZMA_RUN);
    const size_t made = out.size() - st.avail_out;
    if (made) put(BytesView(out.data(), made));
    if (r == LZMA_STREAM_END) return st.avail_in + (len - fed);  // bytes after the stream are not part of it
    // A stream cut short would hand back a silently shortened original.
    if (r == LZMA_BUF_ERROR && fed == len && st.avail_in == 0) throw QV5Error("corrupt backend stream (EOFError)");
    if (r != LZMA_OK) throw QV5Error("corrupt backend stream (LZMAError)");
  }
}

}  // namespace

struct PieceDecode::State {
  std::string path;
  uint64_t ceiling = 0;
  int fd = -1;
  std::optional<Bytes> digest;
  // What the decode is checked against when the container declares nothing.
  std::optional<Bytes> expected;
  int id = 0;
  // The raw fallback: its back end and where its payload lies in the file.
  int backend = 0;
  uint64_t payload_at = 0, payload_len = 0;
  // A container of streams.
  detail::SpillingContainer opened;
  // A framed stream file: its frames, decoded one at a time on each run.
  std::optional<Bytes> frames;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

bool PieceDecode::takes(const std::string& input_path) {
  const Bytes head = read_head(input_path, 5);
  if (head.size() == 5 && head.substr(0, 4) == MAGIC_STREAM) return true;
  return head.size() == 5 && head.substr(0, 4) == MAGIC && byte_at(head, 4) != detail::BUNDLE_CODEC_ID;
}

PieceDecode::PieceDecode(const std::string& input_path, uint64_t ceiling, const std::string& scratch_dir)
    : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.path = input_path;
  s.ceiling = ceiling;
  s.fd = ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (s.fd < 0) throw_os_error(input_path);
  struct stat st {};
  if (::fstat(s.fd, &st) != 0) throw OSError(errno, input_path);
  check_whole_readable(st, input_path);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The checks and words of read_container and checked_core, from the
  // file's two ends instead of all of it.
  const Bytes head = read_at(s.fd, 0, static_cast<size_t>(std::min<uint64_t>(size, 6)), input_path);
  const BytesView magic = BytesView(head).substr(0, 4);
  if (head.size() >= 4 && magic != MAGIC && magic != MAGIC_STREAM && size >= INTEG_LEN + 5)
    throw QV5Error("not an QV-5 file (bad magic " + bytes_repr(magic) + ")");
  uint64_t core = size;
  if (size >= INTEG_LEN) {
    const Bytes tail = read_at(s.fd, size - INTEG_LEN, INTEG_LEN, input_path);
    if (BytesView(tail).substr(32) == INTEG_MAGIC) {
      s.digest = tail.substr(0, 32);
      core = size - INTEG_LEN;
    }
  }
  if (core < 5) throw QV5Error("not an QV-5 file (only " + std::to_string(core) + " bytes)");
  if (magic != MAGIC && magic != MAGIC_STREAM) throw QV5Error("not an QV-5 file (bad magic " + bytes_repr(magic) + ")");
  s.id = byte_at(head, 4);
  if (magic == MAGIC_STREAM) {
    // Held as decompress holds them; a run decodes one frame at a time, so
    // what it holds besides follows the largest frame, and nothing is
    // staged on disk.
    s.frames = read_at(s.fd, 0, static_cast<size_t>(core), input_path);
    detail::check_frames(*s.frames);
    return;
  }
  if (s.id == detail::BUNDLE_CODEC_ID) throw QV5Error("not a single-file container: " + py_repr_str(input_path));
  if (s.id == RAW_ID) {
    if (core < 6) throw QV5Error("truncated raw container");
    s.backend = byte_at(head, 5);
    s.payload_at = 6;
    s.payload_len = core - 6;
    // A compressed payload shows a trailer after its stream once it is
    // decoded (run); a stored one only by the digest a trailer left.
    if (!s.digest && s.backend == B_STORED && s.payload_len >= INTEG_LEN) {
      Sha256 sha;
      const uint64_t covered = s.payload_len - INTEG_LEN;
      for (uint64_t done = 0; done < covered;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceBlock, covered - done));
        sha.update(read_at(s.fd, s.payload_at + done, n, input_path));
        done += n;
      }
      if (sha.digest() == read_at(s.fd, s.payload_at + covered, 32, input_path)) detail::trailer_lost(INTEG_LEN);
    }
    return;
  }
  const std::string* domain = ID_DOMAIN.find(s.id);
  if (!domain) throw QV5Error("unknown codec id " + std::to_string(s.id));
  {
    const Bytes blob = read_at(s.fd, 0, static_cast<size_t>(core), input_path);
    if (!s.digest) detail::check_trailer_not_lost(blob);
    s.opened = detail::open_container_spilling(blob, 5, *domain, ceiling, scratch_dir);
  }
}

PieceDecode::~PieceDecode() = default;

const std::optional<Bytes>& PieceDecode::declared_digest() const { return s_->digest; }

void PieceDecode::expect(Bytes digest) { s_->expected = std::move(digest); }

bool PieceDecode::decodes_confined() const {
  const State& s = *s_;
  return s.opened.codec && s.opened.codec->decodes_confined(s.opened.streams.held);
}

Bytes PieceDecode::run(const DecodeSink& sink) {
  State& s = *s_;
  // The last piece waits for the digest: a caller that forwards the pieces
  // never has all of a wrong original to forward.
  Bytes held;
  const DecodeSink hold_last = [&](BytesView piece) {
    if (piece.empty()) return;
    if (!held.empty()) sink(held);
    held.assign(piece);
  };
  CheckedSink out(hold_last, s.ceiling);
  const auto put = [&](BytesView piece) { out.put(piece); };
  if (s.frames) {
    detail::decode_frames(*s.frames, s.ceiling, put);
  } else if (s.id == RAW_ID) {
    const uint64_t after = decode_raw_payload(s.fd, s.path, s.payload_at, s.payload_len, s.backend, put);
    if (after && !s.digest) detail::trailer_lost(after);
  } else {
    s.opened.decode_to(put);
    check_streams_used(s.opened.streams.total, out.total());
  }
  out.finish();
  Bytes digest = out.digest();
  const std::optional<Bytes>& check = s.digest ? s.digest : s.expected;
  if (check && digest != *check) throw QV5Error(detail::INTEGRITY_FAILED);
  if (!held.empty()) sink(held);
  return digest;
}

bool verify(const std::string& domain, const std::string& input_path, const VerifyOptions& o) {
  CodecOptions copts{};
  copts.template_csv = o.template_csv;
  copts.delimiter = o.delimiter;
  copts.quote_aware = detail::quote_aware_for(domain, input_path, o.quote_aware);
  std::unique_ptr<Codec> codec = make_codec(domain, copts);
  EncodeResult enc = codec->encode(input_path, o.max_lines);
  Packed packed = pack(enc.streams, o.preset);

  CodecOptions check_opts;
  check_opts.delimiter = o.delimiter;
  std::unique_ptr<Codec> checker = make_codec(domain, check_opts);
  Bytes decoded = checker->decode(unpack(packed.blob, 0));
  const Bytes& original = enc.original;
  const bool ok = decoded == original;

  print_line("[" + domain + "] " + std::string(detail::base_name(input_path)) +
             ": original=" + group_digits(static_cast<int64_t>(original.size())) +
             "  qv5=" + group_digits(static_cast<int64_t>(packed.blob.size() + 5)) +
             "  LOSSLESS=" + (ok ? "True" : "False"));
  if (ok) return true;

  const size_t n = std::min(original.size(), decoded.size());
  for (size_t i = 0; i < n; ++i) {
    if (original[i] == decoded[i]) continue;
    const size_t lo = i >= 30 ? i - 30 : 0;
    auto window = [&](const Bytes& b) {
      return bytes_repr(BytesView(b).substr(lo, std::min(b.size(), i + 30) - lo));
    };
    print_line("  first diff @ " + std::to_string(i) + ": " + window(original) + " vs " +
               window(decoded));
    break;
  }
  throw ExitRequest{2};
}

}  // namespace qv5
