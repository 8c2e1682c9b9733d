// LosslessLog: the encoder, the decoder and the registration as "log".
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "codecs/log_template_codec/log_internal.hpp"
#include "codecs/log_template_codec/log_template_codec.hpp"
#include "core/errors.hpp"
#include "core/lines.hpp"
#include "core/varint.hpp"

namespace qv5 {

namespace {

// Looks templates up by view, without copying the probe.
using Vocabulary = std::unordered_map<Bytes, uint32_t, BytesViewHash, std::equal_to<>>;

}  // namespace

EncodeResult LosslessLog::encode(const std::string& path, std::optional<int64_t> max_lines) {
  return encode_file_lines(*this, path, max_lines);
}

LinesResult LosslessLog::encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) {
  // One pass, one hash lookup per templated line: the work is linear in the
  // input bytes whatever the number of distinct templates.
  Vocabulary vocab;
  JoinedWriter templates, vars, verbatim;
  Bytes flags, tids;
  flags.reserve(lines.size());
  int64_t templated = 0, verbatim_count = 0;
  Bytes tmpl;
  std::vector<BytesView> line_vars;
  for (BytesView line : lines) {
    // A line without 0x00 always refills to itself: its markers are exactly
    // the replaced tokens. A 0x00 of its own would read back as a marker.
    if (line.find(MARK) != BytesView::npos) {
      flags.push_back('\x00');
      verbatim.add(line);
      ++verbatim_count;
      continue;
    }
    detail::templatize_into(line, tmpl, line_vars);
    auto it = vocab.find(BytesView(tmpl));
    if (it == vocab.end()) {
      it = vocab.emplace(tmpl, static_cast<uint32_t>(vocab.size())).first;
      templates.add(tmpl);
    }
    flags.push_back('\x01');
    put_varint(tids, it->second);
    for (BytesView v : line_vars) vars.add(v);
    ++templated;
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
  const Bytes& flags = streams.at("flags");
  const Bytes& tids = streams.at("tids");
  JoinedReader vars(streams.at("vars"));
  JoinedReader verbatim(streams.at("verbatim"));

  // Every line takes one flag byte, so the loop never runs past `flags`,
  // whatever count `meta` claims.
  Bytes out;
  size_t tid_pos = 0;
  std::vector<BytesView> line_vars;
  for (u128 line = 0; line < count.value; ++line) {
    if (line >= flags.size()) throw IndexError("index out of range");
    if (line > 0) out.push_back('\n');
    if (flags[static_cast<size_t>(line)] == '\x00') {
      out.append(verbatim.next());
    } else {
      const Decoded<u128> tid = decode_varint(tids, tid_pos);
      tid_pos = tid.pos;
      if (tid.value >= templates.size()) throw IndexError("list index out of range");
      const BytesView tmpl = templates[static_cast<size_t>(tid.value)];
      // A line of two stream bytes repeats its whole template.
      budget.check_total(u128(budget.used()) + out.size() + tmpl.size());
      const size_t markers = static_cast<size_t>(std::count(tmpl.begin(), tmpl.end(), MARK));
      line_vars.clear();
      while (line_vars.size() < markers && !vars.done()) line_vars.push_back(vars.next());
      detail::append_fill(out, tmpl, line_vars.data(), line_vars.size());
    }
    budget.check_total(u128(budget.used()) + out.size());
  }
  if (trailing_nl) out.push_back('\n');
  return out;
}

QV5_REGISTER_CODEC("log", [](const CodecOptions&) -> std::unique_ptr<Codec> {
  return std::make_unique<LosslessLog>();
})

}  // namespace qv5
