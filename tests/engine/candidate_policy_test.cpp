// The candidate policy: which containers a compress encodes whole, and the
// staged trials it decides from.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "bench/shapes.hpp"
#include "core/numfmt.hpp"
#include "engine/candidate_policy.hpp"
#include "tests/codecs/dicom_codec/dicom_writer.hpp"
#include "tests/engine/support.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_codec.hpp"

namespace qv5 {
namespace {

using test::TempDir;

const std::string kQv5 = QV5_BIN_DIR "/qv5";

bool available(const std::string& domain) {
  try {
    make_codec(domain);
    return true;
  } catch (const CodecUnavailable&) {
    return false;
  }
}

// sshd records whose structured container is far shorter than the raw one.
Bytes logins(size_t lines) {
  static const char* users[] = {"root", "admin", "oracle", "test", "guest", "ubuntu"};
  Bytes out;
  uint32_t x = 777;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  uint32_t t = 0;
  char line[160];
  for (size_t i = 0; i < lines; ++i) {
    t += next() % 5;
    const int n = std::snprintf(line, sizeof line,
                                "Dec %2u %02u:%02u:%02u host sshd[%u]: Failed password for %s from 10.%u.%u.%u "
                                "port %u ssh2\n",
                                10 + t / 86400 % 5, t / 3600 % 24, t / 60 % 60, t % 60, 20000 + next() % 9000,
                                users[next() % 6], next() % 256, next() % 256, next() % 256, 1024 + next() % 60000);
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

// A side is left out only where its sample's stretches put it past the
// other side by more than the least error plus the gain it makes on the
// other per doubling from the head quarter to the head half, once for
// every doubling from the sample to the input: each stretch against the
// same stretch of the other where the caller asks for that, otherwise its
// shortest against the other's longest (head half, whole). Lengths are
// {whole sample, head half, head quarter}, each projected to the input;
// the sample is the one a compress takes.
TEST(CandidatePolicy, ASideIsLeftOutOnlyWhereItsSamplesPutItBehindByMoreThanTheirError) {
  using detail::Contest;
  constexpr uint64_t S = uint64_t(1) << 20;
  const struct {
    const char* what;
    detail::SampleLengths structured, raw;
    uint64_t n;
    Contest want;
    detail::Stretches stretches = detail::Stretches::widest;
  } cases[] = {
      // The stretches agree: the least error decides.
      {"within the least error", {100'000, 100'000, 100'000}, {101'900, 101'900, 101'900}, S, Contest::both},
      {"past the least error", {100'000, 100'000, 100'000}, {102'100, 102'100, 102'100}, S, Contest::structured},
      {"past the least error, structured longer", {102'100, 102'100, 102'100}, {100'000, 100'000, 100'000}, S,
       Contest::raw},
      {"equal", {100'000, 100'000, 100'000}, {100'000, 100'000, 100'000}, 64 * S, Contest::both},
      // Measured on a mixed log of 10 MB: the stretches agree, at any
      // length.
      {"a mixed log, at 200 MB", {1'104'890, 1'119'949, 1'141'108}, {1'255'694, 1'269'628, 1'275'690}, 200 * S,
       Contest::structured},
      // The leader's head half 10% longer than its whole sample: a 5% gap
      // is within how far the places differ; a 20% one is not.
      {"the places differ by more than the gap", {100'000, 110'000, 110'000}, {105'000, 105'000, 105'000}, S,
       Contest::both},
      {"the places differ by less than the gap", {100'000, 110'000, 110'000}, {125'000, 125'000, 125'000}, S,
       Contest::structured},
      // The loser shorter at one stretch than the leader is at its
      // longest: measured on a table of 1.4 MB whose rows repeat with
      // changed numbers, where the structured side, projected 22% longer,
      // comes out over 5% shorter.
      {"the loser shorter at its head quarter", {517'616, 537'671, 318'404}, {425'750, 418'008, 424'264},
       1'433'600, Contest::both},
      {"the loser shorter at its head half", {100'000, 100'000, 100'000}, {110'000, 99'000, 112'000}, 64 * S,
       Contest::both},
      // The raw side gains 3% a doubling more than the structured one
      // (records that repeat with changed numbers), at its head and at a
      // distance alike: two doublings past the sample the 10% gap still
      // stands; six past it, it does not.
      {"the loser gains, the input two doublings longer", {100'000, 100'000, 100'000}, {110'000, 113'500, 117'000},
       4 * S, Contest::structured},
      {"the loser gains, the input six doublings longer", {100'000, 100'000, 100'000}, {110'000, 113'500, 117'000},
       64 * S, Contest::both},
      {"the structured loser gains", {110'000, 113'500, 117'000}, {100'000, 100'000, 100'000}, 64 * S, Contest::both},
      {"the structured loser gains, two doublings", {110'000, 113'500, 117'000}, {100'000, 100'000, 100'000}, 4 * S,
       Contest::raw},
      // The loser gains at its head but nothing at a distance: the input's
      // middle brings it content its head did not have, and the gain is
      // not carried forward.
      {"the loser gains at its head only", {100'000, 100'000, 100'000}, {110'000, 106'000, 113'500}, 64 * S,
       Contest::structured},
      // Measured: a log of 30 MB whose vocabulary keeps growing (a new
      // template of new words every 400 lines), at the look and once the
      // settings were chosen: the raw side gains 6% a doubling more at its
      // head, and its whole sample projects it 7% past its head half.
      // Carried forward, both sides ran, the raw one through 83% of the
      // input before passing the structured one's length, and the file
      // came out the same.
      {"a log whose vocabulary keeps growing, at the look", {3'218'611, 3'241'635, 3'317'446},
       {3'845'795, 3'567'360, 3'876'923}, 30'000'022, Contest::structured},
      {"a log whose vocabulary keeps growing, alike", {3'198'305, 3'221'184, 3'296'516},
       {3'823'250, 3'546'447, 3'854'196}, 30'000'022, Contest::structured, detail::Stretches::alike},
      // An input no longer than its sample: each side's trials are its
      // whole encodes, so neither is left out, however far apart.
      {"no longer than its sample", {100'000, 100'000, 100'000}, {150'000, 150'000, 150'000}, 200'000,
       Contest::both},
      {"no longer than its sample, structured longer", {150'000, 150'000, 150'000}, {100'000, 100'000, 100'000},
       detail::kTrialMin, Contest::both, detail::Stretches::alike},
      // A leader that gains as much, or more, keeps its lead; its head
      // quarter projects it long for want of reach and does not count.
      {"both gain alike", {100'000, 100'000, 103'500}, {110'000, 110'000, 113'500}, 64 * S, Contest::structured},
      {"the leader gains more", {100'000, 100'000, 130'000}, {110'000, 110'000, 110'000}, 64 * S,
       Contest::structured},
      // Measured: an OSM extract's records written again and again to 10
      // MB; the structured side gains far more from its reach.
      {"an OSM extract repeated past its sample", {216'076, 302'654, 368'891}, {364'705, 371'137, 377'914},
       10'000'078, Contest::structured},
      // Measured: an OSM extract of 5 MB written twice, whose sample's
      // middle is its head: the raw side gains the repetition once, when
      // the middle joins, and it is counted once.
      {"an OSM extract written twice", {339'203, 476'628, 476'727}, {592'911, 1'182'918, 1'204'521}, 10'000'316,
       Contest::structured},
      // Measured: event NDJSON, 10 MB, whose structured lengths swing from
      // stretch to stretch (it comes out 1.34x shorter than xz -9).
      {"event NDJSON", {361'984, 543'838, 288'342}, {1'273'032, 1'292'586, 1'313'738}, 10'000'157,
       Contest::structured},
      // Measured: renumbered sshd records, 20 MiB: the raw side gains 3%
      // a doubling more; written, the structured container is 1.8%
      // shorter.
      {"renumbered sshd records", {1'158'510, 1'205'520, 1'268'361}, {1'216'495, 1'287'249, 1'395'427}, 20 * S,
       Contest::both},
      // The same records once the trials chose each side's settings, at
      // four lengths: the raw side's 3% a doubling, growing with the
      // stretch, leaves it behind at 10 MB (written, 7.9% longer), within
      // reach at 20 MiB (written, 1.8% longer), at 30 MiB (1.3% shorter)
      // and at 50 MB (4.2% shorter).
      {"renumbered sshd records at 10 MB, alike", {499'797, 519'433, 548'079}, {585'377, 619'275, 671'318},
       10'000'016, Contest::structured, detail::Stretches::alike},
      {"renumbered sshd records at 20 MiB, alike", {1'038'296, 1'080'428, 1'136'748},
       {1'211'744, 1'282'222, 1'389'977}, 20'971'532, Contest::both, detail::Stretches::alike},
      {"renumbered sshd records at 30 MiB, alike", {1'534'447, 1'599'484, 1'683'467},
       {1'810'927, 1'921'450, 2'082'925}, 31'457'318, Contest::both, detail::Stretches::alike},
      {"renumbered sshd records at 50 MB, alike", {2'394'946, 2'492'270, 2'621'399},
       {2'865'364, 3'027'292, 3'281'700}, 50'000'016, Contest::both, detail::Stretches::alike},
      // Another draw of such records at 50 MB: the raw side projected 19.5%
      // behind, 2.5% a doubling gaining; written, it came out 4.4% shorter
      // than the structured side and 4.7% shorter than xz -9 of the input.
      // Its gain carried forward as it stood at the head, it was left out
      // and the file written was the structured one, past xz -9.
      {"renumbered sshd records at 50 MB, another draw, alike", {2'401'182, 2'500'099, 2'641'674},
       {2'870'395, 3'052'354, 3'305'588}, 50'000'031, Contest::both, detail::Stretches::alike},
      // Renumbered sshd records of 3 MB at the first look: behind at every
      // like stretch by 9-10%, the raw side still had its extreme settings
      // to try, which took 7% off it; written, it came out 3.5% shorter.
      // Its caller takes the widest there.
      {"renumbered sshd records at 3 MB, widest", {178'667, 213'010, 243'468}, {196'171, 235'238, 270'739},
       3'000'000, Contest::both},
      {"the same lengths, alike", {178'667, 213'010, 243'468}, {196'171, 235'238, 270'739}, 3'000'000,
       Contest::structured, detail::Stretches::alike},
      // Measured, once the settings were chosen: an access log whose
      // records come again in a fresh order, 12 MB. The whole look took a
      // fifth off both sides; written, the raw side came out 3.8% shorter.
      // Its caller takes the widest there, as the look disagreed with the
      // samples.
      {"an access log repeating shuffled, widest", {514'559, 555'508, 584'026}, {583'592, 631'162, 673'569},
       12'000'060, Contest::both},
      // Measured likewise on other access records repeating shuffled
      // (each client with its own agent), 12 MB: the raw side gains 0.25%
      // a doubling more, and written it came out 0.8% shorter. On the least
      // error alone, without that gain carried to the input, it was left
      // out.
      {"access records repeating shuffled, the loser gaining", {522'209, 564'012, 589'696},
       {579'767, 622'805, 652'825}, 12'000'059, Contest::both},
      // Like for like, the loser's whole
      // sample shorter than the leader's head half does not close a gap
      // that stands at every like stretch.
      {"the leader's head half past the loser's whole, alike", {100'000, 120'000, 120'000},
       {115'000, 130'000, 130'000}, S, Contest::structured, detail::Stretches::alike},
      {"the leader's head half past the loser's whole, widest", {100'000, 120'000, 120'000},
       {115'000, 130'000, 130'000}, S, Contest::both},
  };
  for (const auto& c : cases) {
    const detail::Judgement j =
        detail::judge_sides(c.structured, c.raw, c.n, std::min<uint64_t>(c.n, detail::trial_sample(c.n)), c.stretches);
    EXPECT_EQ(j.contest, c.want) << c.what << ": gap " << j.gap << ", error " << j.error;
    // The gap passes the error exactly where a side is left out.
    EXPECT_EQ(std::fabs(j.gap) > j.error, c.want != Contest::both) << c.what;
  }
  EXPECT_TRUE(detail::raw_plain_only(detail::kRawLookMin, B_XZ, 9));
  EXPECT_FALSE(detail::raw_plain_only(detail::kRawLookMin - 1, B_XZ, 9));
  EXPECT_FALSE(detail::raw_plain_only(detail::kRawLookMin, B_XZ, 6));
}

// Trials run in two stages (a look, then the rest) plan what the trials run
// at once did: the same payloads, byte for byte, on any pool, and the look
// projects every payload that has candidates.
TEST(CandidatePolicy, StagedTrialsPlanTheSameBytesAsTrialsRunAtOnce) {
  const Bytes text = logins(9000);  // longer than its sample
  const Bytes small = logins(600);  // its trials are its encodings
  const Bytes tiny = "Dec 10 host sshd[1]: x\n";
  const std::vector<BytesView> views = {text, small, tiny, BytesView()};
  detail::PayloadOptions po;
  po.covered = true;
  const std::vector<detail::Encoded> at_once = detail::encode_payloads(views, B_XZ, 9, nullptr, nullptr, po);
  ThreadPool pool(3);
  MemoryBudget budget(detail::encode_memory_budget());
  detail::PayloadTrials trials(views, B_XZ, 9, &pool, &budget, po);
  const std::vector<std::optional<uint64_t>> look = trials.look();
  for (size_t i = 0; i < views.size(); ++i) EXPECT_TRUE(look[i].has_value()) << i;
  // The look projects the plain preset's length: within a fifth of what
  // the whole encode writes.
  EXPECT_GT(double(*look[0]), 0.8 * double(at_once[0].payload.size()));
  EXPECT_LT(double(*look[0]), 1.2 * double(at_once[0].payload.size()));
  std::vector<detail::PayloadPlan> plans = trials.plan();
  for (size_t i = 0; i < views.size(); ++i) EXPECT_TRUE(plans[i].projected.has_value()) << i;
  const std::vector<detail::Encoded> staged =
      detail::carry_out(views, std::move(plans), B_XZ, 9, &pool, &budget, po);
  ASSERT_EQ(staged.size(), at_once.size());
  for (size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(staged[i].backend, at_once[i].backend) << i;
    EXPECT_TRUE(staged[i].payload == at_once[i].payload) << i;
  }

  // A tiny payload read without the file's digest has one candidate: it is
  // still projected (exactly), so a queryable stream set is projected too.
  const detail::PayloadOptions unchecked;
  detail::PayloadTrials open(std::vector<BytesView>{tiny}, B_XZ, 9, nullptr, nullptr, unchecked);
  const Bytes direct = detail::encode_payloads({tiny}, B_XZ, 9, nullptr, nullptr, unchecked)[0].payload;
  EXPECT_EQ(open.look()[0], std::optional<uint64_t>(direct.size()));
  std::vector<detail::PayloadPlan> open_plan = open.plan();
  ASSERT_TRUE(open_plan[0].done.has_value());
  EXPECT_TRUE(open_plan[0].done->payload == direct);
}

// A side that runs second stops before its output passes the first's
// length only where what it wrote, from a quarter of the input on,
// projects it past that length by more than the margin, its fall from the
// projection at half what it read carried over the doublings still to
// come. The side writes `out(p)` after p bytes of input (reported every
// 512 KiB); the whole-input fast pass spends a fifth of a byte on each
// byte (a tenth past `cheap_from`, where the tail repeats the head).
TEST(CandidatePolicy, ASecondSideStopsEarlyOnlyWhereWhatItWroteShowsItCannotWin) {
  const uint64_t n = uint64_t(32) << 20;
  const struct {
    const char* what;
    double exponent;     // out(p) = k p^exponent: 1 at a steady rate, below 1 where its gain grows
    double limit_share;  // the first side's length, of this side's whole length
    uint64_t read;       // input read when asked
    uint64_t cheap_from;
    uint64_t length;
    bool stops;
  } cases[] = {
      {"steady, 20% past the first", 1.0, 1 / 1.20, n / 4, n, n, true},
      {"steady, 8% past the first: within the margin", 1.0, 1 / 1.08, n / 2, n, n, false},
      {"steady, 20% past, before a quarter is read", 1.0, 1 / 1.20, n / 4 - (1 << 20), n, n, false},
      {"steady, 20% past, input under the least length", 1.0, 1 / 1.20, detail::kEarlyStopMin / 4,
       detail::kEarlyStopMin / 2, detail::kEarlyStopMin / 2, false},
      // Renumbered records: the gain grows with the stretch, and the
      // projection from the recent rate falls with every doubling.
      {"gain growing, 10% past the first", 0.8, 1 / 1.10, n / 4, n, n, false},
      {"gain growing, 3% short of the first", 0.8, 1.03, n / 2, n, n, false},
      // A tail the fast pass finds cheap weighs as such: at the head's
      // rate the side would end 44% past the first, and it ends 8% past.
      {"steady, the tail half as dear, 8% past the first", 1.0, 1 / 1.08, n / 4, n / 2, n, false},
      {"steady, the tail half as dear, 20% past the first", 1.0, 1 / 1.20, n / 4, n / 2, n, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t len = c.length;
    auto out_at = [&](double p) { return 0.1 * double(len) * std::pow(p / double(len), c.exponent); };
    // Past cheap_from the side writes at half its rate, as the fast pass
    // spends half.
    auto written = [&](double p) {
      if (p <= double(c.cheap_from)) return out_at(p);
      return out_at(double(c.cheap_from)) + 0.5 * (out_at(p) - out_at(double(c.cheap_from)));
    };
    std::vector<uint64_t> profile;
    for (uint64_t p = 0;; p += detail::kFastPassProfileStep) {
      const uint64_t at = std::min(p, len);
      const double fast =
          at <= c.cheap_from ? 0.2 * double(at) : 0.2 * double(c.cheap_from) + 0.1 * double(at - c.cheap_from);
      profile.push_back(uint64_t(fast));
      if (at == len) break;
    }
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    for (uint64_t p = 512 << 10; p <= c.read; p += 512 << 10) seen.emplace_back(p, uint64_t(written(double(p))));
    const uint64_t whole = uint64_t(written(double(len)));
    const uint64_t limit = uint64_t(double(whole) * c.limit_share);
    EXPECT_EQ(detail::cannot_win(seen, profile, len, limit), c.stops) << "whole " << whole << ", limit " << limit;
  }
}

// A side that writes several streams (the structured side) runs second
// under the same rule, its streams judged together: a stream that ended
// counts its length, one that has read a quarter of at least kEarlyStopMin
// with a fast-pass profile its projection, any other what it has written
// (nothing before it starts), and of a stream's encodes the least. Each
// stream writes a tenth of a byte per byte read, steadily, and its fast
// pass spends a fifth; `limit_share` is the first side's length against
// this side's whole.
TEST(CandidatePolicy, ASecondSideOfSeveralStreamsStopsEarlyOnlyWhereTheyTogetherCannotWin) {
  const uint64_t big = uint64_t(16) << 20, small = detail::kEarlyStopMin / 2;
  struct Stream {
    uint64_t n;
    double read;          // share of it read when asked (1: ended)
    bool profiled = true;  // false: its look found records repeating past its sample
    size_t payload = SIZE_MAX;  // SIZE_MAX: its own
    double rate = 0.1;     // output per input byte
  };
  const struct {
    const char* what;
    std::vector<Stream> streams;
    double limit_share;
    bool stops;
  } cases[] = {
      {"two long streams half read, 20% past the first", {{big, 0.5}, {big, 0.5}}, 1 / 1.20, true},
      {"two long streams half read, 8% past: within the margin", {{big, 0.5}, {big, 0.5}}, 1 / 1.08, false},
      {"one ended, one a quarter read, 20% past", {{big, 1.0}, {big, 0.25}}, 1 / 1.20, true},
      {"one ended, one not a quarter read, 20% past", {{big, 1.0}, {big, 0.2}}, 1 / 1.20, false},
      {"a long stream not started counts nothing", {{big, 0.5}, {big, 0.0}}, 1 / 1.20, false},
      {"short streams count what they wrote", {{small, 0.5}, {small, 0.5}, {small, 0.5}, {small, 0.5}}, 1 / 1.5,
       false},
      {"a stream whose look found repetition counts what it wrote", {{big, 0.5, false}, {big, 0.5}}, 1 / 1.20, false},
      // Counting the longer, the side would project 33% past.
      {"of two encodes of a stream the shorter counts",
       {{big, 0.5, true, 0, 0.1}, {big, 0.5, true, 0, 0.05}, {big, 1.0, true, 1}},
       1 / 1.08, false},
      {"of two encodes of a stream, both long",
       {{big, 0.5, true, 0, 0.1}, {big, 0.5, true, 0, 0.1}, {big, 1.0, true, 1}},
       1 / 1.20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<uint64_t>> profiles(c.streams.size());
    std::vector<detail::EncodeProgress> encodes;
    // The side's whole length: each stream's least encode, ended.
    std::vector<std::pair<size_t, double>> whole_of;
    for (size_t i = 0; i < c.streams.size(); ++i) {
      const Stream& s = c.streams[i];
      for (uint64_t p = 0;; p += detail::kFastPassProfileStep) {
        profiles[i].push_back(uint64_t(0.2 * double(std::min(p, s.n))));
        if (p >= s.n) break;
      }
      detail::EncodeProgress e;
      e.payload = s.payload == SIZE_MAX ? 100 + i : s.payload;
      e.n = s.n;
      e.profile = s.profiled ? &profiles[i] : nullptr;
      const uint64_t read = uint64_t(s.read * double(s.n));
      if (s.read >= 1.0)
        e.ended = uint64_t(s.rate * double(s.n));
      else
        for (uint64_t p = 512 << 10; p <= read; p += 512 << 10) e.seen.emplace_back(p, uint64_t(s.rate * double(p)));
      encodes.push_back(e);
      auto it = std::find_if(whole_of.begin(), whole_of.end(), [&](const auto& w) { return w.first == e.payload; });
      const double whole = s.rate * double(s.n);
      if (it == whole_of.end())
        whole_of.emplace_back(e.payload, whole);
      else
        it->second = std::min(it->second, whole);
    }
    double whole = 0;
    for (const auto& w : whole_of) whole += w.second;
    const uint64_t limit = uint64_t(whole * c.limit_share);
    EXPECT_EQ(detail::cannot_win(encodes, limit), c.stops) << "whole " << whole << ", limit " << limit;
  }
}

// A side's encodes that run second stop together once their outputs
// together pass the first side's length, whatever each alone has written;
// under that length they write the bytes they write without it. The
// spread a look gives is three projections of the same trial's sample:
// its whole, head half and head quarter.
TEST(CandidatePolicy, TheSecondSideStopsOnceItsStreamsTogetherPassTheFirst) {
  const Bytes a = logins(20000), b = logins(16000);
  const std::vector<BytesView> views = {a, b};
  detail::PayloadOptions po;
  po.covered = true;
  ThreadPool pool(2);
  MemoryBudget budget(detail::encode_memory_budget());
  detail::PayloadTrials trials(views, B_XZ, 9, &pool, &budget, po);
  const std::vector<std::optional<detail::SampleLengths>> spread = trials.spread();
  for (size_t i = 0; i < views.size(); ++i) {
    ASSERT_TRUE(spread[i].has_value()) << i;
    EXPECT_EQ(spread[i]->whole, *trials.look()[i]) << i;
    for (const uint64_t part : {spread[i]->head, spread[i]->quarter}) {
      EXPECT_GT(double(part), 0.8 * double(spread[i]->whole)) << i;
      EXPECT_LT(double(part), 1.25 * double(spread[i]->whole)) << i;
    }
  }
  const std::vector<detail::PayloadPlan> plans = trials.plan();
  const std::vector<detail::Encoded> free = detail::carry_out(views, plans, B_XZ, 9, &pool, &budget, po);
  const uint64_t total = free[0].payload.size() + free[1].payload.size();
  const struct {
    const char* what;
    uint64_t limit;
    bool stopped;
  } cases[] = {
      {"a tenth of both together", total / 10, true},
      {"past the longer one alone", free[0].payload.size() + 1000, true},
      {"just under both together", total - 1, true},
      {"both together", total, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<uint64_t> limit{c.limit};
    detail::PayloadOptions capped = po;
    capped.total_out_limit = &limit;
    const std::vector<detail::Encoded> got = detail::carry_out(views, plans, B_XZ, 9, &pool, &budget, capped);
    for (size_t i = 0; i < views.size(); ++i) {
      EXPECT_EQ(got[i].stopped, c.stopped) << i;
      if (!c.stopped) {
        EXPECT_TRUE(got[i].payload == free[i].payload) << i;
      }
    }
    // Far under the total, an encode is cut short, not run to its end.
    if (c.limit < total / 2) {
      EXPECT_TRUE(got[0].payload.empty() || got[1].payload.empty());
    }
  }
}

// The same streams judged together as they encode (carry_out): held to a
// first side's length they pass by half, they stop once what they wrote
// projects them past it by more than the margin, from a quarter of the
// long stream read; without its fast pass's profile (its look found
// records repeating past its sample), only once their output passes that
// length; where they end shorter, they run whole.
TEST(CandidatePolicy, TheSecondSideStopsOnceWhatItsStreamsWroteShowsItCannotWin) {
  const Bytes a = logins(120000), b = logins(3000);
  ASSERT_GT(a.size(), detail::kEarlyStopMin);
  const std::vector<BytesView> views = {a, b};
  std::vector<uint64_t> profile;
  detail::fast_pass(a, &profile);
  ThreadPool pool(2);
  MemoryBudget budget(detail::encode_memory_budget());
  std::vector<detail::PayloadPlan> plans(2);
  for (size_t i = 0; i < 2; ++i)
    plans[i].whole = {detail::Candidate{B_XZ, detail::sized_settings(views[i].size(), 9, true)}};
  const std::vector<detail::Encoded> free = detail::carry_out(views, plans, B_XZ, 9, &pool, &budget, {});
  const uint64_t total = free[0].payload.size() + free[1].payload.size();
  const struct {
    const char* what;
    double past;  // how far the streams together end past the first side
    bool profiled;
    bool gives_up;
  } cases[] = {
      {"50% past", 1.5, true, true},
      {"50% past, the long stream without a profile", 1.5, false, false},
      {"2% short of the first: runs whole", 1 / 1.02, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<uint64_t> limit{uint64_t(double(total) / c.past)};
    std::atomic<bool> gave_up{false};
    detail::PayloadOptions po;
    po.total_out_limit = &limit;
    po.set_profiles = {c.profiled ? &profile : nullptr, nullptr};
    po.set_gave_up = &gave_up;
    const std::vector<detail::Encoded> got = detail::carry_out(views, plans, B_XZ, 9, &pool, &budget, po);
    EXPECT_EQ(gave_up.load(), c.gives_up);
    if (c.past < 1) {
      // It wins: the bytes it writes without a limit.
      for (size_t i = 0; i < views.size(); ++i) {
        EXPECT_FALSE(got[i].stopped) << i;
        EXPECT_TRUE(got[i].payload == free[i].payload) << i;
      }
      continue;
    }
    EXPECT_TRUE(got[0].stopped && got[0].payload.empty());
    // Given up, it stopped before half the long stream; else only once
    // its output passed the limit, past three fifths of it.
    if (c.gives_up)
      EXPECT_LT(got[0].read, a.size() / 2);
    else
      EXPECT_GT(got[0].read, a.size() * 3 / 5);
  }
}

// A structured container that projects longer than the raw one is not
// encoded from 4 MiB on: the report shows its estimate, and the raw
// container is written (checked by decoding it) and reads back. Under
// 4 MiB both are encoded and the report shows both lengths.
TEST(CandidatePolicy, AStructuredContainerThatProjectsLongerIsNotEncoded) {
  TempDir dir;
  // A line codec that stores its text: far longer than xz of it.
  test::ScopedCodec stored("log", test::line_codec(test::LineCodec::Fault::none, {"text"}));
  const struct {
    const char* what;
    size_t lines;
    bool structured_estimated;
  } cases[] = {
      {"under 4 MiB", 3000, true},
      {"from 4 MiB", 50000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes text = test::sample_lines(c.lines);
    const std::string in = dir.write("t.log", text), out = dir.path("t.qv5"), back = dir.path("back");
    const std::string report = test::capture_stdout([&] { compress("log", in, out); });
    EXPECT_NE(report.find("[RAW-LZMA fallback]"), std::string::npos) << report;
    const size_t at = report.find("  vs structured ");
    ASSERT_NE(at, std::string::npos) << report;
    const std::string line = report.substr(at, report.find('\n', at) - at);
    EXPECT_EQ(line.substr(0, line.find(" / ")).find(" (estimate") != std::string::npos, c.structured_estimated)
        << line;
    EXPECT_EQ(line.substr(line.find(" / ")).find("(estimate"), std::string::npos) << line;
    EXPECT_NE(line.substr(line.find(" / ")).find(" [written]"), std::string::npos) << line;
    // The sides line says what the structured side was judged on and why
    // it did not run.
    const size_t sides_at = report.find("  sides    : structured est. ");
    ASSERT_NE(sides_at, std::string::npos) << report;
    const std::string sides = report.substr(sides_at, report.find('\n', sides_at) - sides_at);
    const std::string structured = sides.substr(0, sides.find(" / "));
    EXPECT_EQ(structured.find(", ran 0 B: left out"), c.structured_estimated ? structured.find(", ran 0 B") : std::string::npos)
        << sides;
    EXPECT_NE(structured.find(", judged within "), std::string::npos) << sides;
    EXPECT_NE(sides.find(" / raw est. "), std::string::npos) << sides;
    EXPECT_EQ(qv5_codec_id(out), RAW_ID);
    test::capture_stdout([&] { decompress(out, back); });
    EXPECT_TRUE(read_file(back) == text);
  }
}

// One that projects far shorter is written, the raw one left out, and the
// file is the same on any worker count.
TEST(CandidatePolicy, ARawContainerThatProjectsFarLongerIsLeftOut) {
  if (!available("ssh")) GTEST_SKIP() << "ssh codec not in this build";
  TempDir dir;
  const Bytes text = logins(36000);
  const std::string in = dir.write("auth.log", text);
  Bytes first;
  for (const std::string workers : {"1", "4"}) {
    const std::string out = dir.path(workers + ".qv5");
    auto r = test::run_program(kQv5, {"compress", "ssh", in, out}, "", {"QV5_ENCODE_WORKERS=" + workers});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("[ssh transform]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" / raw-lzma "), std::string::npos) << r.out;
    // Its samples put it 19% behind, far past their error: left out, and
    // the sides line says on what.
    const size_t at = r.out.find("  sides    : structured est. ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string sides = r.out.substr(at, r.out.find('\n', at) - at);
    const std::string raw = sides.substr(sides.find(" / raw est. "));
    EXPECT_NE(raw.find(", judged within "), std::string::npos) << sides;
    EXPECT_NE(raw.find(", ran 0 B: left out: its samples put it behind by more than their error"), std::string::npos)
        << sides;
    EXPECT_NE(sides.find(", ran whole / "), std::string::npos) << sides;
    const Bytes file = read_file(out);
    if (first.empty()) first = file;
    EXPECT_TRUE(file == first) << workers << " workers";
  }
  auto d = test::run_program(kQv5, {"decompress", dir.path("4.qv5"), dir.path("back")});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(read_file(dir.path("back")) == text);
}

// Records that repeat further apart than the samples the policy plans from:
// whole, in a fresh order each pass, or with their longer numbers changed.
// The written file is never longer than the raw container (xz -9 of the
// input, its header and the trailer): the whole-input look sees the
// repetition the samples miss, and where it cannot rule a side out both
// are encoded.
Bytes events(size_t lines) {
  static const char* kinds[] = {"page_view", "click", "purchase", "search", "signup"};
  static const char* pages[] = {"/", "/cart", "/checkout", "/product", "/search", "/account"};
  Bytes out;
  uint32_t x = 4242;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  char line[300];
  uint64_t ts = 1700000000000;
  for (size_t i = 0; i < lines; ++i) {
    ts += next() % 5000;
    const int n = std::snprintf(line, sizeof line,
                                "{\"ts\":%llu,\"user\":\"u%05u\",\"session\":\"%08x\",\"event\":\"%s\",\"page\":\"%s\","
                                "\"ms\":%u,\"ok\":%s}\n",
                                (unsigned long long)ts, next() % 40000, next(), kinds[next() % 5], pages[next() % 6],
                                next() % 9000, next() % 9 ? "true" : "false");
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

Bytes table_rows(size_t rows) {
  static const char* levels[] = {"INFO", "INFO", "WARN", "ERROR"};
  Bytes out = "date,time,pid,level,block,size,src\n";
  uint32_t x = 99;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  char line[200];
  for (size_t i = 0; i < rows; ++i) {
    const int n = std::snprintf(line, sizeof line, "081109,%06u,%u,%s,blk_%u%05u,%u,10.251.%u.%u:50010\n",
                                203615 + next() % 700000, 140 + next() % 3000, levels[next() % 4], next(),
                                next() % 100000, next() % 67108864, next() % 256, next() % 256);
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

enum class Repeat { whole, shuffled, renumbered };

// `base`'s lines after its first `header` lines, written again and again up
// to `bytes` long.
Bytes repeated(const Bytes& base, size_t header, size_t bytes, Repeat how) {
  std::vector<BytesView> lines;
  for (size_t at = 0; at < base.size();) {
    const size_t end = base.find('\n', at) + 1;
    lines.push_back(BytesView(base).substr(at, end - at));
    at = end;
  }
  Bytes out;
  for (size_t i = 0; i < header; ++i) out.append(lines[i]);
  std::vector<size_t> order;
  for (size_t i = header; i < lines.size(); ++i) order.push_back(i);
  uint32_t x = 7;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  for (size_t pass = 0; out.size() < bytes; ++pass) {
    if (how == Repeat::shuffled && pass > 0)
      for (size_t i = order.size() - 1; i > 0; --i) std::swap(order[i], order[next() % (i + 1)]);
    for (size_t i : order) {
      if (out.size() >= bytes) break;
      const BytesView rec = lines[i];
      if (how != Repeat::renumbered || pass == 0) {
        out.append(rec);
        continue;
      }
      for (size_t k = 0; k < rec.size();) {
        size_t e = k;
        while (e < rec.size() && rec[e] >= '0' && rec[e] <= '9') ++e;
        if (e - k >= 4) {
          for (size_t d = k; d < e; ++d) out.push_back(static_cast<char>((d == k ? '1' : '0') + next() % (d == k ? 9 : 10)));
          k = e;
        } else {
          out.append(rec.substr(k, std::max<size_t>(e - k, 1)));
          k = std::max(e, k + 1);
        }
      }
    }
  }
  return out;
}

TEST(CandidatePolicy, RecordsRepeatingPastTheSampleNeverEndLongerThanTheRawContainer) {
  const Bytes ev = events(2600);      // about 350 KB of records
  const Bytes rows = table_rows(5200);  // about 330 KB
  const size_t kLength = size_t(1400) << 10;  // its sample is 350 KiB, half from the head, half from the middle
  // share: of the raw container's bound, where the structured container
  // is the clearly shorter one and must not be left out on its sample's
  // projection.
  const struct {
    const char* what;
    const char* codec;
    Bytes text;
    double share;
  } cases[] = {
      {"events shuffled, json", "json", repeated(ev, 0, kLength, Repeat::shuffled), 1.0},
      {"events shuffled, qjson", "qjson", repeated(ev, 0, kLength, Repeat::shuffled), 1.0},
      {"table rows shuffled, columnar", "columnar", repeated(rows, 1, kLength, Repeat::shuffled), 1.0},
      {"table rows shuffled, qcolumnar", "qcolumnar", repeated(rows, 1, kLength, Repeat::shuffled), 1.0},
      {"table rows with changed numbers, columnar", "columnar", repeated(rows, 1, kLength, Repeat::renumbered), 0.95},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!available(c.codec)) continue;
    const std::string in = dir.write(std::to_string(++n) + ".in", c.text), out = dir.path(std::to_string(n) + ".qv5");
    const std::string report = test::capture_stdout([&] { compress(c.codec, in, out); });
    const detail::Candidate preset = detail::candidates_for(c.text.size(), 9, true)[0];
    const uint64_t raw_bound = MAGIC.size() + 2 + detail::run_candidate(preset, c.text, nullptr).size() + INTEG_LEN;
    EXPECT_LE(double(*file_size(out)), double(raw_bound) * c.share) << report;
    // The report marks the side written.
    EXPECT_NE(report.find(" [written]"), std::string::npos) << report;
    const std::string back = dir.path(std::to_string(n) + ".back");
    test::capture_stdout([&] { decompress(out, back); });
    EXPECT_TRUE(read_file(back) == c.text);
  }
}

// Web server access records (the benches' generator), 3 MiB of them
// written again in a fresh order each pass to 12 MB. The whole-input look
// sees the passes and takes a fifth off both sides' projections alike;
// xz's dictionary gains more on the raw side, which comes out 3.7% shorter
// though its sample puts it 12% behind at every stretch. Judged stretch
// against like stretch, it was left out, and the file written came out
// past the raw container.
TEST(CandidatePolicy, RecordsComingBackShuffledPastTheSampleEndNoLongerThanTheRawContainer) {
  if (!available("log")) GTEST_SKIP() << "no log codec";
  const Bytes text = repeated(bench::apache_access_log(size_t(3) << 20), 0, 12'000'000, Repeat::shuffled);
  TempDir dir;
  const std::string in = dir.write("access.log", text), out = dir.path("access.qv5");
  const std::string report = test::capture_stdout([&] { compress("log", in, out); });
  const detail::Candidate preset = detail::candidates_for(text.size(), 9, true)[0];
  const uint64_t raw_bound = MAGIC.size() + 2 + detail::run_candidate(preset, text, nullptr).size() + INTEG_LEN;
  EXPECT_LE(*file_size(out), raw_bound) << report;
  const std::string back = dir.path("access.back");
  test::capture_stdout([&] { decompress(out, back); });
  EXPECT_TRUE(read_file(back) == text);
}

// A GeoJSON document of about 2 MB: one FeatureCollection whose polygon
// rings are long arrays of [lon, lat] pairs printed to 17 digits, the
// coastline's detail thinning out along the file. A sample from its head
// and middle projects the structured side high, yet it comes out the
// smaller: under 4 MiB both sides are encoded whole, so `auto` writes a
// file no larger than either.
Bytes coastline_geojson(size_t bytes) {
  uint32_t x = 12345;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  Bytes out = R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":"Coast"},)"
              R"("geometry":{"type":"Polygon","coordinates":[)";
  char pair[64];
  for (bool first = true; out.size() < bytes; first = false) {
    int64_t lon = -141000000 + int64_t(next() % 88000000), lat = 42000000 + int64_t(next() % 41000000);
    const double at = double(out.size()) / double(bytes);
    const int64_t step = int64_t(10000 - 9950 * at);  // in millionths of a degree
    const uint32_t points = 20 + next() % 1500;
    out += first ? "[" : ",[";
    for (uint32_t i = 0; i < points; ++i) {
      lon += int64_t(next() % uint32_t(2 * step + 1)) - step;
      lat += int64_t(next() % uint32_t(2 * step + 1)) - step;
      const int n = std::snprintf(pair, sizeof pair, "%s[%.17g,%.17g]", i ? "," : "", double(lon) / 1e6,
                                  double(lat) / 1e6);
      out.append(pair, size_t(n));
    }
    out += "]";
  }
  out += "]}}]}\n";
  return out;
}

TEST(CandidatePolicy, AutoOnAJsonDocumentUnder4MiBIsNoLargerThanEitherSide) {
  if (!available("jsondoc")) GTEST_SKIP() << "jsondoc codec not in this build";
  TempDir dir;
  const Bytes doc = coastline_geojson(size_t(2200) << 10);
  const std::string in = dir.write("coast.json", doc), out = dir.path("coast.qv5");
  auto r = test::run_program(kQv5, {"compress", "auto", in, out}, "", {"QV5_ENCODE_WORKERS=4"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.out.find("selected codec: jsondoc"), std::string::npos) << r.out;
  // Each side on its own: the structured container as the codec's streams
  // pack, the raw one as xz -9 of the input (its trials only go below).
  std::unique_ptr<Codec> codec = make_codec("jsondoc");
  const EncodeResult enc = codec->encode(in);
  const Packed packed = detail::pack_streams(enc.streams, 9, B_XZ, codec->stored_streams(), nullptr, nullptr, true);
  const uint64_t structured = MAGIC.size() + 1 + packed.blob.size() + INTEG_LEN;
  const detail::Candidate preset = detail::candidates_for(doc.size(), 9, true)[0];
  const uint64_t raw = MAGIC.size() + 2 + detail::run_candidate(preset, doc, nullptr).size() + INTEG_LEN;
  EXPECT_LE(*file_size(out), std::min(structured, raw)) << r.out << "structured " << structured << ", raw " << raw;
  // Neither side was left out: their samples lie apart by less than
  // their error.
  EXPECT_EQ(r.out.find("(estimate"), std::string::npos) << r.out;
  auto d = test::run_program(kQv5, {"decompress", out, dir.path("back")});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(read_file(dir.path("back")) == doc);
}

// A log whose head is one system's and whose tail is another's (sshd
// records, then HDFS records): a sample from the head and the middle sees
// little of the tail, and the side it projects shorter can come out far
// past its estimate (the raw side of the first row, 6% past). The side
// left out on that estimate is then encoded after all, held to the written
// one's length, so the file is no larger than the smaller of both sides
// encoded whole (before, 4.5% past it). The report names only what ran: a
// structured side never encoded is not said to be longer.
TEST(CandidatePolicy, ASideLeftOutIsEncodedAfterAllWhereTheWrittenOneOverrunsItsEstimate) {
  TempDir dir;
  const size_t kLength = 4'000'000;
  Bytes web_then_hdfs = bench::apache_access_log(kLength * 2 / 5);
  web_then_hdfs.resize(web_then_hdfs.rfind('\n') + 1);
  web_then_hdfs += bench::hdfs_datanode_log(kLength - web_then_hdfs.size());
  web_then_hdfs.resize(web_then_hdfs.rfind('\n') + 1);
  const struct {
    const char* what;
    const char* codec;
    Bytes text;
    bool sides_measured;  // the file is held to both sides encoded whole
  } cases[] = {
      {"sshd records for 35%, then HDFS, ssh", "ssh", bench::two_part_log(kLength, 0.35), true},
      {"sshd records for 20%, then HDFS, ssh", "ssh", bench::two_part_log(kLength, 0.2), true},
      // The structured side left out, and the raw one within its estimate:
      // the structured one never runs.
      {"web access records for 40%, then HDFS, auto", "auto", web_then_hdfs, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = dir.write(std::to_string(++n) + ".log", c.text), out = dir.path(std::to_string(n) + ".qv5");
    auto r = test::run_program(kQv5, {"compress", c.codec, in, out}, "", {"QV5_ENCODE_WORKERS=4"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string domain = c.codec;
    if (domain == "auto") {
      const size_t at = r.out.find("selected codec: ");
      ASSERT_NE(at, std::string::npos) << r.out;
      domain = r.out.substr(at + 16, r.out.find_first_of(" \n", at + 16) - at - 16);
    }
    if (!available(domain)) continue;
    const detail::Candidate preset = detail::candidates_for(c.text.size(), 9, true)[0];
    const uint64_t raw = MAGIC.size() + 2 + detail::run_candidate(preset, c.text, nullptr).size() + INTEG_LEN;
    uint64_t bound = raw;
    if (c.sides_measured) {
      std::unique_ptr<Codec> codec = make_codec(domain);
      const EncodeResult enc = codec->encode(in);
      const Packed packed =
          detail::pack_streams(enc.streams, 9, B_XZ, codec->stored_streams(), nullptr, nullptr, true);
      bound = std::min<uint64_t>(bound, MAGIC.size() + 1 + packed.blob.size() + INTEG_LEN);
    }
    EXPECT_LE(*file_size(out), bound) << r.out << "raw " << raw << ", bound " << bound;
    // What ran: a side with a measured length is not shown as an estimate,
    // and a side shown as one is never said to have lost.
    const size_t sides = r.out.find("sides    : structured");
    ASSERT_NE(sides, std::string::npos) << r.out;
    const std::string line = r.out.substr(sides, r.out.find('\n', sides) - sides);
    const std::string structured_part = line.substr(0, line.find(" / raw"));
    const bool structured_ran = structured_part.find("ran 0 B") == std::string::npos;
    if (!structured_ran) {
      EXPECT_EQ(r.out.find("smaller than the " + domain + " encoding"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("won on size"), std::string::npos) << r.out;
    }
    if (c.sides_measured) {
      EXPECT_TRUE(structured_ran) << r.out;
      EXPECT_EQ(line.find("ran 0 B"), std::string::npos) << r.out;
    }
    auto d = test::run_program(kQv5, {"decompress", out, dir.path(std::to_string(n) + ".back")});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(read_file(dir.path(std::to_string(n) + ".back")) == c.text);
  }
}

// Inputs no longer than their sample, where each side's trials are its
// whole encodes: nothing is left out before the trials chose its settings,
// so `auto` writes a file no larger than either side at those settings.
// The structured side's look, every stream at the plain preset, came out
// 20-60% past what its trials chose (small streams stored or in zstd
// rather than each in an xz stream), and the raw side's extreme settings
// took up to 3% off it: left out on the look, the side that would have
// been the smaller never ran them.
TEST(CandidatePolicy, AutoOnAnInputNoLongerThanItsSampleIsNoLargerThanEitherSide) {
  TempDir dir;
  const struct {
    const char* what;
    const char* name;
    Bytes text;
  } inputs[] = {
      {"a Linux syslog of 2,000 lines", "syslog", bench::linux_syslog(2000)},
      // Written 1,950 B before, its structured side left out on the look.
      {"a VCF of 120 sites and 4 samples", "calls.vcf", bench::small_vcf(120, 4)},
      {"an OSM extract of 7 KB", "town.osm", bench::osm_extract(7000)},
  };
  for (const auto& c : inputs) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.text.size(), detail::trial_sample(c.text.size()));
    const std::string in = dir.write(c.name, c.text), out = dir.path(std::string(c.name) + ".qv5");
    auto r = test::run_program(kQv5, {"compress", "auto", in, out}, "", {"QV5_ENCODE_WORKERS=4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("selected codec: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string domain = r.out.substr(at + 16, r.out.find_first_of(" \n", at + 16) - at - 16);
    if (!available(domain)) continue;
    // Each side at the settings its own trials choose: the structured
    // container as the codec's streams pack, the raw one as the best of
    // its candidates.
    std::unique_ptr<Codec> codec = make_codec(domain);
    const EncodeResult enc = codec->encode(in);
    const Packed packed = detail::pack_streams(enc.streams, 9, B_XZ, codec->stored_streams(), nullptr, nullptr, true);
    const uint64_t structured = MAGIC.size() + 1 + packed.blob.size() + INTEG_LEN;
    detail::PayloadOptions po;
    po.covered = true;
    const detail::Encoded raw_payload = detail::encode_payloads({c.text}, B_XZ, 9, nullptr, nullptr, po)[0];
    const uint64_t raw = MAGIC.size() + 2 + raw_payload.payload.size() + INTEG_LEN;
    EXPECT_LE(*file_size(out), std::min(structured, raw)) << r.out << "structured " << structured << ", raw " << raw;
    // Neither side was left out.
    EXPECT_EQ(r.out.find("left out"), std::string::npos) << r.out;
    auto d = test::run_program(kQv5, {"decompress", out, dir.path("back")});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(read_file(dir.path("back")) == c.text);
  }
}

// A DICOM image of about 186 KB whose 8-bit pixels walk along each row by
// steps of up to `step` either way: its bytes are spread evenly, so the
// whole-input look finds nothing to gain in them, yet a row's neighbours
// are near (the structured side's delta shrinks them), and at the smaller
// steps xz's literal context model finds some too.
Bytes walking_dicom(int step) {
  test::DicomFile f;
  f.set_image(430, 430, 1, 8);
  Bytes px;
  uint32_t x = 2024;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  for (int r = 0; r < 430; ++r) {
    int v = static_cast<int>(next() % 256);
    for (int c = 0; c < 430; ++c) {
      v = (v + static_cast<int>(next() % uint32_t(2 * step + 1)) - step) & 255;
      px.push_back(static_cast<char>(v));
    }
  }
  f.pixels = px;
  return f.write();
}

// Under 4 MiB both sides are judged on the road where the look finds
// nothing to gain too: the file written is no larger than xz -9 of the
// input (before, such a file was stored, past xz -9 by up to 1.6%, and the
// structured side, left out on the stored estimate, would have been 0.1-3%
// smaller), and it reads back.
TEST(CandidatePolicy, ADicomFileUnder4MiBIsNoLargerThanXz) {
  if (!available("dicom")) GTEST_SKIP() << "dicom codec not in this build";
  TempDir dir;
  const struct {
    const char* what;
    int step;
  } images[] = {
      {"steps of up to 100: xz gains 1.5%", 100},
      {"steps of up to 120: xz -9 longer than the input", 120},
  };
  // Every compress road that picks the codec: named, or by `auto`.
  const char* codecs[] = {"auto", "dicom"};
  int n = 0;
  for (const auto& img : images) {
    const Bytes file = walking_dicom(img.step);
    ASSERT_LT(file.size(), detail::kRawLookMin);
    const uint64_t xz = xz_compress(file, 9).size();
    for (const char* codec : codecs) {
      SCOPED_TRACE(std::string(img.what) + ", " + codec);
      const std::string in = dir.write(std::to_string(++n) + ".dcm", file), out = dir.path(std::to_string(n) + ".qv5");
      auto r = test::run_program(kQv5, {"compress", codec, in, out}, "", {"QV5_ENCODE_WORKERS=4"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_LE(*file_size(out), xz) << r.out;
      auto d = test::run_program(kQv5, {"decompress", out, dir.path("back")});
      ASSERT_EQ(d.status, 0) << d.err;
      EXPECT_TRUE(read_file(dir.path("back")) == file);
    }
  }
}

// Bytes with nothing to gain are stored: the raw container of a stored
// original, the input, its length and the container's own bytes, no encode
// run.
TEST(CandidatePolicy, InputWithNothingToGainIsStored) {
  Bytes noise(size_t(300) << 10, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& ch : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x >> 24);
  }
  TempDir dir;
  const std::string in = dir.write("noise.bin", noise), out = dir.path("noise.qv5");
  const std::string report = test::capture_stdout([&] { compress("log", in, out); });
  EXPECT_EQ(*file_size(out), MAGIC.size() + 2 + encode_varint(noise.size()).size() + noise.size() + INTEG_LEN)
      << report;
  EXPECT_EQ(qv5_codec_id(out), RAW_ID);
  EXPECT_EQ(byte_at(read_file(out), 5), RAW_STORED_SIZED);
  EXPECT_NE(report.find("raw-stored "), std::string::npos) << report;
  test::capture_stdout([&] { decompress(out, dir.path("back")); });
  EXPECT_TRUE(read_file(dir.path("back")) == noise);
}

}  // namespace
}  // namespace qv5
