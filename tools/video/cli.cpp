// `qv5 video` / `qv5-video`: compress frame files into video containers,
// decompress them to NPY and verify them. Errors are not caught here; the
// caller turns them into a message and a status.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>

#include "core/argparse.hpp"
#include "core/decode_budget.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/input_file.hpp"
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
     "Decodes a video container to an NPY array (\".npy\" is added when OUT lacks it, unless\n"
     "OUT is a pipe or a device such as /dev/stdout) of the samples in the type they were\n"
     "compressed from (a container written before types were recorded: uint8 when they all\n"
     "fit, else uint16, int16, int32 or int64, the narrowest that holds them). --narrow\n"
     "writes uint8 of each sample's low byte instead."},
    {"verify",
     "usage: qv5 video verify IN.qv5v\n"
     "\n"
     "Decodes every frame and checks the container's SHA-256 integrity trailer."},
};

// The header of the container `blob` read from `path`; a file that cannot
// be read is refused as such.
VideoHeader header_of(const std::string& path, BytesView blob) {
  VideoHeader head;
  guard_invalid_file(path, "QV-5 video container", [&] { head = read_video_header(blob); });
  return head;
}

// Decodes the container `blob` read from `path`, handing its samples to
// `sink`, and returns their type; a file that cannot be decoded is refused
// as such.
SampleType decode_container(const std::string& path, BytesView blob, const SampleSink& sink = nullptr) {
  SampleType type = SampleType::u1;
  guard_invalid_file(path, "QV-5 video container",
                     [&] { type = decode_video_samples(blob, requested_decode_limit(), sink); });
  return type;
}

// Decodes `blob` as `verify` and `decompress` will, at their default
// settings whatever this process's are: a container they would refuse is
// never written, and the refusal says why in one sentence.
void check_readable(BytesView blob, const std::string& out) {
  try {
    decode_video_samples(blob, DEFAULT_DECODE_LIMIT, nullptr);
  } catch (const DecodeLimitExceeded& e) {
    throw RequestRefused(out + " is not written: a decode at the default settings would refuse it (" + e.what() +
                         ")");
  } catch (const Error& e) {
    throw RequestRefused(out + " is not written: its container does not decode back to its frames (" +
                         e.what() + ")");
  }
}

std::string shape_text(const VideoHeader& head) {
  return "(" + std::to_string(head.h) + ", " + std::to_string(head.w) + ")";
}

// Writes the samples handed to it to `file` as `type` (or, `narrow`, as
// uint8 of their low 8 bits), a megabyte at a time.
class SampleWriter {
 public:
  SampleWriter(OutputFile& file, SampleType type, bool narrow) : file_(file), type_(type), narrow_(narrow) {}
  void operator()(const int64_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (narrow_) buf_.push_back(static_cast<char>(static_cast<uint64_t>(s[i]) & 0xFF));
      else put_sample(buf_, type_, s[i]);
    }
    if (buf_.size() >= kFlush) flush();
  }
  void flush() {
    file_.write(buf_);
    buf_.clear();
  }

 private:
  static constexpr size_t kFlush = size_t(1) << 20;
  OutputFile& file_;
  SampleType type_;
  bool narrow_;
  Bytes buf_;
};

}  // namespace

std::vector<Frame> read_y4m(const std::string& path) {
  Y4mReader in(path);
  const Y4mFormat& f = in.format();
  std::vector<Frame> frames;
  std::vector<uint8_t> luma;
  while (in.next(&luma)) frames.emplace_back(f.height, f.width, std::vector<int64_t>(luma.begin(), luma.end()));
  in.check();
  return frames;
}

std::vector<Frame> load_frames(const std::string& path, SampleType* type) {
  if (path.ends_with(".y4m")) {
    if (type) *type = SampleType::u1;
    return read_y4m(path);
  }
  // A regular file read as it stood (a FIFO is refused unopened).
  const Bytes file = read_input_file(path);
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

int video_main(const std::vector<std::string>& argv, const std::string& prog) {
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
  if (cmd != "compress" && cmd != "decompress" && cmd != "verify") {
    std::fputs(kHelp, stdout);
    return 1;
  }
  // The words each command takes, and no other, before any file is read.
  argparse::ArgumentParser parser(prog + " " + cmd, "", false);
  parser.add_argument("IN");
  if (cmd != "verify") parser.add_argument("OUT");
  if (cmd == "decompress") parser.add_argument("--narrow").flag();
  const argparse::Namespace ns = parser.parse_args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  const std::string& in = ns.str("IN");
  if (cmd == "compress") {
    const std::string& out = ns.str("OUT");
    check_distinct_output(out, {in});
    check_output_file(out);
    // An input it cannot take is refused as a file it cannot read.
    SampleType type = SampleType::u1;
    std::vector<Frame> frames;
    guard_input_file(in, [&] {
      frames = load_frames(in, &type);
      if (frames.empty()) throw ValueError("it holds no frame");
    });
    const Bytes blob = encode_frames(frames, type);
    const size_t count = frames.size();
    uint64_t samples = 0, inter = 0;
    for (const Frame& f : frames) samples += f.v.size();
    // The input's frames are not needed past this point.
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
    const bool narrow = ns.flag("narrow");
    const std::string& out = ns.str("OUT");
    // A folder is refused as every output refuses one, not made the name of
    // a file beside it ("/tmp" would write "/tmp.npy").
    check_output_file(out);
    // A pipe, a terminal or /dev/stdout is written to as named: a suffix
    // would make a regular file of a new name beside it.
    const std::string out_npy = out.ends_with(".npy") || written_through(out) ? out : out + ".npy";
    check_distinct_output(out_npy, {in});
    check_output_file(out_npy);
    const Bytes blob = read_regular_file(in);
    const VideoHeader head = header_of(in, blob);
    if (head.frames == 0) {
      decode_container(in, blob);
      throw ValueError("the container holds no frame");
    }
    // The samples are written as they are decoded, never held whole; the
    // file is moved into place only once the trailer has matched. A type
    // known only from every sample (a version 1 container) takes a decode
    // first, and so does an output that cannot be held back (a pipe), so
    // that it never gets a sample of a container that fails its check.
    std::optional<SampleType> type = narrow ? SampleType::u1 : head.type;
    if (!type) type = decode_container(in, blob);
    OutputFile staged(out_npy);
    if (!staged.staged() && (narrow || head.type)) decode_container(in, blob);
    staged.write(make_npy(npy_descr(*type), {head.frames, head.h, head.w}, ""));
    SampleWriter writer(staged, *type, narrow);
    decode_container(in, blob, std::ref(writer));
    writer.flush();
    staged.close();
    out_line("wrote " + out_npy + "  " + std::to_string(head.frames) + " frames " + shape_text(head));
    check_stdout_written();
    staged.commit();
    return 0;
  }
  const Bytes blob = read_regular_file(in);
  const VideoHeader head = header_of(in, blob);
  decode_container(in, blob);
  if (head.frames == 0) throw ValueError("the container holds no frame");
  out_line("OK  integrity verified  " + std::to_string(head.frames) + " frames " + shape_text(head));
  return 0;
}

}  // namespace qv5::video
