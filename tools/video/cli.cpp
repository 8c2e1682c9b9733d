// `qv5 video` / `qv5-video`: compress frame files into video containers,
// decompress them to NPY and verify them. Errors are not caught here; the
// caller turns them into a message and a status.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/decode_budget.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/npy.hpp"
#include "core/program.hpp"
#include "core/y4m.hpp"
#include "tools/video/video.hpp"

namespace qv5::video {

namespace {

const char kHelp[] =
    "qv5_video \xe2\x80\x94 lossless video / frame-sequence codec (intra + temporal motion comp).\n"
    "\n"
    "The compression-lab sweep showed a real lossless win on natural video from temporal\n"
    "prediction. This productionises it: each frame is coded by the cheapest of\n"
    "\n"
    "    raw          \xe2\x80\x94 store the frame (fallback / scene cut),\n"
    "    intra_grad   \xe2\x80\x94 2-D gradient predictor (left+up-upleft), vectorizable both ways,\n"
    "    inter_motion \xe2\x80\x94 block motion compensation from the previous (exact) frame,\n"
    "\n"
    "residuals are entropy-coded once (brotli/xz/zstd), and the whole container carries a\n"
    "SHA-256 integrity trailer. Bit-exact lossless \xe2\x80\x94 for archival/scientific/medical/\n"
    "forensic master video, NOT perceptual streaming (that's H.265/AV1's job).\n"
    "\n"
    "This is standard signal processing (gradient prediction + block matching + entropy\n"
    "coding); it imports NO patent-pending engine.\n"
    "\n"
    "CLI:  qv5 video compress  in.y4m|in.npy  out.qv5v\n"
    "      qv5 video decompress in.qv5v       out.npy  [--narrow]\n"
    "      qv5 video verify     in.qv5v\n"
    "\n";

// Each operation's own usage, for its -h/--help.
struct OpUsage {
  const char* op;
  const char* text;
};
constexpr OpUsage kOpUsage[] = {
    {"compress",
     "usage: qv5 video compress IN.y4m|IN.npy OUT.qv5v\n"
     "\n"
     "Compresses the frames of a Y4M file (its luma plane) or of a 3-D NPY array\n"
     "(frames x H x W, integral samples) into a lossless video container."},
    {"decompress",
     "usage: qv5 video decompress IN.qv5v OUT.npy [--narrow]\n"
     "\n"
     "Decodes a video container to an NPY array (\".npy\" is added when OUT lacks it) of the\n"
     "samples as stored: uint8 when they all fit, else uint16, int16, int32 or int64, the\n"
     "narrowest that holds them. --narrow writes uint8 of each sample's low byte instead."},
    {"verify",
     "usage: qv5 video verify IN.qv5v\n"
     "\n"
     "Decodes every frame and checks the container's SHA-256 integrity trailer."},
};

// The frames of the container at `path`; a file that cannot be decoded is
// refused as such.
std::vector<Frame> decode_container(const std::string& path) {
  const Bytes blob = read_file(path);
  std::vector<Frame> frames;
  guard_invalid_file(path, "QV-5 video container",
                     [&] { frames = decode_frames(blob, requested_decode_limit()); });
  return frames;
}

std::string shape_text(const std::vector<Frame>& frames) {
  return "(" + std::to_string(frames[0].h) + ", " + std::to_string(frames[0].w) + ")";
}

// Every sample little-endian in the narrowest of uint8, uint16, int16,
// int32 and int64 that holds them all; `descr` gets the type's NPY name.
Bytes wide_samples(const std::vector<Frame>& frames, std::string& descr) {
  int64_t lo = 0, hi = 0;
  for (const Frame& f : frames)
    for (int64_t x : f.v) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  struct Type {
    const char* descr;
    size_t width;
    int64_t lo, hi;
  };
  static constexpr Type kTypes[] = {{"|u1", 1, 0, 0xFF},
                                    {"<u2", 2, 0, 0xFFFF},
                                    {"<i2", 2, INT16_MIN, INT16_MAX},
                                    {"<i4", 4, INT32_MIN, INT32_MAX},
                                    {"<i8", 8, INT64_MIN, INT64_MAX}};
  const Type* type = &kTypes[4];
  for (const Type& t : kTypes)
    if (lo >= t.lo && hi <= t.hi) {
      type = &t;
      break;
    }
  descr = type->descr;
  const size_t width = type->width;
  Bytes data;
  data.reserve(frames.size() * frames[0].v.size() * width);
  for (const Frame& f : frames)
    for (int64_t x : f.v)
      for (size_t b = 0; b < width; ++b) data.push_back(static_cast<char>((static_cast<uint64_t>(x) >> (8 * b)) & 0xFF));
  return data;
}

}  // namespace

std::vector<Frame> read_y4m(const std::string& path) {
  Y4mReader in(path);
  const Y4mFormat& f = in.format();
  std::vector<Frame> frames;
  std::vector<uint8_t> luma;
  while (in.next(&luma)) frames.emplace_back(f.height, f.width, std::vector<int64_t>(luma.begin(), luma.end()));
  return frames;
}

std::vector<Frame> load_frames(const std::string& path) {
  if (path.ends_with(".y4m")) return read_y4m(path);
  const Bytes file = read_file(path);
  const NpyArray a = parse_npy(file);
  if (a.shape.size() != 3) throw ValueError("expect .y4m or a 3-D .npy (frames x H x W)");
  const std::vector<int64_t> v = npy_to_int64(a, NpyFloats::RequireIntegral, path);
  const size_t n = a.shape[0], H = a.shape[1], W = a.shape[2], per = H * W;
  // Empty frames take no file bytes; the count still needs a bound.
  if (n > UINT32_MAX) throw ValueError(path + ": " + std::to_string(n) + " frames is more than a container holds");
  std::vector<Frame> frames;
  frames.reserve(n);
  for (size_t i = 0; i < n; ++i)
    frames.emplace_back(H, W, std::vector<int64_t>(v.begin() + static_cast<ptrdiff_t>(i * per),
                                                   v.begin() + static_cast<ptrdiff_t>((i + 1) * per)));
  return frames;
}

int video_main(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0] == "-h" || argv[0] == "--help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const std::string& cmd = argv[0];
  if (asks_help(argv))
    for (const OpUsage& u : kOpUsage)
      if (cmd == u.op) {
        out_line(u.text);
        return 0;
      }
  if (cmd == "compress") {
    check_distinct_output(word_at(argv, 2), {word_at(argv, 1)});
    // An input it cannot take is refused as a file it cannot read.
    std::vector<Frame> frames;
    guard_input_file(word_at(argv, 1), [&] {
      frames = load_frames(word_at(argv, 1));
      if (frames.empty()) throw ValueError("it holds no frame");
    });
    const Bytes blob = encode_frames(frames);
    const std::string& out = word_at(argv, 2);
    OutputFile staged = stage_output(out, blob);
    uint64_t samples = 0, inter = 0;
    for (const Frame& f : frames) samples += f.v.size();
    for (size_t i = 0; i < frames.size(); ++i)
      if (static_cast<uint8_t>(blob[19 + i]) == M_INTER) ++inter;
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, "%.3f",
                  static_cast<double>(blob.size()) / static_cast<double>(std::max<uint64_t>(1, samples)));
    out_line("wrote " + out + "  " + std::to_string(blob.size()) + " bytes  " + std::to_string(frames.size()) +
             " frames (" + std::to_string(inter) + " motion-compensated)  " + ratio + " bytes/px");
    check_stdout_written();
    staged.commit();
    return 0;
  }
  if (cmd == "decompress") {
    // --narrow may stand anywhere after the command word.
    std::vector<std::string> words;
    bool narrow = false;
    for (const std::string& w : argv) {
      if (w == "--narrow") narrow = true;
      else words.push_back(w);
    }
    const std::string& out = word_at(words, 2);
    const std::string out_npy = out.ends_with(".npy") ? out : out + ".npy";
    check_distinct_output(out_npy, {word_at(words, 1)});
    const std::vector<Frame> frames = decode_container(word_at(words, 1));
    if (frames.empty()) throw ValueError("the container holds no frame");
    Bytes data;
    std::string descr = "|u1";
    if (narrow) {
      // Asked for: the low 8 bits of every sample.
      data.reserve(frames.size() * frames[0].v.size());
      for (const Frame& f : frames)
        for (int64_t x : f.v) data.push_back(static_cast<char>(static_cast<uint64_t>(x) & 0xFF));
    } else {
      // The samples as stored, in the narrowest NPY type that holds every
      // one of them: 8-bit video stays uint8, 16-bit MR or CT slices come
      // back as uint16 or int16.
      data = wide_samples(frames, descr);
    }
    OutputFile staged = stage_output(out_npy, make_npy(descr, {frames.size(), frames[0].h, frames[0].w}, data));
    out_line("wrote " + out_npy + "  " + std::to_string(frames.size()) + " frames " + shape_text(frames));
    check_stdout_written();
    staged.commit();
    return 0;
  }
  if (cmd == "verify") {
    const std::vector<Frame> frames = decode_container(word_at(argv, 1));
    if (frames.empty()) throw ValueError("the container holds no frame");
    out_line("OK  integrity verified  " + std::to_string(frames.size()) + " frames " + shape_text(frames));
    return 0;
  }
  std::fputs(kHelp, stdout);
  return 1;
}

}  // namespace qv5::video
