// The stream set compressed and decoded on several workers gives exactly the
// bytes of a serial run: containers from the built `qv5` with 1, 3 and 8
// encode workers are identical, and decode with 1 and 8 workers. Worker
// counts are read once per process, so each setting is a fresh program run.
// Also: a kept-queryable quiet compress (which builds no raw candidate) writes
// the same container as a reported one, and the decoder memory limit reads as
// a corrupt payload.
#include <lzma.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "core/compress.hpp"
#include "tests/engine/support.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/process.hpp"

namespace qv5 {
namespace {

using test::TempDir;

const std::string kQv5 = QV5_BIN_DIR "/qv5";

Bytes sshd_log(size_t lines) {
  static const char* users[] = {"root", "admin", "oracle", "test", "git"};
  Bytes out;
  for (size_t i = 0; i < lines; ++i) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "Dec %2zu %02zu:%02zu:%02zu LabSZ sshd[%zu]: Failed password for %s from "
                  "183.62.%zu.%zu port %zu ssh2\n",
                  1 + i / 5000 % 28, i / 3600 % 24, i / 60 % 60, i % 60, 24000 + i / 3 % 900,
                  users[i * 7 % 5], i * 13 % 251, i % 253, 30000 + i * 37 % 20000);
    out += buf;
  }
  return out;
}

Bytes csv_table(size_t rows) {
  Bytes out = "id,name,score,city\n";
  static const char* cities[] = {"Oslo", "Lima", "Pune", "Kyiv"};
  for (size_t i = 0; i < rows; ++i)
    out += std::to_string(1000 + i * 3) + ",user" + std::to_string(i * 31 % 97) + "," +
           std::to_string(i * 7 % 100) + "." + std::to_string(i % 10) + "," + cities[i % 4] + "\n";
  return out;
}

TEST(ParallelStreams, ContainersAreTheSameForEveryWorkerCount) {
  TempDir dir;
  struct Case {
    std::string domain;
    std::string input;
    std::vector<std::string> extra;
  };
  std::vector<Case> cases;
  if (test::has_codec("ssh")) cases.push_back({"ssh", dir.write("auth.log", sshd_log(4000)), {}});
  if (test::has_codec("columnar")) cases.push_back({"columnar", dir.write("t.csv", csv_table(4000)), {}});
  // Long enough for the log codec to templatize it in several runs at once.
  if (test::has_codec("log")) cases.push_back({"log", dir.write("mixed.log", sshd_log(5000) + csv_table(5000)), {}});
  if (test::has_codec("qcolumnar"))
    cases.push_back({"qcolumnar", dir.write("q.csv", csv_table(4000)), {"--keep-queryable"}});
  if (cases.empty()) GTEST_SKIP() << "no line codec in this build";
  for (const Case& c : cases) {
    // Preset 9 tries several xz settings per stream at once.
    for (const std::string backend : {"xz", "zstd", "xz9"}) {
      Bytes first;
      for (const std::string workers : {"1", "3", "8"}) {
        const std::string out = dir.path(c.domain + "." + backend + "." + workers + ".qv5");
        std::vector<std::string> args = {"compress", c.domain, c.input, out, "--backend", backend.substr(0, 2) == "xz" ? "xz" : backend,
                                         "--preset", backend == "xz9" ? "9" : "6"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = test::run_program(kQv5, args, "", {"QV5_ENCODE_WORKERS=" + workers});
        ASSERT_EQ(r.status, 0) << c.domain << " " << r.err;
        const Bytes got = read_file(out);
        if (first.empty()) first = got;
        EXPECT_EQ(got, first) << c.domain << " " << backend << " with " << workers << " workers";
      }
      for (const std::string workers : {"1", "8"}) {
        const std::string back = dir.path(c.domain + ".out");
        auto r = test::run_program(kQv5, {"decompress", dir.path(c.domain + "." + backend + ".1.qv5"), back},
                                   "", {"QV5_DECODE_WORKERS=" + workers});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(back), read_file(c.input)) << c.domain << " " << backend << " decode "
                                                        << workers;
      }
    }
  }
}

TEST(ParallelStreams, QuietKeptQueryableWritesTheReportedContainer) {
  if (!test::has_codec("qcolumnar")) GTEST_SKIP() << "qcolumnar codec not in this build";
  TempDir dir;
  // Small and repetitive: the raw fallback would be smaller, so kept
  // queryable matters.
  const std::string in = dir.write("q.csv", csv_table(30));
  CompressOptions o;
  o.keep_queryable = true;
  const std::string reported = dir.path("reported.qv5"), quiet = dir.path("quiet.qv5");
  const std::string report = test::capture_stdout([&] { compress("qcolumnar", in, reported, o); });
  EXPECT_NE(report.find("kept queryable; raw estimated at"), std::string::npos) << report;
  o.quiet = true;
  EXPECT_EQ(test::capture_stdout([&] { compress("qcolumnar", in, quiet, o); }), "");
  EXPECT_EQ(read_file(quiet), read_file(reported));
}

TEST(ParallelStreams, PipeInputIsReadOnceByTheCodec) {
  // The raw candidate starts early from a second read of a regular file; a
  // pipe can be read only once, so its bytes must all reach the codec.
  if (!test::has_codec("ssh")) GTEST_SKIP() << "ssh codec not in this build";
  TempDir dir;
  const std::string fifo = dir.path("in.fifo"), out = dir.path("p.qv5"), back = dir.path("p.out");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Bytes data = sshd_log(500);
  std::thread writer([&] {
    FILE* f = std::fopen(fifo.c_str(), "wb");
    if (!f) return;
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  });
  CompressOptions o;
  o.quiet = true;
  o.preset = 1;
  compress("ssh", fifo, out, o);
  writer.join();
  test::capture_stdout([&] { decompress(out, back); });
  EXPECT_EQ(read_file(back), data);
}

TEST(ParallelStreams, UnpackReportsTheFirstFailureInStreamOrder) {
  // Stream 1 is corrupt and the header after stream 2 is cut: the corrupt
  // payload is what a reading in order meets first.
  Bytes good = xz_compress("fine", 6), bad = good;
  bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x40);
  Bytes blob;
  put_varint(blob, 4);
  for (const Bytes& p : {good, bad, good}) {
    put_varint(blob, 1);
    blob += "s";
    blob.push_back(0);
    put_varint(blob, p.size());
    blob += p;
  }
  blob += "\x01";  // a fourth stream whose name never comes
  EXPECT_EQ(test::error_of([&] { unpack(blob); }), "QV5Error: corrupt backend stream (LZMAError)");
  // Without the corrupt stream the cut header is the failure.
  Bytes blob2;
  put_varint(blob2, 2);
  put_varint(blob2, 1);
  blob2 += "s";
  blob2.push_back(0);
  put_varint(blob2, good.size());
  blob2 += good;
  blob2 += "\x05";
  EXPECT_EQ(test::error_of([&] { unpack(blob2); }), "QV5Error: stream name out of range");
}

TEST(ParallelStreams, BudgetLetsEncodersSizedToTheirStreamsRunAtOnce) {
  // Each encoder asks for what its own dictionary needs, and the budget
  // (from the machine's memory, one to four xz -9 states) holds several: a
  // 10 MB stream's encoder is far below one full state.
  const uint64_t state = lzma_easy_encoder_memusage(9);
  const uint64_t budget = detail::encode_memory_budget();
  EXPECT_GE(budget, state);
  EXPECT_LE(budget, 4 * state);
  const uint64_t big = detail::encoder_footprint(uint64_t(100) << 20, B_XZ, 9);
  const uint64_t ten = detail::encoder_footprint(uint64_t(10) << 20, B_XZ, 9);
  EXPECT_LE(big, state);
  EXPECT_LT(4 * ten, state);
  EXPECT_LT(detail::encoder_footprint(uint64_t(1) << 20, B_XZ, 9), ten);
  if (budget >= 2 * state) {
    EXPECT_LE(big + 4 * ten, budget);
  }
  EXPECT_EQ(detail::encoder_footprint(uint64_t(1) << 30, B_STORED, 9), 0u);
}

TEST(ParallelStreams, DecoderMemoryLimitIsACorruptPayload) {
  Bytes xz = xz_compress("payload", 6);
  const size_t h = LZMA_STREAM_HEADER_SIZE, hsize = (static_cast<uint8_t>(xz[h]) + 1) * 4;
  xz[h + 4] = 40;  // a 4 GiB dictionary
  const uint32_t crc = lzma_crc32(reinterpret_cast<const uint8_t*>(xz.data()) + h, hsize - 4, 0);
  for (int i = 0; i < 4; ++i) xz[h + hsize - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  EXPECT_EQ(test::error_of([&] { detail::backend_decompress(xz, B_XZ); }),
            "QV5Error: corrupt backend stream (LZMAError)");
}

}  // namespace
}  // namespace qv5
