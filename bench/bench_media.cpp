// Media container: building from generated 640 x 480 frames (moving shapes
// on a gradient, plus noise), the index queries on the result, and the
// container's size beside the same PNGs in a tar compressed with zstd -19;
// then `qv5 media get`, `export` and `redact` as their own processes (wall,
// CPU-seconds, peak RSS, the confined PNG decoder included) on those frames
// and on one 1-bit frame 65535 x 7800 (511 MB of pixels in a PNG of a few
// dozen KB), whose cost should follow its rows, not its image.
//
//   bench_media [FRAMES]   (default 100; 10x, 100x with QV5_BENCH_SIZE)
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/baselines.hpp"
#include "bench/compare.hpp"
#include "core/compress.hpp"
#include "core/files.hpp"
#include "media/internal.hpp"

using namespace qv5;
using namespace qv5::media;

namespace {

constexpr uint32_t W = 640, H = 480;

Frame make_frame(int i, bench::XorShift& rng) {
  Frame f = Frame::colour(H, W, 3);
  // Two squares moving across a gradient; a hard cut every 250 frames.
  const int scene = i / 250;
  const int ax = (i * 5) % (W - 80), ay = 100 + (i * 3) % 200;
  const int bx = W - 60 - (i * 7) % (W - 60), by = 300;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      uint8_t* p = &f.px[(size_t{y} * W + x) * 3];
      p[0] = static_cast<uint8_t>(x / 3 + scene * 60);
      p[1] = static_cast<uint8_t>(y / 2);
      p[2] = static_cast<uint8_t>(128 + scene * 40);
      if (x - ax < 80u && y - ay < 80u) p[0] = 250, p[1] = 30, p[2] = 30;
      if (x - bx < 60u && y - by < 60u) p[0] = 20, p[1] = 200, p[2] = 60;
      const uint64_t r = rng();
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] + static_cast<int>((r >> (8 * c)) & 3) - 1);
    }
  return f;
}

// A ustar archive of the payloads, as frame-NNNNN.png.
Bytes tar_of(const std::vector<Bytes>& files) {
  Bytes out;
  for (size_t i = 0; i < files.size(); ++i) {
    char head[512] = {};
    std::snprintf(head, 100, "frame-%05zu.png", i);
    std::snprintf(head + 100, 8, "%07o", 0644);
    std::snprintf(head + 108, 8, "%07o", 0);
    std::snprintf(head + 116, 8, "%07o", 0);
    std::snprintf(head + 124, 12, "%011llo", static_cast<unsigned long long>(files[i].size()));
    std::snprintf(head + 136, 12, "%011o", 0);
    std::memset(head + 148, ' ', 8);
    head[156] = '0';
    std::memcpy(head + 257, "ustar", 6);
    std::memcpy(head + 263, "00", 2);
    unsigned sum = 0;
    for (unsigned char c : head) sum += c;
    std::snprintf(head + 148, 8, "%06o", sum);
    out.append(head, 512);
    out += files[i];
    out.append((512 - files[i].size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

// One all-zero-but-a-byte-a-row 1-bit grey PNG, written a row at a time.
Bytes wide_one_bit_png(uint32_t w, uint32_t h) {
  // Written without libpng, which this program does not link.
  std::vector<uint8_t> row((w + 7) / 8);
  Bytes raw;
  for (uint32_t y = 0; y < h; ++y) {
    std::fill(row.begin(), row.end(), 0);
    row[y % row.size()] = static_cast<uint8_t>(y);
    raw.push_back('\0');  // filter: none
    raw.append(reinterpret_cast<const char*>(row.data()), row.size());
  }
  uLongf packed = compressBound(raw.size());
  Bytes idat(packed, '\0');
  if (compress2(reinterpret_cast<Bytef*>(idat.data()), &packed, reinterpret_cast<const Bytef*>(raw.data()),
                raw.size(), 9) != Z_OK)
    std::abort();
  idat.resize(packed);
  auto be32 = [](Bytes& out, uint32_t v) {
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  };
  auto chunk = [&](Bytes& out, const char* type, const Bytes& body) {
    be32(out, static_cast<uint32_t>(body.size()));
    const Bytes typed = Bytes(type, 4) + body;
    out += typed;
    be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
  };
  Bytes ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr += Bytes("\x01\x00\x00\x00\x00", 5);  // depth 1, grey, deflate, no filter, no interlace
  Bytes png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", idat);
  chunk(png, "IEND", "");
  return png;
}

void run_row(const char* name, const std::vector<std::string>& words) {
  std::vector<std::string> argv{bench::own_bin_dir() + "/qv5", "media"};
  argv.insert(argv.end(), words.begin(), words.end());
  const bench::ChildRun c = bench::run_child(argv, {});
  std::printf("  %-22s %s  %7.2f s wall  %7.2f CPU-s  %8.1f MiB peak RSS\n", name, c.ok ? "ok    " : "FAILED",
              c.seconds, c.cpu_seconds, c.rss_mib);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(qv5::bench::scaled(100));
  TempFile out(".bin", "bench-media");
  bench::XorShift rng;
  int made = 0;
  BuildResult r;
  const double t_build = bench::time_it([&] {
    r = build([&]() -> std::optional<Frame> {
      if (made == n) return std::nullopt;
      return make_frame(made++, rng);
    }, out.path());
  });
  std::printf("media container, %d frames of %ux%u RGB\n", n, W, H);
  std::printf("  build          %8.1f frames/s  (%.2f s)\n", n / t_build, t_build);
  std::vector<int64_t> cuts;
  const double t_cuts = bench::time_it([&] { cuts = scene_cuts(out.path()); });
  std::printf("  scene_cuts     %8.1f frames/s  (%zu cuts)\n", n / t_cuts, cuts.size());
  Ranked near;
  const double t_sim = bench::time_it([&] { near = query_similar(out.path(), n / 2); });
  std::printf("  query_similar  %8.1f frames/s\n", n / t_sim);

  auto ix = media::detail::index(out.path());
  std::vector<Bytes> pngs;
  for (const auto& rec : ix.records) pngs.push_back(media::detail::payload(ix, rec));
  const Bytes tar = tar_of(pngs);
  size_t zsize = 0;
  const double t_zstd = bench::time_it([&] { zsize = zstd_compress(tar, 19).size(); });
  std::printf("  container      %12zu bytes\n", static_cast<size_t>(r.bytes));
  std::printf("  PNGs in tar    %12zu bytes\n", tar.size());
  std::printf("  tar | zstd -19 %12zu bytes  (%.1f s)\n", zsize, t_zstd);

  std::string all;
  for (int i = 0; i < n; ++i) all += (i ? "," : "") + std::to_string(i);
  TempFile gif(".gif", "bench-media"), png(".png", "bench-media"), red(".bin", "bench-media");
  run_row("get (stored PNG)", {"get", out.path(), "0", png.path()});
  run_row("export (all frames)", {"export", out.path(), gif.path(), all});
  run_row("redact (frame 0)", {"redact", out.path(), red.path(), "0"});

  constexpr uint32_t WW = 65535, WH = 7800;
  TempFile wide(".bin", "bench-media");
  PayloadOptions o;
  o.shapes = {{WH, WW, 1}};
  build_payloads({wide_one_bit_png(WW, WH)}, wide.path(), o);
  std::printf("one 1-bit frame %ux%u (%llu bytes of container)\n", WW, WH,
              static_cast<unsigned long long>(file_size(wide.path()).value_or(0)));
  run_row("get (stored PNG)", {"get", wide.path(), "0", png.path()});
  run_row("export", {"export", wide.path(), gif.path(), "0"});
  run_row("redact", {"redact", wide.path(), red.path(), "0"});
  return 0;
}
