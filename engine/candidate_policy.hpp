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
//   - both containers are projected from the plain preset's real encoded
//     lengths on the same spread samples, and a side is left out only
//     where those lengths, projected to the input's length, put it behind
//     the other by more than their own error (judge_sides); a side left
//     out runs no further trials, and where neither is, the same rule
//     is applied again once both sides' trials chose their settings;
//   - where both are encoded, the one projected shorter goes first and
//     the other stops as soon as its output passes the first's length
//     (from kEarlyStopMin, as soon as what it wrote shows it cannot win:
//     cannot_win, the raw side's one payload or the structured side's
//     streams together); a
//     structured container left out is still checked by its codec
//     rebuilding the original from its streams, and a raw container
//     written is checked by decoding it;
//   - the whole encodes of a side run in one pool, the longest first, so
//     that the longest never runs alone at the end.
// Every figure comes from the bytes alone, so the file written is the same
// on any worker count.
#pragma once

#include <atomic>
#include <cmath>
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
// With `profile`, also the pass's output so far after every
// kFastPassProfileStep bytes of input (from 0; the last entry at the end,
// the whole length): where the input costs more or less further on, as
// its own bytes show it, for a side's length projected from its head.
uint64_t fast_pass(BytesView data, std::vector<uint64_t>* profile = nullptr);
inline constexpr uint64_t kFastPassProfileStep = uint64_t(1) << 20;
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

// A side's length projected three ways from one trial of the plain preset
// on its spread sample (half from the input's head, half from its
// middle): from the real encoded length of the whole sample, of its head
// half and of its head quarter, each scaled to the whole input (the latter
// two from the same encode, flushed there: xz_compress_marked).
struct SampleLengths {
  uint64_t whole = 0, head = 0, quarter = 0;
};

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
  // That pass's output so far at every kFastPassProfileStep of payload `i`
  // (see fast_pass); empty where it had no whole pass.
  const std::vector<uint64_t>& fast_profile(size_t i) const { return fast_profile_[i]; }
  // What the whole look says of a projection from the sample: the fast
  // pass's length over the whole payload to its length over the sample,
  // scaled alike, at most 1 (1 where there is no look).
  double reach(size_t i) const;
  // The reach of payloads as their projections weigh them.
  double overall_reach(const std::vector<std::optional<uint64_t>>& projected) const;
  // Whether the look found payload `i` to have nothing to gain: it is then
  // planned stored, without trials (with PayloadOptions::flat_check).
  bool flat(size_t i) const { return flat_[i]; }
  // Each payload's length as look() projects it from its whole sample, and
  // as the same trial projects it from the sample's head half and head
  // quarter (see SampleLengths); the three are equal where the sample is
  // the whole payload. Nothing where look() has none. Asked before look(),
  // it costs no trial of its own.
  std::vector<std::optional<SampleLengths>> spread();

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
  std::vector<std::vector<uint64_t>> fast_profile_;
  std::vector<bool> flat_;
  bool flat_check_;
  // The plain preset's trial flushed at the sample's quarter and half:
  // the stream's length there (see spread).
  bool spread_wanted_ = false;
  std::vector<std::optional<std::pair<uint64_t, uint64_t>>> parts_;
  // What an .xz stream's end adds past its last flush: its index, footer
  // and padding, about this.
  static constexpr uint64_t kXzClosing = 24;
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
  both,        // the smaller written; the one projected shorter goes first
  structured,  // the raw container left out
  raw,         // the structured container left out
};
// How far apart the two sides are, as their samples measure it, and how
// far off that measure can be at the input's length.
struct Judgement {
  double gap = 0;    // ln(raw / structured), projected from the whole samples
  // What the sample shows that gap can be off by: the gap less how far
  // apart the two sides lie at their least favourable stretch, plus what
  // they must lie apart by; a side is left out where the gap passes it.
  double error = 0;
  Contest contest = Contest::both;
};
// The rule, in one sentence: a side is left out only where the input is
// longer than its sample and its sample's
// stretches (the whole, the head half, the head quarter, each encoded for
// real) put it longer than the other side by more than kLeastSampleError
// plus the gain it makes on the other per doubling of the stretch (where
// its middle still gains it anything), once for every doubling from the
// sample to the input and growing with each, taking each stretch
// against the same stretch of the other once nothing the sample does not
// show can move a side (both sides' settings chosen, and the whole look
// agreeing with both samples), and its shortest against the other's
// longest until then; every other side is encoded, and the one that runs
// second stops as soon as its output passes the finished length of the
// first.
//
// Both sides are projected from the same spread sample (see
// SampleLengths), so the projections' shared error (a sample compresses a
// little worse than its whole) cancels between them, and it cancels at
// each stretch alike: a head half lacks the reach of the rest of the
// sample on both sides. What does not cancel, the sample measures itself:
//   - where the input differs from place to place, or a side's length
//     swings from stretch to stretch, the stretches put the two sides
//     apart by different amounts, and the decision is taken on the least
//     of them; a loser whose head quarter swings short counts against
//     the leader's longer stretch;
//   - where one side gains more than the other from a longer reach (xz's
//     dictionary over records that repeat with changed numbers), it gains
//     more from the head quarter to the head half, and goes on gaining
//     with every doubling up to the input's length: the gap is projected
//     to the input's length by that gain and must still pass the least
//     error. A head quarter projects a side long for want of that reach,
//     so the leader's does not count. Records that repeat within the
//     sample (a file written twice, whose middle is its head) shorten the
//     whole sample once and are counted once: the whole look (fast_pass)
//     already carried repetition past the sample into both projections.
//
// Measured on renumbered sshd records once their settings were chosen,
// the gain carried forward at a constant rate is about right at 20 MiB
// (projected 2.5% behind, written 1.8%) and short past it, as a side's
// gain per doubling grows with the stretch: at 30 MiB projected 2.1%
// behind, written 1.3% ahead; at 50 MB, in one draw 1.1% behind and
// written 4.2% ahead, in another 2.1% behind and written 4.4% ahead (left
// out, the file written was the structured one, 3.9% past xz -9 of the
// input). Carried growing by kGainGrowth, the raw side is encoded at 20
// MiB and past it, and the one written second stops at the first's
// length. What the sample cannot show is thus bounded by what its head
// measures: the error a side is left out on grows with that gain and with
// the doublings to the input. A side whose middle gains it nothing meets
// new content further on, and nothing is carried: a log whose vocabulary
// keeps growing had its raw side projected 17% behind; encoded, it passed
// the structured side's length at 83% of the input.
// Before its settings are chosen, the raw side of the same records at 3 MB
// stood 9-10% behind at every like stretch, and its extreme settings took
// 7% off it: written, it came out 3.5% shorter.
//
// Three lengths from one encode are few draws: a side is never left out
// within kLeastSampleError. A JSON document of 2 MB whose detail thins out
// past its sample had its sample's lengths agree within 0.2% and the gap
// come out 1% off; a mixed log's sides lie 13% apart, an OSM extract's
// 70%.
inline constexpr double kLeastSampleError = 0.02;
// How much a side's gain per doubling of the stretch grows, of itself,
// with each doubling past the first (see judge_sides).
inline constexpr double kGainGrowth = 0.25;
// How a side's stretches stand against the other's: each against the
// same stretch of the other, or its shortest against the other's longest
// (head half or whole), which judge_sides' caller asks for while a side's
// length can still move by what the sample does not show.
enum class Stretches { widest, alike };
Judgement judge_sides(const SampleLengths& structured, const SampleLengths& raw, uint64_t n, uint64_t sample,
                      Stretches stretches);
// Whether a side encoded second, held to the first one's length `limit`,
// can no longer come out shorter, from what it has written so far. Its
// encode reports (input read, output written) each time its output grows
// (`seen`, in order); `profile` is the whole-input fast pass's output so
// far at every kFastPassProfileStep of the input (fast_pass), `n` the
// input's length. What it wrote is a bound only for what it read; the
// rest is projected at the rate it wrote the later half of what it read,
// against what the fast pass spent on that half, over what the fast pass
// spends on the rest (so that a tail that repeats the head, or holds
// other content, weighs as its own bytes show). That projection falls as
// a side's gain grows with the stretch: taken at half the input read
// too, the fall from there is carried over every doubling still to come,
// twice. The side stops only where what is left, from a quarter of the
// input on, still passes the limit by kEarlyStopMargin.
//
// Measured on the raw side (xz -9) every 2.5% of the input, from 8 MiB:
// a mixed log of 50 MB and a log whose vocabulary grows (30 MB) projected
// at most 1.8% and 4.2% past their real length, with no fall to carry;
// renumbered sshd records (30 MiB and 50 MB), whose gain grows, up to 8%
// past from a quarter of the input (12% at a fifth), falling by 2-6% a
// doubling, which the carried fall takes back; a log of sshd records then HDFS
// records (40 MB) 11% past, flat, as xz gains more on the sshd records
// than the fast pass does. Records that come again shuffled (an access
// log, 12 MB) projected 60% past, as xz gains far more on them than the
// fast pass: where the whole look found repetition past the sample, the
// caller does not ask.
inline constexpr double kEarlyStopMargin = 0.12;
inline constexpr uint64_t kEarlyStopMin = uint64_t(8) << 20;
bool cannot_win(const std::vector<std::pair<uint64_t, uint64_t>>& seen, const std::vector<uint64_t>& profile,
                uint64_t n, uint64_t limit);
// One whole encode of a side that writes several payloads (the
// structured side's streams), as far as it went.
struct EncodeProgress {
  size_t payload = 0;  // encodes of the same payload: the shortest is kept
  uint64_t n = 0;      // the payload's length
  // What it reported, (input read, output written), each time its output
  // grew, in order; nothing before it started or where it reports nothing.
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  // The fast pass's profile of the payload (see cannot_win above); null
  // where its look found records repeating past the sample, or it had none.
  const std::vector<uint64_t>* profile = nullptr;
  std::optional<uint64_t> ended;  // its length once it ended
};
// The same rule for a side of several payloads, held to the first side's
// length `limit` with them all together: an encode that ended counts its
// length; one from kEarlyStopMin and from a quarter of its payload read,
// with a profile, counts its projection as above; any other what it has
// written so far (a bound), nothing before it starts; of a payload's
// encodes the least counts. The side stops where the sum passes the limit
// by kEarlyStopMargin. For a single payload this is the rule above.
bool cannot_win(const std::vector<EncodeProgress>& encodes, uint64_t limit);
// Whether the whole-input look left a projection within kLookAgree of
// what its sample alone says; the report tells where it did not.
inline constexpr double kLookAgree = 0.10;
bool look_agrees(double reach);
// The profile payload `i` of `side`, encoded second, is judged by as it
// writes (cannot_win): where its whole-input look ran and found no
// records repeating past the sample; elsewhere none (xz gains far more on
// those than the fast pass shows), and it counts only what it wrote.
inline const std::vector<uint64_t>* stop_profile(const PayloadTrials& side, size_t i) {
  const std::vector<uint64_t>& profile = side.fast_profile(i);
  return !profile.empty() && look_agrees(side.reach(i)) ? &profile : nullptr;
}
// The same for every payload of a side of several (PayloadOptions::set_profiles).
inline std::vector<const std::vector<uint64_t>*> stop_profiles(const PayloadTrials& side, size_t payloads) {
  std::vector<const std::vector<uint64_t>*> out;
  for (size_t i = 0; i < payloads; ++i) out.push_back(stop_profile(side, i));
  return out;
}
// A side's look, payload by payload, as its three stretches' lengths
// (nothing where a payload had no trial), for the caller to project into
// the side's container.
struct SpreadStretches {
  std::vector<std::optional<uint64_t>> whole, head, quarter;
};
SpreadStretches spread_stretches(const std::vector<std::optional<SampleLengths>>& spread);
// The sample judge_sides takes for an input of n bytes.
uint64_t judged_sample(uint64_t n);
// The rule again once both sides' trials chose their settings: each side's
// look moved by what its settings changed on the whole sample (projected
// to `planned`), and `reach` of each side's whole-input look.
Judgement judge_as_planned(const SampleLengths& structured, uint64_t structured_planned, double structured_reach,
                           const SampleLengths& raw, uint64_t raw_planned, double raw_reach, uint64_t n);
// Whether a side left out on its samples is encoded after all, once the
// side written came out `written` bytes long: where it came out so far
// past its own estimate that the left-out side's estimate (`left_out`, the
// figure `judged` left it out on) no longer passes it by the error the
// judgement allowed, the samples that left it out did not see what made
// the written side long (a log whose head is sshd records and whose tail
// is HDFS records, 40 MB: the raw side came out 6.9% past its estimate,
// and the structured side left out on it 7.6% shorter than the raw one).
// It then runs second, held to the written side's length. Both lengths
// are those of the containers a whole-file compress writes; a file and
// each frame of a framed one are judged by this alone.
inline bool encode_after_all(const Judgement& judged, std::optional<uint64_t> left_out, uint64_t written) {
  return left_out && written > 0 &&
         std::log(static_cast<double>(*left_out) / static_cast<double>(written)) <= judged.error;
}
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
