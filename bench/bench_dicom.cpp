// DICOM codec on a generated CT series: 512 x 512 16-bit slices of smooth
// anatomy-like structures with noise, each slice one DICOM file compressed on
// its own. Reports the containers' total size and speeds with the byte-level
// transforms, with the image codecs switched on, and for JPEG 2000 and
// JPEG-LS alone, beside the reference compressors on the same files.
//
//   bench_dicom [slices]     (default 10 (5 MB); 100, 1000 with QV5_BENCH_SIZE)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/baselines.hpp"
#include "codecs/dicom_codec/dicom_codec.hpp"
#include "core/compress.hpp"
#include "engine/qv5.hpp"
#include "tests/codecs/dicom_codec/dicom_writer.hpp"

namespace {

using namespace qv5;

constexpr int N = 512;

// One slice at height z (0..1): a body ellipse of soft tissue with organs,
// a bone ring and a table below it, stored with the usual +1024 offset.
Bytes ct_slice(double z, bench::XorShift& rnd) {
  Bytes px;
  px.reserve(size_t(N) * N * 2);
  const double body_a = 200 + 20 * std::sin(z * 3), body_b = 150 + 10 * std::cos(z * 2);
  for (int r = 0; r < N; ++r)
    for (int c = 0; c < N; ++c) {
      const double x = c - N / 2.0, y = r - N / 2.0 + 20;
      const double e = (x * x) / (body_a * body_a) + (y * y) / (body_b * body_b);
      double hu = -1000;  // air
      if (e < 1.0) {
        hu = 40 + 30 * (1 - e) + 15 * std::sin(x / 40.0 + z) * std::cos(y / 55.0);  // soft tissue
        const double ring = std::abs(std::sqrt(e) - 0.82);
        if (ring < 0.04) hu = 700 + 300 * (0.04 - ring) / 0.04;  // bone
        const double lx = (x + 80) / 60, ly = y / 80, rx = (x - 80) / 60;
        if (lx * lx + ly * ly < 1 || rx * rx + ly * ly < 1)
          hu = -850 + 60 * std::sin(x / 9.0 + y / 13.0);  // lungs
        const double ox = (x - 10 * std::sin(z * 4)) / 35, oy = (y + 40) / 30;
        if (ox * ox + oy * oy < 1) hu = 60 + 20 * (1 - ox * ox - oy * oy);  // an organ
      } else if (y > body_b + 30 && y < body_b + 42 && std::abs(x) < 230) {
        hu = 200;  // the table
      }
      // Noise: the sum of three uniforms, about +-12 HU.
      hu += static_cast<double>(rnd() % 9 + rnd() % 9 + rnd() % 9) - 12.0;
      const int v = std::max(0, std::min(4095, static_cast<int>(std::lround(hu)) + 1024));
      px += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    }
  return px;
}

struct Totals {
  std::string name;
  size_t size = 0;
  double enc = 0, dec = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int slices = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(qv5::bench::scaled(10));
  bench::XorShift rnd;
  std::vector<Bytes> files;
  size_t input = 0;
  for (int i = 0; i < slices; ++i) {
    test::DicomFile f;
    f.set_image(N, N, 1, 16, 1, false);
    f.elements[test::tag(0x0020, 0x1041)] = test::DicomFile::text("DS", std::to_string(i * 1.25));
    f.pixels = ct_slice(static_cast<double>(i) / std::max(1, slices), rnd);
    files.push_back(f.write());
    input += files.back().size();
  }

  std::vector<Totals> rows;
  // The codec as the engine runs it, switch off and on.
  for (const char* env : {"", "1"}) {
    ::setenv("QV5_DICOM_IMAGE_CODECS", env, 1);
    Totals t{*env ? "dicom, image codecs" : "dicom, byte-level"};
    for (const Bytes& file : files) {
      LosslessDICOM enc;
      LinesResult r;
      Bytes blob;
      t.enc += bench::time_it([&] {
        r = enc.encode_bytes(file);
        blob = pack(r.streams, 9, B_XZ, enc.stored_streams()).blob;
      });
      t.size += MAGIC.size() + 1 + blob.size() + INTEG_LEN;
      Bytes back;
      t.dec += bench::time_it([&] { back = LosslessDICOM().decode(unpack(blob)); });
      if (back != file) {
        std::fprintf(stderr, "bench_dicom: round trip mismatch\n");
        return 1;
      }
    }
    rows.push_back(t);
  }
  ::unsetenv("QV5_DICOM_IMAGE_CODECS");

  // Each image coder alone on the pixels, the rest of the file as xz -9.
  const DicomGeometry g{N, N, 1, 16};
  for (int tid : {T_IMG_J2K, T_IMG_JLS}) {
    Totals t{tid == T_IMG_J2K ? "JPEG 2000 pixels" : "JPEG-LS pixels"};
    for (const Bytes& file : files) {
      const size_t region = size_t(N) * N * 2, at = file.size() - region;
      std::optional<Bytes> blob;
      t.enc += bench::time_it(
          [&] { blob = LosslessDICOM::encode_image(tid, BytesView(file).substr(at), g); });
      if (!blob) {
        std::fprintf(stderr, "bench_dicom: image coder %d refused a slice\n", tid);
        return 1;
      }
      t.size += blob->size() + xz_compress(BytesView(file).substr(0, at), 9).size();
      t.dec += bench::time_it([&] { (void)LosslessDICOM::decode_image(tid, *blob, g); });
    }
    rows.push_back(t);
  }

  std::vector<bench::Measure> base;
  for (const Bytes& file : files) {
    auto ms = bench::baselines(file);
    if (base.empty())
      base = ms;
    else
      for (size_t i = 0; i < ms.size(); ++i) {
        base[i].size += ms[i].size;
        base[i].seconds += ms[i].seconds;
      }
  }

  bench::print_header("generated CT series, " + std::to_string(slices) + " slices of 512x512x16",
                      input);
  for (const Totals& t : rows) bench::print_row({t.name, t.size, t.enc}, input);
  for (const auto& m : base) bench::print_row(m, input);
  const double mb = static_cast<double>(input) / 1e6;
  for (const Totals& t : rows) std::printf("  %s: decode %.1f MB/s\n", t.name.c_str(), mb / t.dec);
  return 0;
}
