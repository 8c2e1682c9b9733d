// The candidate policy of a compress: what is encoded whole, and with which
// settings, decided from the input's length and samples before any whole
// encode. compress (engine/ops.cpp) and the stream set (engine/backend.cpp)
// carry the plans out.
//
// Nearly all of a compress's CPU goes to xz encodes, so the policy spends a
// whole encode only where a cheap look says it can change the result:
//   - each payload's settings come from trials on a sample of it (see
//     PayloadTrials); the extreme setting only where the sample shows it
//     pays (pick_trial_winner);
//   - a first look projects both containers from the plain preset alone,
//     and the raw candidate's other trials run only where it may still win
//     (raw_clearly_longer_at_look);
//   - the raw container is encoded whole only when its projection from the
//     sample trials is not clearly longer than the structured container's,
//     and the structured container only when its projection is not longer
//     than the raw one's (choose_contest); a structured container left out
//     is still checked by its codec rebuilding the original from its
//     streams, and a raw container written is checked by decoding it;
//   - the whole encodes that remain run in one pool, the longest first, so
//     that the longest never runs alone at the end.
// Every figure comes from the bytes alone, so the file written is the same
// on any worker count.
#pragma once

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/compress.hpp"
#include "core/thread_pool.hpp"
#include "engine/qv5.hpp"

namespace qv5::detail {

// One candidate: a back end and, for xz, its settings.
struct Candidate {
  int backend;
  XzSettings xz;
};

// The preset's dictionary, the cap of every sized one.
uint32_t preset_dict(uint32_t preset);
XzSettings sized_settings(uint64_t n, uint32_t preset, bool covered);
// The candidates of a payload of `n` bytes (see encode_payloads).
std::vector<Candidate> candidates_for(uint64_t n, int preset, bool covered);
// The memory an xz encoder with `s` touches for `n` input bytes.
uint64_t xz_touched(const XzSettings& s, uint64_t n);
uint64_t footprint(const Candidate& c, uint64_t n);
Bytes run_candidate(const Candidate& c, BytesView data, const std::atomic<bool>* cancel,
                    const std::atomic<uint64_t>* out_limit = nullptr);
// A candidate as it is tried on a sample of `n` bytes.
Candidate on_sample(Candidate c, uint64_t n);
// The bytes a payload's candidates are tried on: `len` of them, half from
// its head and half from its middle (all of it when it is no longer).
BytesView trial_bytes(BytesView data, size_t len, Bytes& hold);

// The whole-input look: the length of one fast pass over `data` (zstd's
// fastest level with long-distance matching, its window over the whole of
// up to 128 MiB), which costs about a hundredth of an xz -9 encode. A
// sample (half its head, half its middle, at most 1 MiB) cannot see
// records that repeat further apart than itself, whole, shuffled or with
// changed numbers, and xz -9's dictionary does: the same pass over the
// sample and over the whole tells how much the whole gains from them.
// Its settings: literals not entropy-coded (the fastest level), matches
// of 16 bytes and more found anywhere in the window, a position of every 8
// hashed into a table of up to 1M entries (8 MiB). On 10 MB of event
// NDJSON, an HDFS CSV, a syslog and a VCF whose records repeat shuffled,
// xz -9's length projected from the sample and corrected by the look came
// out 0.96-1.04 of the real one (1.3-1.8 uncorrected, 1.1-1.75 with a
// coarser pass), on sshd records 1.29, and 1.15 where every longer number
// of the records changed; about 0.02 s CPU per MB.
uint64_t fast_pass(BytesView data);
inline constexpr int kFastPassWindowLog = 27;
inline constexpr int kFastPassMinMatch = 16;
inline constexpr int kFastPassHashLog = 20;
inline constexpr int kFastPassHashRateLog = 3;
// An input with nothing to gain: zstd -1 saves under kFlatSampleGain of
// its sample and the fast pass under kFlatWholeGain of the whole (random
// bytes, compressed files). From kFlatMin bytes.
inline constexpr double kFlatSampleGain = 0.005;
inline constexpr double kFlatWholeGain = 0.001;
inline constexpr uint64_t kFlatMin = uint64_t(64) << 10;
bool nothing_to_gain(uint64_t n, uint64_t sample_len, uint64_t sample_entropy, uint64_t whole_fast);

// What the trials decided for one payload.
struct PayloadPlan {
  // The payload itself where its trials were its encodings.
  std::optional<Encoded> done;
  // Otherwise the candidates to encode whole (the smallest result is kept,
  // the earlier on a tie); none: the back end as asked, without candidates.
  std::vector<Candidate> whole;
  // The payload's length as its trials project it (exact when done);
  // nothing where no trial ran.
  std::optional<uint64_t> projected;
};

// The trials of payloads, in two stages: look() tries the plain preset-9
// candidate alone on each payload's sample, which is enough to project its
// length; plan() then runs the rest of the trials (the other plain
// candidates, then the extreme ones unless `extreme` is false, as
// encode_payloads describes) and says what each payload is encoded with.
// The trials of a stage run at once on `pool`; a trial is never run twice,
// and the plans are those of the trials run all at once.
class PayloadTrials {
 public:
  PayloadTrials(const std::vector<BytesView>& inputs, int backend, int preset, ThreadPool* pool, MemoryBudget* budget,
                const PayloadOptions& po, bool extreme = true);
  // Each payload's length as projected from the plain preset's trial;
  // nothing for a payload without trials.
  std::vector<std::optional<uint64_t>> look();
  std::vector<PayloadPlan> plan();
  // The fast pass over payload `i` whole (see fast_pass), once look() ran;
  // nothing for a payload no longer than its sample or without candidates.
  std::optional<uint64_t> fast_whole(size_t i) const { return fast_whole_[i]; }
  // What the whole look says of a projection from the sample: the fast
  // pass's length over the whole payload to its length over the sample,
  // scaled alike, at most 1 (1 where there is no look).
  double reach(size_t i) const;
  // The reach of payloads as their projections weigh them.
  double overall_reach(const std::vector<std::optional<uint64_t>>& projected) const;
  // Whether the look found payload `i` to have nothing to gain: it is then
  // planned stored, without trials (with PayloadOptions::flat_check).
  bool flat(size_t i) const { return flat_[i]; }

 private:
  void look_whole();
  // Payload `i`'s length as a trial of `sample_out` bytes on its sample
  // projects it, corrected by reach().
  uint64_t projected(size_t i, uint64_t sample_out) const;
  size_t sample_len(size_t i) const;
  bool whole_trial(size_t i) const;
  // Runs the (payload, candidate) trials.
  void take(std::vector<std::pair<size_t, size_t>> jobs);

  std::vector<BytesView> inputs_;
  int backend_;
  ThreadPool* pool_;
  MemoryBudget* budget_;
  const std::atomic<bool>* cancel_;
  bool extreme_;
  bool looked_ = false;
  std::vector<std::vector<Candidate>> cands_;
  std::vector<std::vector<TrialResult>> tried_;
  // A payload no longer than its sample: its trials are its encodings.
  std::vector<std::vector<std::pair<size_t, Bytes>>> whole_;
  std::vector<std::optional<uint64_t>> fast_whole_, fast_sample_;
  std::vector<bool> flat_;
  bool flat_check_;
};
std::vector<PayloadPlan> plan_payloads(const std::vector<BytesView>& inputs, int backend, int preset,
                                       ThreadPool* pool, MemoryBudget* budget, const PayloadOptions& po,
                                       bool extreme = true);
// The whole encodes of `plans`, at once on `pool`, the longest first (`po`
// as for encode_payloads).
std::vector<Encoded> carry_out(const std::vector<BytesView>& inputs, std::vector<PayloadPlan> plans, int backend,
                               int preset, ThreadPool* pool, MemoryBudget* budget, const PayloadOptions& po);

// Whether the raw candidate tries only its plain candidates: from
// kRawLookMin bytes, where the extreme ones would cost several encodes of
// the whole.
bool raw_plain_only(uint64_t n, int backend, int preset);

// A stream set in the stages pack_streams runs them: its payloads, what
// they project to, and the set written from their encodings.
struct StreamSetInputs {
  std::vector<std::pair<const std::string*, const Bytes*>> items;  // in set order
  std::vector<BytesView> inputs;                                    // the payloads to compress
  std::vector<size_t> input_of;  // per item: its index in inputs, SIZE_MAX when stored
  std::exception_ptr bad;        // the first bad name or back end, thrown by assemble_stream_set
};
StreamSetInputs stream_set_inputs(const StreamMap& streams, const std::vector<std::string>& stored, int backend);
// The stream set's length with its payloads as `projected` (one per input)
// says; 0 when a payload has no projection.
uint64_t projected_stream_set(const StreamSetInputs& in, const std::vector<std::optional<uint64_t>>& projected);
std::vector<std::optional<uint64_t>> projections(const std::vector<PayloadPlan>& plans);
Packed assemble_stream_set(const StreamSetInputs& in, std::vector<Encoded>& encoded);

// Which containers a compress encodes whole.
enum class Contest {
  both,        // too close to tell from the samples: both, the smaller written
  structured,  // the raw container projects clearly longer
  raw,         // the structured container projects longer than the raw one
  // The raw container projects clearly longer, but not by more than its
  // projection has been off: both, the structured one first; the raw one
  // stops at its look where its own head projects it clearly longer than
  // the structured one came out (raw_clearly_longer).
  raw_at_head,
};
// The raw container is left out when it projects more than
// kRawSkipMargin past the structured one: on 10 MB of sshd text it
// projected 65% past, on a mixed sshd/HDFS/Linux log 13%. A sample
// compresses a little worse than its whole, and the more so the shorter
// it is; both sides are projected from samples of the same lengths, so
// their errors mostly cancel.
inline constexpr double kRawSkipMargin = 0.10;
// From kRawLookMin bytes a raw container past that margin is still
// encoded, and judged at its head (Contest::raw_at_head), unless it
// projects past the structured one by more than its projection has been
// seen off at the input's length: raw_sure_margin. The projections' errors, as
// (raw projected / raw real) / (structured projected / structured real),
// measured on the bench's shapes repeated, shuffled and with changed
// numbers at 10 and 50 MB, and on sshd records drawn at random with 0-49
// added to every longer number (renumbered), grow with the input: a sample
// of 1 MiB is a smaller share of what xz -9's dictionary sees. At 10 MB
// the near margins (kRawSkipMargin where the whole look agreed,
// kLookSkipMarginNear where it moved a side) wrote the same bytes as the
// far ones on every shape measured (renumbered lab sshd records: the raw
// side projected 1.11 times its real length, 21% past the structured
// container, and came out 8% past it); at 50 MB they reached 1.25 where the look agreed
// (renumbered sshd records: the raw side projected 1.31 times its real
// length, the structured one 1.04, and the raw one came out 4.5% shorter)
// and 1.65 where it moved a side (events repeated whole: the structured
// side projected at 0.61 of its real length). So the margins are the
// near ones up to kMarginNear bytes, the far ones (kRawSureMargin,
// kRawSureMarginMoved) from kMarginFar, and in between in proportion:
// the head of a 10 MB input is never encoded only to be judged (that cost
// the mixed log twice xz's CPU for the same bytes).
inline constexpr double kRawSureMargin = 0.50;
inline constexpr double kRawSureMarginMoved = 0.75;
inline constexpr uint64_t kMarginNear = uint64_t(10) << 20;
inline constexpr uint64_t kMarginFar = uint64_t(40) << 20;
// The raw side's margin for an input of `n` bytes.
double raw_sure_margin(uint64_t n, bool look_agreed);
// At the first look both sides are projected from the plain preset alone.
// A raw candidate that may still take the extreme setting (under
// kRawLookMin) is left out there only when this far past: on a 2.4 MB
// Apache access log the extreme setting made it 9% shorter on its sample.
inline constexpr double kRawSkipMarginExtreme = 0.25;
// Whether the raw container, projected at the first look, is clearly
// longer than the structured one: its remaining trials are not run.
// Projections the whole-input look corrected by more than kLookAgree
// either way (the sample missed repetition at a distance, or saw more than
// the whole holds) are off by up to a third after the correction (sshd
// records shuffled: 1.29; numbers changed: 1.15): a side is then left out
// only when it projects more than look_skip_margin past the other (the raw
// side, from kRawLookMin, only past raw_sure_margin). The structured
// side's projection, against the raw side's, came out up to 1.45 times too
// high there at 50 MB (an HDFS CSV whose longer numbers changed: the
// structured side projected 1.47 times its real length); at 10 MB
// kLookSkipMarginNear held on every shape.
inline constexpr double kLookAgree = 0.10;
inline constexpr double kLookSkipMarginNear = 0.35;
inline constexpr double kLookSkipMargin = 0.50;
// The margin where the look moved a side, for an input of `n` bytes:
// kLookSkipMarginNear up to kMarginNear, kLookSkipMargin from kMarginFar.
double look_skip_margin(uint64_t n);
bool look_agrees(double reach);
// `n`: the input's length. look_margin: the margin it judges with.
double look_margin(bool raw_plain_only, uint64_t n, bool look_agreed);
bool raw_clearly_longer_at_look(std::optional<uint64_t> structured, std::optional<uint64_t> raw, bool raw_plain_only,
                                uint64_t n, bool look_agreed = true);
// The structured container is left out when it projects more than
// kStructuredSkipMargin past the raw one: on a 2.4 MB Apache access log
// it projected 2.5% past and came out 5% past; on a 13 MB OSM extract
// whose elements are all verbatim (one stream of nearly the whole input,
// which took the extreme setting) it came out 1.3% past.
// From kRawLookMin bytes (under it both are encoded), where the look
// agreed, the structured side's projection against the raw side's came out
// at most 1% high on every input measured as above, while a structured
// side encoded within a few percent costs several times the raw one (the
// OSM extract's trials: 4.1 times xz -9's CPU with a 3% margin, for no
// byte saved). So no margin here; the recheck below, against the raw
// container's real length, is what catches a structured side left out
// that would have won clearly.
inline constexpr double kStructuredSkipMargin = 0.0;
// `structured` and `raw`: the containers' projected lengths, nothing where
// a side has no projection (it is then encoded); `n`: the input's length.
// Under kRawLookMin both sides are always encoded whole, the structured one
// first and the raw one stopping once it passes it: a sample of a quarter
// of the input can be off either way by more than the sides differ (a
// 2.2 MB GeoJSON document whose detail thins out past the sample: the
// structured side projected 9.6% high and came out the smaller), and
// both encodes are short.
Contest choose_contest(std::optional<uint64_t> structured, std::optional<uint64_t> raw, uint64_t n,
                       bool look_agreed = true);
// The margins choose_contest judges with, for the report: past the first
// the raw side is left out, past the second judged at its head; past the
// third the structured side is left out.
double raw_skip_margin(uint64_t n, bool look_agreed);
double raw_head_margin(uint64_t n, bool look_agreed);
double structured_skip_margin(uint64_t n, bool look_agreed);
// Once the side encoded has its real length, the one left out is encoded
// after all where its projection comes within the margin of that length:
// a projection can be off, a real length is not. A raw container left out
// is encoded after all, judged at its head, within the sure margin of the
// structured one's real length. A structured container
// left out where the look agreed is encoded after all only where it
// projects more than 3% shorter than the raw one came out (two DICOM files
// whose raw container came out 14% past the structured projection it
// beat); on a 13 MB OSM extract it projected 1.8% shorter and came out
// 1.3% longer, at three times the CPU of the whole compress.
inline constexpr double kStructuredRecheckMargin = -0.03;
bool still_may_win(uint64_t left_out, uint64_t written, bool raw_left_out, uint64_t n, bool look_agreed);
double recheck_margin(bool raw_left_out, uint64_t n, bool look_agreed);
// The raw container of an input under kRawLookMin is never longer than
// xz -9 of it (plus its own bytes): where its trials chose other settings
// than the preset's (an extreme or a binary one, which a sample can favour
// wrongly: two DICOM files came out 1-2% past xz -9), the preset's runs
// whole beside them and the smaller is kept. From kRawLookMin on, where
// only the plain settings are tried, a second whole encode would double
// the raw side's CPU and memory. Under kRawLookMin a raw container planned
// stored (the look found nothing to gain) gets the preset's encode beside
// it too.
void keep_preset_candidate(PayloadPlan& plan, uint64_t n, int preset, bool covered);

}  // namespace qv5::detail
