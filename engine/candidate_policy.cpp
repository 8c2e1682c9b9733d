// The trials and the whole encodes of payloads, and the choice between the
// structured and the raw container.
#include "engine/candidate_policy.hpp"

#include <lzma.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_stableInBuffer
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace qv5::detail {

// The preset's dictionary, the cap of every sized one.
uint32_t preset_dict(uint32_t preset) {
  lzma_options_lzma opt;
  return lzma_lzma_preset(&opt, preset) ? uint32_t(64) << 20 : opt.dict_size;
}

XzSettings sized_settings(uint64_t n, uint32_t preset, bool covered) {
  XzSettings s;
  s.preset = preset;
  s.dict_size = xz_dict_for(n, preset_dict(preset));
  s.crc64 = !covered;
  return s;
}

std::vector<Candidate> candidates_for(uint64_t n, int preset, bool covered) {
  const uint32_t p = static_cast<uint32_t>(preset);
  XzSettings base = sized_settings(n, p, covered);
  if (n < kTinyPayload) {
    if (covered) return {{B_XZ, base}, {B_ZSTD, {}}, {B_STORED, {}}};
    return {{B_XZ, base}};
  }
  if (p != 9) return {{B_XZ, base}};
  std::vector<Candidate> out;
  for (const auto& c : XZ_CANDIDATES) {
    XzSettings s = base;
    s.extreme = c.extreme;
    s.lc = c.lc;
    s.lp = c.lp;
    s.pb = c.pb;
    out.push_back({B_XZ, s});
  }
  return out;
}

// The memory an xz encoder with `s` touches for `n` input bytes: its hash
// table (about twice the dictionary) and about ten bytes of match-finder
// state and window per input byte within the dictionary; never more than
// its whole state.
uint64_t xz_touched(const XzSettings& s, uint64_t n) {
  const uint64_t dict = s.dict_size ? s.dict_size : preset_dict(s.preset);
  return std::min<uint64_t>(xz_encoder_state(s), 2 * uint64_t(dict) + 10 * std::min<uint64_t>(n, dict) + (1 << 20));
}

uint64_t footprint(const Candidate& c, uint64_t n) {
  if (c.backend == B_STORED) return 0;
  if (c.backend == B_ZSTD) return zstd_encoder_footprint(n, 19);
  return xz_touched(c.xz, n);
}

Bytes run_candidate(const Candidate& c, BytesView data, const std::atomic<bool>* cancel,
                    const std::atomic<uint64_t>* out_limit) {
  if (c.backend == B_STORED) return Bytes(data);
  if (c.backend == B_ZSTD) return zstd_compress(data, 19);
  return xz_compress(data, c.xz, cancel, out_limit);
}

// A candidate as it is tried on a sample of `n` bytes: with a dictionary
// sized to the sample, as no match reaches further back than its start.
// The payload's own dictionary would cost its whole hash table (a 10 MB
// payload's 32 MiB, touched all over by a sample of 1 MiB) three times
// over while the trials run at once.
Candidate on_sample(Candidate c, uint64_t n) {
  if (c.backend == B_XZ) c.xz.dict_size = xz_dict_for(n, c.xz.dict_size ? c.xz.dict_size : preset_dict(c.xz.preset));
  return c;
}

// The bytes a payload's candidates are tried on when it is longer than
// the sample: half the sample from its head and half from its middle. A
// head alone misleads on a stream laid out in parts: a 16-bit image in byte
// planes shows only its near-constant high plane there, and the settings
// it chose came out 3% worse on the whole.
BytesView trial_bytes(BytesView data, size_t len, Bytes& hold) {
  if (len >= data.size()) return data;
  const size_t head = len / 2;
  hold.assign(data.substr(0, head));
  hold.append(data.substr(data.size() / 2, len - head));
  return hold;
}

uint64_t fast_pass(BytesView data, std::vector<uint64_t>* profile) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) throw std::bad_alloc();
  int window = 10;
  while (window < kFastPassWindowLog && (uint64_t(1) << window) < data.size()) ++window;
  auto set = [&](ZSTD_cParameter p, int v) {
    const size_t r = ZSTD_CCtx_setParameter(cctx.get(), p, v);
    if (ZSTD_isError(r)) throw ValueError(std::string("zstd: ") + ZSTD_getErrorName(r));
  };
  // Literals are left as they are: the pass measures what matches cover,
  // near and far, which is what the sample cannot show.
  set(ZSTD_c_compressionLevel, -1);
  set(ZSTD_c_windowLog, window);
  set(ZSTD_c_enableLongDistanceMatching, 1);
  set(ZSTD_c_ldmMinMatch, kFastPassMinMatch);
  set(ZSTD_c_ldmHashLog, std::clamp(window - 2, 6, kFastPassHashLog));
  set(ZSTD_c_ldmHashRateLog, kFastPassHashRateLog);
  // The input is read where it lies, and only the output's length is kept:
  // the pass holds neither a copy of its input nor its output.
  set(ZSTD_c_stableInBuffer, 1);
  ZSTD_CCtx_setPledgedSrcSize(cctx.get(), data.size());
  Bytes out(size_t(1) << 17, '\0');
  // With a profile the input is handed over a step at a time (the same
  // buffer, growing: its bytes stay where they lie), and the output so far
  // is noted at each step.
  const size_t step = profile ? size_t(kFastPassProfileStep) : data.size();
  ZSTD_inBuffer in{data.data(), std::min(step, data.size()), 0};
  uint64_t total = 0;
  if (profile) profile->assign(1, 0);
  for (;;) {
    const bool last = in.size == data.size();
    size_t left = 1;
    while (last ? left != 0 : in.pos < in.size) {
      // A pass over a large input takes seconds: work called off stops
      // here (core/cancel.hpp).
      cancel_point();
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      left = ZSTD_compressStream2(cctx.get(), &ob, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) throw ValueError(std::string("zstd: ") + ZSTD_getErrorName(left));
      total += ob.pos;
    }
    if (profile) profile->push_back(total);
    if (last) break;
    in.size = std::min(in.size + step, data.size());
  }
  return total;
}

bool nothing_to_gain(uint64_t n, uint64_t sample_len, uint64_t sample_entropy, uint64_t whole_fast) {
  if (n < kFlatMin || sample_len == 0) return false;
  return static_cast<double>(sample_entropy) >= static_cast<double>(sample_len) * (1.0 - kFlatSampleGain) &&
         static_cast<double>(whole_fast) >= static_cast<double>(n) * (1.0 - kFlatWholeGain);
}

size_t pick_trial_winner(const std::vector<TrialResult>& tried) {
  // The smallest candidate, and the smallest without the extreme mode; ties
  // go to the earlier candidate.
  const TrialResult* best = nullptr;
  const TrialResult* plain = nullptr;
  auto smaller = [](const TrialResult* at, const TrialResult& t) {
    return !at || t.size < at->size || (t.size == at->size && t.cand < at->cand);
  };
  for (const TrialResult& t : tried) {
    if (smaller(best, t)) best = &t;
    if (!t.extreme && smaller(plain, t)) plain = &t;
  }
  // The whole payload in extreme mode costs three times the encode, and on
  // repetitive text up to nine: it is only worth it when the sample shows
  // it saving a clear share.
  if (best->extreme && plain &&
      static_cast<double>(best->size) > static_cast<double>(plain->size) * (1.0 - kExtremeMinGain))
    return plain->cand;
  return best->cand;
}

namespace {

// An xz payload keeps the id it was asked for (any id but zstd and stored
// means xz).
int id_of(const Candidate& c, int backend) { return c.backend == B_XZ ? backend : c.backend; }

uint64_t scaled(uint64_t sample_out, uint64_t sample_in, uint64_t whole_in) {
  if (sample_in == 0 || sample_in >= whole_in) return sample_out;
  return static_cast<uint64_t>(static_cast<double>(sample_out) * static_cast<double>(whole_in) /
                               static_cast<double>(sample_in));
}

}  // namespace

PayloadTrials::PayloadTrials(const std::vector<BytesView>& inputs, int backend, int preset, ThreadPool* pool,
                             MemoryBudget* budget, const PayloadOptions& po, bool extreme)
    : inputs_(inputs), backend_(backend), pool_(pool), budget_(budget), cancel_(po.cancel), extreme_(extreme),
      cands_(inputs.size()), tried_(inputs.size()), whole_(inputs.size()), fast_whole_(inputs.size()),
      fast_sample_(inputs.size()), fast_profile_(inputs.size()), flat_(inputs.size(), false),
      flat_check_(po.flat_check), parts_(inputs.size()) {
  // Payloads of other back ends, and out-of-range presets (the library's
  // error), take the plain path.
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (backend == B_STORED || backend == B_ZSTD || preset < 0 || preset > 9) continue;
    cands_[i] = candidates_for(inputs_[i].size(), preset, po.covered);
  }
}

size_t PayloadTrials::sample_len(size_t i) const {
  return std::min(inputs_[i].size(), trial_sample(inputs_[i].size()));
}

bool PayloadTrials::whole_trial(size_t i) const { return inputs_[i].size() <= trial_sample(inputs_[i].size()); }

void PayloadTrials::take(std::vector<std::pair<size_t, size_t>> jobs) {
  if (jobs.empty()) return;
  // Longest first so that the long ones start early.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [&](const auto& a, const auto& b) { return sample_len(a.first) > sample_len(b.first); });
  std::vector<std::vector<uint64_t>> marked(jobs.size());
  std::vector<Bytes> res = map_ordered<Bytes>(pool_, jobs.size(), [&](size_t k) {
    const auto [i, cand] = jobs[k];
    Bytes hold;
    const BytesView data = trial_bytes(inputs_[i], sample_len(i), hold);
    const Candidate c = on_sample(cands_[i][cand], data.size());
    MemoryBudget::Lease lease = MemoryBudget::acquire(budget_, footprint(c, data.size()));
    // The plain preset's trial, where the spread is asked for, also tells
    // the lengths of the sample's first quarter and first half: flushed
    // there, one encode gives all three.
    if (cand == 0 && spread_wanted_ && c.backend == B_XZ && !whole_trial(i))
      return xz_compress_marked(data, c.xz, {data.size() / 4, data.size() / 2}, marked[k], cancel_);
    return run_candidate(c, data, cancel_);
  });
  for (size_t k = 0; k < jobs.size(); ++k) {
    const auto [i, cand] = jobs[k];
    if (marked[k].size() == 2) parts_[i] = std::pair{marked[k][0], marked[k][1]};
    tried_[i].push_back({cand, res[k].size(), cands_[i][cand].xz.extreme});
    if (whole_trial(i)) whole_[i].emplace_back(cand, std::move(res[k]));
  }
}

void PayloadTrials::look_whole() {
  enum Pass { whole, sample, entropy };
  std::vector<std::pair<size_t, Pass>> jobs;
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (cands_[i].empty()) continue;
    if (!whole_trial(i)) {
      jobs.emplace_back(i, whole);
      jobs.emplace_back(i, sample);
    }
    if (flat_check_ && inputs_[i].size() >= kFlatMin) jobs.emplace_back(i, entropy);
  }
  const std::vector<uint64_t> got = map_ordered<uint64_t>(pool_, jobs.size(), [&](size_t k) -> uint64_t {
    const auto [i, pass] = jobs[k];
    Bytes hold;
    const BytesView sampled = trial_bytes(inputs_[i], sample_len(i), hold);
    if (pass == whole) return fast_pass(inputs_[i], &fast_profile_[i]);
    if (pass == sample) return fast_pass(sampled);
    return zstd_compress(sampled, 1).size();
  });
  std::vector<std::optional<uint64_t>> entropy_of(inputs_.size());
  for (size_t k = 0; k < jobs.size(); ++k) {
    const auto [i, pass] = jobs[k];
    (pass == whole ? fast_whole_ : pass == sample ? fast_sample_ : entropy_of)[i] = got[k];
  }
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (!entropy_of[i]) continue;
    // All of a short payload is its own sample: one pass tells.
    const uint64_t far = fast_whole_[i] ? *fast_whole_[i] : fast_pass(inputs_[i]);
    flat_[i] = nothing_to_gain(inputs_[i].size(), sample_len(i), *entropy_of[i], far);
  }
}

double PayloadTrials::reach(size_t i) const {
  if (!fast_whole_[i] || !fast_sample_[i] || *fast_sample_[i] == 0) return 1.0;
  const double sample_scaled = static_cast<double>(*fast_sample_[i]) * static_cast<double>(inputs_[i].size()) /
                               static_cast<double>(sample_len(i));
  // Only ever lowered: a whole that gains less than its sample (a file
  // whose parts differ) was projected well enough from the sample's two
  // places; raised, a 13 MB OSM extract had both sides encoded at three
  // times the CPU.
  return std::min(1.0, static_cast<double>(*fast_whole_[i]) / sample_scaled);
}

uint64_t PayloadTrials::projected(size_t i, uint64_t sample_out) const {
  const uint64_t plain = scaled(sample_out, sample_len(i), inputs_[i].size());
  if (whole_trial(i)) return plain;
  return static_cast<uint64_t>(std::llround(static_cast<double>(plain) * reach(i)));
}

std::vector<std::optional<uint64_t>> PayloadTrials::look() {
  if (!looked_) {
    looked_ = true;
    look_whole();
    // A tiny payload with a single candidate (one read without the file's
    // digest) is encoded here, as it costs next to nothing: its length is
    // then known exactly, and so is the stream set's.
    std::vector<std::pair<size_t, size_t>> first;
    for (size_t i = 0; i < inputs_.size(); ++i)
      if (flat_[i]) continue;
      else if (cands_[i].size() > 1 || (cands_[i].size() == 1 && inputs_[i].size() < kTinyPayload))
        first.emplace_back(i, 0);
    take(std::move(first));
  }
  std::vector<std::optional<uint64_t>> out(inputs_.size());
  for (size_t i = 0; i < inputs_.size(); ++i)
    if (flat_[i]) out[i] = inputs_[i].size();
    else for (const TrialResult& t : tried_[i])
      if (t.cand == 0) out[i] = projected(i, t.size);
  return out;
}

std::vector<std::optional<SampleLengths>> PayloadTrials::spread() {
  if (!looked_) spread_wanted_ = true;
  const std::vector<std::optional<uint64_t>> whole = look();
  std::vector<std::optional<SampleLengths>> out(inputs_.size());
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (!whole[i]) continue;
    out[i] = SampleLengths{*whole[i], *whole[i], *whole[i]};
    if (!parts_[i]) continue;
    // A stretch's length as the flush left it lacks the stream's closing
    // bytes (its index and footer), which the whole trial has.
    const uint64_t len = sample_len(i);
    auto as_whole = [&](uint64_t out_so_far, uint64_t part_len) {
      return static_cast<uint64_t>(std::llround(
          static_cast<double>(scaled(out_so_far + kXzClosing, part_len, inputs_[i].size())) * reach(i)));
    };
    out[i]->head = as_whole(parts_[i]->second, len / 2);
    out[i]->quarter = as_whole(parts_[i]->first, len / 4);
  }
  return out;
}

std::vector<PayloadPlan> PayloadTrials::plan() {
  look();
  // Several candidates: the plain ones are tried on a sample of the payload
  // (all of it when it is no longer than the sample); then the extreme twin
  // of their winner, and the binary extreme one on payloads up to
  // kExtremeMaxPayload.
  std::vector<std::pair<size_t, size_t>> plain;
  for (size_t i = 0; i < inputs_.size(); ++i)
    if (cands_[i].size() > 1 && !flat_[i])
      for (size_t c = 1; c < cands_[i].size(); ++c)
        if (!cands_[i][c].xz.extreme) plain.emplace_back(i, c);
  take(std::move(plain));
  std::vector<std::pair<size_t, size_t>> extremes;
  for (size_t i = 0; extreme_ && i < inputs_.size(); ++i) {
    // Tiny payloads try other back ends instead.
    if (tried_[i].empty() || cands_[i].size() != std::size(XZ_CANDIDATES)) continue;
    const size_t twin = extreme_twin(pick_trial_winner(tried_[i]));
    const size_t binary = extreme_twin(2);
    if (inputs_[i].size() <= kExtremeMaxPayload && twin != binary) extremes.emplace_back(i, binary);
    extremes.emplace_back(i, twin);
  }
  take(std::move(extremes));
  std::vector<PayloadPlan> plans(inputs_.size());
  for (size_t i = 0; i < inputs_.size(); ++i) {
    PayloadPlan& plan = plans[i];
    if (cands_[i].empty()) continue;  // the plain path
    if (flat_[i]) {
      // Nothing to gain: stored as it is, at no encode's cost.
      plan.whole = {{B_STORED, {}}};
      plan.projected = inputs_[i].size();
      continue;
    }
    if (tried_[i].empty()) {
      plan.whole = cands_[i];  // a single candidate: nothing to try
      continue;
    }
    const size_t winner = pick_trial_winner(tried_[i]);
    if (whole_[i].empty()) {
      plan.whole = {cands_[i][winner]};
      for (const TrialResult& t : tried_[i])
        if (t.cand == winner) plan.projected = projected(i, t.size);
      continue;
    }
    // Every candidate tried was encoded whole: the smallest is kept, as its
    // cost is already paid.
    auto& w = whole_[i];
    size_t pick = 0;
    for (size_t k = 1; k < w.size(); ++k)
      if (w[k].second.size() < w[pick].second.size() ||
          (w[k].second.size() == w[pick].second.size() && w[k].first < w[pick].first))
        pick = k;
    plan.done = Encoded{id_of(cands_[i][w[pick].first], backend_), std::move(w[pick].second)};
    plan.projected = plan.done->payload.size();
    w.clear();
  }
  return plans;
}

std::vector<PayloadPlan> plan_payloads(const std::vector<BytesView>& inputs, int backend, int preset,
                                       ThreadPool* pool, MemoryBudget* budget, const PayloadOptions& po,
                                       bool extreme) {
  return PayloadTrials(inputs, backend, preset, pool, budget, po, extreme).plan();
}

std::vector<Encoded> carry_out(const std::vector<BytesView>& inputs, std::vector<PayloadPlan> plans, int backend,
                               int preset, ThreadPool* pool, MemoryBudget* budget, const PayloadOptions& po) {
  const std::atomic<bool>* cancel = po.cancel;
  std::vector<Encoded> out(inputs.size());
  struct Job {
    size_t input;
    size_t cand;  // SIZE_MAX: the plain path
  };
  std::vector<Job> full;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (plans[i].done) {
      out[i] = std::move(*plans[i].done);
      continue;
    }
    if (plans[i].whole.empty()) {
      full.push_back({i, SIZE_MAX});
      continue;
    }
    for (size_t c = 0; c < plans[i].whole.size(); ++c) full.push_back({i, c});
  }
  // The longest first: it never runs alone at the end.
  std::stable_sort(full.begin(), full.end(),
                   [&](const Job& a, const Job& b) { return inputs[a.input].size() > inputs[b.input].size(); });
  // The outputs of all the encodes so far, against po.total_out_limit.
  std::atomic<uint64_t> total_out{0};
  std::atomic<bool> over{false};
  // Where asked, what the set's encodes wrote, judged together each time
  // one's output grows (cannot_win): the payloads done in the trials
  // first, then one entry per job.
  const bool set_judged = po.total_out_limit && po.set_profiles.size() == inputs.size();
  std::mutex set_mu;
  std::vector<EncodeProgress> set_progress;
  size_t set_jobs_at = 0;
  if (set_judged) {
    for (size_t i = 0; i < inputs.size(); ++i)
      if (plans[i].done) set_progress.push_back({i, inputs[i].size(), {}, nullptr, out[i].payload.size()});
    set_jobs_at = set_progress.size();
    for (const Job& j : full)
      set_progress.push_back({j.input, inputs[j.input].size(), {}, po.set_profiles[j.input], {}});
  }
  auto encode_job = [&](size_t k, BytesView data, const std::atomic<uint64_t>* limit) -> Encoded {
    const Job& j = full[k];
    const bool counted = po.total_out_limit != nullptr;
    // The set is past its limit: nothing more of it is worth encoding.
    if (counted && over) return Encoded{backend, Bytes(), true};
    // This encode's output as last counted into total_out.
    uint64_t mine = 0;
    auto count = [&](uint64_t out_bytes) {
      const uint64_t now = total_out += out_bytes - mine;
      mine = out_bytes;
      if (now > po.total_out_limit->load()) over = true;
    };
    Encoded e{backend, Bytes()};
    if (j.cand == SIZE_MAX) {
      MemoryBudget::Lease lease = MemoryBudget::acquire(budget, encoder_footprint(data.size(), backend, preset));
      e = Encoded{backend, backend_compress(data, backend, preset, cancel)};
    } else {
      const Candidate& c = plans[j.input].whole[j.cand];
      const int id = id_of(c, backend);
      MemoryBudget::Lease lease = MemoryBudget::acquire(budget, footprint(c, data.size()));
      if (c.backend != B_XZ || (!limit && !counted)) {
        e = Encoded{id, run_candidate(c, data, cancel, limit)};
      } else {
        // How far it read, for a report of where it stopped; and its output
        // so far counted against the set's limit.
        uint64_t read = 0;
        std::vector<std::pair<uint64_t, uint64_t>> seen;
        const bool judged = limit && limit == po.last_out_limit && po.last_hopeless;
        const XzProgress progress = [&](uint64_t in, uint64_t out_bytes) {
          read = in;
          if (judged && (seen.empty() || seen.back().second != out_bytes)) {
            seen.emplace_back(in, out_bytes);
            if (po.last_hopeless(seen)) return false;
          }
          if (!counted) return true;
          count(out_bytes);
          if (set_judged && !over) {
            const std::lock_guard<std::mutex> hold(set_mu);
            auto& mine_seen = set_progress[set_jobs_at + k].seen;
            if (mine_seen.empty() || mine_seen.back().second != out_bytes) {
              mine_seen.emplace_back(in, out_bytes);
              if (!over && cannot_win(set_progress, po.total_out_limit->load())) {
                if (po.set_gave_up) *po.set_gave_up = true;
                over = true;
              }
            }
          }
          return !over;
        };
        e = Encoded{id, xz_compress(data, c.xz, cancel, limit, &progress)};
        if (e.payload.empty() && !data.empty()) e.read = read;
      }
    }
    if (counted) {
      if (e.payload.empty() && !data.empty())
        e.stopped = true;
      else
        count(e.payload.size());
    }
    if (set_judged && !e.stopped) {
      const std::lock_guard<std::mutex> hold(set_mu);
      set_progress[set_jobs_at + k].ended = e.payload.size();
    }
    return e;
  };
  std::vector<Encoded> res = map_ordered<Encoded>(pool, full.size(), [&](size_t k) {
    const Job& j = full[k];
    const BytesView data = inputs[j.input];
    const bool last = j.input + 1 == inputs.size() && po.last_out_limit;
    const std::atomic<uint64_t>* limit = last ? po.last_out_limit : po.out_limit;
    Encoded e = encode_job(k, data, limit);
    if (last && e.backend != B_STORED && e.backend != B_ZSTD && e.payload.empty() && !data.empty()) e.stopped = true;
    return e;
  });
  if (over) {
    // Past the limit: every encode counts as stopped, whatever finished.
    for (Encoded& e : res) e.stopped = true;
  }
  std::vector<size_t> chosen(inputs.size(), SIZE_MAX);
  for (size_t k = 0; k < full.size(); ++k) {
    const size_t i = full[k].input;
    const size_t c = full[k].cand == SIZE_MAX ? 0 : full[k].cand;
    const bool first = chosen[i] == SIZE_MAX;
    // A stopped encode never wins over one that ended.
    const bool better = !res[k].stopped && (out[i].stopped || res[k].payload.size() < out[i].payload.size());
    if (first || better ||
        (res[k].stopped == out[i].stopped && res[k].payload.size() == out[i].payload.size() && c < chosen[i])) {
      out[i] = std::move(res[k]);
      chosen[i] = c;
    } else {
      Bytes().swap(res[k].payload);
    }
  }
  return out;
}

double PayloadTrials::overall_reach(const std::vector<std::optional<uint64_t>>& projected) const {
  double corrected = 0, plain = 0;
  for (size_t i = 0; i < inputs_.size() && i < projected.size(); ++i) {
    if (!projected[i]) continue;
    corrected += static_cast<double>(*projected[i]);
    plain += static_cast<double>(*projected[i]) / reach(i);
  }
  return plain > 0 ? corrected / plain : 1.0;
}

namespace {

// The least length one encode can still come out at, as cannot_win counts
// it: see there.
double least_length(const std::vector<std::pair<uint64_t, uint64_t>>& seen, const std::vector<uint64_t>* fast,
                    uint64_t n) {
  if (seen.empty()) return 0;
  const double written = static_cast<double>(seen.back().second);
  const uint64_t read = seen.back().first;
  if (!fast || n < kEarlyStopMin || fast->size() < 2 || read < n / 4 || read >= n) return written;
  const std::vector<uint64_t>& profile = *fast;
  // The fast pass's output at input p, between its steps as a straight line.
  auto fast_at = [&](uint64_t p) {
    const double at = static_cast<double>(p) / static_cast<double>(kFastPassProfileStep);
    const size_t k = static_cast<size_t>(at);
    if (k + 1 >= profile.size()) return static_cast<double>(profile.back());
    const double from = static_cast<double>(profile[k]), to = static_cast<double>(profile[k + 1]);
    return from + (at - static_cast<double>(k)) * (to - from);
  };
  // The last report at or before p.
  auto upto = [&](uint64_t p) {
    auto it = std::upper_bound(seen.begin(), seen.end(), p,
                               [](uint64_t v, const std::pair<uint64_t, uint64_t>& r) { return v < r.first; });
    return it == seen.begin() ? std::pair<uint64_t, uint64_t>(0, 0) : *(it - 1);
  };
  const double fast_end = static_cast<double>(profile.back());
  // The length projected from what it wrote up to `at`.
  auto projected = [&](std::pair<uint64_t, uint64_t> at) -> std::optional<double> {
    const auto from = upto(at.first / 2);
    const double fast_spent = fast_at(at.first) - fast_at(from.first);
    if (fast_spent <= 0 || at.second <= from.second) return std::nullopt;
    const double rate = static_cast<double>(at.second - from.second) / fast_spent;
    return static_cast<double>(at.second) + rate * std::max(0.0, fast_end - fast_at(at.first));
  };
  const std::optional<double> now = projected(seen.back()), half = projected(upto(read / 2));
  if (!now || !half) return written;
  const double left = std::log2(static_cast<double>(n) / static_cast<double>(read));
  return std::max(written, *now - 2.0 * std::max(0.0, *half - *now) * left);
}

}  // namespace

bool cannot_win(const std::vector<EncodeProgress>& encodes, uint64_t limit) {
  // Of each payload's encodes, the least. Sorted by payload rather than
  // looked up, as it runs on every report of every encode: a table of
  // thousands of columns would otherwise pay their square each time.
  std::vector<std::pair<size_t, double>> each;
  each.reserve(encodes.size());
  for (const EncodeProgress& e : encodes)
    each.emplace_back(e.payload, e.ended ? static_cast<double>(*e.ended) : least_length(e.seen, e.profile, e.n));
  std::sort(each.begin(), each.end());
  double sum = 0;
  for (size_t k = 0; k < each.size(); ++k)
    if (k == 0 || each[k].first != each[k - 1].first) sum += each[k].second;  // the least of its payload
  return sum > static_cast<double>(limit) * (1.0 + kEarlyStopMargin);
}

bool cannot_win(const std::vector<std::pair<uint64_t, uint64_t>>& seen, const std::vector<uint64_t>& profile,
                uint64_t n, uint64_t limit) {
  if (seen.empty() || n < kEarlyStopMin || profile.size() < 2) return false;
  return least_length(seen, &profile, n) > static_cast<double>(limit) * (1.0 + kEarlyStopMargin);
}

bool look_agrees(double reach) { return std::fabs(reach - 1.0) <= kLookAgree; }

SpreadStretches spread_stretches(const std::vector<std::optional<SampleLengths>>& spread) {
  SpreadStretches out;
  for (const auto& l : spread) {
    out.whole.push_back(l ? std::optional<uint64_t>(l->whole) : std::nullopt);
    out.head.push_back(l ? std::optional<uint64_t>(l->head) : std::nullopt);
    out.quarter.push_back(l ? std::optional<uint64_t>(l->quarter) : std::nullopt);
  }
  return out;
}

uint64_t judged_sample(uint64_t n) { return std::min<uint64_t>(n, trial_sample(n)); }

Judgement judge_as_planned(const SampleLengths& structured, uint64_t structured_planned, double structured_reach,
                           const SampleLengths& raw, uint64_t raw_planned, double raw_reach, uint64_t n) {
  auto as_planned = [](SampleLengths l, uint64_t planned) {
    const double f = static_cast<double>(planned) / static_cast<double>(std::max<uint64_t>(l.whole, 1));
    l.head = static_cast<uint64_t>(std::llround(static_cast<double>(l.head) * f));
    l.quarter = static_cast<uint64_t>(std::llround(static_cast<double>(l.quarter) * f));
    l.whole = planned;
    return l;
  };
  // Stretch against like stretch only where nothing the sample does not
  // show is left to move a side: the settings are chosen now, and the
  // whole look must have agreed with both samples. Where it found records
  // repeating past the sample, it corrected both sides alike, and xz's
  // dictionary can still gain far more on one of them (an access log
  // whose records come again in a fresh order, 12 MB: the look took 20%
  // off both; written, the raw side came out 35% below its projection,
  // the structured side 23%, and the raw one 3.8% shorter).
  const Stretches stretches =
      look_agrees(raw_reach) && look_agrees(structured_reach) ? Stretches::alike : Stretches::widest;
  return judge_sides(as_planned(structured, structured_planned), as_planned(raw, raw_planned), n, judged_sample(n),
                     stretches);
}

void keep_preset_candidate(PayloadPlan& plan, uint64_t n, int preset, bool covered) {
  if (plan.done || plan.whole.size() != 1 || n >= kRawLookMin || preset < 0 || preset > 9) return;
  // Planned stored as the look found nothing to gain: xz at the preset
  // beside it, the smaller kept.
  if (plan.whole[0].backend == B_STORED) {
    plan.whole.push_back(candidates_for(n, preset, covered)[0]);
    return;
  }
  if (plan.whole[0].backend != B_XZ || preset != 9) return;
  const Candidate preset_cand = candidates_for(n, preset, covered)[0];
  const XzSettings& w = plan.whole[0].xz;
  const XzSettings& p = preset_cand.xz;
  if (w.extreme == p.extreme && w.lc == p.lc && w.lp == p.lp && w.pb == p.pb) return;
  plan.whole.push_back(preset_cand);
}

bool raw_plain_only(uint64_t n, int backend, int preset) {
  return backend != B_STORED && backend != B_ZSTD && preset == 9 && n >= kRawLookMin;
}

Judgement judge_sides(const SampleLengths& structured, const SampleLengths& raw, uint64_t n, uint64_t sample,
                      Stretches stretches) {
  Judgement j;
  auto ln = [](uint64_t a, uint64_t b) {
    return std::log(static_cast<double>(std::max<uint64_t>(a, 1)) / static_cast<double>(std::max<uint64_t>(b, 1)));
  };
  j.gap = ln(raw.whole, structured.whole);
  const bool raw_behind = j.gap >= 0;
  const SampleLengths& loser = raw_behind ? raw : structured;
  const SampleLengths& leader = raw_behind ? structured : raw;
  // The leader's head quarter projects it long for want of reach, which
  // `narrowing` weighs, and never counts. The loser's head quarter, which
  // can swing short of the rest, stands against the leader's longer of its
  // whole and head half.
  const uint64_t leader_high = std::max(leader.whole, leader.head);
  double apart = ln(loser.quarter, leader_high);
  if (stretches == Stretches::alike) {
    // Stretch against like stretch, so that what both lack at a shorter
    // one (the reach of the rest of the sample) cancels.
    apart = std::min({apart, ln(loser.whole, leader.whole), ln(loser.head, leader.head)});
  } else {
    // The loser at its shortest against the leader at its longest: the
    // widest the stretches set the two sides apart by.
    apart = std::min({apart, ln(loser.whole, leader_high), ln(loser.head, leader_high)});
  }
  // What a side gains from one doubling of the stretch encoded (its head
  // quarter's projection against its head half's): a longer reach only
  // ever shortens a side, so one longer at its half met other content and
  // gained nothing. The loser gaining more than the leader narrows the gap
  // with every doubling from the sample to the input.
  auto gain = [&](const SampleLengths& l) { return std::max(0.0, ln(l.quarter, l.head)); };
  // The same doubling at a distance: the head half against the whole
  // sample, whose other half lies in the input's middle. Where the loser
  // gains nothing there, what lies further on brings it content the head
  // did not have (a log whose vocabulary keeps growing: a new template of
  // new words every 400 lines), and the gain of the head's stretches is
  // not carried forward: carried, it kept both sides of such a log of 30
  // MB encoded, the raw one through 83% of the input, at 2.3 times the CPU
  // of the structured one alone, for the same bytes.
  const bool gains_far = ln(loser.head, loser.whole) > 0;
  const double narrowing = gains_far ? std::max(0.0, gain(loser) - gain(leader)) : 0.0;
  const double doublings = sample > 0 && n > sample ? std::log2(static_cast<double>(n) / static_cast<double>(sample)) : 0;
  // The gap projected to the input's length must still pass the sample's
  // least error. A side's gain per doubling grows with the stretch, which
  // the head's stretches do not show: carried forward as it stands there,
  // renumbered sshd records' raw side came out 22% shorter against the
  // other than its sample carried 5.6 doublings put it (17%), and at 30
  // MiB 1.3% ahead where projected 2.1% behind. It is carried forward
  // growing by kGainGrowth of itself every doubling past the first.
  const double carried = doublings * (1.0 + kGainGrowth * std::max(0.0, doublings - 1.0) / 2.0);
  const double needed = kLeastSampleError + narrowing * carried;
  // As one figure beside the gap: the gap must pass it for a side to be
  // left out.
  j.error = std::fabs(j.gap) - apart + needed;
  // An input no longer than its sample: each side's trials are its whole
  // encodes, at milliseconds each, and a side left out would never run the
  // trials that choose its settings (on a VCF of 8 KB the structured side's
  // look, every stream in xz at the preset, stood 60% past the raw side;
  // its trials, which store or zstd its small streams, took 37% off it and
  // it came out 2.5% shorter). Both run, and the smaller is written: the
  // error allowed is never less than the gap.
  if (n <= sample) {
    j.error = std::max(j.error, std::fabs(j.gap));
    return j;
  }
  if (apart > needed) j.contest = raw_behind ? Contest::structured : Contest::raw;
  return j;
}

}  // namespace qv5::detail
