// Batch compress with the verification gate, decompress and verify.
#include <fcntl.h>
#include <lzma.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "core/cancel.hpp"
#include "core/compress.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/sha256.hpp"
#include "core/numfmt.hpp"
#include "core/unique_fd.hpp"
#include "core/value.hpp"
#include "core/varint.hpp"
#include "engine/candidate_policy.hpp"
#include "engine/internal.hpp"
#include "engine/roads.hpp"

namespace qv5 {

namespace {

using detail::print_line;

Bytes container_header(int id) {
  Bytes h(MAGIC);
  h.push_back(static_cast<char>(id));
  return h;
}

void check_backend_byte(int backend) {
  if (backend < 0 || backend > 255) throw ValueError("byte must be in range(0, 256)");
}

// A large input file mapped read-only in place of being read: its pages
// come in as a pass reads them, and a thread of its own hands every page
// mapped back to the system every few milliseconds. They are the file's,
// so a pass that reads one again has it back from the page cache; held in
// memory, a file of 1 GiB alone was past what an xz -9 encode of it takes
// (625 MB), and the passes over it (the look, the encodes, the checks, the
// digest) each read it front to back.
//
// A file cut short under its mapping (a log truncated by its rotation)
// raises SIGBUS on the first read past its new end: the handler below puts
// zero pages in place of what the file no longer holds and marks the
// mapping cut, and the run then writes nothing (cut()).
struct MappedSlot {
  std::atomic<char*> base{nullptr};
  std::atomic<size_t> size{0};
  std::atomic<bool> cut{false};
};
constexpr size_t kMappedSlots = 64;
MappedSlot mapped_slots[kMappedSlots];
struct sigaction sigbus_before;
uintptr_t sigbus_page = 4096;

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (MappedSlot& slot : mapped_slots) {
    const auto base = reinterpret_cast<uintptr_t>(slot.base.load(std::memory_order_acquire));
    const size_t size = slot.size.load(std::memory_order_acquire);
    if (!base || at < base || at >= base + size) continue;
    const uintptr_t from = at / sigbus_page * sigbus_page, to = (base + size + sigbus_page - 1) / sigbus_page * sigbus_page;
    if (::mmap(reinterpret_cast<void*>(from), to - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
        MAP_FAILED)
      break;
    slot.cut.store(true, std::memory_order_release);
    return;
  }
  // Not a mapped input's: as it would have been without this handler.
  if (sigbus_before.sa_flags & SA_SIGINFO) {
    sigbus_before.sa_sigaction(sig, info, context);
    return;
  }
  if (sigbus_before.sa_handler != SIG_DFL && sigbus_before.sa_handler != SIG_IGN) {
    sigbus_before.sa_handler(sig);
    return;
  }
  ::sigaction(SIGBUS, &sigbus_before, nullptr);  // the read faults again, now as it would have
}

void install_sigbus_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigbus_page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &sigbus_before);
  });
}

class MappedInput {
 public:
  // Null where the file cannot be mapped (a file system without mmap) or
  // every slot is taken: the file is then read whole.
  static std::unique_ptr<MappedInput> map(int fd, size_t size) {
    install_sigbus_handler();
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    for (MappedSlot& slot : mapped_slots) {
      // Claimed first, then sized: a free slot's size is 0, so the handler
      // never takes a fault for a slot that is not yet filled in.
      char* none = nullptr;
      if (!slot.base.compare_exchange_strong(none, static_cast<char*>(p), std::memory_order_acq_rel)) continue;
      slot.cut.store(false, std::memory_order_release);
      slot.size.store(size, std::memory_order_release);
      return std::unique_ptr<MappedInput>(new MappedInput(static_cast<char*>(p), size, slot));
    }
    ::munmap(p, size);
    return nullptr;
  }
  ~MappedInput() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    reaper_.join();
    slot_.size.store(0, std::memory_order_release);
    ::munmap(base_, size_);
    slot_.base.store(nullptr, std::memory_order_release);
  }
  MappedInput(const MappedInput&) = delete;
  MappedInput& operator=(const MappedInput&) = delete;

  BytesView view() const { return BytesView(base_, size_); }
  // Whether the file was cut short under the mapping at some point.
  bool cut() const { return slot_.cut.load(std::memory_order_acquire); }

 private:
  MappedInput(char* base, size_t size, MappedSlot& slot) : base_(base), size_(size), slot_(slot) {
    reaper_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      while (!cv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stop_; }))
        [[maybe_unused]] const int r = ::madvise(base_, size_, MADV_DONTNEED);
    });
  }

  char* base_;
  size_t size_;
  MappedSlot& slot_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread reaper_;
};

}  // namespace

namespace {

// One compress, in the steps it takes: the codec's encode beside the raw
// candidate's look (start), the whole-input look and the first projection
// of both sides (look), the rest of the trials and what is encoded whole
// (plan), the whole encodes, with a side left out encoded after all where
// the other's real length shows its projection may still win (encode), the
// checks of what may be written (gate), and the file and its report
// (write). What is encoded whole is the candidate policy's to say
// (engine/candidate_policy.hpp).
class CompressRun {
 public:
  CompressRun(const std::string& domain, const std::string& input_path, const std::string& output_path,
              const CompressOptions& o)
      : domain_(domain), input_path_(input_path), output_path_(output_path), o_(o) {}

  uint64_t run() {
    check_distinct_output(output_path_, {input_path_, o_.template_csv.value_or("")});
    // The file is written after every encode: a place it cannot go is said
    // before the first.
    check_output_file(output_path_);
    // Held from before the first read to after the last: the container
    // vouches for the file only as it stood at this open.
    input_file_ = InputFile::if_regular(input_path_, o_.input_as);
    try {
      // Work called off (core/cancel.hpp) stops between the steps as well
      // as inside them.
      start();
      cancel_point();
      look();
      cancel_point();
      plan();
      cancel_point();
      encode();
      cancel_point();
      gate();
      cancel_point();
    } catch (...) {
      // A codec that fails on what it read, or a check that finds it
      // differs, may have read a file written to meanwhile: that is what
      // is said, as it is the cause.
      if (input_file_) input_file_->check();
      throw;
    }
    return write();
  }

 private:
  const std::string& domain_;
  const std::string& input_path_;
  const std::string& output_path_;
  const CompressOptions& o_;
  std::chrono::steady_clock::time_point t0_;
  bool keep_set_ = false, build_raw_ = false, estimate_raw_ = false;
  MemoryBudget budget_{detail::encode_memory_budget()};
  std::unique_ptr<ThreadPool> pool_;
  std::atomic<bool> cancel_raw_{false};
  // A regular input, open for the whole run (none for a pipe).
  std::optional<InputFile> input_file_;
  // The file as read (input_bytes_) or, from kMapMin bytes, mapped
  // (mapped_), for a raw candidate started before the encode.
  Bytes input_bytes_;
  std::unique_ptr<MappedInput> mapped_;
  BytesView input_;
  BytesView original_;
  // Set where the codec declined the input for a line of that many bytes
  // (Codec::line_limit): the raw container is the only one.
  std::optional<uint64_t> declined_line_;
  EncodeResult enc_;
  uint64_t stream_bytes_ = 0;
  std::unique_ptr<Codec> codec_;
  detail::PayloadOptions raw_po_;
  std::future<uint64_t> raw_estimate_;  // kept queryable: the report's figure
  // The raw candidate's trials, and their first look: its length projected
  // from the plain preset on its sample, corrected by the whole look.
  std::optional<detail::PayloadTrials> raw_side_;
  std::future<std::optional<detail::SampleLengths>> raw_look_;
  std::future<detail::PayloadPlan> raw_trials_;
  // Any way out before the trials are taken stops them early.
  struct StopRaw {
    CompressRun& r;
    ~StopRaw() {
      r.cancel_raw_ = true;
      if (r.raw_look_.valid()) r.raw_look_.wait();
      if (r.raw_trials_.valid()) r.raw_trials_.wait();
      if (r.raw_estimate_.valid()) r.raw_estimate_.wait();
    }
  } stop_raw_{*this};

  std::optional<detail::StreamSetInputs> set_;
  std::optional<detail::PayloadTrials> structured_side_;
  std::optional<uint64_t> structured_projected_, raw_projected_;
  double structured_reach_ = 1.0, raw_reach_ = 1.0;
  bool raw_flat_ = false;  // the look found nothing to gain: stored
  bool structured_out_at_look_ = false;
  bool raw_stopped_ = false;  // stopped once it could no longer be the smaller
  // ... as what it wrote projected it past the other's length, before its
  // output passed it.
  std::atomic<bool> raw_gave_up_{false}, structured_gave_up_{false};
  uint64_t raw_read_ = 0;  // stopped: the bytes of input it had read
  // The structured side stopped once its streams' output passed the raw
  // container: the bytes of its streams it had read, of how many.
  bool structured_stopped_ = false;
  uint64_t structured_read_ = 0, structured_total_ = 0;
  // Both encoded, the raw container projected shorter: it goes first.
  bool raw_first_ = false;
  // A side left out, encoded after all as the other came out past its
  // estimate (encode_left_out_after_all).
  bool structured_after_overrun_ = false, raw_after_overrun_ = false;
  std::optional<detail::Judgement> judged_;
  // The sample's lengths each side was judged on at the look.
  std::optional<detail::SampleLengths> structured_sample_, raw_sample_;
  std::vector<detail::PayloadPlan> plans_;
  std::optional<detail::PayloadPlan> raw_plan_;
  detail::Contest contest_ = detail::Contest::structured;
  bool encode_structured_ = false, encode_raw_ = false;
  Bytes structured_, raw_;
  bool structured_readable_ = false, raw_stands_in_ = false, raw_smaller_ = false;
  // What the report's sides line says of a side: the estimate it was
  // judged on, the error its projection was allowed (the margin a
  // decision used; none where no decision could leave it out), and why it
  // was left out or stopped.
  struct SideNote {
    std::optional<uint64_t> estimate;
    std::optional<double> error;
    std::string why;
  };
  SideNote structured_note_, raw_note_;

  BytesView original() const { return original_; }

  std::optional<uint64_t> structured_length(const std::vector<std::optional<uint64_t>>& payloads) const {
    if (const uint64_t n = detail::projected_stream_set(*set_, payloads)) return MAGIC.size() + 1 + n;
    return std::nullopt;
  }
  static std::optional<uint64_t> raw_length(const std::optional<uint64_t>& payload) {
    if (payload) return MAGIC.size() + 2 + *payload;
    return std::nullopt;
  }

  void start_raw(BytesView src) {
    if (estimate_raw_) {
      raw_estimate_ = std::async(std::launch::async, carry_cancel([this, src] {
        return detail::raw_estimate(src, o_.backend, o_.preset);
      }));
      return;
    }
    raw_look_ = std::async(std::launch::async, carry_cancel([this, src] {
      raw_side_.emplace(std::vector<BytesView>{src}, o_.backend, o_.preset, pool_.get(), &budget_, raw_po_,
                        !detail::raw_plain_only(src.size(), o_.backend, o_.preset));
      return raw_side_->spread()[0];
    }));
  }

  // The codec's encode, with the raw candidate's look on a thread of its
  // own beside it: it needs only the original. The raw candidate is always
  // the one stream a serial run would write, so the file written is the
  // same on any worker count. Kept queryable it can never be written: it
  // is not encoded at all, and a report shows an estimate from a sample.
  void start() {
    CodecOptions copts;
    copts.template_csv = o_.template_csv;
    copts.delimiter = o_.delimiter;
    copts.quote_aware = detail::quote_aware_for(domain_, input_path_, o_.quote_aware);
    copts.row_group = o_.row_group;
    copts.bloom = o_.bloom;
    copts.block_backend = o_.block_backend;
    copts.zstd_level = detail::zstd_level_for(o_.backend, o_.preset);
    codec_ = make_codec(domain_, copts);
    t0_ = std::chrono::steady_clock::now();
    keep_set_ = o_.keep_queryable && detail::is_queryable_domain(domain_);
    build_raw_ = !keep_set_;
    estimate_raw_ = keep_set_ && !o_.quiet;
    const size_t workers = detail::set_encode_workers();
    if (workers > 1) pool_ = std::make_unique<ThreadPool>(workers);
    // Decompress checks the digest before the payload's bytes go anywhere.
    raw_po_.covered = true;
    raw_po_.cancel = &cancel_raw_;
    raw_po_.flat_check = true;
    const bool raw_wanted = build_raw_ || estimate_raw_;
    // The whole file is the original unless lines are limited, so the
    // candidate can start before the codec has read it. Only a regular file
    // can be read twice: a pipe's bytes belong to the codec alone.
    if (raw_wanted && !o_.max_lines && o_.backend >= 0 && o_.backend <= 255 && input_file_) {
      try {
        input_ = read_input();
        start_raw(input_);
      } catch (const OSError&) {
        // The codec reports the input's faults in its own words.
      }
    }
    // The codecs that can read the bytes already held do, rather than
    // holding the file a second time while they encode.
    const bool held = raw_look_.valid() || raw_estimate_.valid();
    if (held) codec_->held_input = input_;
    if (held && build_raw_ && input_.size() >= kLongestLine) codec_->line_limit = kLongestLine;
    enc_ = codec_->encode(input_path_, o_.max_lines);
    codec_->held_input.reset();
    declined_line_ = enc_.declined_line;
    if (held) {
      if (declined_line_ || enc_.original_is_held_input || enc_.original == input_) {
        Bytes().swap(enc_.original);  // one copy of the original is enough
      } else {
        // The codec saw other bytes: the file changed under the run, which
        // the check says at once; otherwise start over from them.
        if (input_file_) input_file_->check();
        cancel_raw_ = true;
        if (raw_look_.valid()) raw_look_.wait();
        if (raw_estimate_.valid()) raw_estimate_.wait();
        raw_look_ = {};
        raw_estimate_ = {};
        raw_side_.reset();
        cancel_raw_ = false;
        input_ = {};
        mapped_.reset();
        Bytes().swap(input_bytes_);
      }
    }
    original_ = raw_look_.valid() || raw_estimate_.valid() ? input_ : BytesView(enc_.original);
    check_backend_byte(o_.backend);
    if (raw_wanted && !raw_look_.valid() && !raw_estimate_.valid()) start_raw(original());
    // Stored streams are read after encode: some codecs decide them while
    // encoding. Queryable containers are read in place, without the
    // digest: their payloads keep a check of their own.
    if (declined_line_) return;
    for (const auto& kv : enc_.streams) stream_bytes_ += kv.second.size();
    set_.emplace(detail::stream_set_inputs(enc_.streams, codec_->stored_streams(), o_.backend));
    if (set_->bad) std::rethrow_exception(set_->bad);
  }

  // From kMapMin bytes a regular file is mapped (MappedInput), below it
  // read whole.
  static constexpr uint64_t kMapMin = uint64_t(64) << 20;
  // The line a line codec is not asked to template (Codec::line_limit): a
  // decode holds such a line whole, twice, and its template finds nothing
  // in it that xz's dictionary does not.
  static constexpr uint64_t kLongestLine = uint64_t(64) << 20;

  // Through the file held open, so what is read is the file the run
  // vouches for.
  BytesView read_input() {
    if (input_file_->size() >= kMapMin) {
      mapped_ = MappedInput::map(input_file_->fd(), static_cast<size_t>(input_file_->size()));
      if (mapped_) return mapped_->view();
    }
    input_bytes_ = input_file_->read_all();
    return input_bytes_;
  }

  // Both sides projected from the plain preset's real encoded lengths on
  // the same spread samples, corrected by the whole-input look, and judged
  // (detail::judge_sides): a side left out runs no further trials. Where
  // the look found nothing to gain in the input, it is stored and the
  // structured side is not tried at all.
  void look() {
    std::optional<detail::SampleLengths> raw_first;
    const bool raw_in = raw_look_.valid();
    if (raw_in) {
      raw_first = raw_look_.get();
      // Under kRawLookMin the raw side encodes with xz beside storing
      // (keep_preset_candidate), and both sides are judged: the look over
      // the whole input sees no gain where a transform of the structured
      // side, or xz's context model, still finds some (a 186 KB DICOM
      // image whose pixels change by large steps).
      raw_flat_ = raw_side_->flat(0) && original().size() >= detail::kRawLookMin;
      raw_reach_ = raw_side_->reach(0);
    }
    if (declined_line_) {
      // The raw container alone: its other trials, unless it is stored.
      raw_projected_ = raw_length(raw_first ? std::optional<uint64_t>(raw_first->whole) : std::nullopt);
      if (!raw_flat_) raw_trials_ = std::async(std::launch::async, carry_cancel([this] { return std::move(raw_side_->plan()[0]); }));
      return;
    }
    detail::PayloadOptions stream_po;
    stream_po.covered = !detail::is_queryable_domain(domain_);
    structured_side_.emplace(set_->inputs, o_.backend, o_.preset, pool_.get(), &budget_, stream_po);
    if (raw_flat_) {
      // Shown as its streams would be stored: a figure, never encoded.
      std::vector<std::optional<uint64_t>> stored;
      for (BytesView in : set_->inputs) stored.emplace_back(in.size());
      structured_projected_ = structured_length(stored);
      raw_projected_ = raw_length(raw_first ? std::optional<uint64_t>(raw_first->whole) : std::nullopt);
      return;
    }
    const detail::SpreadStretches spread = detail::spread_stretches(structured_side_->spread());
    structured_projected_ = structured_length(spread.whole);
    structured_reach_ = structured_side_->overall_reach(spread.whole);
    if (!raw_in) return;
    raw_projected_ = raw_length(raw_first ? std::optional<uint64_t>(raw_first->whole) : std::nullopt);
    const std::optional<uint64_t> s_head = structured_length(spread.head), s_quarter = structured_length(spread.quarter);
    if (structured_projected_ && raw_projected_ && s_head && s_quarter) {
      const uint64_t n = original().size();
      structured_sample_ = detail::SampleLengths{*structured_projected_, *s_head, *s_quarter};
      raw_sample_ = detail::SampleLengths{*raw_projected_, *raw_length(raw_first->head), *raw_length(raw_first->quarter)};
      judged_ = detail::judge_sides(*structured_sample_, *raw_sample_, n, detail::judged_sample(n),
                                    detail::Stretches::widest);
    }
    const detail::Contest c = judged_ ? judged_->contest : detail::Contest::both;
    structured_out_at_look_ = c == detail::Contest::raw;
    structured_note_ = {structured_projected_, judged_ ? std::optional<double>(judged_->error) : std::nullopt, ""};
    raw_note_ = {raw_projected_, structured_note_.error, ""};
    if (structured_out_at_look_) structured_note_.why = "left out: its samples put it behind by more than their error";
    if (c == detail::Contest::structured)
      raw_note_.why = "left out: its samples put it behind by more than their error";
    else
      raw_trials_ = std::async(std::launch::async, carry_cancel([this] { return std::move(raw_side_->plan()[0]); }));
  }

  // The rest of the trials of each side encoded, and which are encoded
  // whole.
  void plan() {
    if (declined_line_) {
      raw_plan_ = raw_flat_ ? std::move(raw_side_->plan()[0]) : raw_trials_.get();
      if (!raw_flat_) raw_projected_ = raw_length(raw_plan_->projected);
      contest_ = detail::Contest::raw;
      structured_note_.why = "left out: the " + domain_ + " codec declines a line of " +
                             group_digits(static_cast<int64_t>(*declined_line_)) + " B";
      raw_note_.estimate = raw_projected_;
    } else if (raw_flat_) {
      raw_plan_ = std::move(raw_side_->plan()[0]);
      contest_ = detail::Contest::raw;
      structured_note_ = {structured_projected_, std::nullopt, "left out: the input has nothing to gain"};
      raw_note_ = {raw_projected_, std::nullopt, ""};
    } else if (structured_out_at_look_ && raw_trials_.valid()) {
      raw_plan_ = raw_trials_.get();
      raw_projected_ = raw_length(raw_plan_->projected);
      contest_ = detail::Contest::raw;
    } else {
      plans_ = structured_side_->plan();
      structured_projected_ = structured_length(detail::projections(plans_));
      if (raw_trials_.valid()) {
        raw_plan_ = raw_trials_.get();
        raw_projected_ = raw_length(raw_plan_->projected);
      }
      contest_ = raw_plan_ ? detail::Contest::both : detail::Contest::structured;
      if (raw_plan_) judge_as_planned();
    }
    encode_structured_ = contest_ != detail::Contest::raw;
    encode_raw_ = raw_plan_ && contest_ != detail::Contest::structured;
    // Both encoded: the one projected shorter first, so that the other,
    // the likelier loser, is the one that stops.
    raw_first_ = encode_structured_ && encode_raw_ && structured_projected_ && raw_projected_ &&
                 *raw_projected_ < *structured_projected_;
  }

  // Both sides' trials ran: the same rule again, on the settings the
  // trials chose for each (the structured side's extreme ones, say, which
  // its plain look does not show), each of its sample's lengths moved by
  // what those settings changed on the whole sample. A side left out here
  // has run its trials but no whole encode.
  void judge_as_planned() {
    if (!judged_ || !structured_sample_ || !raw_sample_ || !structured_projected_ || !raw_projected_) return;
    judged_ = detail::judge_as_planned(*structured_sample_, *structured_projected_, structured_reach_, *raw_sample_,
                                       *raw_projected_, raw_reach_, original().size());
    contest_ = judged_->contest;
    structured_note_ = {structured_projected_, judged_->error, ""};
    raw_note_ = {raw_projected_, judged_->error, ""};
    const char* why = "left out: at the settings its trials chose, its samples put it behind by more than their error";
    if (contest_ == detail::Contest::raw) structured_note_.why = why;
    if (contest_ == detail::Contest::structured) raw_note_.why = why;
  }

  detail::PayloadPlan take_raw_plan() {
    if (!raw_plan_) raw_plan_ = std::move(raw_side_->plan()[0]);
    detail::PayloadPlan p = std::move(*raw_plan_);
    raw_plan_.reset();
    detail::keep_preset_candidate(p, original().size(), o_.preset, true);
    return p;
  }

  // An original stored as it is is written with its length, so that a
  // file cut or with bytes appended cannot read as a shorter or longer
  // original; a compressed payload shows its own end.
  Bytes raw_container(const detail::Encoded& payload) const {
    Bytes out = container_header(RAW_ID);
    out.reserve(16 + payload.payload.size());
    if (payload.backend == B_STORED) {
      out.push_back(static_cast<char>(RAW_STORED_SIZED));
      out += encode_varint(static_cast<uint64_t>(payload.payload.size()));
    } else {
      // That byte marks a stored original here: an xz payload asked for
      // under its id is written under xz's own.
      out.push_back(static_cast<char>(payload.backend == RAW_STORED_SIZED ? B_XZ : payload.backend));
    }
    out += payload.payload;
    return out;
  }

  // The raw container, or nothing where `limit` is given and its payload
  // passes it (stopped: it could no longer be the smaller).
  Bytes encode_raw_alone(std::optional<uint64_t> limit = std::nullopt) {
    hand_back_streams();
    Bytes out = encode_raw_container(limit);
    take_streams_back();
    return out;
  }

  Bytes encode_raw_container(std::optional<uint64_t> limit) {
    std::atomic<uint64_t> at_most{limit.value_or(UINT64_MAX)};
    detail::PayloadOptions po;
    po.cancel = &cancel_raw_;
    po.last_out_limit = &at_most;
    // Held to the structured container's length, it also stops once what
    // it wrote shows it cannot come out shorter (detail::cannot_win).
    raw_gave_up_ = false;
    const std::vector<uint64_t>* profile = raw_side_ ? detail::stop_profile(*raw_side_, 0) : nullptr;
    if (limit && profile) {
      const uint64_t n = original().size(), cap = *limit;
      po.last_hopeless = [this, profile, n, cap](const std::vector<std::pair<uint64_t, uint64_t>>& seen) {
        if (!detail::cannot_win(seen, *profile, n, cap)) return false;
        raw_gave_up_ = true;
        return true;
      };
    }
    detail::Encoded e =
        detail::carry_out({original()}, {take_raw_plan()}, o_.backend, o_.preset, pool_.get(), &budget_, po)[0];
    raw_stopped_ = e.stopped;
    raw_read_ = e.stopped ? e.read : 0;
    return e.stopped ? Bytes() : raw_container(e);
  }

  // What the raw payload may reach and still be the smaller container.
  uint64_t raw_limit() const { return structured_.size() > 7 ? structured_.size() - 7 : 0; }

  static constexpr uint64_t kHandBackMin = uint64_t(64) << 20;

  // The codec's large streams, from kHandBackMin bytes, while the raw
  // container encodes, which reads only the original: set aside
  // (detail::SetAside) and back in the same place after, as the structured
  // side keeps views into them.
  detail::SetAside streams_back_;

  void hand_back_streams() {
    if (!streams_back_.empty() || stream_bytes_ < kHandBackMin) return;
    std::vector<std::pair<char*, size_t>> buffers;
    for (auto& kv : enc_.streams) buffers.emplace_back(kv.second.data(), kv.second.size());
    streams_back_.put(buffers);
  }

  void take_streams_back() { streams_back_.back(); }

  // The structured container, or nothing where `limit` is given and its
  // streams' output together passes it (stopped: it could no longer be
  // the smaller).
  Bytes encode_structured_alone(std::optional<uint64_t> limit = std::nullopt) {
    if (structured_out_at_look_) plans_ = structured_side_->plan();
    std::atomic<uint64_t> at_most{limit.value_or(UINT64_MAX)};
    detail::PayloadOptions po;
    po.cancel = &cancel_raw_;
    if (limit) po.total_out_limit = &at_most;
    // Held to the raw container's length, it also stops once what its
    // streams wrote together shows it cannot come out shorter; a stream
    // whose look found records repeating past its sample counts only what
    // it wrote (see encode_raw_container).
    structured_gave_up_ = false;
    if (limit && structured_side_) po.set_profiles = detail::stop_profiles(*structured_side_, set_->inputs.size());
    po.set_gave_up = &structured_gave_up_;
    std::vector<detail::Encoded> encoded =
        detail::carry_out(set_->inputs, std::move(plans_), o_.backend, o_.preset, pool_.get(), &budget_, po);
    structured_total_ = 0;
    structured_read_ = 0;
    for (size_t i = 0; i < encoded.size(); ++i) {
      structured_total_ += set_->inputs[i].size();
      structured_read_ += encoded[i].stopped && encoded[i].payload.empty() ? encoded[i].read : set_->inputs[i].size();
      structured_stopped_ = structured_stopped_ || encoded[i].stopped;
    }
    if (structured_stopped_) return Bytes();
    Packed packed = detail::assemble_stream_set(*set_, encoded);
    Bytes out = container_header(CODEC_ID.at(domain_));
    out += packed.blob;
    return out;
  }

  // The whole encodes. Where both containers are encoded, one goes first,
  // its streams at once on the pool, and then the other, which stops as
  // soon as its output passes the first's length: from there on it cannot
  // be the smaller. Run side by side, the two came to twice the memory of
  // one xz encode of the input (an OSM extract of 10 MB: 207 MiB against
  // xz -9's 100).
  void encode() {
    if (raw_first_) {
      raw_ = encode_raw_alone();
      structured_ = encode_structured_alone(raw_.size());
      if (structured_stopped_) encode_structured_ = false;
      return;
    }
    if (encode_structured_) structured_ = encode_structured_alone();
    if (encode_raw_) raw_ = encode_raw_alone(encode_structured_ ? std::optional<uint64_t>(raw_limit()) : std::nullopt);
    encode_left_out_after_all();
  }

  // A side left out on its samples is encoded after all where the side
  // written came out past its own estimate by more than the judgement
  // allowed (detail::encode_after_all); it runs second, held to the
  // written side's length.
  void encode_left_out_after_all() {
    if (!judged_ || declined_line_ || raw_flat_ || keep_set_) return;
    if (contest_ == detail::Contest::structured && encode_structured_ && !encode_raw_ && raw_side_ &&
        detail::encode_after_all(*judged_, raw_note_.estimate, structured_.size())) {
      encode_raw_ = raw_after_overrun_ = true;
      raw_note_.why.clear();
      raw_ = encode_raw_alone(raw_limit());
    } else if (contest_ == detail::Contest::raw && encode_raw_ && !encode_structured_ && !raw_.empty() &&
               detail::encode_after_all(*judged_, structured_note_.estimate, raw_.size())) {
      raw_first_ = encode_structured_ = structured_after_overrun_ = true;
      structured_note_.why.clear();
      structured_ = encode_structured_alone(raw_.size());
      if (structured_stopped_) encode_structured_ = false;
    }
  }

  // Compared a piece at a time as a decompress hands them out, so a check
  // never holds a second copy of the original.
  // A mapped original may change under the run (the file written to): the
  // digest a trailer records is then that of the bytes the check decoded
  // and found equal to it (`sha`), so that it always vouches for what the
  // container holds.
  struct Matcher {
    BytesView original;
    Sha256* sha = nullptr;
    size_t at = 0;
    bool same = true;
    void operator()(BytesView piece) {
      if (same && (piece.size() > original.size() - at || original.substr(at, piece.size()) != piece)) same = false;
      if (!same) return;
      if (sha) sha->update(piece);
      at += piece.size();
    }
    bool whole() const { return same && at == original.size(); }
  };

  // A fresh codec that knows only the domain and the delimiter must
  // rebuild the original from the stored bytes alone, holding its tables to
  // what a default decompress allows them. Returns false when the streams
  // inflate past `allowance`.
  bool codec_rebuilds(const StreamMap& streams, uint64_t container_bytes, uint64_t allowance,
                      std::optional<Bytes>* digest = nullptr) {
    CodecOptions check_opts;
    check_opts.delimiter = o_.delimiter;
    std::unique_ptr<Codec> checker = make_codec(domain_, check_opts);
    checker->table_limit = allowance;
    checker->container_bytes = container_bytes;
    std::optional<Sha256> sha;
    if (digest && mapped_) sha.emplace();
    Matcher m{original(), sha ? &*sha : nullptr};
    try {
      checker->decode_to(streams, [&](BytesView piece) { m(piece); });
    } catch (const StreamAllowanceExceeded&) {
      return false;
    }
    if (!m.whole()) {
      check_input();
      print_line("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
      throw ExitRequest{2};
    }
    if (sha) *digest = sha->digest();
    return true;
  }

  // The checks of what may be written. A structured container left
  // unencoded is judged on its streams as the codec wrote them: the codec
  // must still rebuild the original, or the compress is refused. A plain
  // decompress at the default settings refuses a container whose streams
  // inflate past what its size allows (very repetitive input can compress
  // further than that): such a container is never written where the raw
  // one can stand in, which decodes within any allowance. A raw container
  // written is checked by decoding it.
  // The input as it stood at the open: a file changed under the run, or a
  // mapped input cut short while it was read (what was encoded and checked
  // holds zeros where the file's bytes were), writes nothing and says so.
  void check_input() const {
    if (input_file_) input_file_->check();
    if (mapped_ && mapped_->cut()) throw InputChanged(input_path_, "cut short under its mapping");
  }

  void gate() {
    check_input();
    const uint64_t allowance = default_stream_allowance(structured_.size());
    structured_readable_ = encode_structured_ && stream_bytes_ <= allowance;
    if (structured_readable_)
      structured_readable_ = codec_rebuilds(unpack(structured_, 5), structured_.size(), allowance, &structured_digest_);
    if (!encode_structured_ && !declined_line_) {
      const uint64_t bytes = *structured_projected_;
      codec_rebuilds(enc_.streams, bytes, default_stream_allowance(bytes));
    }
    enc_.streams = StreamMap();  // the checks below need only the original
    if (encode_structured_ && !structured_readable_ && !build_raw_) {
      print_line("  !! REFUSING TO WRITE THIS OUTPUT -- its streams inflate past what its size lets a "
                 "decompress at the default settings allow; compress it without --keep-queryable");
      throw ExitRequest{2};
    }
    if (raw_estimate_.valid()) {
      raw_estimated_ = raw_estimate_.get();
      raw_smaller_ = *raw_estimated_ < structured_.size();
    } else if (!raw_.empty()) {
      // Left unencoded, the structured container projected no shorter.
      raw_smaller_ = !encode_structured_ || raw_.size() < structured_.size();
    }
    if (encode_structured_ && !structured_readable_) {
      // Left out as it projected longer: encode it whole after all.
      if (raw_.empty()) raw_ = encode_raw_alone();
      // Written because the structured container cannot be read at the
      // default settings, not because it is smaller: the report says which.
      raw_stands_in_ = raw_.size() >= structured_.size();
      raw_smaller_ = true;
    }
    if (raw_smaller_ && !keep_set_) {
      std::optional<Sha256> sha;
      if (mapped_) sha.emplace();
      Matcher m{original(), sha ? &*sha : nullptr};
      try {
        DecodeBudget check_budget(original().size());
        // Read as every reader reads it; the trailer it gets closes it.
        const detail::RawPayload rp = detail::raw_payload(raw_, true);
        if (detail::backend_decompress_to(BytesView(raw_).substr(rp.at, rp.len), rp.backend, check_budget,
                                          [&](BytesView piece) { m(piece); }) != 0)
          m.same = false;
      } catch (const Error&) {
        m.same = false;
      }
      if (!m.whole()) {
        check_input();
        print_line("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
        throw ExitRequest{2};
      }
      if (sha) raw_digest_ = sha->digest();
    }
    check_input();
  }
  std::optional<uint64_t> raw_estimated_;
  // Of a mapped original: the digests of what the checks decoded.
  std::optional<Bytes> structured_digest_, raw_digest_;

  // What decided a side left out, for the report.
  std::string estimate_note(double reach) const {
    if (raw_flat_) return " (estimate: stored)";
    if (look_agrees(reach)) return " (estimate: sample)";
    return " (estimate: sample x" + format_fixed(reach, 2) + " by the whole look)";
  }
  static bool look_agrees(double reach) { return detail::look_agrees(reach); }

  // One side on the report's sides line: its estimate, the error it was
  // judged with, how far it ran and why it stopped or was left out.
  std::string side_text(bool structured) const {
    const SideNote& note = structured ? structured_note_ : raw_note_;
    const SideNote& other = structured ? raw_note_ : structured_note_;
    std::string out = structured ? "structured" : "raw";
    out += note.estimate ? " est. " + group_digits(static_cast<int64_t>(*note.estimate)) : std::string(" est. none");
    if (note.estimate && other.estimate && *other.estimate > 0) {
      const double off = 100.0 * (static_cast<double>(*note.estimate) / static_cast<double>(*other.estimate) - 1.0);
      out += " (" + std::string(off >= 0 ? "+" : "") + format_fixed(off, 1) + "% on the other's)";
    }
    // The gap and its error are judged as logarithms of the lengths' ratio;
    // shown as the percentage they stand for.
    out += note.error ? ", judged within " + format_fixed(100.0 * std::expm1(*note.error), 1) + "%"
                      : ", not judged";
    const std::string n = group_digits(static_cast<int64_t>(original().size()));
    std::string why = note.why;
    if (structured && structured_stopped_) {
      out += ", ran " + group_digits(static_cast<int64_t>(structured_read_)) + " of " +
             group_digits(static_cast<int64_t>(structured_total_)) + " B of its streams";
      why = structured_gave_up_ ? "stopped once what its streams wrote projected it past the raw container's length by "
                                  "more than " + format_fixed(100.0 * detail::kEarlyStopMargin, 0) + "%"
                                : "stopped once past the raw container's length";
    } else if (structured) {
      out += encode_structured_ ? ", ran whole" : ", ran 0 B";
    } else if (raw_estimated_) {
      out += ", ran 0 B";
      why = "kept queryable: never written";
    } else if (!raw_.empty()) {
      out += ", ran whole";
    } else if (raw_stopped_) {
      out += ", ran " + group_digits(static_cast<int64_t>(raw_read_)) + " of " + n + " B";
      why = raw_gave_up_ ? "stopped once what it wrote projected it past the structured container's length by more "
                           "than " + format_fixed(100.0 * detail::kEarlyStopMargin, 0) + "%"
                         : "stopped once past the structured container's length";
    } else {
      out += ", ran 0 B";
    }
    // Both encoded: the one that ran second was held to the first's length.
    if (structured && raw_first_ && (encode_structured_ || structured_stopped_)) out += ", after the raw one";
    if (!structured && !raw_first_ && encode_structured_ && encode_raw_ && (!raw_.empty() || raw_stopped_))
      out += ", after the structured one";
    // Left out, then encoded as the side written came out past the
    // estimate it was left out on.
    if (structured ? structured_after_overrun_ : raw_after_overrun_) {
      const Bytes& written = structured ? raw_ : structured_;
      std::string after = "left out, then encoded as the other came out";
      if (other.estimate && *other.estimate > 0) {
        const double past = static_cast<double>(written.size()) / static_cast<double>(*other.estimate) - 1.0;
        after += " " + format_fixed(100.0 * past, 1) + "%";
      }
      after += " past its estimate";
      why = why.empty() ? after : after + "; " + why;
    }
    if (!why.empty()) out += ": " + why;
    return out;
  }

  uint64_t write() {
    // Every read of the input is done (the mapped one's too): what was read
    // is the file as it stood at the open, or nothing is written.
    if (input_file_) input_file_->check();
    const bool keep = raw_smaller_ && keep_set_;
    const bool raw_written = raw_smaller_ && !keep;
    // The containers' lengths as the report shows them: exact, or the
    // projection that left one out; the one written is marked.
    std::string structured_shown = group_digits(static_cast<int64_t>(structured_.size()));
    if (declined_line_) {
      structured_shown = "none (the codec declines a line of " +
                         group_digits(static_cast<int64_t>(*declined_line_)) + " B)";
    } else if (structured_stopped_) {
      const std::string ran = "stopped after " + group_digits(static_cast<int64_t>(structured_read_)) + " of " +
                              group_digits(static_cast<int64_t>(structured_total_)) + " B of its streams";
      // Stopped on a projection, it had not passed the raw length.
      structured_shown = structured_gave_up_
                             ? "not encoded whole (" + ran + ", projected longer)"
                             : ">= " + group_digits(static_cast<int64_t>(raw_.size())) + " (" + ran + ")";
    } else if (!encode_structured_) {
      structured_shown =
          group_digits(static_cast<int64_t>(*structured_projected_)) + estimate_note(structured_reach_);
    }
    // A side stopped says how far it ran: one stopped near its end cost
    // nearly a whole encode.
    const std::string ran = raw_read_ ? " after " + group_digits(static_cast<int64_t>(raw_read_)) + " of " +
                                            group_digits(static_cast<int64_t>(original().size())) + " B of input"
                                      : std::string();
    std::string raw_shown;
    if (raw_estimated_) {
      raw_shown = group_digits(static_cast<int64_t>(*raw_estimated_)) + " (estimate)";
    } else if (raw_stopped_ && raw_.empty()) {
      raw_shown = raw_gave_up_
                      ? "not encoded whole (stopped" + ran + ", projected longer)"
                      : ">= " + group_digits(static_cast<int64_t>(structured_.size())) + " (stopped" + ran + ")";
    } else if (!raw_.empty()) {
      raw_shown = group_digits(static_cast<int64_t>(raw_.size()));
    } else if (raw_projected_) {
      raw_shown = group_digits(static_cast<int64_t>(*raw_projected_)) + estimate_note(raw_reach_);
    }
    // The raw payload says how it holds the original: stored as it is, or
    // compressed.
    const bool raw_stored =
        !raw_.empty() && (byte_at(raw_, 5) == B_STORED || byte_at(raw_, 5) == RAW_STORED_SIZED);
    std::string label;
    const Bytes* chosen = &structured_;
    if (keep) {
      label = domain_ + " transform (kept queryable; raw estimated at " + raw_shown.substr(0, raw_shown.find(' ')) +
              " B)";
    } else if (raw_written) {
      chosen = &raw_;
      label = raw_stored ? "RAW fallback, stored" : "RAW-LZMA fallback";
      if (raw_stands_in_ && !o_.quiet)
        print_line("  note: RAW fallback written in place of the " + domain_ + " encoding (" +
                   structured_shown.substr(0, structured_shown.find(' ')) +
                   " bytes), whose streams inflate past what a decompress at the default settings allows" +
                   (detail::is_queryable_domain(domain_) ? " -- this file will NOT be queryable in place" : ""));
      else if (detail::is_queryable_domain(domain_) && !o_.quiet)
        print_line(std::string("  note: RAW fallback ") +
                   (encode_structured_ || structured_stopped_
                        ? "won on size"
                        : "written, the " + domain_ + " encoding projected longer and not run") +
                   " -- this file will NOT be queryable in place "
                   "(use keep_queryable/--keep-queryable to keep the queryable encoding)");
    } else {
      label = domain_ + " transform";
    }

    if (o_.outcome)
      *o_.outcome = {chosen == &raw_, chosen == &raw_ && raw_stands_in_, declined_line_,
                     chosen == &raw_ && !declined_line_ && !encode_structured_ && !structured_stopped_};
    const std::optional<Bytes>& checked = chosen == &raw_ ? raw_digest_ : structured_digest_;
    if (mapped_ && !checked) throw AssertionError("a mapped original's container was written unchecked");
    Bytes file = mapped_ ? detail::append_integrity_digest(*chosen, *checked)
                         : detail::append_integrity(*chosen, original());
    OutputFile out = stage_output(output_path_, file, o_.new_file_mode);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();

    if (!o_.quiet) {
      const std::string ratio =
          original().empty()
              ? std::string("empty input")
              : format_fixed(100.0 * static_cast<double>(file.size()) / static_cast<double>(original().size()), 2) +
                    "% of original";
      const std::string raw_name = raw_stored ? "raw-stored " : "raw-lzma ";
      print_line("[" + domain_ + "] " + o_.label.value_or(std::string(detail::base_name(input_path_))));
      print_line("  original : " + group_digits(static_cast<int64_t>(original().size()), 14) + " bytes");
      print_line("  QV-5     : " + group_digits(static_cast<int64_t>(file.size()), 14) + " bytes  (" + ratio +
                 ")  [" + label + "]");
      print_line("  vs structured " + structured_shown + (chosen == &structured_ ? " [written]" : "") + " / " +
                 raw_name + (raw_shown.empty() ? std::string("0") : raw_shown) + (raw_written ? " [written]" : ""));
      if (raw_side_ || raw_estimated_) print_line("  sides    : " + side_text(true) + " / " + side_text(false));
      print_line("  stats    : " + stats_report(enc_.stats));
      print_line("  LOSSLESS (byte-for-byte): True   (" + format_fixed(elapsed, 1) + "s)");
    }
    // The output takes its place only after its report went out.
    detail::check_report_written();
    out.commit();
    return file.size();
  }
};

}  // namespace

uint64_t compress(const std::string& domain, const std::string& input_path, const std::string& output_path,
                  const CompressOptions& o) {
  return CompressRun(domain, input_path, output_path, o).run();
}

namespace detail {

SpillingContainer open_container_spilling(BytesView blob, size_t pos, const std::string& domain,
                                          uint64_t ceiling, bool trailer,
                                          const std::optional<std::string>& scratch_dir) {
  SpillingContainer o;
  try {
    o.codec = make_codec(domain);
  } catch (const ModuleUnavailable&) {
    // Headers no decode accepts make a damaged file whatever this build
    // lacks, as its layout check finds without the codec.
    check_nothing_follows(blob.size() - stream_set_end(blob, pos), trailer);
    throw;
  }
  auto budget = std::make_shared<DecodeBudget>(ceiling, DecodeBudget::ForContainer{blob.size()});
  o.streams = unpack_spilling(blob, pos, *budget, o.codec->source_streams(), scratch_dir);
  // Anything between the data and the trailer is another container or
  // damage: refused before a byte is decoded.
  check_nothing_follows(blob.size() - o.streams.end, trailer);
  // Deferred streams are charged as they are read.
  if (!o.streams.deferred.empty()) o.streams.inflating = std::move(budget);
  limit_to_container(*o.codec, blob.size(), ceiling);
  return o;
}

void SpillingContainer::decode_to(const DecodeSink& put) {
  if (!streams.in_pieces()) {
    codec->decode_to(streams.held, put);
    return;
  }
  const StreamSources sources = streams.sources();
  codec->decode_from(streams.held, sources, put);
  // A deferred stream is read to its end, as a spilled one was before the
  // decode: a fault past what the codec asked for refuses the file here too.
  for (const auto& [name, next] : sources)
    if (streams.deferred.count(name))
      while (!next().empty()) {
      }
}

OpenedContainer open_container(BytesView blob, size_t pos, const std::string& domain, uint64_t ceiling,
                               bool trailer) {
  // Nothing spills: the caller wants every stream in memory.
  SpillingContainer spilling = open_container_spilling(blob, pos, domain, ceiling, trailer, "");
  OpenedContainer o;
  o.streams = std::move(spilling.streams.held);
  o.codec = std::move(spilling.codec);
  return o;
}

void trailer_lost(uint64_t after) {
  throw QV5Error("corrupt container: " + std::to_string(after) +
                 " bytes follow its data but no integrity trailer closes it (a damaged trailer)");
}

void check_nothing_follows(uint64_t after, bool trailer) {
  if (after == 0) return;
  if (!trailer) trailer_lost(after);
  throw QV5Error("corrupt container: " + std::to_string(after) + " bytes follow its data");
}

void check_stream_set_end(uint64_t end, uint64_t size, BytesView tail) {
  // A file has a trailer exactly when split_integrity finds one.
  const bool trailer = size >= INTEG_LEN && tail.size() >= INTEG_MAGIC.size() &&
                       tail.substr(tail.size() - INTEG_MAGIC.size()) == INTEG_MAGIC;
  const uint64_t core = trailer ? size - INTEG_LEN : size;
  if (end > core) throw QV5Error("stream body out of range");
  check_nothing_follows(core - end, trailer);
}

void StoredTrailerScan::feed(BytesView piece) {
  const size_t carried = pending_.size();
  pending_.append(piece);
  const BytesView p(pending_);
  // The last INTEG_LEN bytes stay unhashed: a trailer that ends in the next
  // piece starts among them, and the last of them are checked at the end.
  const size_t keep_from = p.size() > INTEG_LEN ? p.size() - INTEG_LEN : 0;
  // A marker that lay wholly in what was carried was looked at with the
  // pieces before; one needs its 32 bytes of digest before it.
  const size_t from = std::max<size_t>(32, carried > 3 ? carried - 3 : 0);
  size_t done = 0;  // bytes of p in sha_
  for (size_t m = p.find(INTEG_MAGIC, from); m != BytesView::npos; m = p.find(INTEG_MAGIC, m + 1)) {
    const size_t digest_at = m - 32;
    const size_t upto = std::min(digest_at, keep_from);
    if (upto > done) {
      sha_.update(p.substr(done, upto - done));
      done = upto;
    }
    if (sha_.digest_so_far(p.substr(done, digest_at - done)) == p.substr(digest_at, 32))
      trailer_lost(size_ - (hashed_ + digest_at));
  }
  if (keep_from > done) sha_.update(p.substr(done, keep_from - done));
  hashed_ += keep_from;
  pending_.erase(0, keep_from);
}

void StoredTrailerScan::finish() {
  // Only the bytes tell: a trailer whose marker alone was damaged, or cut
  // short, still holds the digest of what comes before it.
  const BytesView p(pending_);
  for (size_t marker = 0; marker <= INTEG_MAGIC.size(); ++marker) {
    if (p.size() < 32 + marker) break;
    const size_t at = p.size() - 32 - marker;
    if (marker < INTEG_MAGIC.size() && p.substr(at + 32) != INTEG_MAGIC.substr(0, marker)) continue;
    if (sha_.digest_so_far(p.substr(0, at)) == p.substr(at, 32)) trailer_lost(32 + marker);
  }
}

namespace {

// The xz stream format's first bytes.
constexpr std::string_view kXzMagic{"\xFD" "7zXZ\0", 6};
// A stored payload is scanned a slice at a time, so the scan holds a
// slice, not a copy of the payload.
constexpr size_t kScanPiece = size_t(1) << 20;

std::string decimal(u128 v) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v);
  return out;
}

// Without a trailer: a compressed raw payload (`p`, of back end `backend`)
// whose own end shows that a trailer followed it. An xz stream ends with a
// 12-byte footer (its own check and magic), at a multiple of four bytes
// from its start. One that ends a trailer's length or less before the
// payload does was followed by a trailer, told here without a decode; more
// bytes after it, only its decode finds (check_nothing_follows). Other
// payloads (a legacy .lzma stream) and streams cut short are the decode's
// to judge.
void check_raw_end(BytesView p, int backend) {
  const size_t n = p.size();
  if (backend == B_STORED) return;  // raw_payload's to tell
  if (backend == B_ZSTD) {
    // One frame, as the decoder reads it.
    const size_t frame = ZSTD_findFrameCompressedSize(p.data(), n);
    if (ZSTD_isError(frame)) return;  // no frame at all: the decode says so
    if (frame < n) trailer_lost(n - frame);
    return;
  }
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

// The first headers of a raw xz payload (or a legacy .lzma one), read by
// the decoder a decode reads it with, but allowed no memory to decode
// anything: headers it refuses are refused in the decode's words. An xz
// stream's header and its first block's header fit in kXzHeads bytes.
void check_xz_heads(BytesView p) {
  constexpr size_t kXzHeads = 2048;
  lzma_stream st = LZMA_STREAM_INIT;
  struct End {
    lzma_stream* s;
    ~End() { lzma_end(s); }
  } end{&st};
  if (lzma_auto_decoder(&st, 1, 0) != LZMA_OK) throw QV5Error("corrupt backend stream (LZMAError)");
  const size_t n = std::min(p.size(), kXzHeads);
  st.next_in = reinterpret_cast<const uint8_t*>(p.data());
  st.avail_in = n;
  uint8_t out[64];
  for (int step = 0; step < 2; ++step) {
    st.next_out = out;
    st.avail_out = sizeof out;
    const lzma_ret r = lzma_code(&st, n == p.size() ? LZMA_FINISH : LZMA_RUN);
    // The headers read, the decoder asks for memory, or the stream (one
    // without blocks) is already whole.
    if (r == LZMA_MEMLIMIT_ERROR || r == LZMA_STREAM_END) return;
    if (r == LZMA_BUF_ERROR && n == p.size()) throw QV5Error("corrupt backend stream (EOFError)");
    if (r != LZMA_OK) throw QV5Error("corrupt backend stream (LZMAError)");
    if (n < p.size()) return;  // the rest is the decode's
  }
}

}  // namespace

RawPayload raw_payload(const ReadAt& read, uint64_t core, bool trailer) {
  if (core < 6) throw QV5Error("truncated raw container");
  RawPayload p;
  p.backend = byte_at(read(5, 1), 0);
  p.at = 6;
  p.len = core - 6;
  if (p.backend == RAW_STORED_SIZED) {
    const Bytes head = read(6, static_cast<size_t>(std::min<uint64_t>(10, core - 6)));
    u128 declared = 0;
    size_t n = 0;
    for (bool more = true; more; ++n) {
      if (n == 10) throw QV5Error("corrupt raw container: its length is no varint");
      if (n == head.size()) throw QV5Error("truncated raw container");
      const auto c = static_cast<uint8_t>(head[n]);
      declared |= static_cast<u128>(c & 0x7F) << (7 * n);
      more = (c & 0x80) != 0;
    }
    const uint64_t held = core - 6 - n;
    if (declared > held)
      throw QV5Error("truncated raw container: it holds " + std::to_string(held) + " of the " + decimal(declared) +
                     " bytes it declares");
    check_nothing_follows(held - static_cast<uint64_t>(declared), trailer);
    p.backend = B_STORED;
    p.at = 6 + n;
    p.len = static_cast<uint64_t>(declared);
    p.sized = true;
    return p;
  }
  // A compressed payload shows its own end, and even one of an empty
  // original has a header and a footer; no bytes at all is a container cut
  // right after its header, which would otherwise read as an empty original.
  if (p.backend != B_STORED && p.len == 0) throw QV5Error("truncated raw container");
  if (p.backend == B_STORED && !trailer) {
    // A payload that runs to the file's end: only a trailer's digest within
    // it shows that one was written there.
    StoredTrailerScan scan(p.len);
    for (uint64_t done = 0; done < p.len;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kScanPiece, p.len - done));
      scan.feed(read(p.at + done, n));
      done += n;
    }
    scan.finish();
  }
  return p;
}

RawPayload raw_payload(BytesView core, bool trailer) {
  return raw_payload(
      [core](uint64_t at, size_t n) {
        if (at > core.size() || n > core.size() - at) throw QV5Error("truncated raw container");
        return Bytes(core.substr(static_cast<size_t>(at), n));
      },
      core.size(), trailer);
}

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
  const RawPayload rp = raw_payload(core, false);
  check_raw_end(core.substr(rp.at, rp.len), rp.backend);
}

}  // namespace detail

namespace {

struct WholeDecoded {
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
    pending_ = std::async(std::launch::async, carry_cancel([this] {
      sha_.update(out_);
      next_(out_);
    }));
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
// report line and fails. The original goes out in pieces as it is rebuilt,
// so it is never held whole: into a staged output (a regular file, moved
// into place only on commit) at once; for one written through (a pipe, a
// device, a terminal), which gets nothing before the digest matched, into a
// scratch file that is copied on once it did (CheckedOutput). The report
// names `shown` as the output.
WholeDecoded decode_whole(Bytes blob, const std::string& shown, uint64_t ceiling,
                     const std::function<OutputFile&()>& open) {
  detail::SplitFile split = detail::split_integrity(blob);
  const std::optional<Bytes> digest = split.digest;
  BytesView core = split.core;
  const int id = byte_at(core, 4);
  if (!digest && id != RAW_ID) detail::check_trailer_not_lost(core);
  std::string label;
  WholeDecoded d;
  OutputFile* file = nullptr;
  std::optional<CheckedOutput> checked;
  const auto open_output = [&] {
    file = &open();
    checked.emplace(*file);
  };
  const DecodeSink to_file = [&](BytesView piece) { checked->write(piece); };
  CheckedSink out(to_file, ceiling);
  if (id == RAW_ID) {
    const detail::RawPayload rp = detail::raw_payload(core, digest.has_value());
    const BytesView payload = core.substr(static_cast<size_t>(rp.at), static_cast<size_t>(rp.len));
    if (!digest) detail::check_raw_end(payload, rp.backend);
    // One stream: it is decoded a piece at a time while a helper thread
    // hashes and writes the pieces before it, so the original is never held
    // whole and the digest costs no time of the decode. The output opens
    // with the first piece decoded.
    DecodeBudget budget(ceiling);
    const uint64_t after =
        detail::backend_decompress_to(payload, rp.backend, budget, [&](BytesView piece) {
          if (!file) open_output();
          out.put(piece);
        });
    detail::check_nothing_follows(after, digest.has_value());
    if (!file) open_output();
    label = "raw";
  } else {
    const std::string* domain = ID_DOMAIN.find(id);
    if (!domain) throw QV5Error("unknown codec id " + std::to_string(id));
    detail::SpillingContainer opened =
        detail::open_container_spilling(core, 5, *domain, ceiling, digest.has_value(), "");
    // Only the digest (a copy) is needed from the file from here on.
    core = {};
    Bytes().swap(blob);
    open_output();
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
  checked->release();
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

void decompress(const std::string& input_path, const std::string& output_path, uint64_t ceiling,
                bool keep_unchecked) {
  check_distinct_output(output_path, {input_path});
  Bytes blob = read_container(input_path);
  const BytesView core = checked_core(blob);
  // The file is opened once its decode has gone well: a place it cannot go
  // is said before the decode. A bundle's output is the folder it fills.
  if (core.substr(0, 4) == MAGIC_STREAM || byte_at(core, 4) != detail::BUNDLE_CODEC_ID) check_output_file(output_path);
  if (core.substr(0, 4) == MAGIC_STREAM) {
    detail::SplitFile split = detail::split_integrity(blob);
    detail::stream_decompress_hook()(split.core, output_path, split.digest, ceiling, keep_unchecked);
    return;
  }
  if (byte_at(core, 4) == detail::BUNDLE_CODEC_ID) {
    auto written = detail::bundle_extract_hook()(input_path, output_path, ceiling);
    print_line("[bundle] extracted " + std::to_string(written.size()) + " entries -> " + output_path);
    return;
  }
  std::optional<OutputFile> out;
  const WholeDecoded d =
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
  const WholeDecoded d = decode_whole(std::move(blob), out.path(), ceiling, [&]() -> OutputFile& { return out; });
  out.close();
  print_line(d.line);
  detail::print_integrity_result(d.had_digest);
  detail::check_report_written();
  return hex_encode(d.digest);
}

Layout check_file_layout(const std::string& path) {
  InputFile file(path);
  if (file.size() >= kMapLayoutMin && file.size() <= SIZE_MAX)
    if (const std::unique_ptr<MappedInput> mapped = MappedInput::map(file.fd(), static_cast<size_t>(file.size()))) {
      const Layout l = check_layout(mapped->view());
      if (mapped->cut()) throw InputChanged(path, "cut short under its mapping");
      return l;
    }
  return check_layout(file.read_all());
}

void check_frames_codec(BytesView file, uint64_t decode_ceiling) {
  const detail::SplitFile split = detail::split_integrity(file);
  if (split.core.substr(0, 4) == MAGIC_STREAM) detail::check_smallest_frames(split.core, decode_ceiling);
}

Layout check_layout(BytesView file, std::optional<uint64_t> decode_ceiling) {
  const detail::SplitFile split = detail::split_integrity(file);
  const BytesView core = split.core;
  // The words of read_container and checked_core.
  if (core.size() < 5) throw QV5Error("not an QV-5 file (only " + std::to_string(core.size()) + " bytes)");
  const BytesView magic = core.substr(0, 4);
  if (magic != MAGIC && magic != MAGIC_STREAM) throw QV5Error("not an QV-5 file (bad magic " + bytes_repr(magic) + ")");
  Layout l;
  l.trailer = split.digest.has_value();
  const int id = byte_at(core, 4);
  if (magic == MAGIC_STREAM) {
    // What a frame's streams hold is the decode's to judge. Frames record
    // no count or total: only the trailer shows where they end.
    l.codec_frames = detail::check_frames(core);
    l.whole = l.trailer;
    return l;
  }
  if (id == RAW_ID) {
    const detail::RawPayload rp = detail::raw_payload(core, l.trailer);
    const BytesView p = core.substr(static_cast<size_t>(rp.at), static_cast<size_t>(rp.len));
    if (!l.trailer) detail::check_raw_end(p, rp.backend);
    if (rp.backend == B_STORED) {
      l.whole = true;
    } else if (rp.backend == B_ZSTD) {
      // One frame that ends the payload, as its decode finds.
      const size_t frame = ZSTD_findFrameCompressedSize(p.data(), p.size());
      if (ZSTD_isError(frame)) throw QV5Error("corrupt zstd stream");
      detail::check_nothing_follows(p.size() - frame, l.trailer);
      l.whole = true;
    } else {
      detail::check_xz_heads(p);
      // One xz stream whose index, read from its footer at the payload's
      // end, spans all of it; anything else (two streams, bytes after one,
      // a legacy .lzma stream, a cut one) only its decode can judge.
      l.whole = p.substr(0, detail::kXzMagic.size()) == detail::kXzMagic && xz_declared_size(p).has_value();
      if (!l.whole && decode_ceiling) {
        DecodeBudget budget(*decode_ceiling);
        detail::check_nothing_follows(detail::backend_decompress_to(p, rp.backend, budget, [](BytesView) {}),
                                      l.trailer);
        l.whole = true;
      }
    }
    return l;
  }
  if (id != detail::BUNDLE_CODEC_ID && !ID_DOMAIN.find(id)) throw QV5Error("unknown codec id " + std::to_string(id));
  const size_t end = detail::stream_set_end(core, 5);
  // A bundle's entries carry their own checks, but bytes after its stream
  // set are refused as its reader refuses them.
  detail::check_nothing_follows(core.size() - end, l.trailer);
  l.whole = true;
  return l;
}

bool whole_without_trailer(const std::string& input_path) {
  const Layout l = check_layout(read_container(input_path));
  return !l.trailer && l.whole;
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

using detail::ReadAt;

// The raw fallback's one payload decoded a block at a time from the container:
// the same back ends and the same words for their faults as
// backend_decompress. Returns how many bytes of the payload follow its
// compressed stream (none for a stored one).
uint64_t decode_raw_payload(const ReadAt& read, uint64_t at, uint64_t len, int backend,
                            const std::function<void(BytesView)>& put) {
  if (backend == B_STORED) {
    for (uint64_t done = 0; done < len;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceBlock, len - done));
      put(read(at + done, n));
      done += n;
    }
    return 0;
  }
  Bytes in, out(kPieceBlock, '\0');
  uint64_t fed = 0;
  auto refill = [&] {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceBlock, len - fed));
    in = read(at + fed, n);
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
  // A container handed in as bytes instead of a file.
  std::optional<Bytes> mem;
  // The container's bytes before its trailer, kept when its large streams
  // are read from it as the decode goes (no scratch directory).
  Bytes core_kept;
  std::string label;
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
  // `n` bytes at `at`, all of them or OSError / a truncation error.
  Bytes read(uint64_t at, size_t n) const {
    if (!mem) return read_at(fd, at, n, path);
    if (at > mem->size() || n > mem->size() - at) throw QV5Error("truncated container: " + py_repr_str(path));
    return mem->substr(static_cast<size_t>(at), n);
  }
  void open(uint64_t size, const std::optional<std::string>& scratch_dir);
};

bool PieceDecode::takes(const std::string& input_path) {
  const Bytes head = read_head(input_path, 5);
  if (head.size() == 5 && head.substr(0, 4) == MAGIC_STREAM) return true;
  return head.size() == 5 && head.substr(0, 4) == MAGIC && byte_at(head, 4) != detail::BUNDLE_CODEC_ID;
}

PieceDecode::PieceDecode(const std::string& input_path, uint64_t ceiling,
                         const std::optional<std::string>& scratch_dir)
    : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.path = input_path;
  s.ceiling = ceiling;
  s.fd = ::open(input_os_path(input_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (s.fd < 0) throw_os_error(input_path);
  struct stat st {};
  if (::fstat(s.fd, &st) != 0) throw OSError(errno, input_path);
  check_whole_readable(st, input_path);
  s.open(static_cast<uint64_t>(st.st_size), scratch_dir);
}

PieceDecode::PieceDecode(Bytes container, const std::string& shown, uint64_t ceiling,
                         const std::optional<std::string>& scratch_dir)
    : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.path = shown;
  s.ceiling = ceiling;
  s.mem = std::move(container);
  s.open(s.mem->size(), scratch_dir);
}

void PieceDecode::State::open(uint64_t size, const std::optional<std::string>& scratch_dir) {
  State& s = *this;
  const std::string& input_path = path;
  // The checks and words of read_container and checked_core, from the
  // file's two ends instead of all of it.
  const Bytes head = s.read(0, static_cast<size_t>(std::min<uint64_t>(size, 6)));
  const BytesView magic = BytesView(head).substr(0, 4);
  if (head.size() >= 4 && magic != MAGIC && magic != MAGIC_STREAM && size >= INTEG_LEN + 5)
    throw QV5Error("not an QV-5 file (bad magic " + bytes_repr(magic) + ")");
  uint64_t core = size;
  if (size >= INTEG_LEN) {
    const Bytes tail = s.read(size - INTEG_LEN, INTEG_LEN);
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
    s.frames = s.read(0, static_cast<size_t>(core));
    s.label = detail::frames_decoder(s.id, detail::check_frames(*s.frames)) + "/stream";
    return;
  }
  if (s.id == detail::BUNDLE_CODEC_ID) throw QV5Error("not a single-file container: " + py_repr_str(input_path));
  if (s.id == RAW_ID) {
    // A compressed payload shows bytes after its stream once it is decoded
    // (run); a stored one by its length, or, written before it had one, by
    // the digest a trailer left in it.
    const detail::RawPayload rp =
        detail::raw_payload([&](uint64_t at, size_t n) { return s.read(at, n); }, core, s.digest.has_value());
    s.backend = rp.backend;
    s.payload_at = rp.at;
    s.payload_len = rp.len;
    s.label = "raw";
    return;
  }
  const std::string* domain = ID_DOMAIN.find(s.id);
  if (!domain) throw QV5Error("unknown codec id " + std::to_string(s.id));
  s.label = *domain;
  // Deferred streams are read from the container's bytes as the decode
  // goes: they are kept then, and only then.
  s.core_kept = s.read(0, static_cast<size_t>(core));
  if (!s.digest) detail::check_trailer_not_lost(s.core_kept);
  s.opened = detail::open_container_spilling(s.core_kept, 5, *domain, s.ceiling, s.digest.has_value(),
                                             scratch_dir);
  if (s.opened.streams.deferred.empty()) Bytes().swap(s.core_kept);
}

PieceDecode::~PieceDecode() = default;

const std::optional<Bytes>& PieceDecode::declared_digest() const { return s_->digest; }

const std::string& PieceDecode::label() const { return s_->label; }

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
  // Nothing but a digest can tell where a framed stream ends.
  if (s.frames && !s.digest && !s.expected) throw StreamEndUnseen();
  CheckedSink out(hold_last, s.ceiling);
  const auto put = [&](BytesView piece) { out.put(piece); };
  if (s.frames) {
    detail::decode_frames(*s.frames, s.ceiling, put);
  } else if (s.id == RAW_ID) {
    const uint64_t after = decode_raw_payload([&](uint64_t at, size_t n) { return s.read(at, n); }, s.payload_at,
                                              s.payload_len, s.backend, put);
    detail::check_nothing_follows(after, s.digest.has_value());
  } else {
    s.opened.decode_to(put);
    const detail::UnpackedStreams& streams = s.opened.streams;
    check_streams_used(streams.inflating ? streams.inflating->used() : streams.total, out.total());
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
