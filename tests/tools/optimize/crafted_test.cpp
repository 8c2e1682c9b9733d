// Small real numeric containers whose residuals are a compressed run of
// zeros: a run longer than the values the header declares can take stops
// there, in a child whose memory is capped, and values that outgrow the
// machine's memory are refused in the limit's words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "core/files.hpp"
#include "core/npy.hpp"
#include "tests/support/bounded_child.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/address_cap.hpp"
#include "tests/support/peak.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zstd_runs.hpp"
#include "tools/optimize/dft.hpp"
#include "tools/optimize/optimize.hpp"

namespace qv5::optimize {
namespace {

// A small real numeric container whose header claims `count` values, its
// residuals `run` (back end `codec`), a compressed run of zeros.
Bytes crafted_column(char codec, const Bytes& run, uint64_t count = uint64_t(1) << 28) {
  Column x;
  for (int i = 0; i < 2000; ++i) x.push_back(static_cast<int64_t>(1000 * std::sin(i * 0.01)) + i % 3);
  const Bytes real = compress_column(x);
  // Header (24 bytes: magic, mode, method, codec, count, step), then the
  // params and payload, each after its 32-bit length, then the trailer.
  const uint32_t p = get_u32le(real, 24);
  const uint32_t c = get_u32le(real, 28 + p);
  Bytes crafted = real.substr(0, 7);
  crafted.push_back(codec);
  for (int i = 0; i < 8; ++i) crafted.push_back(char((count >> (8 * i)) & 0xFF));
  crafted += real.substr(16, 8 + 4 + p);
  put_u32le(crafted, static_cast<uint32_t>(run.size()));
  crafted += run;
  crafted += real.substr(32 + p + c, 32);
  return crafted;
}

// 2^20 values (8 MiB of output, at most ten of residuals) whose residuals
// are 256 MiB of zeros.
TEST(NumericCrafted, ResidualsStopPastWhatTheDeclaredValuesTake) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  const Bytes crafted = crafted_column(1, test::zstd_zero_frame(size_t(256) << 20), uint64_t(1) << 20);
  ASSERT_LT(crafted.size(), 65536u);
  const test::BoundedOutcome o = test::run_bounded(
      [&] {
        ::unsetenv("QV5_DECODE_LIMIT_MB");
        decompress_column(crafted, DEFAULT_DECODE_LIMIT);
      },
      test::ChildCaps{uint64_t(768) << 20, 0});
  EXPECT_EQ(o.how, "error") << o.message;
  EXPECT_EQ(o.message, "ValueError: zstd: decompressed payload exceeds the size its column allows");
  EXPECT_LE(o.grew, 2 * (uint64_t(8) << 20) + test::kDefaultsSlack) << o.grew / 1e6 << " MB";
}

// `n` zeros coded by the spectral transform with no bins kept.
Bytes spectral_zeros(uint64_t n) {
  Bytes params;
  put_u32le(params, static_cast<uint32_t>(n / 2 + 1));
  put_u32le(params, 0);
  const Bytes payload = backend_compress(3, Bytes(n, '\0'), optimizer_availability(), true);
  return pack(0, 4, 3, params, payload, n, 0, Column(n, 0));
}

// A spectral container made by hand: `n` values declared, parameters `nf`
// and the kept bins (index, real, imaginary part), residuals `payload` under
// back end `codec`, and a trailer of zeros (checked only once every value is
// decoded).
struct Bin {
  int64_t index, re, im;
};
Bytes spectral_container(uint64_t n, uint32_t nf, const std::vector<Bin>& bins, char codec, const Bytes& payload,
                         uint32_t m_declared = UINT32_MAX) {
  Bytes params;
  put_u32le(params, nf);
  put_u32le(params, m_declared != UINT32_MAX ? m_declared : static_cast<uint32_t>(bins.size()));
  Column idx, re, im;
  for (const Bin& b : bins) {
    idx.push_back(b.index);
    re.push_back(b.re);
    im.push_back(b.im);
  }
  append_varints(params, idx);
  append_varints(params, re);
  append_varints(params, im);
  Bytes out("QV5O", 4);
  out += {char(3), char(0), char(4), codec};
  for (int i = 0; i < 8; ++i) out.push_back(char((n >> (8 * i)) & 0xFF));
  out += Bytes(8, '\0');
  put_u32le(out, static_cast<uint32_t>(params.size()));
  out += params;
  put_u32le(out, static_cast<uint32_t>(payload.size()));
  out += payload;
  return out + Bytes(32, '\0');
}

// Sixteen zero residuals under zlib (back end 3): a stream far shorter than
// any count below, whose decoder takes little memory of its own.
Bytes sixteen_residuals() { return backend_compress(3, Bytes(16, '\0'), optimizer_availability(), true); }

// The commands the optimizer's help lists ("qv5-optimize CMD ...").
std::vector<std::string> help_commands() {
  const test::ProgramResult h = test::run_program(QV5_BIN_DIR "/qv5-optimize", {"--help"});
  std::vector<std::string> out;
  std::istringstream lines(h.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string w;
    while (words >> w)
      if (w == "qv5-optimize" && words >> w) out.push_back(w);
  }
  return out;
}

// Containers that declare far more values than their bytes hold, each
// through every command at the default settings: a real container edited to
// declare 2^28 values (2 GiB of them) whose residuals are as many zeros in a
// few kilobytes, read in pieces; spectral ones whose inverse transform, the
// one part of a decode that spans the column, would take hundreds of MB for
// the count they declare, made only once the stream holds every value (and
// not at all for a spectrum that keeps nothing). Each is refused (or, by
// `compress`, which takes it as raw bytes, coded) within 64 MiB. A command
// the help lists without a row here fails.
TEST(NumericCrafted, DeclaredCountTakesAPieceOfMemoryInEveryCommand) {
  const uint64_t n24 = uint64_t(1) << 24;
  const std::vector<std::pair<std::string, Bytes>> containers = {
      {"real, 2^28 zero residuals", crafted_column(1, test::zstd_zero_frame(size_t(256) << 20))},
      {"spectral 2^24, m=0, 16 residuals", spectral_container(n24, n24 / 2 + 1, {}, 3, sixteen_residuals())},
      {"spectral 2^24, m=0, every residual",
       spectral_container(n24, n24 / 2 + 1, {}, 1, test::zstd_zero_frame(n24))},
      {"spectral 2^24, one bin, 16 residuals",
       spectral_container(n24, n24 / 2 + 1, {{3, 1000, -7}}, 3, sixteen_residuals())},
      {"spectral 2^24+1 (Bluestein), one bin, 16 residuals",
       spectral_container(n24 + 1, n24 / 2 + 1, {{3, 1000, -7}}, 3, sixteen_residuals())},
      {"spectral 2^24, one bin, residuals cut in half",
       spectral_container(n24, n24 / 2 + 1, {{3, 1000, -7}}, 1, test::zstd_zero_frame(n24).substr(0, 300))},
  };
  const std::string refused =
      "error: c.qv5o: not a valid QV-5 numeric container (it is damaged, cut short or another kind of file)\n";
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::map<std::string, Row> rows = {
      {"compress", {{"compress", "c.qv5o", "out.qv5o"}, 0, ""}},
      {"decompress", {{"decompress", "c.qv5o", "out.txt"}, 2, refused}},
      {"verify", {{"verify", "c.qv5o"}, 2, refused}},
  };
  const std::vector<std::string> commands = help_commands();
  ASSERT_GE(commands.size(), rows.size());
  for (const auto& [name, crafted] : containers) {
    SCOPED_TRACE(name);
    ASSERT_LT(crafted.size(), 16384u);
    test::TempDir dir;
    dir.write("c.qv5o", crafted);
    for (const std::string& cmd : commands) {
      SCOPED_TRACE(cmd);
      const auto row = rows.find(cmd);
      if (row == rows.end()) {
        ADD_FAILURE() << "no row for the command " << cmd;
        continue;
      }
      std::vector<std::string> args = row->second.args;
      args.insert(args.begin(), "optimize");
      const test::PeakRun r = test::run_with_peak(QV5_BIN_DIR "/qv5", args, dir.dir(), {"QV5_DECODE_LIMIT_MB"});
      EXPECT_EQ(r.result.status, row->second.status) << r.result.err;
      EXPECT_EQ(r.result.err, row->second.err);
      // The sanitizer's shadow and quarantine blur the resident size.
      if (!test::kAddressSanitizer) {
        EXPECT_LE(r.peak, uint64_t(64) << 20) << r.peak / 1e6 << " MB";
      }
      EXPECT_FALSE(path_exists(dir.path("out.txt")));
    }
  }
}

// The same containers and more, decoded by the library in a child whose
// address space may grow by 64 MiB: the stream is read against the count
// before the spectral inverse is made, so each ends in its own error (a
// stream cut short, a trailer that does not match, a parameter out of
// range), never in the machine's memory running out. Counts from 2^24 to
// 2^28, bin counts and indexes in and out of range, a Bluestein length,
// and streams cut short.
TEST(NumericCrafted, SpectralCountIsReadAgainstItsStreamFirst) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  const uint64_t n24 = uint64_t(1) << 24, n28 = uint64_t(1) << 28;
  const uint64_t raised = uint64_t(100000) << 20;
  const std::string short_stream = "ValueError: varint stream: fewer bytes than values to read";
  // The parameters' bins are read by the same rules as the stream.
  const std::string short_params = short_stream;
  const std::string trailer = "ValueError: integrity check failed (QV5O trailer mismatch)";
  const Bin bin{3, 1000, -7};
  struct Case {
    std::string name;
    Bytes container;
    uint64_t limit;
    std::string error;
  };
  const Bytes zeros24 = test::zstd_zero_frame(n24);
  const std::vector<Case> cases = {
      {"2^24, m=0, 16 residuals", spectral_container(n24, n24 / 2 + 1, {}, 3, sixteen_residuals()),
       DEFAULT_DECODE_LIMIT, short_stream},
      {"2^24, m=0, every residual", spectral_container(n24, n24 / 2 + 1, {}, 1, zeros24), DEFAULT_DECODE_LIMIT,
       trailer},
      {"2^24, a bin of zeros, every residual",
       spectral_container(n24, n24 / 2 + 1, {{5, 0, 0}, {0, 0, 9}, {int64_t(n24 / 2), 0, -4}}, 1, zeros24),
       DEFAULT_DECODE_LIMIT, trailer},
      {"2^24, one bin, 16 residuals", spectral_container(n24, n24 / 2 + 1, {bin}, 3, sixteen_residuals()),
       DEFAULT_DECODE_LIMIT, short_stream},
      {"2^24, one bin, residuals cut in half", spectral_container(n24, n24 / 2 + 1, {bin}, 1, zeros24.substr(0, 300)),
       DEFAULT_DECODE_LIMIT, "ValueError: corrupt zstd stream"},
      {"2^24, one bin, residuals empty", spectral_container(n24, n24 / 2 + 1, {bin}, 1, Bytes()),
       DEFAULT_DECODE_LIMIT, "ValueError: corrupt zstd stream"},
      {"2^24, one bin, every residual, trailer cut",
       spectral_container(n24, n24 / 2 + 1, {bin}, 1, zeros24).substr(0, 40 + 4 + zeros24.size() + 31),
       DEFAULT_DECODE_LIMIT, trailer},
      {"2^24, one bin, every residual, a byte after the trailer",
       spectral_container(n24, n24 / 2 + 1, {bin}, 1, zeros24) + "x", DEFAULT_DECODE_LIMIT, trailer},
      {"2^24, one bin, cut before the residuals' length",
       spectral_container(n24, n24 / 2 + 1, {bin}, 3, sixteen_residuals()).substr(0, 40), DEFAULT_DECODE_LIMIT,
       "StructError: unpack_from requires a buffer of at least 44 bytes for unpacking 4 bytes at offset 40 (actual "
       "buffer size is 40)"},
      {"2^24, nf=0, m=0", spectral_container(n24, 0, {}, 3, sixteen_residuals()), DEFAULT_DECODE_LIMIT,
       short_stream},
      {"2^24, nf=2^32-1, one bin", spectral_container(n24, UINT32_MAX, {bin}, 3, sixteen_residuals()),
       DEFAULT_DECODE_LIMIT, short_stream},
      {"2^24, nf=2, a bin past it, every residual", spectral_container(n24, 2, {bin}, 1, zeros24),
       DEFAULT_DECODE_LIMIT, "IndexError: spectral bin 3 is out of bounds for 2 bins"},
      {"2^24, m=2^32-2 in 8 bytes, every residual",
       spectral_container(n24, n24 / 2 + 1, {}, 1, zeros24, UINT32_MAX - 1), DEFAULT_DECODE_LIMIT, short_params},
      {"2^24+1 (Bluestein), one bin, 16 residuals",
       spectral_container(n24 + 1, n24 / 2 + 1, {bin}, 3, sixteen_residuals()), DEFAULT_DECODE_LIMIT,
       short_stream},
      {"2^26, one bin, 16 residuals", spectral_container(n24 << 2, n24 * 2 + 1, {bin}, 3, sixteen_residuals()),
       DEFAULT_DECODE_LIMIT, short_stream},
      {"2^28, m=0, 16 residuals, the limit raised", spectral_container(n28, n28 / 2 + 1, {}, 3, sixteen_residuals()),
       raised, short_stream},
      {"2^28, one bin, 16 residuals, the limit raised",
       spectral_container(n28, n28 / 2 + 1, {bin}, 3, sixteen_residuals()), raised, short_stream},
      // At the default settings its values and inverse together pass the
      // limit: refused on the count alone, before anything is read.
      {"2^30, m=0, 16 residuals", spectral_container(n28 << 2, n28 * 2 + 1, {}, 3, sixteen_residuals()),
       DEFAULT_DECODE_LIMIT, test::limit_message(DEFAULT_DECODE_LIMIT >> 20)},
      {"2^28, m=0, 16 residuals", spectral_container(n28, n28 / 2 + 1, {}, 3, sixteen_residuals()),
       DEFAULT_DECODE_LIMIT, short_stream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Values handed on as they come, as the commands take them.
    uint64_t handed = 0;
    const test::BoundedOutcome o = test::run_bounded(
        [&] { decode_column(c.container, c.limit, [&](const int64_t*, size_t k, uint64_t) { handed += k; }); },
        test::ChildCaps{uint64_t(64) << 20, 0});
    EXPECT_EQ(o.how, "error") << o.message;
    EXPECT_EQ(o.message, c.error);
    EXPECT_LE(o.grew, uint64_t(64) << 20) << o.grew / 1e6 << " MB";
  }
}

// A pure tone of `n` values as the spectral transform codes it with every
// residual: one bin kept, the values its reconstruction, and as many zero
// residuals under zstd (back end 1), written by the container's own writer.
Bytes pure_tone(uint64_t n) {
  Bytes params;
  put_u32le(params, static_cast<uint32_t>(n / 2 + 1));
  put_u32le(params, 1);
  append_varints(params, Column{static_cast<int64_t>(n / 1000 + 3)});
  append_varints(params, Column{static_cast<int64_t>(n / 2) * 1000});
  append_varints(params, Column{0});
  const Column values = m_fft_d(params, Column(n, 0), n);
  return pack(0, 4, 1, params, test::zstd_zero_frame(n), n, 0, values);
}

// Sound containers of a pure tone that hold every residual, so that the
// spectral reconstruction, which spans the column, is made: each command
// holds about twice the values the container declares (the inverse's one
// array of complex values) and a fixed allowance beside them, at the
// default settings, whether the length is a power of two or has large
// factors (61^4, each level a radix-61 butterfly). The values come out
// whole; `compress` takes the container as raw bytes.
TEST(NumericCrafted, PureToneTakesAboutTwiceItsColumn) {
  struct Case {
    std::string name;
    uint64_t n;
    std::vector<std::vector<std::string>> commands;
  };
  const std::vector<std::string> verify = {"verify", "t.qv5o"};
  const std::vector<Case> cases = {
      {"2^24", uint64_t(1) << 24,
       {verify, {"decompress", "t.qv5o", "/dev/null"}, {"compress", "t.qv5o", "out.qv5o"}}},
      {"61^4", uint64_t(61) * 61 * 61 * 61, {verify}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dir.write("t.qv5o", pure_tone(c.n));
    for (const std::vector<std::string>& command : c.commands) {
      SCOPED_TRACE(command[0]);
      std::vector<std::string> args = command;
      args.insert(args.begin(), "optimize");
      const test::PeakRun r = test::run_with_peak(QV5_BIN_DIR "/qv5", args, dir.dir(), {"QV5_DECODE_LIMIT_MB"});
      EXPECT_EQ(r.result.status, 0) << r.result.err;
      if (command[0] != "compress") {
        EXPECT_NE(r.result.out.find(" " + std::to_string(c.n) + " values"), std::string::npos) << r.result.out;
      }
      if (!test::kAddressSanitizer) {
        EXPECT_LE(r.peak, 2 * 8 * c.n + (uint64_t(64) << 20)) << r.peak / 1e6 << " MB";
      }
    }
  }
}

// A setting above the default trusts the file, and the spectral
// reconstruction its count claims (the one part of a decode that spans the
// column), made once its stream has shown it holds every value, then
// outgrows the machine's memory before the limit: the program refuses with
// the limit's words and status 2, as every decoder does, never with an
// out-of-memory failure.
TEST(NumericCrafted, MemoryRunningOutIsTheLimitsRefusal) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  test::TempDir dir;
  const uint64_t count = uint64_t(1) << 28;
  const Bytes crafted =
      spectral_container(count, count / 2 + 1, {{1, 1, 0}}, 1, test::zstd_zero_frame(static_cast<size_t>(count)));
  const std::string in = dir.write("c.qv5o", crafted);
  const test::ProgramResult r =
      test::run_program("/usr/bin/prlimit", {"--as=1610612736", QV5_BIN_DIR "/qv5", "optimize", "verify", in}, "",
                        {"QV5_DECODE_LIMIT_MB=100000"});
  EXPECT_EQ(r.err, "error: output exceeds the decode limit of 100000 MB; raise QV5_DECODE_LIMIT_MB to allow it\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

// The spectral transform's inverse works in more than its column (twice it,
// a prime length's chirp transform several times): that is charged with the
// values before the stream is read, so a count the limit allows as values
// but not with that work is refused in the limit's words, and a length the
// limit allows decodes.
TEST(NumericCrafted, SpectralWorkIsChargedBeforeTheStreamIsRead) {
  for (uint64_t n : {uint64_t(10007), uint64_t(8192), uint64_t(3) * 3 * 5 * 7 * 11}) {
    const Bytes c = spectral_zeros(n);
    const uint64_t need = 8 * n + decode_workspace(4, n);
    ASSERT_GT(need, 8 * n + 16 * n) << n;
    EXPECT_EQ(decompress_column(c, need).values, Column(n, 0)) << n;
    EXPECT_NE(test::error_of([&] { decompress_column(c, need - 1); }).find("exceeds the decode limit"),
              std::string::npos)
        << n;
    EXPECT_EQ(decode_workspace(0, n), 0u);
  }
}

// A small spectral column decodes at a small limit: the inverse's work is
// charged by what it holds for that length (its twiddles a chunk of at most
// the length), not by a fixed allowance sized for long columns, so a limit
// of a megabyte or two still reads the containers it read before.
TEST(NumericCrafted, SmallSpectralColumnDecodesAtASmallLimit) {
  struct Case {
    uint64_t n;
    uint64_t limit;
  };
  const uint64_t mib = uint64_t(1) << 20;
  const std::vector<Case> cases = {
      {1, mib},     {64, mib},        {1024, mib},         {8192, mib},
      {1021, mib},  {30030, 2 * mib}, {3 * 4096, 1 * mib}, {61 * 61, mib},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(decompress_column(spectral_zeros(c.n), c.limit).values, Column(c.n, 0));
  }
}

// What the inverse transform holds at once stays within what the decoder
// charged for it, for the mixed-radix and Bluestein paths alike.
TEST(NumericCrafted, InverseTransformHoldsNoMoreThanItsWorkspace) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "an address-space cap does not fit the sanitizer's shadow";
  for (uint64_t n : {uint64_t(1000003), uint64_t(1) << 20, uint64_t(531441)}) {
    const uint64_t workspace = irfft_workspace(n);
    const test::BoundedOutcome o = test::run_bounded(
        [&] {
          std::vector<Cplx> bins(3);
          bins[1] = {1.0, 2.0};
          const std::vector<double> y = irfft(bins, n);
          if (y.size() != n) throw ValueError("a short inverse");
        },
        test::ChildCaps{workspace + (uint64_t(64) << 20), 0});
    EXPECT_EQ(o.how, "ok") << n << ": " << o.message;
    EXPECT_LE(o.grew, workspace + (uint64_t(8) << 20)) << n << ": " << o.grew / 1e6 << " MB of " << workspace / 1e6;
  }
}

}  // namespace
}  // namespace qv5::optimize

namespace qv5::optimize {
namespace {

// A large column of zeros, as raw bytes and as an int64 .npy, is compressed
// holding what the back-ends need and little else: the column is packed
// (a piece of one repeated value takes no bytes), no transform's work is
// done for it, and no residual column or spectrum is made. Eight million
// values held as int64 alone would take 64 MB, their spectrum six times
// that; the bound leaves room for xz's own tables twice over.
TEST(NumericCompress, ColumnOfZerosTakesWhatTheBackEndsNeed) {
  test::TempDir dir;
  const uint64_t n = 8000000;
  dir.write("zeros.bin", Bytes(n, '\0'));
  dir.write("zeros.npy", make_npy("<i8", {n}, Bytes(n * 8, '\0')));
  for (const char* in : {"zeros.bin", "zeros.npy"}) {
    SCOPED_TRACE(in);
    const test::PeakRun r = test::run_with_peak(QV5_BIN_DIR "/qv5", {"optimize", "compress", in, "out.qv5o"}, dir.dir());
    EXPECT_EQ(r.result.status, 0) << r.result.err;
    if (!test::kAddressSanitizer) {
      EXPECT_LE(r.peak, uint64_t(224) << 20) << r.peak / 1e6 << " MB";
    }
    const Decoded d = decompress_column(read_file(dir.path("out.qv5o")));
    EXPECT_EQ(d.values.size(), n);
    EXPECT_TRUE(std::all_of(d.values.begin(), d.values.end(), [](int64_t v) { return v == 0; }));
  }
}

}  // namespace
}  // namespace qv5::optimize
