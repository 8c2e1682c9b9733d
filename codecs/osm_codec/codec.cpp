// The row-major encoder and decoder, and the block cutting that both OSM
// codecs share.
#include <algorithm>
#include <cstring>

#include "codecs/osm_codec/osm_codec.hpp"
#include "codecs/osm_codec/osm_internal.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/unicode.hpp"

namespace qv5 {

namespace detail {

namespace {

bool starts_with(BytesView s, BytesView p) { return s.substr(0, p.size()) == p; }

// Canonical decimal: "0" or an optional "-" and digits without a leading
// zero, within int64. Any other text that an integer reader accepts would
// rebuild differently, so it could never pass the exactness check anyway.
std::optional<int64_t> canonical_int(BytesView s, bool allow_negative) {
  size_t i = 0;
  const bool neg = !s.empty() && s[0] == '-';
  if (neg && !allow_negative) return std::nullopt;
  i += neg;
  if (i >= s.size() || (s[i] == '0' && s.size() != i + 1) || (neg && s[i] == '0')) return std::nullopt;
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(s[i] - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

bool holds_nul(BytesView s) { return s.find('\0') != BytesView::npos; }

// The text span of lines[first .. first+count): the lines are views into one
// text, separated by single line feeds.
BytesView span_of(const std::vector<BytesView>& lines, size_t first, size_t count) {
  const BytesView a = lines[first], b = lines[first + count - 1];
  return BytesView(a.data(), static_cast<size_t>(b.data() + b.size() - a.data()));
}

}  // namespace

int64_t add_delta(int64_t base, i128 delta, const char* what) {
  const i128 sum = static_cast<i128>(base) + delta;
  if (sum < INT64_MIN || sum > INT64_MAX)
    throw ValueError(std::string(what) + " out of range: " + to_string_i128(sum));
  return static_cast<int64_t>(sum);
}

void put_verbatim(Bytes& out, const std::vector<BytesView>& lines, const OsmBlock& b) {
  const BytesView text = span_of(lines, b.first, b.count);
  put_varint(out, text.size());
  out.append(text.data(), text.size());
}

namespace {
// `len` bytes from `pos`, clipped at the end of `buf`; the position moves by
// the full length and saturates instead of wrapping.
BytesView take_clipped(BytesView buf, size_t& pos, u128 len) {
  const size_t avail = pos < buf.size() ? buf.size() - pos : 0;
  const size_t k = len < avail ? static_cast<size_t>(len) : avail;
  const BytesView v = k ? buf.substr(pos, k) : BytesView();
  const u128 end = static_cast<u128>(pos) + len;
  pos = end > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(end);
  return v;
}
}  // namespace

void append_verbatim_entry(BytesView buf, size_t& pos, Bytes& out) {
  auto len = decode_varint(buf, pos);
  pos = len.pos;
  const BytesView text = take_clipped(buf, pos, len.value);
  if (!utf8_valid(text)) utf8_decode_strict(text);  // throws the decode error
  out.append(text.data(), text.size());
}

std::string take_value(BytesView buf, size_t& pos, u128 len) {
  const BytesView text = take_clipped(buf, pos, len);
  if (!utf8_valid(text)) utf8_decode_strict(text);
  return std::string(text);
}

const std::string& vocab_at(const std::vector<std::string>& vocab, u128 index) {
  if (index >= vocab.size()) throw IndexError("list index out of range");
  return vocab[static_cast<size_t>(index)];
}

void count_block(Stats& stats, const char* kind) {
  if (Value* v = stats.find(kind)) ++v->as<int64_t>();
  else stats.set(kind, Value(int64_t(1)));
}

}  // namespace detail

// ---------------------------------------------------------------- first pass

LosslessOSM::Scope LosslessOSM::read_scope(const std::string& path, std::optional<int64_t> max_lines) {
  Scope s;
  s.raw = read_file(path);
  if (!utf8_valid(s.raw)) utf8_decode_strict(s.raw);  // throws UnicodeDecodeError
  TextLines split = split_text_lines(s.raw);
  s.lines = std::move(split.lines);
  s.trailing_nl = split.trailing_newline;
  if (!max_lines) {
    s.original = s.raw;
    return s;
  }
  s.lines.resize(kept_line_count(s.lines.size(), max_lines));
  if (!s.lines.empty()) s.original.assign(detail::span_of(s.lines, 0, s.lines.size()));
  if (s.trailing_nl) s.original.push_back('\n');
  return s;
}

OsmBlocks LosslessOSM::cut_blocks(const std::vector<BytesView>& lines) {
  OsmBlocks out;
  detail::ElementView rec;
  Bytes rebuilt;
  std::string id_text, version_text, ts_text, lat_text, lon_text;
  const size_t n = lines.size();
  size_t i = 0;
  while (i < n) {
    OsmBlock b;
    b.first = i;
    const BytesView s = lstrip_utf8(lines[i]);
    if (!detail::starts_with(s, "<node") && !detail::starts_with(s, "<way") &&
        !detail::starts_with(s, "<relation")) {
      b.count = 1;
      ++i;
      out.blocks.push_back(b);
      continue;
    }
    ++i;
    if (rstrip_utf8(s).ends_with("/>")) {
      b.count = 1;
    } else {
      BytesView name = s.substr(1);
      name = name.substr(0, name.find(' '));
      name = name.substr(0, name.find('>'));
      std::string close = "</" + std::string(name) + ">";
      while (i < n) {
        const BytesView line = lines[i++];
        if (detail::starts_with(lstrip_utf8(line), close)) break;
      }
      b.count = i - b.first;
    }

    // The structured test: parse, convert to what the streams carry, and
    // compare the canonical rebuild with the block's own text.
    auto op = detail::parse_element(&lines[b.first], b.count, rec);
    if (!op || !rec.id || !rec.version || !rec.ts || (*op == OP_NODE && (!rec.lat || !rec.lon))) {
      out.blocks.push_back(b);
      continue;
    }
    auto id = detail::canonical_int(*rec.id, true);
    auto version = detail::canonical_int(*rec.version, false);
    auto ts = detail::try_parse_ts(*rec.ts);
    std::optional<int64_t> lat, lon;
    if (*op == OP_NODE) {
      lat = detail::try_quant(*rec.lat);
      lon = detail::try_quant(*rec.lon);
    }
    bool ok = id && version && ts && (*op != OP_NODE || (lat && lon));
    // Vocabulary items end at a 0x00 byte, so a key or role holding one
    // cannot travel in a vocabulary.
    for (size_t k = 0; ok && k < rec.tags.size(); ++k) ok = !detail::holds_nul(rec.tags[k].first);
    for (size_t k = 0; ok && k < rec.members.size(); ++k) ok = !detail::holds_nul(rec.members[k].role);
    if (ok) {
      bool ts_ok;
      ts_text = detail::fmt_ts_checked(*ts, ts_ok);
      rec.ts = ts_text;
      if (*op == OP_NODE) {
        lat_text = fmt_coord(*lat);
        lon_text = fmt_coord(*lon);
        rec.lat = lat_text;
        rec.lon = lon_text;
      }
      rebuilt.clear();
      detail::render_view(*op, rec, rebuilt);
      ok = ts_ok && rebuilt == detail::span_of(lines, b.first, b.count);
    }
    if (!ok) {
      out.blocks.push_back(b);
      continue;
    }
    b.op = *op;
    b.id = *id;
    b.version = *version;
    b.ts = *ts;
    if (*op == OP_NODE) {
      b.lat = *lat;
      b.lon = *lon;
    }
    b.tag_begin = out.tags.size();
    b.tag_count = rec.tags.size();
    out.tags.insert(out.tags.end(), rec.tags.begin(), rec.tags.end());
    for (const auto& [k, v] : rec.tags) ++tag_key_counter[std::string(k)];
    if (*op == OP_WAY) {
      b.child_begin = out.nds.size();
      b.child_count = rec.nds.size();
      out.nds.insert(out.nds.end(), rec.nds.begin(), rec.nds.end());
    } else if (*op == OP_REL) {
      b.child_begin = out.members.size();
      b.child_count = rec.members.size();
      out.members.insert(out.members.end(), rec.members.begin(), rec.members.end());
      for (const auto& m : rec.members) ++role_counter[std::string(m.role)];
    }
    out.blocks.push_back(b);
  }
  return out;
}

namespace {
// Most frequent first; equal counts keep their first-seen order.
void rank(const TextCounter& counter, std::vector<std::string>& vocab,
          std::unordered_map<std::string, uint64_t>& dict) {
  std::vector<std::pair<std::string, uint64_t>> items(counter.begin(), counter.end());
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  vocab.clear();
  dict.clear();
  for (auto& [text, count] : items) {
    dict.emplace(text, vocab.size());
    vocab.push_back(std::move(text));
  }
}
}  // namespace

void LosslessOSM::build_vocabularies() {
  rank(tag_key_counter, tag_keys_, tag_key_dict_);
  rank(role_counter, roles_, role_dict_);
}

// ---------------------------------------------------------------- encoder

EncodeResult LosslessOSM::encode(const std::string& path, std::optional<int64_t> max_lines) {
  Scope scope = read_scope(path, max_lines);
  OsmBlocks cut = cut_blocks(scope.lines);
  build_vocabularies();

  auto put_tags = [&](Bytes& buf, const OsmBlock& b) {
    put_varint(buf, b.tag_count);
    for (size_t k = 0; k < b.tag_count; ++k) {
      const auto& [key, value] = cut.tags[b.tag_begin + k];
      put_varint(buf, tag_key_dict_.at(std::string(key)));
      put_varint(buf, value.size());
      buf.append(value.data(), value.size());
    }
  };

  Bytes opcodes, nodes, ways, rels, verbatim;
  int64_t last_node_id = 0, last_node_ts = 0, last_way_id = 0, last_way_ts = 0, last_nd = 0,
          last_rel_id = 0, last_rel_ts = 0, last_mref = 0;
  // Values are int64, so every delta (taken in 128 bits) fits the varint
  // reader's 70 bits.
  auto delta = [](int64_t v, int64_t& base) {
    const i128 d = static_cast<i128>(v) - base;
    base = v;
    return d;
  };
  Stats stats;
  for (const OsmBlock& b : cut.blocks) {
    opcodes.push_back(static_cast<char>(b.op));
    if (b.op == OP_VERBATIM) {
      detail::put_verbatim(verbatim, scope.lines, b);
      detail::count_block(stats, "verbatim");
    } else if (b.op == OP_NODE) {
      put_signed_varint(nodes, delta(b.id, last_node_id));
      put_varint(nodes, static_cast<u128>(b.version));
      put_signed_varint(nodes, delta(b.ts, last_node_ts));
      put_signed_varint(nodes, b.lat);
      put_signed_varint(nodes, b.lon);
      put_tags(nodes, b);
      detail::count_block(stats, "nodes");
    } else if (b.op == OP_WAY) {
      put_signed_varint(ways, delta(b.id, last_way_id));
      put_varint(ways, static_cast<u128>(b.version));
      put_signed_varint(ways, delta(b.ts, last_way_ts));
      put_varint(ways, b.child_count);
      for (size_t k = 0; k < b.child_count; ++k)
        put_signed_varint(ways, delta(cut.nds[b.child_begin + k], last_nd));
      put_tags(ways, b);
      detail::count_block(stats, "ways");
    } else {
      put_signed_varint(rels, delta(b.id, last_rel_id));
      put_varint(rels, static_cast<u128>(b.version));
      put_signed_varint(rels, delta(b.ts, last_rel_ts));
      put_varint(rels, b.child_count);
      for (size_t k = 0; k < b.child_count; ++k) {
        const MemberView& m = cut.members[b.child_begin + k];
        put_varint(rels, m.type);
        put_signed_varint(rels, delta(m.ref, last_mref));
        put_varint(rels, role_dict_.at(std::string(m.role)));
      }
      put_tags(rels, b);
      detail::count_block(stats, "relations");
    }
  }

  EncodeResult res;
  res.streams.set("meta", Bytes(1, scope.trailing_nl ? '\x01' : '\x00'));
  res.streams.set("opcodes", std::move(opcodes));
  res.streams.set("tag_keys", encode_vocab(tag_keys_));
  res.streams.set("roles", encode_vocab(roles_));
  res.streams.set("nodes", std::move(nodes));
  res.streams.set("ways", std::move(ways));
  res.streams.set("relations", std::move(rels));
  res.streams.set("verbatim", std::move(verbatim));
  res.stats = std::move(stats);
  res.original = std::move(scope.original);
  return res;
}

// ---------------------------------------------------------------- decoder

namespace {

// One element stream read front to back.
struct Reader {
  BytesView buf;
  size_t pos = 0;
  u128 u() {
    auto d = decode_varint(buf, pos);
    pos = d.pos;
    return d.value;
  }
  i128 s() {
    auto d = decode_signed_varint(buf, pos);
    pos = d.pos;
    return d.value;
  }
};

void read_tags(Reader& r, const std::vector<std::string>& keys, std::vector<OsmTag>& tags) {
  tags.clear();
  const u128 n = r.u();
  for (u128 k = 0; k < n; ++k) {
    const u128 key = r.u();
    const u128 len = r.u();
    std::string value = detail::take_value(r.buf, r.pos, len);
    tags.emplace_back(detail::vocab_at(keys, key), std::move(value));
  }
}

}  // namespace

Bytes LosslessOSM::decode(const StreamMap& streams) {
  const Bytes& meta = streams.at("meta");
  if (meta.empty()) throw IndexError("index out of range");
  const bool trailing_nl = meta[0] == 1;
  const Bytes& opcodes = streams.at("opcodes");
  const std::vector<std::string> keys = decode_vocab(streams.at("tag_keys"));
  const std::vector<std::string> roles = decode_vocab(streams.at("roles"));
  Reader nodes{streams.at("nodes")}, ways{streams.at("ways")}, rels{streams.at("relations")};
  const Bytes& verbatim = streams.at("verbatim");
  size_t vp = 0;

  int64_t last_node_id = 0, last_node_ts = 0, last_way_id = 0, last_way_ts = 0, last_nd = 0,
          last_rel_id = 0, last_rel_ts = 0, last_mref = 0;
  Bytes out;
  OsmRecord rec;
  bool first = true;
  for (char opc : opcodes) {
    const auto op = static_cast<uint8_t>(opc);
    if (!first) out.push_back('\n');
    first = false;
    if (op == OP_VERBATIM) {
      detail::append_verbatim_entry(verbatim, vp, out);
      continue;
    }
    rec.nds.clear();
    rec.members.clear();
    if (op == OP_NODE) {
      last_node_id = detail::add_delta(last_node_id, nodes.s(), "node id");
      rec.id = std::to_string(last_node_id);
      rec.version = to_string_u128(nodes.u());
      last_node_ts = detail::add_delta(last_node_ts, nodes.s(), "node timestamp");
      rec.ts = fmt_ts(last_node_ts);
      rec.lat = fmt_coord(narrow_i64(nodes.s(), "latitude"));
      rec.lon = fmt_coord(narrow_i64(nodes.s(), "longitude"));
      read_tags(nodes, keys, rec.tags);
      detail::render_element(OP_NODE, rec, out);
    } else if (op == OP_WAY) {
      last_way_id = detail::add_delta(last_way_id, ways.s(), "way id");
      rec.id = std::to_string(last_way_id);
      rec.version = to_string_u128(ways.u());
      last_way_ts = detail::add_delta(last_way_ts, ways.s(), "way timestamp");
      rec.ts = fmt_ts(last_way_ts);
      const u128 n = ways.u();
      for (u128 k = 0; k < n; ++k) {
        last_nd = detail::add_delta(last_nd, ways.s(), "node reference");
        rec.nds.push_back(last_nd);
      }
      read_tags(ways, keys, rec.tags);
      detail::render_element(OP_WAY, rec, out);
    } else {
      last_rel_id = detail::add_delta(last_rel_id, rels.s(), "relation id");
      rec.id = std::to_string(last_rel_id);
      rec.version = to_string_u128(rels.u());
      last_rel_ts = detail::add_delta(last_rel_ts, rels.s(), "relation timestamp");
      rec.ts = fmt_ts(last_rel_ts);
      const u128 n = rels.u();
      for (u128 k = 0; k < n; ++k) {
        const u128 type = rels.u();
        last_mref = detail::add_delta(last_mref, rels.s(), "member reference");
        const u128 role = rels.u();
        rec.members.push_back({std::string(member_type_text(type)), last_mref,
                               detail::vocab_at(roles, role)});
      }
      read_tags(rels, keys, rec.tags);
      detail::render_element(OP_REL, rec, out);
    }
  }
  if (trailing_nl) out.push_back('\n');
  return out;
}

}  // namespace qv5
