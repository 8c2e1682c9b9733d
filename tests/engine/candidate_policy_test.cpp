// The candidate policy: which containers a compress encodes whole, and the
// staged trials it decides from.
#include <cstdio>

#include "engine/candidate_policy.hpp"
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

TEST(CandidatePolicy, OnlyTheSideThatProjectsClearlyLongerIsLeftOut) {
  using detail::Contest;
  const struct {
    const char* what;
    std::optional<uint64_t> structured, raw;
    Contest want;
  } cases[] = {
      {"raw far longer (sshd text)", 407'724, 674'118, Contest::structured},
      {"raw just past the margin", 100'000, 110'001, Contest::structured},
      {"raw within the margin", 100'000, 109'000, Contest::both},
      {"equal", 100'000, 100'000, Contest::both},
      {"structured longer (a log that ends raw)", 146'868, 143'332, Contest::raw},
      {"no structured projection", std::nullopt, 10, Contest::both},
      {"no raw projection", 10, std::nullopt, Contest::both},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::choose_contest(c.structured, c.raw), c.want) << c.what;

  // At the first look a raw candidate that may still take the extreme
  // setting needs a wider margin before it is left out.
  EXPECT_TRUE(detail::raw_clearly_longer_at_look(100'000, 111'000, true));
  EXPECT_FALSE(detail::raw_clearly_longer_at_look(100'000, 111'000, false));
  EXPECT_TRUE(detail::raw_clearly_longer_at_look(100'000, 126'000, false));
  EXPECT_FALSE(detail::raw_clearly_longer_at_look(std::nullopt, 126'000, false));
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

// A structured container that projects longer than the raw one is never
// encoded: the report shows its estimate, and the raw container is written
// (checked by decoding it) and reads back.
TEST(CandidatePolicy, AStructuredContainerThatProjectsLongerIsNotEncoded) {
  TempDir dir;
  // A line codec that stores its text: far longer than xz of it.
  test::ScopedCodec stored("log", test::line_codec(test::LineCodec::Fault::none, {"text"}));
  const Bytes text = test::sample_lines(3000);
  const std::string in = dir.write("t.log", text), out = dir.path("t.qv5"), back = dir.path("back");
  const std::string report = test::capture_stdout([&] { compress("log", in, out); });
  EXPECT_NE(report.find("[RAW-LZMA fallback]"), std::string::npos) << report;
  const size_t at = report.find("  vs structured ");
  ASSERT_NE(at, std::string::npos) << report;
  const std::string line = report.substr(at, report.find('\n', at) - at);
  EXPECT_NE(line.substr(0, line.find(" / ")).find(" (estimate)"), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.find(" / ")).find("(estimate)"), std::string::npos) << line;
  EXPECT_EQ(qv5_codec_id(out), RAW_ID);
  test::capture_stdout([&] { decompress(out, back); });
  EXPECT_TRUE(read_file(back) == text);
}

// One that projects far shorter leaves the raw one out instead, and the
// file is the same on any worker count.
TEST(CandidatePolicy, ARawContainerThatProjectsFarLongerIsNotEncoded) {
  if (!available("ssh")) GTEST_SKIP() << "ssh codec not in this build";
  TempDir dir;
  const Bytes text = logins(20000);
  const std::string in = dir.write("auth.log", text);
  Bytes first;
  for (const std::string workers : {"1", "4"}) {
    const std::string out = dir.path(workers + ".qv5");
    auto r = test::run_program(kQv5, {"compress", "ssh", in, out}, "", {"QV5_ENCODE_WORKERS=" + workers});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("[ssh transform]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" / raw-lzma "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" (estimate)\n"), std::string::npos) << r.out;
    const Bytes file = read_file(out);
    if (first.empty()) first = file;
    EXPECT_TRUE(file == first) << workers << " workers";
  }
  auto d = test::run_program(kQv5, {"decompress", dir.path("4.qv5"), dir.path("back")});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(read_file(dir.path("back")) == text);
}

}  // namespace
}  // namespace qv5
