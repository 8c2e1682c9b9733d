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

// Turns an OSM XML text into streams and back, byte for byte. Encoding reads the lines, cuts them
// into blocks, and keeps a block as a structured element only if its canonical rebuild equals its
// own text; every other block travels as plain text. The first pass also counts tag keys and
// roles, so the vocabularies must be built between cutting and writing. The writer and
// decode_blocks mirror each other: both start their running bases at zero and touch the streams in
// the same order, which matters most when several fields share one stream.
bool starts_with(BytesView s, BytesView p) { return s.substr(0, p.size()) == p; }

// Canonical decimal: "0" or an optional "-" and digits without a leading
// zero, within int64. Any other text that an integer reader accepts would
// rebuild differently, so it could never pass the exactness check anyway.
std::optional<int64_t> canonical_int(BytesView s, bool allow_negative) {
  // The sign is stepped over first, so "-" alone, "-0" and "007" are all refused by the check
  // before the loop, while "0" and "-7" go on to the digits.
  size_t i = 0;
  const bool neg = !s.empty() && s[0] == '-';
  if (neg && !allow_negative) return std::nullopt;
  i += neg;
  if (i >= s.size() || (s[i] == '0' && s.size() != i + 1) || (neg && s[i] == '0')) return std::nullopt;
  uint64_t v = 0;
  // The negative range reaches one further than the positive one, so the limit depends on the
  // sign: 9223372036854775808 is accepted only with a "-" before it.
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(s[i] - '0');
    // Tests v * 10 + d against the limit without computing it, so the product cannot wrap. With
    // limit 9223372036854775807, v = 922337203685477580 and d = 8, the right side is
    // 922337203685477579 and the text is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negating in unsigned arithmetic also covers 2^63, whose positive value has no int64 form.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

bool holds_nul(BytesView s) { return s.find('\0') != BytesView::npos; }

// The text span of lines[first .. first+count): the lines are views into one
// text, separated by single line feeds.
BytesView span_of(const std::vector<BytesView>& lines, size_t first, size_t count) {
  // Needs count >= 1, since both the first and the last line are read. The line feeds between the
  // lines are part of the result, so "ab" and "c" give the four bytes "ab\nc".
  const BytesView a = lines[first], b = lines[first + count - 1];
  return BytesView(a.data(), static_cast<size_t>(b.data() + b.size() - a.data()));
}

// Undoes one delta step of the writer. The sum is formed in 128 bits and checked before narrowing,
// so a base of INT64_MAX with a delta of 1 raises a ValueError that names the field instead of
// wrapping.
int64_t add_delta(int64_t base, i128 delta, const char* what) {
  const i128 sum = static_cast<i128>(base) + delta;
  if (sum < INT64_MIN || sum > INT64_MAX)
    throw ValueError(std::string(what) + " out of range: " + to_string_i128(sum));
  return static_cast<int64_t>(sum);
}

// The entry is created at the first block of its kind, so a kind that does not occur has no entry
// at all rather than a zero.
void count_block(Stats& stats, const char* kind) {
  if (Value* v = stats.find(kind)) ++v->as<int64_t>();
  else stats.set(kind, Value(int64_t(1)));
}

// The index comes straight from a stream, so it is compared at its full 128-bit width; narrowing
// first could turn a huge index into a valid one.
const std::string& vocab_at(const std::vector<std::string>& vocab, u128 index) {
  if (index >= vocab.size()) throw IndexError("list index out of range");
  return vocab[static_cast<size_t>(index)];
}

}  // namespace

// Looks the stream up by name on the first read and then keeps the view. A stream that is not
// there therefore shows up only when a field of it is needed, and the stream map must outlive the
// reader.
BytesView StreamReader::bound() {
  if (!bound_) {
    buf_ = streams_->at(name_);
    bound_ = true;
  }
  return buf_;
}

u128 StreamReader::u() {
  auto d = decode_varint(bound(), pos_);
  pos_ = d.pos;
  return d.value;
}

i128 StreamReader::s() {
  auto d = decode_signed_varint(bound(), pos_);
  pos_ = d.pos;
  return d.value;
}

// Reads len bytes as text. A length beyond the end yields just the bytes that are left: with 3
// bytes remaining, a length of 10 returns those 3.
std::string StreamReader::text(u128 len) {
  const BytesView buf = bound();
  const size_t avail = pos_ < buf.size() ? buf.size() - pos_ : 0;
  const size_t k = len < avail ? static_cast<size_t>(len) : avail;
  const BytesView v = k ? buf.substr(pos_, k) : BytesView();
  const u128 end = static_cast<u128>(pos_) + len;
  // The position moves by the full declared length even when fewer bytes were there, so a later
  // text read gets an empty result. The sum is held in 128 bits and capped at SIZE_MAX to keep it
  // from wrapping back into the buffer.
  pos_ = end > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(end);
  if (!utf8_valid(v)) utf8_decode_strict(v);  // throws the decode error
  return std::string(v);
}

// Only the first byte counts, and only the value 1 means a final line feed. An empty stream is an
// error, not a "no".
bool trailing_newline_flag(BytesView meta) {
  if (meta.empty()) throw IndexError("index out of range");
  return meta[0] == 1;
}

// Rebuilds the text one opcode at a time, pulling each block's fields from the readers in f and
// passing the text to the sink in pieces. Several entries of f may point to the same reader, so
// the order of reads here is part of the format and has to match write_blocks.
void decode_blocks(BytesView opcodes, StreamReader& verbatim, const std::vector<std::string>& keys,
                   const std::vector<std::string>& roles, const OsmFields<StreamReader*>& f,
                   bool coord_deltas, bool trailing_nl, uint64_t limit, const DecodeSink& sink) {
  constexpr size_t kPiece = size_t(1) << 20;
  const DecodeBudget budget(limit);
  // Each base runs over the whole file, not over one element: node ids 100, 103, 101 are stored as
  // 100, 3, -2, and the first reference of a way continues from the last reference of the way
  // before it.
  int64_t last_node_id = 0, last_node_ts = 0, last_lat = 0, last_lon = 0, last_way_id = 0,
          last_way_ts = 0, last_nd = 0, last_rel_id = 0, last_rel_ts = 0, last_mref = 0;
  // Either adds a delta to the last coordinate or reads the value as it stands. The callers assign
  // the result back to the base in both cases, which has no effect on plain values.
  auto coord = [&](StreamReader* r, int64_t& last, const char* what) {
    return coord_deltas ? add_delta(last, r->s(), what) : narrow_i64(r->s(), what);
  };
  Bytes out;
  uint64_t emitted = 0;  // handed to the sink before what `out` holds
  // Checked and handed on after every line: what is held never grows with
  // an element's count of children or tags.
  auto line_done = [&] {
    // The total counts both what the sink already has and what is still held, so the limit applies
    // to the whole output however it is cut into pieces.
    budget.check_total(u128(emitted) + out.size());
    if (out.size() < kPiece) return;
    emitted += out.size();
    sink(out);
    out.clear();
  };
  // An element's tags, written as they are read. A key is a vocabulary
  // reference that may be repeated any number of times.
  auto tags = [&](StreamReader* key, StreamReader* val, u128 n) {
    for (u128 k = 0; k < n; ++k) {
      const u128 index = key->u();
      // The value's byte length precedes its text in the same stream, and both follow the key
      // index. Reading them in another order would break layouts where key and val are one reader.
      const std::string value = val->text(val->u());
      put_tag(vocab_at(keys, index), value, out);
      line_done();
    }
  };
  // The head's end, the tags and the close line of an element whose
  // children (none when `children` is 0) were written already.
  auto tags_and_close = [&](uint8_t op, StreamReader* cnt, StreamReader* key, StreamReader* val, bool children) {
    const u128 n = cnt->u();
    // Without children the head is still open here, and the tag count decides between "/>" and
    // ">". With children the caller has already written ">", so a close line is due even when
    // there are no tags.
    if (!children) {
      if (n == 0) {
        out += "/>";
        return;
      }
      out += ">";
    }
    tags(key, val, n);
    put_close(op, out);
  };
  // Reused for every element. After a node it still holds lat and lon, which is harmless because
  // put_head writes them for nodes only.
  OsmRecord rec;
  bool first = true;
  for (char opc : opcodes) {
    const auto op = static_cast<uint8_t>(opc);
    // The line feed goes before each block but the first. A flag is needed because an empty buffer
    // may just mean that a piece was handed on.
    if (!first) out.push_back('\n');
    first = false;
    if (op == OP_VERBATIM) {
      out += verbatim.text(verbatim.u());
      line_done();
      continue;
    }
    if (op == OP_NODE) {
      last_node_id = add_delta(last_node_id, f.n_id->s(), "node id");
      rec.id = std::to_string(last_node_id);
      rec.version = to_string_u128(f.n_ver->u());
      last_node_ts = add_delta(last_node_ts, f.n_ts->s(), "node timestamp");
      rec.ts = fmt_ts(last_node_ts);
      last_lat = coord(f.n_lat, last_lat, "latitude");
      last_lon = coord(f.n_lon, last_lon, "longitude");
      rec.lat = fmt_coord(last_lat);
      rec.lon = fmt_coord(last_lon);
      put_head(OP_NODE, rec, out);
      tags_and_close(OP_NODE, f.n_tagcnt, f.n_tagkey, f.n_tagval, false);
    } else if (op == OP_WAY) {
      last_way_id = add_delta(last_way_id, f.w_id->s(), "way id");
      rec.id = std::to_string(last_way_id);
      rec.version = to_string_u128(f.w_ver->u());
      last_way_ts = add_delta(last_way_ts, f.w_ts->s(), "way timestamp");
      rec.ts = fmt_ts(last_way_ts);
      const u128 n = f.w_ndcnt->u();
      put_head(OP_WAY, rec, out);
      // The children are written as they are read, before the tag count is known, so a non-zero
      // child count has to end the head line here.
      if (n > 0) out += ">";
      for (u128 k = 0; k < n; ++k) {
        last_nd = add_delta(last_nd, f.w_ndref->s(), "node reference");
        put_nd(last_nd, out);
        line_done();
      }
      tags_and_close(OP_WAY, f.w_tagcnt, f.w_tagkey, f.w_tagval, n > 0);
    } else {
      last_rel_id = add_delta(last_rel_id, f.r_id->s(), "relation id");
      rec.id = std::to_string(last_rel_id);
      rec.version = to_string_u128(f.r_ver->u());
      last_rel_ts = add_delta(last_rel_ts, f.r_ts->s(), "relation timestamp");
      rec.ts = fmt_ts(last_rel_ts);
      const u128 n = f.r_memcnt->u();
      put_head(OP_REL, rec, out);
      if (n > 0) out += ">";
      for (u128 k = 0; k < n; ++k) {
        const u128 type = f.r_memtype->u();
        last_mref = add_delta(last_mref, f.r_memref->s(), "member reference");
        const std::string& role_text = vocab_at(roles, f.r_memrole->u());
        put_member(member_type_text(type), last_mref, role_text, out);
        line_done();
      }
      tags_and_close(OP_REL, f.r_tagcnt, f.r_tagkey, f.r_tagval, n > 0);
    }
    line_done();
  }
  // The blocks are joined without a final line feed, so the one the input ended with is put back
  // from the meta flag.
  if (trailing_nl) out.push_back('\n');
  budget.check_total(u128(emitted) + out.size());
  if (!out.empty()) sink(out);
}

}  // namespace detail

// ---------------------------------------------------------------- first pass

LosslessOSM::Scope LosslessOSM::read_scope(const std::string& path, std::optional<int64_t> max_lines) {
  Scope s;
  s.raw = read_file(path);
  // The text is checked before it is split, since the later steps strip and cut the lines as
  // UTF-8.
  if (!utf8_valid(s.raw)) utf8_decode_strict(s.raw);  // throws UnicodeDecodeError
  TextLines split = split_text_lines(s.raw);
  // The lines are views into raw, and the cut blocks hold views into the lines, so the Scope has
  // to stay alive until write_blocks has copied the bytes out.
  s.lines = std::move(split.lines);
  s.trailing_nl = split.trailing_newline;
  if (!max_lines) {
    s.original = s.raw;
    return s;
  }
  s.lines.resize(kept_line_count(s.lines.size(), max_lines));
  // With a line limit, the original is the kept part only, and this is what a decode has to
  // reproduce. If two lines of "a\nb\nc\n" are kept, it becomes "a\nb\n": the final line feed
  // follows the whole input's ending. The test for empty is needed because span_of reads the first
  // line.
  if (!s.lines.empty()) s.original.assign(detail::span_of(s.lines, 0, s.lines.size()));
  if (s.trailing_nl) s.original.push_back('\n');
  return s;
}

// First pass. Every line lands in exactly one block, in input order, so the blocks together cover
// the text without gaps. Accepted blocks get their values as integers and their tags and children
// as ranges in shared arrays; the others keep just their line range.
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
    // A head that closes itself is a block of one line. Otherwise the block runs on to its close
    // line.
    if (rstrip_utf8(s).ends_with("/>")) {
      b.count = 1;
    } else {
      // The name is taken from the line itself, not from the prefix that matched: for a head
      // starting with "<way id=" it is "way" and the close text is "</way>".
      BytesView name = s.substr(1);
      name = name.substr(0, name.find(' '));
      name = name.substr(0, name.find('>'));
      std::string close = "</" + std::string(name) + ">";
      // The close line is consumed too and counts as part of the block. If there is none, the
      // block takes all lines up to the end of the input.
      while (i < n) {
        const BytesView line = lines[i++];
        if (detail::starts_with(lstrip_utf8(line), close)) break;
      }
      b.count = i - b.first;
    }

    // The structured test: parse, convert to what the streams carry, and
    // compare the canonical rebuild with the block's own text.
    auto op = detail::parse_element(&lines[b.first], b.count, rec);
    // An element without one of its required attributes could not be rebuilt, so it is left as
    // text before any conversion. The early exit also guards the dereferences below.
    if (!op || !rec.id || !rec.version || !rec.ts || (*op == OP_NODE && (!rec.lat || !rec.lon))) {
      out.blocks.push_back(b);
      continue;
    }
    // Ids may be negative, versions may not, because write_blocks stores the version as an
    // unsigned varint.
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
      // Timestamps and coordinates are formatted again from the converted integers, so the
      // comparison tests what a decode will print. Id and version need no such step, as
      // canonical_int accepts just the one spelling. The views in rec point into these strings,
      // which is why they are declared outside the loop.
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
      // This comparison is what makes the codec lossless: an extra attribute such as user="x" is
      // dropped by the parser, the rebuild then differs, and the element stays text.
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
    // The begin index must be taken before the insert that follows, because the block's tags start
    // at the current end of the shared array.
    b.tag_begin = out.tags.size();
    b.tag_count = rec.tags.size();
    out.tags.insert(out.tags.end(), rec.tags.begin(), rec.tags.end());
    // Counting happens after the block is accepted, so keys that occur only in verbatim text add
    // nothing to the vocabulary.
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
template <class Index>
void rank(const TextCounter& counter, std::vector<std::string>& vocab, Index& dict) {
  std::vector<std::pair<std::string, uint64_t>> items(counter.begin(), counter.end());
  // The stable sort keeps ties in the counter's order: counts a=2, b=5, c=2 give b, a, c with
  // indexes 0, 1, 2. Frequent texts get the small indexes, which take the fewest varint bytes.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  vocab.clear();
  dict.clear();
  for (auto& [text, count] : items) {
    // The index is the vocabulary's size before the push, and the text is copied into the
    // dictionary before it is moved away.
    dict.emplace(text, vocab.size());
    vocab.push_back(std::move(text));
  }
}

// The vocabulary index of a key or role; the first pass counted every one.
template <class Index>
uint64_t index_in(const Index& dict, BytesView text) {
  const auto it = dict.find(text);
  if (it == dict.end()) throw KeyError(std::string(text));
  return it->second;
}
}  // namespace

// Must run after cut_blocks has counted the texts and before write_blocks looks them up.
void LosslessOSM::build_vocabularies() {
  rank(tag_key_counter, tag_keys_, tag_key_dict_);
  rank(role_counter, roles_, role_dict_);
}

// ---------------------------------------------------------------- second pass

Stats LosslessOSM::write_blocks(const OsmBlocks& cut, const std::vector<BytesView>& lines,
                                Bytes& opcodes, Bytes& verbatim, const OsmFields<Bytes*>& f,
                                bool coord_deltas) const {
  auto put_tags = [&](Bytes* cnt, Bytes* key, Bytes* val, const OsmBlock& b) {
    put_varint(*cnt, b.tag_count);
    for (size_t k = 0; k < b.tag_count; ++k) {
      const auto& [name, value] = cut.tags[b.tag_begin + k];
      put_varint(*key, index_in(tag_key_dict_, name));
      put_varint(*val, value.size());
      val->append(value.data(), value.size());
    }
  };
  int64_t last_node_id = 0, last_node_ts = 0, last_lat = 0, last_lon = 0, last_way_id = 0,
          last_way_ts = 0, last_nd = 0, last_rel_id = 0, last_rel_ts = 0, last_mref = 0;
  // Values are int64, so every delta (taken in 128 bits) fits the varint
  // reader's 70 bits.
  auto delta = [](int64_t v, int64_t& base) {
    // Returns the step from the last value and makes v the new base, so it must be called exactly
    // once per stored value and in stream order.
    const i128 d = static_cast<i128>(v) - base;
    base = v;
    return d;
  };
  Stats stats;
  for (const OsmBlock& b : cut.blocks) {
    opcodes.push_back(static_cast<char>(b.op));
    if (b.op == OP_VERBATIM) {
      // The length is in bytes and covers the line feeds inside the block, but not the one after
      // it, which the decoder adds between blocks.
      const BytesView text = detail::span_of(lines, b.first, b.count);
      put_varint(verbatim, text.size());
      verbatim.append(text.data(), text.size());
      detail::count_block(stats, "verbatim");
    } else if (b.op == OP_NODE) {
      put_signed_varint(*f.n_id, delta(b.id, last_node_id));
      put_varint(*f.n_ver, static_cast<u128>(b.version));
      put_signed_varint(*f.n_ts, delta(b.ts, last_node_ts));
      // When plain values are asked for, the coordinate is stored as it is and the base stays
      // unused.
      put_signed_varint(*f.n_lat, coord_deltas ? delta(b.lat, last_lat) : i128(b.lat));
      put_signed_varint(*f.n_lon, coord_deltas ? delta(b.lon, last_lon) : i128(b.lon));
      put_tags(f.n_tagcnt, f.n_tagkey, f.n_tagval, b);
      detail::count_block(stats, "nodes");
    } else if (b.op == OP_WAY) {
      put_signed_varint(*f.w_id, delta(b.id, last_way_id));
      put_varint(*f.w_ver, static_cast<u128>(b.version));
      put_signed_varint(*f.w_ts, delta(b.ts, last_way_ts));
      put_varint(*f.w_ndcnt, b.child_count);
      // The base is not reset between ways, in step with decode_blocks.
      for (size_t k = 0; k < b.child_count; ++k)
        put_signed_varint(*f.w_ndref, delta(cut.nds[b.child_begin + k], last_nd));
      put_tags(f.w_tagcnt, f.w_tagkey, f.w_tagval, b);
      detail::count_block(stats, "ways");
    } else {
      put_signed_varint(*f.r_id, delta(b.id, last_rel_id));
      put_varint(*f.r_ver, static_cast<u128>(b.version));
      put_signed_varint(*f.r_ts, delta(b.ts, last_rel_ts));
      put_varint(*f.r_memcnt, b.child_count);
      for (size_t k = 0; k < b.child_count; ++k) {
        const MemberView& m = cut.members[b.child_begin + k];
        put_varint(*f.r_memtype, m.type);
        put_signed_varint(*f.r_memref, delta(m.ref, last_mref));
        put_varint(*f.r_memrole, index_in(role_dict_, m.role));
      }
      put_tags(f.r_tagcnt, f.r_tagkey, f.r_tagval, b);
      detail::count_block(stats, "relations");
    }
  }
  return stats;
}

// ---------------------------------------------------------------- row-major codec

EncodeResult LosslessOSM::encode(const std::string& path, std::optional<int64_t> max_lines) {
  Scope scope = read_scope(path, max_lines);
  OsmBlocks cut = cut_blocks(scope.lines);
  build_vocabularies();

  Bytes opcodes, nodes, ways, rels, verbatim;
  Bytes *n = &nodes, *w = &ways, *r = &rels;
  // All fields of one element kind share one stream, so each element's values lie next to each
  // other. The entries are positional: eight for nodes, eight for ways and ten for relations.
  const OsmFields<Bytes*> fields{n, n, n, n, n, n, n, n, w, w, w, w, w, w, w, w,
                                 r, r, r, r, r, r, r, r, r, r};
  EncodeResult res;
  res.stats = write_blocks(cut, scope.lines, opcodes, verbatim, fields, /*coord_deltas=*/false);
  res.streams.set("meta", Bytes(1, scope.trailing_nl ? '\x01' : '\x00'));
  res.streams.set("opcodes", std::move(opcodes));
  res.streams.set("tag_keys", encode_vocab(tag_keys_));
  res.streams.set("roles", encode_vocab(roles_));
  res.streams.set("nodes", std::move(nodes));
  res.streams.set("ways", std::move(ways));
  res.streams.set("relations", std::move(rels));
  res.streams.set("verbatim", std::move(verbatim));
  res.original = std::move(scope.original);
  return res;
}

void LosslessOSM::decode_to(const StreamMap& streams, const DecodeSink& sink) {
  // Every stream is looked up before the first block, in the layout's order.
  const bool trailing_nl = detail::trailing_newline_flag(streams.at("meta"));
  const Bytes& opcodes = streams.at("opcodes");
  const std::vector<std::string> keys = decode_vocab(streams.at("tag_keys"));
  const std::vector<std::string> roles = decode_vocab(streams.at("roles"));
  detail::StreamReader nodes(streams.at("nodes")), ways(streams.at("ways")),
      rels(streams.at("relations")), verbatim(streams.at("verbatim"));
  detail::StreamReader *n = &nodes, *w = &ways, *r = &rels;
  // Has to group the fields exactly as encode does, or the readers would take one field's bytes
  // for another's.
  const OsmFields<detail::StreamReader*> fields{n, n, n, n, n, n, n, n, w, w, w, w, w, w, w, w,
                                                r, r, r, r, r, r, r, r, r, r};
  detail::decode_blocks(opcodes, verbatim, keys, roles, fields, /*coord_deltas=*/false, trailing_nl, decode_limit,
                        sink);
}

// Collects the pieces of decode_to in memory; a caller that cannot hold the whole text can pass
// its own sink there.
Bytes LosslessOSM::decode(const StreamMap& streams) {
  Bytes out;
  decode_to(streams, [&](BytesView piece) { out.append(piece); });
  return out;
}

}  // namespace qv5
