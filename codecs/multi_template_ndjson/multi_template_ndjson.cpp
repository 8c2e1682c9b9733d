/*
 * Splits NDJSON lines by their template and hands the lines of each frequent template to the
 * single-template codec, whose streams are kept under a numbered prefix; lines of rarer templates
 * are stored verbatim. One line map entry per input line says where that line went. Within a
 * template, and among the verbatim lines, input order is kept, so decoding rebuilds the templates
 * in full and then follows the map, taking the next unread line from the place it names. A query
 * or a template listing works on the prefixed streams without merging the lines back.
 */
#include "codecs/multi_template_ndjson/multi_template_ndjson.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/varint.hpp"

namespace qv5 {

namespace {

// The colon ends the number, so the prefix "t1:" does not also match the streams of template 10,
// which start with "t10:".
std::string prefix_of(int64_t i) { return "t" + std::to_string(i) + ":"; }

// Varints decode to 128 bits. A count that does not fit in 64 is refused, since a plain cast would
// drop its high bits and yield a smaller, plausible count.
uint64_t header_count(u128 v) {
  if (v > UINT64_MAX) throw ValueError("qjson2 meta: count out of range");
  return static_cast<uint64_t>(v);
}

// structured / rows to three decimals, an exact half to the even digit; 1.0
// for no rows.
double coverage(uint64_t structured, uint64_t rows) {
  if (rows == 0) return 1.0;
  char buf[64];
  // Rounding goes through the decimal text: 1 of 16 is 0.0625, an exact half, and prints as
  // "0.062".
  std::snprintf(buf, sizeof buf, "%.3f", double(structured) / double(rows));
  return std::strtod(buf, nullptr);
}

// The queryable NDJSON codec that reads one template's streams, held to the
// limits of the container's codec, whose tables its tables are.
QueryableJSON template_codec(const Codec& whole) {
  QueryableJSON q;
  q.decode_limit = whole.decode_limit;
  q.table_limit = whole.table_limit;
  q.container_bytes = whole.container_bytes;
  return q;
}

int64_t stat_int(const Stats& stats, const char* key) {
  const Value& v = stats.at(key);
  return v.is<int64_t>() ? v.as<int64_t>() : 0;
}

}  // namespace

EncodeResult MultiTemplateJSON::encode(const std::string& path, std::optional<int64_t> max_lines) {
  return encode(path, max_lines, std::nullopt);
}

EncodeResult MultiTemplateJSON::encode(const std::string& path, std::optional<int64_t> max_lines,
                                       std::optional<int64_t> row_group_arg) {
  detail::InputLines in(path, max_lines);
  const std::vector<BytesView>& lines = in.lines;

  // Census and choice: by line count, largest first, ties in order of first
  // appearance; the first 32 that have at least 8 lines.
  detail::TemplateCounter census;
  // Per line, the census number of its template. It is kept so that the second pass can sort lines
  // into shards without splitting them again.
  std::vector<uint32_t> tid(lines.size());
  SplitLine sl;
  for (size_t i = 0; i < lines.size(); ++i) {
    split_line(lines[i], sl);
    tid[i] = static_cast<uint32_t>(census.add(sl.segments));
  }
  std::vector<size_t> order(census.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return census.count(a) > census.count(b); });
  // Maps a census number to the place among the chosen templates; -1 stays for those not chosen
  // and sends their lines to the verbatim stream.
  std::vector<int> index_of(census.size(), -1);
  size_t k = 0;
  // The counts descend along `order`, so the first one below `min_rows` ends the choice. Counts of
  // 50, 9 and 3 with a minimum of 8 give k = 2.
  while (k < order.size() && k < max_templates && census.count(order[k]) >= min_rows) {
    index_of[order[k]] = static_cast<int>(k);
    ++k;
  }

  std::vector<std::vector<BytesView>> shards(k);
  detail::LineModes verbatim;  // its row modes count the verbatim lines
  Bytes line_map;
  line_map.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const int t = index_of[tid[i]];
    // The shift by one turns -1 into 0, which decode() reads as verbatim, and template 0 into 1. A
    // single byte is a whole varint only up to 127, so a much larger `max_templates` would need
    // put_varint here.
    line_map.push_back(static_cast<char>(t + 1));  // the varint of 0 .. 32 is one byte
    if (t >= 0)
      shards[static_cast<size_t>(t)].push_back(lines[i]);
    else
      verbatim.verbatim_line(lines[i]);
  }

  // A row group argument of 0 counts as not given and falls back to the codec's own setting.
  QueryableJSON sub(row_group_arg && *row_group_arg != 0 ? row_group_arg : row_group);
  sub.block_backend = block_backend;
  EncodeResult res;
  std::vector<std::string> stored;
  uint64_t structured = 0;
  for (size_t t = 0; t < k; ++t) {
    StreamMap sub_streams;
    {
      // A private file without a name: it holds the input's lines, and goes
      // with its descriptor however the encode ends, a SIGKILL included.
      UnnamedTempFile shard;
      Bytes text;
      for (size_t j = 0; j < shards[t].size(); ++j) {
        // Line feeds go between the lines only. One after the last would come back from the
        // template's decode, and splitting there would yield an extra empty line.
        if (j) text.push_back('\n');
        text.append(shards[t][j]);
      }
      shard.write(text);
      EncodeResult r = sub.encode(shard.path());
      structured += static_cast<uint64_t>(stat_int(r.stats, "structured"));
      sub_streams = std::move(r.streams);
    }
    const std::string prefix = prefix_of(static_cast<int64_t>(t));
    for (auto& [name, bytes] : sub_streams) res.streams.set(prefix + name, std::move(bytes));
    stored.push_back(prefix + "blocks");
  }

  Bytes meta;
  put_varint(meta, lines.size());
  meta.push_back(in.trailing ? 1 : 0);
  put_varint(meta, k);
  res.streams.set("meta", std::move(meta));
  res.streams.set("line_map", std::move(line_map));
  const uint64_t nverbatim = static_cast<uint64_t>(
      std::count(verbatim.row_modes.begin(), verbatim.row_modes.end(), '\0'));
  res.streams.set("verbatim", std::move(verbatim.verbatim));

  res.stats.set("rows", Value(static_cast<unsigned long>(lines.size())));
  res.stats.set("templates", Value(static_cast<unsigned long>(k)));
  res.stats.set("verbatim", Value(static_cast<unsigned long>(nverbatim)));
  res.stats.set("structured", Value(static_cast<unsigned long>(structured)));
  res.stats.set("coverage", Value(coverage(structured, lines.size())));
  // Set only after every template has been encoded, so an encode that throws part way leaves the
  // previous list in place.
  stored_ = std::move(stored);
  res.original = std::move(in.original);  // the views into it are done with
  return res;
}

MultiTemplateJSON::Header MultiTemplateJSON::split_meta(const StreamMap& streams) {
  const BytesView meta = streams.at("meta");
  Header h;
  auto d = decode_varint(meta, 0);
  h.nlines = header_count(d.value);
  // The trailing byte must exist before it is read; the template count starts right after it.
  if (d.pos >= meta.size()) throw IndexError("index out of range");
  h.trailing = static_cast<unsigned char>(meta[d.pos]);
  h.count = header_count(decode_varint(meta, d.pos + 1).value);
  return h;
}

// Gives one template's streams under the names the single-template codec knows, "t3:meta" becoming
// "meta". A number that no stream carries gives an empty map, not an error at this point.
StreamMap MultiTemplateJSON::sub_streams(const StreamMap& streams, int64_t i) {
  const std::string prefix = prefix_of(i);
  StreamMap out;
  for (const auto& [name, bytes] : streams)
    if (name.compare(0, prefix.size(), prefix) == 0)
      out.set(name.substr(prefix.size()), bytes);
  return out;
}

Bytes MultiTemplateJSON::decode(const StreamMap& streams) {
  const Header h = split_meta(streams);
  const BytesView verbatim = streams.at("verbatim");
  const BytesView line_map = streams.at("line_map");

  // Every template in full, before any line is placed. A count beyond the
  // templates present fails at the first missing one (its `meta`).
  // The templates share one budget, and so do the line views held on them.
  QueryableJSON q = template_codec(*this);
  DecodeBudget budget(decode_limit);
  std::vector<Bytes> texts;
  std::vector<std::vector<BytesView>> shard_lines;
  for (uint64_t t = 0; t < h.count; ++t) {
    // Each template may use only what the earlier ones left: with a limit of 100 and 30 used, the
    // next gets 70. The min keeps the subtraction from wrapping below zero.
    q.decode_limit = decode_limit - std::min(decode_limit, budget.used());
    texts.push_back(q.decode(sub_streams(streams, static_cast<int64_t>(t))));
    budget.charge(texts.back().size());
  }
  // Splitting waits until `texts` has stopped growing: the line views point into its elements, and
  // a push_back may move those elsewhere.
  for (const Bytes& text : texts) {
    shard_lines.emplace_back();
    split_at_newlines(text, shard_lines.back());
    budget.charge(u128(shard_lines.back().size()) * sizeof(BytesView));
  }
  // One read position per template. A map of 1, 2, 1, 0 takes the first line of template 0, the
  // first of template 1, the second of template 0, then the next verbatim line.
  std::vector<size_t> cursors(shard_lines.size(), 0);
  detail::VerbatimLines verbatim_lines(verbatim);

  Bytes out;
  size_t pos = 0;
  for (uint64_t i = 0; i < h.nlines; ++i) {
    auto d = decode_varint(line_map, pos);
    pos = d.pos;
    if (i) out.push_back('\n');
    if (d.value == 0) {
      out.append(verbatim_lines.next("qjson2"));
      budget.check_total(out.size());
      continue;
    }
    const u128 t = d.value - 1;
    if (t >= shard_lines.size())
      throw IndexError("qjson2: line map names template " + to_string_u128(t) + " of " +
                       std::to_string(shard_lines.size()));
    const size_t ti = static_cast<size_t>(t);
    // Lines the map never asks for are not reported; only asking for too many is an error.
    if (cursors[ti] >= shard_lines[ti].size())
      throw IndexError("qjson2: line map asks template " + std::to_string(ti) +
                       " for more lines than it holds");
    out.append(shard_lines[ti][cursors[ti]++]);
    budget.check_total(out.size());
  }
  if (h.trailing) out.push_back('\n');
  return out;
}

std::vector<MultiTemplateJSON::TemplateEntry> MultiTemplateJSON::templates(
    const StreamMap& streams) const {
  const Header h = split_meta(streams);
  QueryableJSON q;
  std::vector<TemplateEntry> out;
  for (uint64_t t = 0; t < h.count; ++t) {
    const StreamMap sub = sub_streams(streams, static_cast<int64_t>(t));
    const QcolMeta m = QueryableJSON::parse_meta(sub.at("meta"));
    // The number listed is the one in the stream prefix, so it can be passed to query() as `tmpl`.
    out.push_back({t, q.field_names(sub), m.n_struct});
  }
  return out;
}

QueryResult MultiTemplateJSON::query(const StreamMap& streams, int64_t tmpl,
                                     const PredicateMap& predicates,
                                     const std::optional<std::vector<int64_t>>& projection) const {
  // Only the streams of template `tmpl` are passed on, so lines of other templates and verbatim
  // lines take no part in the result.
  return template_codec(*this).query(sub_streams(streams, tmpl), predicates, projection);
}

}  // namespace qv5

QV5_REGISTER_CODEC("qjson2", [](const qv5::CodecOptions& o) -> std::unique_ptr<qv5::Codec> {
  return std::make_unique<qv5::MultiTemplateJSON>(o.row_group);
})
