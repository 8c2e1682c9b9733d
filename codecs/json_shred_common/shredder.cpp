// The encoding half of the shredding codecs: key vocabulary, path tree,
// columns, derivation test and the line loop.
#include <cstring>

#include "codecs/json_shred_common/shred_tape.hpp"
#include "core/errors.hpp"
#include "core/varint.hpp"

namespace qv5::shred {

namespace {
// Takes the place of a key id in child_by_key_, so that array elements and object members can
// share one map. Key ids count up from 0.
constexpr uint32_t ARRAY_KEY = UINT32_MAX;

// Leaves `rest` untouched on a mismatch. A `rest` shorter than the prefix is clipped by substr and
// compares unequal; an empty prefix matches anything.
bool take_prefix(BytesView& rest, BytesView prefix) {
  if (rest.substr(0, prefix.size()) != prefix) return false;
  rest.remove_prefix(prefix.size());
  return true;
}
}  // namespace

void leaf_content(BytesView leaf, Content& into) {
  into.text.clear();
  into.wide.clear();
  if (leaf.empty() || leaf[0] != '"') {
    into.text.assign(leaf);
    return;
  }
  if (!json_string_literal_decode(leaf, into.text, JsonTextMode::kLatin1, &into.wide))
    throw ValueError("leaf text is not one JSON string literal");
}

Shredder::Shredder(const std::vector<DerivationRule>& rules) : rules_(rules) { reset(); }

// Also run by the constructor. Node numbers index nodes_, so paths_ and nodes_ must be emptied
// together, and the rules' paths are entered again before any line is seen.
void Shredder::reset() {
  key_vocab_.clear();
  key_list_.clear();
  key_decoded_.clear();
  paths_.reset();
  nodes_.clear();
  child_by_key_.clear();
  columns_.clear();
  derived_ = 0;
  rule_sources_.assign(rules_.size(), {});
  for (size_t r = 0; r < rules_.size(); ++r) {
    // The rule id is the position in rules_. If two rules name the same target, the later one
    // takes the node.
    node_at(paths_.node(rules_[r].target)).rule = static_cast<int32_t>(r);
    for (const std::string& src : rules_[r].sources) {
      const uint32_t n = paths_.node(src);
      // Marked before any column exists, because col_of copies the flag into the column only when
      // it creates it.
      node_at(n).source = true;
      rule_sources_[r].push_back(n);
    }
  }
}

// The map, key_list_ and key_decoded_ grow together, and the id is the index into both lists. The
// same key text under different parents gets one id.
uint32_t Shredder::key_id(BytesView key_text) {
  auto it = key_vocab_.find(key_text);
  if (it != key_vocab_.end()) return it->second;
  const auto id = static_cast<uint32_t>(key_list_.size());
  key_vocab_.emplace(std::string(key_text), id);
  key_list_.emplace_back(key_text);
  // Canonical keys escape only ASCII characters, so one byte per character
  // and UTF-8 decode them alike.
  Bytes decoded;
  json_string_literal_decode(key_text, decoded, JsonTextMode::kLatin1);
  key_decoded_.push_back(std::move(decoded));
  return id;
}

// The resize may move the nodes, so a returned reference must not be kept across another call.
Shredder::Node& Shredder::node_at(uint32_t node) {
  if (node >= nodes_.size()) nodes_.resize(node + 1);
  return nodes_[node];
}

uint32_t Shredder::member_node(uint32_t parent, uint32_t key) {
  // Parent in the high half, key id in the low half: parent 2 with key 5 is 2 * 2^32 + 5 =
  // 8589934597, so no two pairs collide.
  const uint64_t k = (uint64_t(parent) << 32) | key;
  auto it = child_by_key_.find(k);
  if (it != child_by_key_.end()) return it->second;
  const uint32_t node = paths_.child(parent, key_decoded_[key]);
  child_by_key_.emplace(k, node);
  return node;
}

uint32_t Shredder::element_node(uint32_t parent) {
  const uint64_t k = (uint64_t(parent) << 32) | ARRAY_KEY;
  auto it = child_by_key_.find(k);
  if (it != child_by_key_.end()) return it->second;
  const uint32_t node = paths_.element(parent);
  child_by_key_.emplace(k, node);
  return node;
}

size_t Shredder::col_of(uint32_t node) {
  Node& n = node_at(node);
  if (n.col < 0) {
    n.col = static_cast<int64_t>(columns_.size());
    columns_.emplace_back();
    columns_.back().source = n.source;
  }
  return static_cast<size_t>(n.col);
}

// Peels literals and source contents off the front of the unquoted text in turn. With parts "id-"
// and "/x" and a source last holding 42, the text "id-42/x" loses "id-", then "42", and the
// remaining "/x" equals the last part. The raw text is compared, without decoding its escapes, so
// a target whose escapes differ from the rule's result is stored as an ordinary leaf.
bool Shredder::derives(int32_t rule, BytesView text) {
  const DerivationRule& r = rules_[static_cast<size_t>(rule)];
  // The source columns are requested first, hit or miss.
  source_cols_.clear();
  for (uint32_t src : rule_sources_[static_cast<size_t>(rule)]) source_cols_.push_back(col_of(src));
  // The size test comes first: a lone quote would pass both end tests and make the length below
  // wrap around.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  BytesView rest = text.substr(1, text.size() - 2);
  for (size_t i = 0; i < source_cols_.size(); ++i) {
    const Column& c = columns_[source_cols_[i]];
    // A source without content stands as U+0000, which no leaf text holds.
    if (!c.has_content || !take_prefix(rest, r.parts[i]) || !take_prefix(rest, c.content.text))
      return false;
  }
  return rest == BytesView(r.parts.back());
}

void Shredder::leaf(uint32_t node, BytesView text, Bytes& tape) {
  // Taken by value, since derives may create nodes' columns and go through node_at again.
  const int32_t rule = node_at(node).rule;
  // A derived leaf adds no text to a column and leaves its own path's last content as it was. The
  // decoder does the same, so both sides see equal source contents at each rule.
  if (rule >= 0 && derives(rule, text)) {
    tape.push_back(static_cast<char>(T_DERIVED));
    put_varint(tape, static_cast<u128>(rule));
    ++derived_;
    return;
  }
  const size_t c = col_of(node);
  tape.push_back(static_cast<char>(T_LEAF));
  put_varint(tape, c);
  // Bound only after col_of, which may add a column and move the others.
  Column& col = columns_[c];
  if (col.texts++) col.blob.push_back('\n');
  col.blob.append(text);
  // Only a rule's sources are ever read back; other columns skip the work.
  if (col.source) {
    leaf_content(text, col.content);
    col.has_content = true;
  }
}

void Shredder::emit(BytesView line, const std::vector<JsonItem>& items, Bytes& tape) {
  walk_.clear();
  uint32_t cur = 0;  // the node of the next value
  // A value is done: count it in its container and close the containers it
  // completes.
  auto value_done = [&] {
    while (!walk_.empty()) {
      Frame& f = walk_.back();
      if (--f.remaining > 0) {
        // A nested container has moved `cur`, so an array must restore its element node. An object
        // need not, as its next key sets `cur`.
        if (!f.object) cur = f.node;
        return;
      }
      walk_.pop_back();
    }
  };
  for (const JsonItem& it : items) {
    switch (it.kind) {
      case JsonItemKind::kKey: {
        const uint32_t k = key_id(line.substr(it.pos, it.size));
        // Keys carry no token byte; the decoder knows from the member count where one is due.
        put_varint(tape, k);
        cur = member_node(walk_.back().node, k);
        break;
      }
      case JsonItemKind::kObject:
      case JsonItemKind::kArray: {
        const bool object = it.kind == JsonItemKind::kObject;
        tape.push_back(static_cast<char>(object ? T_OBJECT : T_ARRAY));
        put_varint(tape, it.size);
        // An empty container has no items to finish it, so it counts as done at once. A frame with
        // 0 remaining would wrap around at the next decrement.
        if (it.size == 0) {
          value_done();
          break;
        }
        const uint32_t node = object ? cur : element_node(cur);
        walk_.push_back({node, it.size, object});
        cur = node;
        break;
      }
      case JsonItemKind::kLeaf:
        leaf(cur, line.substr(it.pos, it.size), tape);
        value_done();
        break;
    }
  }
}

namespace {
void join_into(Bytes& out, const std::vector<std::string>& items, char sep) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(sep);
    out += items[i];
  }
}
}  // namespace

Bytes Shredder::keyvocab() const {
  Bytes out;
  join_into(out, key_list_, '\n');
  return out;
}

Bytes Shredder::value_index() const {
  Bytes out;
  put_varint(out, columns_.size());
  for (const Column& c : columns_) put_varint(out, c.blob.size());
  return out;
}

// The separators are not counted in value_index: blobs of 3 and 4 bytes are listed as 3 and 4 but
// take 8 bytes here.
Bytes Shredder::values() const {
  size_t total = 0;
  for (const Column& c : columns_) total += c.blob.size() + 1;
  Bytes out;
  out.reserve(total);
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i) out.push_back('\0');
    out += columns_[i].blob;
  }
  return out;
}

Bytes Shredder::rules_stream() const {
  Bytes out;
  put_varint(out, rules_.size());
  for (size_t r = 0; r < rules_.size(); ++r) {
    put_varint(out, rules_[r].parts.size());
    for (const std::string& p : rules_[r].parts) {
      put_varint(out, p.size());
      out += p;
    }
    put_varint(out, rule_sources_[r].size());
    // A column never requested is -1 and goes out as 0. derives requests its source columns before
    // it can succeed, so a rule used on the tape has real ids here.
    for (uint32_t src : rule_sources_[r]) put_varint(out, std::max<int64_t>(nodes_.at(src).col, 0));
  }
  return out;
}

// Does not reset the shredder: ids go on from earlier calls, while the tape returned starts empty.
ShreddedLines shred_lines(Shredder& shredder, const std::vector<BytesView>& lines,
                          bool trailing_newline, size_t max_depth) {
  ShreddedLines out;
  CanonicalJsonScanner scanner(max_depth);
  out.lines = lines.size();
  put_varint(out.meta, lines.size());
  out.meta.push_back(trailing_newline ? '\x01' : '\x00');
  out.flags.reserve(lines.size());
  for (BytesView line : lines) {
    // The whole line is scanned before emit writes anything, so a rejected line leaves no tokens,
    // keys or columns behind.
    if (scanner.scan_object(line)) {
      shredder.emit(line, scanner.items(), out.tape);
      out.flags.push_back('\x01');
      ++out.structured;
    } else {
      out.flags.push_back('\x00');
      // Tests the count, not the buffer, because a verbatim line may be empty: the lines "", ""
      // and "x" must give two newlines and then x.
      if (out.verbatim_count++) out.verbatim.push_back('\n');
      out.verbatim.append(line);
    }
  }
  return out;
}

// Moves only the four byte strings out of `lines`; its counts stay readable for shredded_stats.
StreamMap shredded_streams(const Shredder& shredder, ShreddedLines&& lines, bool with_rules) {
  StreamMap m;
  m.set("meta", std::move(lines.meta));
  m.set("flags", std::move(lines.flags));
  m.set("tape", std::move(lines.tape));
  m.set("keyvocab", shredder.keyvocab());
  if (with_rules) m.set("rules", shredder.rules_stream());
  m.set("value_index", shredder.value_index());
  m.set("values", shredder.values());
  m.set("verbatim", std::move(lines.verbatim));
  return m;
}

Stats shredded_stats(const Shredder& shredder, const ShreddedLines& lines, bool with_derived) {
  Stats s;
  s.set("lines", static_cast<int64_t>(lines.lines));
  s.set("structured", static_cast<int64_t>(lines.structured));
  s.set("verbatim", static_cast<int64_t>(lines.verbatim_count));
  s.set("columns", static_cast<int64_t>(shredder.column_count()));
  s.set("keys", static_cast<int64_t>(shredder.key_count()));
  if (with_derived) s.set("derived", static_cast<int64_t>(shredder.derived_count()));
  return s;
}

}  // namespace qv5::shred
