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
     "samples in the type they were compressed from (a container written before types were\n"
     "recorded: uint8 when they all fit, else uint16, int16, int32 or int64, the narrowest\n"
     "that holds them). --narrow writes uint8 of each sample's low byte instead."},
    {"verify",
     "usage: qv5 video verify IN.qv5v\n"
     "\n"
     "Decodes every frame and checks the container's SHA-256 integrity trailer."},
};

// The frames of the container at `path`; a file that cannot be decoded is
// refused as such.
Video decode_container(const std::string& path) {
  const Bytes blob = read_file(path);
  Video video;
  guard_invalid_file(path, "QV-5 video container", [&] { video = decode_video(blob, requested_decode_limit()); });
  return video;
}

// Decodes `blob` as `verify` and `decompress` will, at their default
// settings whatever this process's are: a container they would refuse is
// never written, and the refusal says why in one sentence.
void check_readable(BytesView blob, const std::string& out) {
  try {
    decode_video(blob, DEFAULT_DECODE_LIMIT);
  } catch (const DecodeLimitExceeded& e) {
    throw RequestRefused(out + " is not written: a decode at the default settings would refuse it (" + e.what() +
                         ")");
  } catch (const Error& e) {
    throw RequestRefused(out + " is not written: its container does not decode back to its frames (" +
                         e.what() + ")");
  }
}

std::string shape_text(const std::vector<Frame>& frames) {
  return "(" + std::to_string(frames[0].h) + ", " + std::to_string(frames[0].w) + ")";
}

// Every sample little-endian as `type`.
Bytes typed_samples(const std::vector<Frame>& frames, SampleType type) {
  Bytes data;
  data.reserve(frames.size() * frames[0].v.size() * sample_width(type));
  for (const Frame& f : frames)
    for (int64_t x : f.v) put_sample(data, type, x);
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

std::vector<Frame> load_frames(const std::string& path, SampleType* type) {
  if (path.ends_with(".y4m")) {
    if (type) *type = SampleType::u1;
    return read_y4m(path);
  }
  const Bytes file = read_file(path);
  const NpyArray a = parse_npy(file);
  if (a.shape.size() != 3) throw ValueError("expect .y4m or a 3-D .npy (frames x H x W)");
  if (type) {
    const std::optional<SampleType> t = sample_type_of(a.kind, a.itemsize);
    if (!t) throw ValueError(path + ": NPY element type " + std::string(1, a.kind) + std::to_string(a.itemsize) +
                             " is not one the video codec stores");
    *type = *t;
  }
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
    SampleType type = SampleType::u1;
    std::vector<Frame> frames;
    guard_input_file(word_at(argv, 1), [&] {
      frames = load_frames(word_at(argv, 1), &type);
      if (frames.empty()) throw ValueError("it holds no frame");
    });
    const Bytes blob = encode_frames(frames, type);
    const std::string& out = word_at(argv, 2);
    const size_t count = frames.size();
    uint64_t samples = 0, inter = 0;
    for (const Frame& f : frames) samples += f.v.size();
    // The check decodes a copy of the frames: the input's go first.
    std::vector<Frame>().swap(frames);
    check_readable(blob, out);
    OutputFile staged = stage_output(out, blob);
    for (size_t i = 0; i < count; ++i)
      if (static_cast<uint8_t>(blob[20 + i]) == M_INTER) ++inter;
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, "%.3f",
                  static_cast<double>(blob.size()) / static_cast<double>(std::max<uint64_t>(1, samples)));
    out_line("wrote " + out + "  " + std::to_string(blob.size()) + " bytes  " + std::to_string(count) +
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
    const Video video = decode_container(word_at(words, 1));
    const std::vector<Frame>& frames = video.frames;
    if (frames.empty()) throw ValueError("the container holds no frame");
    Bytes data;
    std::string descr = "|u1";
    if (narrow) {
      // Asked for: the low 8 bits of every sample.
      data.reserve(frames.size() * frames[0].v.size());
      for (const Frame& f : frames)
        for (int64_t x : f.v) data.push_back(static_cast<char>(static_cast<uint64_t>(x) & 0xFF));
    } else {
      // The samples in the type the container records: the source's, so a
      // round trip gives back what it was given (int16 CT stays int16).
      descr = npy_descr(video.type);
      data = typed_samples(frames, video.type);
    }
    OutputFile staged = stage_output(out_npy, make_npy(descr, {frames.size(), frames[0].h, frames[0].w}, data));
    out_line("wrote " + out_npy + "  " + std::to_string(frames.size()) + " frames " + shape_text(frames));
    check_stdout_written();
    staged.commit();
    return 0;
  }
  if (cmd == "verify") {
    const std::vector<Frame> frames = decode_container(word_at(argv, 1)).frames;
    if (frames.empty()) throw ValueError("the container holds no frame");
    out_line("OK  integrity verified  " + std::to_string(frames.size()) + " frames " + shape_text(frames));
    return 0;
  }
  std::fputs(kHelp, stdout);
  return 1;
}

}  // namespace qv5::video
