// `qv5 media WORDS...`: one operation per call, one line of output.
#include <cmath>
#include <cstdio>
#include <iostream>

#include "core/engine_entry.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/input_file.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "core/value.hpp"
#include "media/internal.hpp"

namespace qv5::media {

namespace {

// A whole number the command line gives for `what` ("the frame number"):
// a word that is none is refused in a sentence naming what it was for.
int64_t int_word(const std::string& s, const char* what) {
  const std::optional<BigInt> v = parse_py_int(s);
  if (!v) throw RequestRefused(std::string(what) + " must be a whole number, not " + py_repr_str(s));
  const auto small = parse_py_int64(s);
  if (!small) throw RequestRefused(std::string(what) + " is out of range: " + v->str());
  return *small;
}

// A number word is a threshold or a time: an infinity or NaN, as a word or
// past what a double holds (1e400), is none, and would answer every frame or
// none (nan compares false with every score).
double number_word(const std::string& s, const char* what) {
  const auto v = parse_py_float(s);
  if (!v) throw RequestRefused(std::string(what) + " must be a number, not " + py_repr_str(s));
  if (!std::isfinite(*v)) throw RequestRefused(std::string(what) + " must be a finite number, not " + py_repr_str(s));
  return *v;
}

std::vector<int64_t> index_list(const std::string& s) {
  std::vector<int64_t> out;
  size_t start = 0;
  while (true) {
    const size_t comma = s.find(',', start);
    out.push_back(
        int_word(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start), "a frame number"));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

template <typename List>
std::string show_list(const List& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + std::to_string(items[i]);
  return s + "]";
}

// Bytes as KB, rounded half to even on the exact quotient.
uint64_t kb(uint64_t bytes) {
  uint64_t q = bytes / 1000, r = bytes % 1000;
  return (r > 500 || (r == 500 && (q & 1))) ? q + 1 : q;
}

const char* const kUsage =
    "usage: qv5 media build SRC OUT [EVERY]       .y4m read directly (luma); other video through FFmpeg\n"
    "       qv5 media info FILE\n"
    "       qv5 media query FILE time T0 T1 | motion [Z] | cuts | similar I\n"
    "       qv5 media get FILE I [OUT.png]\n"
    "       qv5 media clip|redact|export FILE OUT I,J,...\n"
    "       qv5 media verify FILE";

// Each operation's own usage line.
struct OpUsage {
  const char* op;
  const char* text;
};
constexpr OpUsage kOpUsage[] = {
    {"build", "usage: qv5 media build SRC OUT [EVERY]       .y4m read directly (luma); other video through FFmpeg"},
    {"info", "usage: qv5 media info FILE"},
    {"query", "usage: qv5 media query FILE time T0 T1 | motion [Z] | cuts | similar I"},
    {"get", "usage: qv5 media get FILE I [OUT.png]"},
    {"clip", "usage: qv5 media clip FILE OUT I,J,..."},
    {"redact", "usage: qv5 media redact FILE OUT I,J,..."},
    {"export", "usage: qv5 media export FILE OUT I,J,..."},
    {"verify", "usage: qv5 media verify FILE"},
};

bool is_help(const std::string& w) { return w == "-h" || w == "--help"; }

// What is known of a file of the first layout, which no digest covers.
std::string older_layout(const std::string& file) {
  return file +
         " is of the older layout: its header and index are not covered by a digest, only its frames were checked";
}

}  // namespace

int cli(const std::vector<std::string>& w) {
  if (w.empty()) {
    err_line("usage: qv5 media build|info|query|get|clip|export|redact|verify ...");
    return 2;
  }
  // Help asked for in place of the operation or its first argument.
  if (is_help(w[0]) || (w.size() > 1 && is_help(w[1]))) {
    for (const OpUsage& u : kOpUsage)
      if (w[0] == u.op) {
        out_line(u.text);
        return 0;
      }
    out_line(kUsage);
    return 0;
  }
  const std::string& op = w[0];
  // Every output moves into place only once its report line was written.
  CommitAfterReport held;
  if (op == "build") {
    const int64_t every = w.size() > 3 ? int_word(w[3], "EVERY") : 1;
    check_distinct_output(word_at(w, 2), {word_at(w, 1)});
    // Its frames and its rate are read apart: both of the file as it stood
    // at this open, or nothing is built. A FIFO is refused unopened.
    const InputFile source(word_at(w, 1));
    // A container holds at most kBuildFrames frames; one more is read to
    // tell whether the source had more, so the report can say so.
    constexpr size_t kBuildFrames = 120;
    auto frames = frames_from_video(word_at(w, 1), kBuildFrames + 1, every);
    const bool cut = frames.size() > kBuildFrames;
    if (cut) frames.resize(kBuildFrames);
    // Every EVERY-th frame is kept, so the container's rate is the source's
    // divided by EVERY; a source that records no rate is taken as 30 fps.
    const double source_fps = video_frame_rate(word_at(w, 1));
    source.check();
    const auto r = build(frames, word_at(w, 2), (source_fps > 0 ? source_fps : 30.0) / static_cast<double>(every));
    out_line("built " + std::to_string(r.frames) + " frames -> " + w[2] + " (" + std::to_string(kb(r.bytes)) +
             " KB)");
    if (cut)
      err_line("note: the source holds more than " + std::to_string(kBuildFrames) +
               " frames; only the first " + std::to_string(kBuildFrames) + " were kept");
    held.commit();
    return 0;
  }
  if (op == "info") {
    const Info r = info(word_at(w, 1));
    out_line("{'frames': " + std::to_string(r.frames) + ", 'fps': " + float_repr(r.fps) +
             ", 'duration_s': " + (r.duration_s ? float_repr(*r.duration_s) : "0") + ", 'resolution': '" +
             r.resolution + "', 'bytes': " + std::to_string(r.bytes) + "}");
    return 0;
  }
  if (op == "verify") {
    const std::string& file = word_at(w, 1);
    detail::MediaIndex ix = detail::index(file);
    const auto [ok, bad] = detail::check_all(ix);
    out_line(std::string("verify: ok=") + (ok ? "True" : "False") +
             (bad ? ", tampered_frame=" + std::to_string(*bad) : ""));
    // An older file's verdict speaks for its frames only: say so, or a
    // changed rate, time or shape would pass for checked.
    if (!ix.header_covered) err_line("note: " + older_layout(file));
    return ok ? 0 : 2;
  }
  if (op == "get") {
    const std::string& file = word_at(w, 1);
    const std::string& typed = word_at(w, 2);
    const int64_t i = int_word(typed, "the frame number");
    const std::string out = w.size() > 3 ? w[3] : "";
    if (!out.empty()) check_distinct_output(out, {file});
    // A frame whose bytes are damaged is the file's fault, said as such.
    std::string sha;
    // The stored bytes are proven by their hash: nothing is decoded.
    guard_input_file(file, [&] { sha = get_stored(file, i, out); });
    out_line("frame " + typed + " -> " + (w.size() > 3 ? out : "(in-memory)") + "  sha256=" + sha.substr(0, 16) +
             "\u2026");
    held.commit();
    return 0;
  }
  if (op == "query") {
    const std::string& kind = word_at(w, 2);
    if (kind == "time") {
      const std::string& file = word_at(w, 1);
      const double t0 = number_word(word_at(w, 3), "T0"), t1 = number_word(word_at(w, 4), "T1");
      out_line(show_list(query_time(file, t0, t1)));
    } else if (kind == "motion") {
      const double z = w.size() > 3 ? number_word(w[3], "Z") : 1.0;
      out_line(show_list(query_motion(word_at(w, 1), z)));
    } else if (kind == "cuts") {
      out_line(show_list(scene_cuts(word_at(w, 1))));
    } else if (kind == "similar") {
      const std::string& file = word_at(w, 1);
      const auto ranked = query_similar(file, int_word(word_at(w, 3), "the frame number"));
      std::vector<int64_t> ids;
      for (const auto& p : ranked) ids.push_back(p.first);
      out_line(show_list(ids));
    } else {
      err_line("query kinds: time t0 t1 | motion [z] | cuts | similar i");
      return 2;
    }
    return 0;
  }
  if (op == "clip" || op == "export" || op == "redact") {
    const auto list = index_list(word_at(w, 3));
    const std::string& file = word_at(w, 1);
    const std::string& out = word_at(w, 2);
    check_distinct_output(out, {file});
    // A source whose frames are damaged is the file's fault, said as such.
    std::string line;
    bool covered = true;
    guard_input_file(file, [&] {
      if (op == "clip") {
        const auto r = clip(file, list, out);
        line = "clip " + std::to_string(list.size()) + " frames -> " + out + " (" + std::to_string(kb(r.bytes)) +
               " KB, verified)";
        covered = r.header_covered;
      } else if (op == "export") {
        line = "exported -> " + export_gif(file, list, out);
      } else {
        const auto r = redact(file, list, out);
        line = "redacted " + std::to_string(r.redacted) + " frames -> " + out;
        covered = r.header_covered;
      }
    });
    out_line(line);
    // The copy is no surer than its source: say why it is of the older
    // layout, which `verify` of it will also note.
    if (!covered)
      err_line("note: " + older_layout(file) + "; " + out +
               " is written in that layout too, as nothing proved them");
    held.commit();
    return 0;
  }
  err_line("unknown media op: " + op);
  return 2;
}

}  // namespace qv5::media

extern "C" int qv5_engine_entry(int argc, const char* const* argv) {
  std::vector<std::string> words(argv, argv + argc);
  return qv5::media::cli(words);
}
