// LosslessLog: the encoder, the decoder and the registration as "log".
#include <algorithm>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "codecs/log_template_codec/log_internal.hpp"
#include "codecs/log_template_codec/log_template_codec.hpp"
#include "core/errors.hpp"
#include "core/lines.hpp"
#include "core/settings.hpp"
#include "core/thread_pool.hpp"
#include "core/varint.hpp"

namespace qv5 {

namespace {

// Templates by view, into the run's own list of them: a template is held
// once, however long (a log of one long line is its own template).
using Vocabulary = std::unordered_map<BytesView, uint32_t>;

// One run of lines encoded on its own: its templates numbered in the order
// they first appear in the run.
struct RunCodes {
  std::deque<Bytes> templates;  // run id -> template; they never move
  std::vector<uint32_t> ids;     // per templated line, its run id
  Bytes flags;
  JoinedWriter vars, verbatim;
  int64_t templated = 0, verbatim_count = 0;
};

RunCodes encode_run(const BytesView* lines, size_t n) {
  // One pass, one hash lookup per templated line: the work is linear in the
  // input bytes whatever the number of distinct templates.
  RunCodes r;
  Vocabulary vocab;
  r.flags.reserve(n);
  r.ids.reserve(n);
  Bytes tmpl;
  std::vector<BytesView> line_vars;
  for (size_t k = 0; k < n; ++k) {
    const BytesView line = lines[k];
    // A line without 0x00 always refills to itself: its markers are exactly
    // the replaced tokens. A 0x00 of its own would read back as a marker.
    if (line.find(MARK) != BytesView::npos) {
      r.flags.push_back('\x00');
      r.verbatim.add(line);
      ++r.verbatim_count;
      continue;
    }
    detail::templatize_into(line, tmpl, line_vars);
    auto it = vocab.find(BytesView(tmpl));
    if (it == vocab.end()) {
      r.templates.push_back(std::move(tmpl));
      tmpl = Bytes();
      it = vocab.emplace(BytesView(r.templates.back()), static_cast<uint32_t>(r.templates.size() - 1)).first;
    }
    r.flags.push_back('\x01');
    r.ids.push_back(it->second);
    for (BytesView v : line_vars) r.vars.add(v);
    ++r.templated;
  }
  return r;
}

// Appends the entries `part` joined to those `whole` joined.
void join_into(JoinedWriter& whole, JoinedWriter& part) {
  if (!part.any) return;
  // The first part is taken over where nothing larger was set aside for the
  // whole (one run): a copy would hold it twice.
  if (!whole.any && whole.data.empty() && whole.data.capacity() <= part.data.capacity()) {
    whole.data = std::move(part.data);
    whole.any = true;
    return;
  }
  if (whole.any) whole.data.push_back('\n');
  whole.data += part.data;
  whole.any = true;
  Bytes().swap(part.data);
}

}  // namespace

LosslessLog::LosslessLog() : workers(encode_workers_setting()) {}

EncodeResult LosslessLog::encode(const std::string& path, std::optional<int64_t> max_lines) {
  return encode_file_lines(*this, path, max_lines);
}

LinesResult LosslessLog::encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) {
  // Runs of lines are templatized at once, each with its own numbering;
  // the runs are then joined in order, so a template's id is the place of
  // its first line in the whole input, as one pass over it would number it,
  // and the streams do not depend on the worker count.
  const size_t nruns = std::max<size_t>(1, (lines.size() + kEncodeRun - 1) / kEncodeRun);
  const size_t threads = std::min(workers, nruns);
  std::unique_ptr<ThreadPool> pool = threads > 1 ? std::make_unique<ThreadPool>(threads) : nullptr;
  std::vector<RunCodes> runs = map_ordered<RunCodes>(pool.get(), nruns, [&](size_t i) {
    const size_t lo = std::min(lines.size(), i * kEncodeRun);
    return encode_run(lines.data() + lo, std::min(lines.size() - lo, kEncodeRun));
  });
  pool.reset();
  Vocabulary vocab;
  JoinedWriter templates, vars, verbatim;
  Bytes flags, tids;
  flags.reserve(lines.size());
  int64_t templated = 0, verbatim_count = 0;
  // The joined streams are sized once: each run's part and a separator.
  size_t vars_size = 0, verbatim_size = 0;
  for (const RunCodes& r : runs) {
    vars_size += r.vars.data.size() + 1;
    verbatim_size += r.verbatim.data.size() + 1;
  }
  if (runs.size() > 1) {
    vars.data.reserve(vars_size);
    verbatim.data.reserve(verbatim_size);
  }
  std::vector<uint32_t> global;
  for (RunCodes& r : runs) {
    global.clear();
    for (const Bytes& t : r.templates) {
      auto it = vocab.find(BytesView(t));
      if (it == vocab.end()) {
        templates.add(t);
        it = vocab.emplace(BytesView(t), static_cast<uint32_t>(vocab.size())).first;
      }
      global.push_back(it->second);
    }
    for (uint32_t id : r.ids) put_varint(tids, global[id]);
    flags += r.flags;
    join_into(vars, r.vars);
    join_into(verbatim, r.verbatim);
    templated += r.templated;
    verbatim_count += r.verbatim_count;
    // Its templates stay: the vocabulary's keys are views into them.
    std::vector<uint32_t>().swap(r.ids);
    Bytes().swap(r.flags);
  }
  LinesResult r;
  Bytes meta = encode_varint(lines.size());
  meta.push_back(trailing_nl ? '\x01' : '\x00');
  r.streams.set("meta", std::move(meta));
  r.streams.set("templates", std::move(templates.data));
  r.streams.set("flags", std::move(flags));
  r.streams.set("tids", std::move(tids));
  r.streams.set("vars", std::move(vars.data));
  r.streams.set("verbatim", std::move(verbatim.data));
  r.stats.set("lines", static_cast<int64_t>(lines.size()));
  r.stats.set("templated", templated);
  r.stats.set("verbatim", verbatim_count);
  r.stats.set("templates", static_cast<int64_t>(vocab.size()));
  return r;
}

Bytes LosslessLog::decode(const StreamMap& streams) {
  Bytes out;
  decode_to(streams, [&](BytesView piece) { out.append(piece); });
  return out;
}

void LosslessLog::decode_to(const StreamMap& streams, const DecodeSink& sink) { decode_from(streams, {}, sink); }

std::vector<std::string> LosslessLog::source_streams() const { return {"flags", "tids", "vars", "verbatim"}; }

namespace {

// A stream from its source when it has one, else from the map (KeyError
// when it has neither).
PieceReader stream_reader(const StreamMap& streams, const StreamSources& sources, const char* name) {
  if (const auto it = sources.find(name); it != sources.end()) return PieceReader(it->second);
  return PieceReader(BytesView(streams.at(name)));
}

}  // namespace

// Handed out in pieces of about a MiB, so that a decompress hashes and writes
// as it goes and never holds the whole original.
void LosslessLog::decode_from(const StreamMap& streams, const StreamSources& sources, const DecodeSink& sink) {
  constexpr size_t kPiece = size_t(1) << 20;
  const Bytes& meta = streams.at("meta");
  const Decoded<u128> count = decode_varint(meta, 0);
  if (count.pos >= meta.size()) throw IndexError("index out of range");
  const bool trailing_nl = meta[count.pos] == '\x01';
  // Templates are indexed, so their table is counted against the budget
  // before it is built (each costs a line feed of its stream but a view to
  // hold); variables are taken in order straight from their stream.
  DecodeBudget budget(decode_limit);
  const Bytes& template_stream = streams.at("templates");
  const u128 entries = u128(std::count(template_stream.begin(), template_stream.end(), '\n')) + 1;
  // Each template costs a view whatever its length: a stream of empty ones
  // may not build a table past what the container allows.
  if (entries * sizeof(BytesView) > table_limit) throw StreamAllowanceExceeded(table_limit, container_bytes);
  budget.charge(entries * sizeof(BytesView));
  std::vector<BytesView> templates;
  split_at_newlines(template_stream, templates);
  PieceReader flags = stream_reader(streams, sources, "flags");
  PieceReader tids = stream_reader(streams, sources, "tids");
  PieceReader vars = stream_reader(streams, sources, "vars");
  PieceReader verbatim = stream_reader(streams, sources, "verbatim");

  // Every line takes one flag byte, so the loop never runs past `flags`,
  // whatever count `meta` claims.
  Bytes out;
  uint64_t emitted = 0;  // handed to the sink before `out`
  std::vector<BytesView> line_vars;
  for (u128 line = 0; line < count.value; ++line) {
    const int flag = flags.byte();
    if (flag < 0) throw IndexError("index out of range");
    if (line > 0) out.push_back('\n');
    if (flag == 0) {
      out.append(verbatim.next());
    } else {
      const u128 tid = tids.varint();
      if (tid >= templates.size()) throw IndexError("list index out of range");
      const BytesView tmpl = templates[static_cast<size_t>(tid)];
      // A line of two stream bytes repeats its whole template.
      budget.check_total(u128(budget.used()) + emitted + out.size() + tmpl.size());
      const size_t markers = static_cast<size_t>(std::count(tmpl.begin(), tmpl.end(), MARK));
      if (vars.done()) line_vars.clear();
      else vars.next_entries(markers, line_vars);
      detail::append_fill(out, tmpl, line_vars.data(), line_vars.size());
    }
    budget.check_total(u128(budget.used()) + emitted + out.size());
    if (out.size() >= kPiece) {
      sink(out);
      emitted += out.size();
      out.clear();
    }
  }
  if (trailing_nl) out.push_back('\n');
  if (!out.empty()) sink(out);
}

QV5_REGISTER_CODEC("log", [](const CodecOptions&) -> std::unique_ptr<Codec> {
  return std::make_unique<LosslessLog>();
})

}  // namespace qv5
