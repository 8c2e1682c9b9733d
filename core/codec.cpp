/*
 * Prints statistics maps, runs the whole-file encode shared by line codecs, and keeps one
 * mutex-guarded table of codec factories. The encode splits the text into views, trims them,
 * passes them to the codec's encode_lines and then takes the original from the same buffer, which
 * must therefore outlive the views. The Codec defaults defined here only throw.
 */
#include "core/codec.hpp"

#include <cstdint>
#include <map>
#include <mutex>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/numfmt.hpp"

namespace qv5 {

// No list can be longer than SIZE_MAX, so nothing is shortened.
std::string stats_repr(const Stats& stats) { return stats_report(stats, SIZE_MAX); }

std::string stats_report(const Stats& stats, size_t max_items) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : stats) {
    if (!first) out += ", ";
    first = false;
    out += py_repr_str(k);
    out += ": ";
    // With a limit of 20, a list of 25 prints 20 items and "... 5 more (25 in all)"; a list of
    // exactly 20 prints whole.
    if (v.is<ValueList>() && v.as<ValueList>().size() > max_items) {
      const ValueList& items = v.as<ValueList>();
      out += "[";
      for (size_t i = 0; i < max_items; ++i) out += py_repr(items[i]) + ", ";
      out += "... " + group_digits(static_cast<int64_t>(items.size() - max_items)) + " more (" +
             group_digits(static_cast<int64_t>(items.size())) + " in all)]";
    } else {
      out += py_repr(v);
    }
  }
  out += "}";
  return out;
}

LinesResult Codec::encode_lines(const std::vector<BytesView>&, bool) {
  throw NotImplementedError("this codec does not encode line chunks");
}

void Codec::decode_from(const StreamMap&, const StreamSources&, const DecodeSink&) {
  throw NotImplementedError("this codec does not read its streams a piece at a time");
}

void Codec::decode_spilled(const StreamMap&, const SpillSources&, const DecodeSink&) {
  throw NotImplementedError("this codec does not decode spilled streams");
}

EncodeResult encode_file_lines(Codec& codec, const std::string& path,
                               std::optional<int64_t> max_lines) {
  Bytes data;
  if (!codec.held_input) data = read_file(path);
  const BytesView text = codec.held_input ? BytesView(*codec.held_input) : BytesView(data);
  TextLines split = split_text_lines(text);
  std::vector<BytesView>& lines = split.lines;
  const size_t total = lines.size();
  const size_t keep = kept_line_count(total, max_lines);
  EncodeResult res;
  // Only kept lines are measured, so a long line beyond the cut declines nothing.
  if (codec.held_input && codec.line_limit != UINT64_MAX)
    for (size_t i = 0; i < keep; ++i)
      if (lines[i].size() >= codec.line_limit) {
        res.declined_line = lines[i].size();
        return res;
      }
  if (keep < total) {
    lines.resize(keep);
    // The kept lines are one run at the front of the file.
    if (keep > 0) {
      // Measuring to the end of the last kept view keeps the inner line feeds: two lines of
      // "a\nb\nc\n" give "a\nb", and the flag adds the final "\n".
      const BytesView last = lines.back();
      res.original.assign(text.substr(0, static_cast<size_t>(last.data() + last.size() - text.data())));
    }
    if (split.trailing_newline) res.original.push_back('\n');
  }
  LinesResult lr = codec.encode_lines(lines, split.trailing_newline);
  if (keep == total) {
    if (codec.held_input)
      res.original_is_held_input = true;
    else
      res.original = std::move(data);  // the views are not used any more
  }
  res.streams = std::move(lr.streams);
  res.stats = std::move(lr.stats);
  return res;
}

namespace {
struct Registry {
  std::mutex mu;
  std::map<std::string, CodecFactory> factories;
};
Registry& registry() {
  // Built on first use, so registrars running during static initialization find it ready.
  static Registry r;
  return r;
}
}  // namespace

void register_codec(const std::string& domain, CodecFactory factory) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.factories[domain] = std::move(factory);
}

// The pointer is used after the lock is released: std::map nodes stay put when other domains are
// added, but registering this domain again assigns to the pointed-to factory.
const CodecFactory* find_codec_factory(const std::string& domain) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.factories.find(domain);
  return it == r.factories.end() ? nullptr : &it->second;
}

}  // namespace qv5
