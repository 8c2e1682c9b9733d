// How the engine writes its xz payloads: every candidate setting makes a
// stream any xz decoder reads back, with a dictionary sized to the payload
// and, where the file's digest covers it, no check of its own; the smallest
// candidate wins whatever the worker count, the extreme one only by a clear
// share; tiny covered payloads may end up stored or in zstd; containers
// written with the earlier plain preset-9 settings stay readable; and the
// file written, structured or raw, is the same on any worker count.
#include <lzma.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>

#include "core/compress.hpp"
#include "engine/candidate_policy.hpp"
#include "tests/engine/support.hpp"
#include "tests/support/process.hpp"

namespace qv5 {
namespace {

using test::TempDir;

const std::string kQv5 = QV5_BIN_DIR "/qv5";

// Fixed-width little-endian records: a counter, a slowly changing value and
// a flag, as binary streams often hold.
Bytes records(size_t n) {
  Bytes out;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t v[3] = {i, 5000 + (i * 7) % 300, i % 3 == 0 ? 1u : 0u};
    out.append(reinterpret_cast<const char*>(v), sizeof v);
  }
  return out;
}

// Whether the built programs can load the codec of `domain`.
bool available(const std::string& domain) {
  try {
    make_codec(domain);
    return true;
  } catch (const CodecUnavailable&) {
    return false;
  }
}

// Prose the sshd codec keeps verbatim: its streams cost more than one xz
// stream of the whole text.
Bytes prose(size_t lines) {
  static const char* words[] = {"river", "stone", "quiet", "lantern", "north", "harbour", "seven", "amber"};
  Bytes out;
  uint32_t x = 12345;
  for (size_t i = 0; i < lines; ++i) {
    for (int w = 0; w < 9; ++w) {
      x = x * 1103515245u + 12345u;
      out += std::string(w ? " " : "") + words[(x >> 16) % 8];
    }
    out += ".\n";
  }
  return out;
}

// Failed logins with varied times, pids, users, addresses and ports: the
// sshd codec's streams beat one xz stream of the text by about a sixth.
Bytes logins(size_t lines) {
  static const char* users[] = {"root", "admin", "oracle", "test", "guest", "ubuntu"};
  Bytes out;
  uint32_t x = 12345;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  uint32_t t = 0;
  char line[160];
  for (size_t i = 0; i < lines; ++i) {
    t += next() % 5;
    const uint32_t pid = 20000 + next() % 9000;
    const char* user = users[next() % 6];
    const uint32_t a = next() % 256, b = next() % 256, c = next() % 256, port = 1024 + next() % 60000;
    const int n = std::snprintf(line, sizeof line,
                                "Dec %2u %02u:%02u:%02u host sshd[%u]: Failed password for %s from 10.%u.%u.%u "
                                "port %u ssh2\n",
                                10 + t / 86400 % 5, t / 3600 % 24, t / 60 % 60, t % 60, pid, user, a, b, c, port);
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

// A 512 x 512 MR slice stored as 16-bit samples (12 bits used), split into
// its high and low byte planes as the DICOM codec writes such pixels: a head
// of Rician background noise, a body of smooth tissue with noise, and the
// high plane, near-constant, filling the payload's first half.
Bytes mr_byte_planes() {
  constexpr int n = 512;
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<uint16_t> px;
  px.reserve(size_t(n) * n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      const double x = (c - n / 2.0) / (n / 2.0), y = (r - n / 2.0) / (n / 2.0);
      const double e = (x / 0.82) * (x / 0.82) + (y / 0.95) * (y / 0.95);
      double v = 0, sigma = 4;
      if (e < 1.0) {
        v = e > 0.85 ? 1500 + 200 * (1 - e) : e > 0.78 ? 150 : 700 + 180 * std::sin(9 * x) * std::cos(7 * y);
        if (x * x + (y + 0.1) * (y + 0.1) < 0.03) v = 250;
        v *= 0.5 * (1.0 + 0.25 * x - 0.15 * y);
        sigma = 8.8;
      }
      v = std::hypot(v + sigma * noise(rng), sigma * noise(rng));
      px.push_back(static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 4095L)));
    }
  Bytes out(px.size() * 2, '\0');
  for (size_t i = 0; i < px.size(); ++i) {
    out[i] = static_cast<char>(px[i] >> 8);
    out[px.size() + i] = static_cast<char>(px[i] & 0xFF);
  }
  return out;
}

// Decodes an .xz stream in one call, allowing the decoder `memlimit` bytes.
bool decodes_within(BytesView xz, BytesView expected, uint64_t memlimit) {
  Bytes out(expected.size() + 1, '\0');
  size_t in_pos = 0, out_pos = 0;
  const lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, reinterpret_cast<const uint8_t*>(xz.data()),
                                               &in_pos, xz.size(), reinterpret_cast<uint8_t*>(out.data()),
                                               &out_pos, out.size());
  return r == LZMA_OK && BytesView(out).substr(0, out_pos) == expected;
}

TEST(PayloadChoice, EveryCandidateSettingRoundTripsWithASizedDictionaryAndNoCheck) {
  const Bytes text = test::sample_lines(3000);
  const Bytes binary = records(20000);
  const Bytes noise = test::random_bytes(50000);
  for (const auto& c : detail::XZ_CANDIDATES) {
    for (const Bytes* data : {&text, &binary, &noise}) {
      SCOPED_TRACE(testing::Message() << "lc " << c.lc << " lp " << c.lp << " pb " << c.pb << ", "
                                      << data->size() << " bytes");
      XzSettings s;
      s.extreme = c.extreme;
      s.lc = c.lc;
      s.lp = c.lp;
      s.pb = c.pb;
      s.crc64 = false;
      s.dict_size = xz_dict_for(data->size(), uint32_t(64) << 20);
      const Bytes xz = xz_compress(*data, s);
      // Stream flags: the second byte names the check; 0 is none.
      ASSERT_GT(xz.size(), 8u);
      EXPECT_EQ(xz[7], '\0');
      const XzDecodeResult back = xz_decompress(xz, data->size());
      EXPECT_TRUE(back.complete);
      EXPECT_EQ(back.data, *data);
      // A decoder needs only the payload's dictionary, not the preset's 64 MiB.
      EXPECT_TRUE(decodes_within(xz, *data, uint64_t(4) << 20));
    }
  }
  EXPECT_EQ(xz_dict_for(0, 64u << 20), 4096u);
  EXPECT_EQ(xz_dict_for(4097, 64u << 20), 8192u);
  EXPECT_EQ(xz_dict_for(uint64_t(1) << 40, 64u << 20), 64u << 20);
}

TEST(PayloadChoice, SmallestCandidateWinsTheSameOnAnyPoolAndEveryPayloadDecodes) {
  const std::vector<Bytes> inputs = {
      "",
      test::random_bytes(1000),     // tiny and incompressible: stored
      test::sample_lines(40),       // tiny text
      test::sample_lines(4000),     // every candidate encodes it whole
      records(90000),               // above the trial sample: tried on a sample
  };
  std::vector<BytesView> views(inputs.begin(), inputs.end());
  detail::PayloadOptions covered;
  covered.covered = true;
  const std::vector<detail::Encoded> serial = detail::encode_payloads(views, B_XZ, 9, nullptr, nullptr, covered);
  ThreadPool pool(4);
  MemoryBudget budget(detail::encode_memory_budget());
  const std::vector<detail::Encoded> parallel = detail::encode_payloads(views, B_XZ, 9, &pool, &budget, covered);
  ASSERT_EQ(serial.size(), inputs.size());
  ASSERT_EQ(parallel.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parallel[i].backend, serial[i].backend);
    EXPECT_EQ(parallel[i].payload, serial[i].payload);
    EXPECT_EQ(detail::backend_decompress(serial[i].payload, serial[i].backend), inputs[i]);
    if (inputs[i].size() >= detail::kTinyPayload) {
      EXPECT_EQ(serial[i].backend, B_XZ);
      // Never larger than the plain preset-9 stream it replaces.
      EXPECT_LE(serial[i].payload.size(), xz_compress(inputs[i], 9).size());
    }
  }
  EXPECT_EQ(serial[1].backend, B_STORED);
  EXPECT_NE(serial[2].backend, B_STORED);
  // Payloads read without the file's digest keep xz and its CRC-64.
  const auto checked = detail::encode_payloads({views[0], views[1], views[2]}, B_XZ, 9, &pool, &budget);
  for (size_t i = 0; i < checked.size(); ++i) {
    EXPECT_EQ(checked[i].backend, B_XZ);
    EXPECT_EQ(checked[i].payload[7], '\x04') << i;
    EXPECT_EQ(detail::backend_decompress(checked[i].payload, B_XZ), inputs[i]);
  }
  // Other presets and back ends write what they are asked for.
  const auto z = detail::encode_payloads(views, B_ZSTD, 9, &pool, nullptr);
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(z[i].backend, B_ZSTD);
  const auto six = detail::encode_payloads({views[3]}, B_XZ, 6, nullptr, nullptr);
  EXPECT_EQ(six[0].backend, B_XZ);
  EXPECT_EQ(detail::backend_decompress(six[0].payload, B_XZ), inputs[3]);
}

// A payload tried on a sample keeps an extreme winner only when it saves a
// clear share there: the full encode in extreme mode costs several times the
// plain one.
TEST(PayloadChoice, AnExtremeCandidateWinsTheSampleOnlyByAClearShare) {
  struct Case {
    const char* what;
    std::vector<detail::TrialResult> tried;
    size_t winner;
  };
  const std::vector<Case> cases = {
      {"plain smallest", {{0, 1000, false}, {1, 1010, false}, {2, 1005, true}}, 0},
      {"extreme smaller by 0.5%", {{0, 100000, false}, {1, 100500, false}, {2, 99500, true}}, 0},
      {"extreme smaller by just under the share", {{0, 100000, false}, {1, 100400, false}, {2, 98001, true}}, 0},
      {"extreme smaller by the share", {{0, 100000, false}, {1, 100400, false}, {2, 98000, true}}, 2},
      {"extreme smaller by 9%", {{0, 100000, false}, {1, 99000, false}, {2, 90000, true}}, 2},
      {"second plain candidate is the one compared", {{0, 100000, false}, {1, 99000, false}, {2, 97500, true}}, 1},
      {"tie between plain ones goes to the earlier", {{1, 500, false}, {0, 500, false}}, 0},
      {"only extreme candidates", {{2, 700, true}, {3, 650, true}}, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::pick_trial_winner(c.tried), c.winner) << c.what;
}

// A payload longer than its sample is tried on its head and its middle, so
// both halves of an image in byte planes count: tried on its head alone, it
// showed only the high plane's background and got a setting several
// percent worse on the whole than the best one.
TEST(PayloadChoice, TheSampleSpansHeadAndMiddleSoItsWinnerIsNearTheBestOnTheWhole) {
  const Bytes planes = mr_byte_planes();
  ASSERT_GT(planes.size(), detail::trial_sample(planes.size()));
  size_t best = SIZE_MAX;
  for (const auto& c : detail::XZ_CANDIDATES) {
    if (c.extreme) continue;
    XzSettings s;
    s.lc = c.lc;
    s.lp = c.lp;
    s.pb = c.pb;
    s.crc64 = false;
    s.dict_size = xz_dict_for(planes.size(), uint32_t(64) << 20);
    best = std::min(best, xz_compress(planes, s).size());
  }
  detail::PayloadOptions covered;
  covered.covered = true;
  ThreadPool pool(4);
  const auto got = detail::encode_payloads({planes}, B_XZ, 9, &pool, nullptr, covered);
  ASSERT_EQ(got[0].backend, B_XZ);
  EXPECT_LE(static_cast<double>(got[0].payload.size()), 1.01 * static_cast<double>(best));
  EXPECT_EQ(detail::backend_decompress(got[0].payload, B_XZ), planes);
}

// sshd messages as a host under attack logs them: a few busy hosts try the
// same account over and over, so whole records come back with only their
// port changed, matches longer than the plain preset's search looks for.
Bytes attack_messages(size_t bytes) {
  static const char* users[] = {"root", "admin", "test", "oracle", "ubuntu", "postgres", "git", "pi"};
  Bytes out;
  uint32_t x = 99;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  std::string hosts[3];
  uint32_t ports[3] = {40122, 51873, 35410};
  for (auto& h : hosts) h = std::to_string(next() % 223 + 1) + "." + std::to_string(next() % 256) + "." +
                            std::to_string(next() % 256) + "." + std::to_string(next() % 254 + 1);
  while (out.size() < bytes) {
    if (next() % 400 == 0) hosts[next() % 3] = "10." + std::to_string(next() % 256) + ".7." + std::to_string(next() % 254);
    const size_t k = next() % 3;
    ports[k] += 1 + next() % 7;
    const std::string who = next() % 5 ? "root" : users[next() % 8];
    const std::string tail = " from " + hosts[k] + " port " + std::to_string(ports[k]) + " ssh2";
    out += "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=" + hosts[k] +
           "  user=" + who + "\n";
    for (uint32_t t = 1 + next() % 4; t > 0; --t) out += "Failed password for " + who + tail + "\n";
    out += "Received disconnect from " + hosts[k] + " port " + std::to_string(ports[k]) + ":11: Bye Bye [preauth]\n";
    out += "Disconnected from authenticating user " + who + " " + hosts[k] + " port " + std::to_string(ports[k]) +
           " [preauth]\n";
  }
  return out;
}

// Candidate `k` of XZ_CANDIDATES encoding `data` whole, as encode_payloads
// writes a covered payload.
Bytes candidate_encoding(BytesView data, size_t k) {
  const auto& c = detail::XZ_CANDIDATES[k];
  XzSettings s;
  s.extreme = c.extreme;
  s.lc = c.lc;
  s.lp = c.lp;
  s.pb = c.pb;
  s.crc64 = false;
  s.dict_size = xz_dict_for(data.size(), uint32_t(64) << 20);
  return xz_compress(data, s);
}

// The extreme setting is taken on a payload of any length where its sample
// shows it paying, and left where it does not: on text whose records repeat
// with small changes it saves a tenth and more, on lines that differ
// throughout it costs several times the CPU for next to nothing.
TEST(PayloadChoice, TheExtremeSettingIsTakenAtAnyLengthWhereItsSamplePays) {
  const struct {
    const char* what;
    Bytes data;
    bool extreme;
  } cases[] = {
      {"repeating attack records, above the old 2 MiB cap", attack_messages(size_t(9) << 18), true},
      {"failed logins from addresses all over, above the cap", logins(25000), false},
  };
  ThreadPool pool(4);
  detail::PayloadOptions covered;
  covered.covered = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(c.data.size(), detail::kExtremeMaxPayload);
    const auto got = detail::encode_payloads({c.data}, B_XZ, 9, &pool, nullptr, covered);
    ASSERT_EQ(got[0].backend, B_XZ);
    EXPECT_EQ(detail::backend_decompress(got[0].payload, B_XZ), c.data);
    // Which candidate wrote it: only those of the expected kind are tried,
    // the text settings first (each costs a whole encode).
    bool found = false;
    for (size_t k : {5, 4, 3, 1, 0, 2})
      if (!found && detail::XZ_CANDIDATES[k].extreme == c.extreme) found = candidate_encoding(c.data, k) == got[0].payload;
    EXPECT_TRUE(found) << "no " << (c.extreme ? "extreme" : "plain") << " candidate wrote these "
                       << got[0].payload.size() << " B";
    if (c.extreme) {
      const size_t plain = candidate_encoding(c.data, 0).size();
      EXPECT_LT(got[0].payload.size() * 10, plain * 9) << got[0].payload.size() << " B against " << plain;
    }
  }
}

// The raw fallback of a long input is one xz stream whose dictionary spans
// the whole input, as xz -9's does: a log whose records come back a couple
// of megabytes later costs what xz -9 makes of it, whatever the worker
// count, and decodes back to the input.
TEST(PayloadChoice, TheRawCandidateIsOneStreamAsSmallAsXzNineOnAnyWorkerCount) {
  const Bytes part = logins(20000);
  const Bytes text = part + part + part;
  ASSERT_GT(text.size(), detail::kRawLookMin);
  const size_t xz9 = xz_compress(text, 9).size();
  detail::PayloadOptions po;
  po.covered = true;
  Bytes first;
  for (size_t workers : {1, 2, 4}) {
    std::unique_ptr<ThreadPool> pool = workers > 1 ? std::make_unique<ThreadPool>(workers) : nullptr;
    MemoryBudget budget(detail::encode_memory_budget());
    detail::PayloadTrials raw({text}, B_XZ, 9, pool.get(), &budget, po, !detail::raw_plain_only(text.size(), B_XZ, 9));
    const detail::Encoded e = detail::carry_out({text}, raw.plan(), B_XZ, 9, pool.get(), &budget, po)[0];
    EXPECT_EQ(e.backend, B_XZ);
    if (first.empty()) first = e.payload;
    EXPECT_TRUE(e.payload == first) << workers << " workers";
  }
  EXPECT_LE(static_cast<double>(first.size()), static_cast<double>(xz9) * 1.01) << first.size() << " B against " << xz9;
  EXPECT_EQ(detail::backend_decompress(first, B_XZ), text);
}

TEST(PayloadChoice, ContainersFromThePlainPresetNineSettingsStayReadable) {
  TempDir dir;
  const std::string data = QV5_SOURCE_DIR "/tests/data/";
  const struct {
    const char* container;
    const char* original;
    const char* codec;
  } cases[] = {
      {"engine/old_columnar.qv5", "engine/orders.csv", "columnar"},  // a stream set
      {"engine/old_ssh.qv5", "ssh/sshd_sample.log", nullptr},        // a raw fallback
  };
  for (const auto& c : cases) {
    if (c.codec && !available(c.codec)) continue;
    const std::string out = dir.path("back");
    auto r = test::run_program(kQv5, {"decompress", data + c.container, out});
    ASSERT_EQ(r.status, 0) << c.container << ": " << r.err;
    EXPECT_NE(r.out.find("integrity: SHA-256 verified"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(out), read_file(data + c.original)) << c.container;
  }
}

TEST(PayloadChoice, FeedingTheEncoderInSlicesForProgressChangesNoByte) {
  const Bytes text = logins(9000);
  XzSettings s;
  s.crc64 = false;
  s.dict_size = xz_dict_for(text.size(), uint32_t(64) << 20);
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  const XzProgress progress = [&](uint64_t in, uint64_t out) {
    seen.emplace_back(in, out);
    return true;
  };
  EXPECT_EQ(xz_compress(text, s, nullptr, nullptr, &progress), xz_compress(text, s));
  ASSERT_GT(seen.size(), 5u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].first, (i + 1) * XZ_PROGRESS_SLICE);
  // A callback that says stop ends the run with nothing.
  const XzProgress halt = [](uint64_t in, uint64_t) { return in < 2 * XZ_PROGRESS_SLICE; };
  EXPECT_TRUE(xz_compress(text, s, nullptr, nullptr, &halt).empty());
}

// The file written is the same on any worker count: the raw candidate is
// always the one stream a serial run writes, never an estimate whose blocks
// miss what the single stream finds. The repeated prose is such a file: its
// second half repeats the first, 1.2 MB back, which blocks of a megabyte
// cannot see, so an estimate in blocks came out twice the single stream and
// the structured container was written with several workers, the smaller
// raw one with one.
TEST(PayloadChoice, TheFileWrittenIsTheSameOnAnyWorkerCount) {
  if (!available("ssh")) GTEST_SKIP() << "ssh codec not in this build";
  TempDir dir;
  const Bytes half = prose(21000), log = logins(14000), long_log = logins(46000);
  const Bytes repeated = half + half;
  Bytes attack_log;
  {
    const Bytes messages = attack_messages(size_t(5) << 19);
    size_t at = 0;
    for (uint32_t i = 0; at < messages.size(); ++i) {
      const size_t end = messages.find('\n', at);
      attack_log += "Dec 14 06:" + std::to_string(10 + i / 600 % 50) + ":" + std::to_string(10 + i / 10 % 50) +
                    " web-03 sshd[" + std::to_string(24200 + i / 6) + "]: " + messages.substr(at, end + 1 - at);
      at = end + 1;
    }
  }
  const std::vector<std::string> every = {"1", "2", "4", "8"}, two = {"1", "8"};
  const struct {
    const char* name;
    const Bytes& text;
    const char* codec;
    const char* label;
    const std::vector<std::string>& workers;
  } cases[] = {
      {"repeated prose", repeated, "ssh", "[RAW-LZMA fallback]", every},
      {"logins", log, "ssh", "[ssh transform]", every},
      {"logins, auto", log, "auto", "[ssh transform]", every},
      // Long enough for the raw candidate's look: it projects past the
      // structured one by more than a projection at its length has been
      // off, so it is left out on its sample.
      {"logins past the look", long_log, "ssh", "(estimate: sample)", two},
      // Its message stream takes the extreme setting.
      {"attack records, extreme", attack_log, "ssh", "[ssh transform]", two},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.text.size(), size_t(1) << 20);
    const std::string in = dir.write(std::to_string(++n) + ".log", c.text);
    Bytes first;
    for (const std::string& workers : c.workers) {
      const std::string out = dir.path(std::to_string(n) + "." + workers + ".qv5");
      auto r = test::run_program(kQv5, {"compress", c.codec, in, out}, "", {"QV5_ENCODE_WORKERS=" + workers});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find(c.label), std::string::npos) << workers << " workers: " << r.out;
      const Bytes file = read_file(out);
      if (first.empty()) first = file;
      EXPECT_TRUE(file == first) << workers << " workers: " << file.size() << " B against " << first.size();
    }
    auto d = test::run_program(kQv5, {"decompress", dir.path(std::to_string(n) + ".8.qv5"), dir.path("back")});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(read_file(dir.path("back")), c.text);
  }
}

}  // namespace
}  // namespace qv5
