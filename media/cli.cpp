// `qv5 media WORDS...`: one operation per call, one line of output.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/argparse.hpp"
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

namespace ap = qv5::argparse;

// A frame number given on the command line names one frame from the start:
// a word that is no whole number, or a negative one (which the library
// would count from the end), is refused by the parser of the operation, in
// its words, before any file is opened. `name` is the argument's name in
// the usage.
int64_t frame_number(const ap::ArgumentParser& p, const std::string& name, const std::string& word) {
  const std::optional<int64_t> v = parse_py_int64(word);
  if (!v) p.error("argument " + name + ": invalid int value: " + py_repr_str(word));
  if (*v < 0) p.error("argument " + name + ": must not be negative, got " + std::to_string(*v));
  return *v;
}

// "I,J,...": frame numbers in the order given, repeats kept; an empty item
// is no frame number.
std::vector<int64_t> index_list(const ap::ArgumentParser& p, const std::string& s) {
  std::vector<int64_t> out;
  size_t start = 0;
  while (true) {
    const size_t comma = s.find(',', start);
    out.push_back(frame_number(p, "I,J,...", s.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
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

constexpr const char* kQueryKinds[] = {"time", "motion", "cuts", "similar"};

bool is_help(const std::string& w) { return w == "-h" || w == "--help"; }

// The words each operation takes, and no other: a word too many, an option
// or a value of the wrong kind is a usage error of that operation.
std::unique_ptr<ap::ArgumentParser> op_parser(const std::string& op, const std::string& kind) {
  auto p = std::make_unique<ap::ArgumentParser>("qv5 media " + op, "", false);
  const auto positional = [&](const char* name) -> ap::Argument& { return p->add_argument(name); };
  if (op == "build") {
    positional("SRC");
    positional("OUT");
    positional("EVERY").count().nargs(ap::Nargs::Optional).default_value(int64_t(1));
  } else if (op == "info" || op == "verify") {
    positional("FILE");
  } else if (op == "get") {
    positional("FILE");
    positional("I");
    positional("out").metavar("OUT.png").nargs(ap::Nargs::Optional);
  } else if (op == "clip" || op == "redact" || op == "export") {
    positional("FILE");
    positional("OUT");
    positional("list").metavar("I,J,...");
  } else if (op == "query") {
    positional("FILE");
    ap::Argument& k = positional("kind").metavar(kind.empty() ? "KIND" : kind);
    if (!kind.empty()) k.choices({kind});
    if (kind == "time") {
      positional("T0").decimal();
      positional("T1").decimal();
    } else if (kind == "motion") {
      positional("Z").decimal().nargs(ap::Nargs::Optional);
    } else if (kind == "similar") {
      positional("I");
    }
  }
  return p;
}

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
  if (std::none_of(std::begin(kOpUsage), std::end(kOpUsage), [&](const OpUsage& u) { return op == u.op; })) {
    err_line("unknown media op: " + op);
    return 2;
  }
  // A query's kind is judged before anything else is read, FILE included.
  std::string kind;
  if (op == "query" && w.size() > 2) {
    kind = w[2];
    if (std::find(std::begin(kQueryKinds), std::end(kQueryKinds), kind) == std::end(kQueryKinds)) {
      err_line("query kinds: time t0 t1 | motion [z] | cuts | similar i");
      return 2;
    }
  }
  const std::unique_ptr<ap::ArgumentParser> parser = op_parser(op, kind);
  const ap::ArgumentParser& p = *parser;
  const ap::Namespace ns = parser->parse_args(std::vector<std::string>(w.begin() + 1, w.end()));
  // Every output moves into place only once its report line was written.
  CommitAfterReport held;
  if (op == "build") {
    const std::string& src = ns.str("SRC");
    const std::string& out = ns.str("OUT");
    const int64_t every = ns.integer("EVERY");
    check_distinct_output(out, {src});
    check_output_file(out);
    // Its frames and its rate are read apart: both of the file as it stood
    // at this open, or nothing is built. A FIFO is refused unopened.
    const InputFile source(src);
    // A container holds at most kBuildFrames frames; one more is read to
    // tell whether the source had more, so the report can say so.
    constexpr size_t kBuildFrames = 120;
    auto frames = frames_from_video(src, kBuildFrames + 1, every);
    const bool cut = frames.size() > kBuildFrames;
    if (cut) frames.resize(kBuildFrames);
    // Every EVERY-th frame is kept, so the container's rate is the source's
    // divided by EVERY; a source that records no rate is taken as 30 fps.
    const double source_fps = video_frame_rate(src);
    source.check();
    const auto r = build(frames, out, (source_fps > 0 ? source_fps : 30.0) / static_cast<double>(every));
    out_line("built " + std::to_string(r.frames) + " frames -> " + out + " (" + std::to_string(kb(r.bytes)) +
             " KB)");
    if (cut)
      err_line("note: the source holds more than " + std::to_string(kBuildFrames) +
               " frames; only the first " + std::to_string(kBuildFrames) + " were kept");
    held.commit();
    return 0;
  }
  if (op == "info") {
    const Info r = info(ns.str("FILE"));
    out_line("{'frames': " + std::to_string(r.frames) + ", 'fps': " + float_repr(r.fps) +
             ", 'duration_s': " + (r.duration_s ? float_repr(*r.duration_s) : "0") + ", 'resolution': '" +
             r.resolution + "', 'bytes': " + std::to_string(r.bytes) + "}");
    return 0;
  }
  if (op == "verify") {
    const std::string& file = ns.str("FILE");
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
    const std::string& file = ns.str("FILE");
    // The report shows the number as it was typed ("07").
    const std::string& typed = ns.str("I");
    const int64_t i = frame_number(p, "I", typed);
    const std::optional<std::string> out = ns.opt_str("out");
    if (out) {
      check_distinct_output(*out, {file});
      check_output_file(*out);
    }
    // A frame whose bytes are damaged is the file's fault, said as such.
    std::string sha;
    // The stored bytes are proven by their hash: nothing is decoded.
    guard_input_file(file, [&] { sha = get_stored(file, i, out.value_or("")); });
    out_line("frame " + typed + " -> " + out.value_or("(in-memory)") + "  sha256=" + sha.substr(0, 16) + "\u2026");
    held.commit();
    return 0;
  }
  if (op == "query") {
    const std::string& file = ns.str("FILE");
    if (kind == "time") {
      out_line(show_list(query_time(file, *ns.opt_decimal("T0"), *ns.opt_decimal("T1"))));
    } else if (kind == "motion") {
      out_line(show_list(query_motion(file, ns.opt_decimal("Z").value_or(1.0))));
    } else if (kind == "cuts") {
      out_line(show_list(scene_cuts(file)));
    } else {
      const auto ranked = query_similar(file, frame_number(p, "I", ns.str("I")));
      std::vector<int64_t> ids;
      for (const auto& pair : ranked) ids.push_back(pair.first);
      out_line(show_list(ids));
    }
    return 0;
  }
  // clip, export, redact
  const auto list = index_list(p, ns.str("list"));
  const std::string& file = ns.str("FILE");
  const std::string& out = ns.str("OUT");
  check_distinct_output(out, {file});
  check_output_file(out);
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
    err_line("note: " + older_layout(file) + "; " + out + " is written in that layout too, as nothing proved them");
  held.commit();
  return 0;
}

}  // namespace qv5::media

extern "C" int qv5_engine_entry(int argc, const char* const* argv) {
  std::vector<std::string> words(argv, argv + argc);
  return qv5::media::cli(words);
}
