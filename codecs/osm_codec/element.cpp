// Parsing an element block into a record and rebuilding its canonical lines.
#include <string>

#include "codecs/osm_codec/osm_codec.hpp"
#include "codecs/osm_codec/osm_internal.hpp"
#include "core/errors.hpp"
#include "core/unicode.hpp"

namespace qv5 {

// Reads the lines of one element into a record and writes a record back in one fixed layout. The
// parser is lenient about the head line and strict about the child lines; exactness is settled by
// the caller, which compares the rendered text with the input. One set of templates does all the
// rendering, for views and for owning records, into one text or into a list of lines. The
// decoder's piecewise put functions use the same templates, so they produce the same bytes as the
// full render that the comparison tested.
std::optional<uint8_t> member_type_code(std::string_view type) {
  for (uint8_t i = 0; i < MEMBER_TYPE_INV.size(); ++i)
    if (MEMBER_TYPE_INV[i] == type) return i;
  return std::nullopt;
}

// The code is read from a stream, so it is checked at full width before it is used as an array
// index.
std::string_view member_type_text(u128 code) {
  if (code >= MEMBER_TYPE_INV.size()) throw KeyError(to_string_u128(code));
  return MEMBER_TYPE_INV[static_cast<size_t>(code)];
}

namespace detail {

namespace {

// Attribute names are runs of ASCII word characters. A head line holding any
// other character can never equal its canonical rebuild, so the wider
// Unicode word class would change no stored element.
bool is_word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every name="value" of a head line, left to right without overlap; a later
// occurrence of a name replaces the earlier value.
void scan_attributes(BytesView line, ElementView& rec) {
  const size_t n = line.size();
  size_t i = 0;
  while (i < n) {
    if (!is_word(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    const size_t name_start = i;
    while (i < n && is_word(static_cast<unsigned char>(line[i]))) ++i;
    // A word that is not followed by =" is no attribute. The scan goes on from behind it, so i has
    // moved and the loop still ends.
    if (i + 1 >= n || line[i] != '=' || line[i + 1] != '"') continue;
    const size_t v0 = i + 2;
    const size_t q = line.find('"', v0);
    // Without a closing quote there is no value; the rest of the line is scanned for further names
    // from the "=" on.
    if (q == BytesView::npos) continue;
    const BytesView name = line.substr(name_start, i - name_start);
    const BytesView value = line.substr(v0, q - v0);
    // Other names are passed over without a trace. An element that has them therefore fails the
    // later comparison with its text.
    if (name == "id") rec.id = value;
    else if (name == "version") rec.version = value;
    else if (name == "timestamp") rec.ts = value;
    else if (name == "lat") rec.lat = value;
    else if (name == "lon") rec.lon = value;
    // Continuing behind the closing quote keeps words inside a value from being taken for
    // attribute names.
    i = q + 1;
  }
}

// Moves i only on a match. Since i advances by matched bytes alone, it never passes the end of the
// line, which substr needs.
bool consume(BytesView line, size_t& i, BytesView lit) {
  if (line.substr(i, lit.size()) != lit) return false;
  i += lit.size();
  return true;
}

// A quoted run without double quotes, up to the next quote (not consumed).
bool quoted_text(BytesView line, size_t& i, BytesView& out) {
  const size_t q = line.find('"', i);
  if (q == BytesView::npos) return false;
  out = line.substr(i, q - i);
  i = q;
  return true;
}

// One or more decimal digits. A reference beyond int64 is refused like a
// line that fits no pattern, so its element goes verbatim.
bool ref_digits(BytesView line, size_t& i, int64_t& out) {
  const size_t start = i;
  uint64_t v = 0;
  bool fits = true;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    const auto d = static_cast<uint64_t>(line[i] - '0');
    // Once a digit does not fit, the flag stays false, but the loop still consumes the remaining
    // digits. Leading zeros pass here: "007" gives 7, and the element is then refused because the
    // rebuild prints "7".
    if (v > (uint64_t(INT64_MAX) - d) / 10) fits = false;
    else v = v * 10 + d;
    ++i;
  }
  out = static_cast<int64_t>(v);
  return i > start && fits;
}

// `    <tag k="K" v="V"/>`
bool match_tag(BytesView line, TagView& tag) {
  size_t i = 0;
  // The steps share i and depend on the left-to-right order of &&. The last test refuses anything
  // behind the closing "/>", even a single space. After a failure the tag may be half filled and
  // must not be used.
  return consume(line, i, "    <tag k=\"") && quoted_text(line, i, tag.first) &&
         consume(line, i, "\" v=\"") && quoted_text(line, i, tag.second) &&
         consume(line, i, "\"/>") && i == line.size();
}

// `    <nd ref="R"/>`
bool match_nd(BytesView line, int64_t& ref) {
  size_t i = 0;
  return consume(line, i, "    <nd ref=\"") && ref_digits(line, i, ref) &&
         consume(line, i, "\"/>") && i == line.size();
}

// `    <member type="node|way|relation" ref="R" role="S"/>`
bool match_member(BytesView line, MemberView& m) {
  size_t i = 0;
  BytesView type;
  if (!consume(line, i, "    <member type=\"") || !quoted_text(line, i, type)) return false;
  // The type has to be one of the known names, so the stored code is always a valid index for
  // type_text.
  auto code = member_type_code(type);
  if (!code) return false;
  m.type = *code;
  return consume(line, i, "\" ref=\"") && ref_digits(line, i, m.ref) &&
         consume(line, i, "\" role=\"") && quoted_text(line, i, m.role) &&
         consume(line, i, "\"/>") && i == line.size();
}

bool starts_with(BytesView s, BytesView p) { return s.substr(0, p.size()) == p; }

// Output targets of the renderer: one text joined by "\n", or a line list.
struct JoinedSink {
  Bytes& out;
  void put(BytesView s) { out.append(s.data(), s.size()); }
  void newline() { out.push_back('\n'); }
};
struct LinesSink {
  // Starts with one empty line, because put appends to the last line and the head is written
  // without a newline before it.
  std::vector<std::string> lines{std::string()};
  void put(BytesView s) { lines.back().append(s.data(), s.size()); }
  void newline() { lines.emplace_back(); }
};

// A missing attribute is written as the word None. In the encoder this cannot occur, as cut_blocks
// turns such elements away before rendering; it concerns records that callers build themselves.
template <class Sink, class T>
void put_value(Sink& sink, const std::optional<T>& v) {
  if (v) sink.put(*v);
  else sink.put("None");
}
template <class Sink>
void put_int(Sink& sink, int64_t v) {
  // The longest int64 text, that of INT64_MIN, has 20 characters, so 24 bytes hold it with the
  // final zero byte.
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  sink.put(BytesView(buf, static_cast<size_t>(n)));
}

// The two overloads let one render template take both member forms: the owning one carries its
// type as text, the view carries a code.
BytesView type_text(const OsmMember& m) { return m.type; }
BytesView type_text(const MemberView& m) { return MEMBER_TYPE_INV[m.type]; }

const char* element_name(uint8_t op) { return op == OP_NODE ? "node" : op == OP_WAY ? "way" : "relation"; }

// The head line up to its closing quote; "/>" or ">" follows.
template <class Sink, class Rec>
void render_head(uint8_t op, const Rec& rec, Sink& sink) {
  const char* name = element_name(op);
  sink.put("  <");
  sink.put(name);
  sink.put(" id=\"");
  put_value(sink, rec.id);
  sink.put("\" version=\"");
  put_value(sink, rec.version);
  sink.put("\" timestamp=\"");
  put_value(sink, rec.ts);
  if (op == OP_NODE) {
    sink.put("\" lat=\"");
    put_value(sink, rec.lat);
    sink.put("\" lon=\"");
    put_value(sink, rec.lon);
  }
  sink.put("\"");
}

template <class Sink>
void render_nd(Sink& sink, int64_t ref) {
  sink.newline();
  sink.put("    <nd ref=\"");
  put_int(sink, ref);
  sink.put("\"/>");
}

template <class Sink>
void render_member(Sink& sink, BytesView type, int64_t ref, BytesView role) {
  sink.newline();
  sink.put("    <member type=\"");
  sink.put(type);
  sink.put("\" ref=\"");
  put_int(sink, ref);
  sink.put("\" role=\"");
  sink.put(role);
  sink.put("\"/>");
}

template <class Sink>
void render_tag(Sink& sink, BytesView k, BytesView v) {
  sink.newline();
  sink.put("    <tag k=\"");
  sink.put(k);
  sink.put("\" v=\"");
  sink.put(v);
  sink.put("\"/>");
}

template <class Sink>
void render_close(uint8_t op, Sink& sink) {
  sink.newline();
  sink.put("  </");
  sink.put(element_name(op));
  sink.put(">");
}

// The order is fixed: head, children, tags, close line. A way with a tag ahead of one of its nd
// lines still parses, but comes out reordered here and so does not match its text. Each further
// line brings its own line feed in front, so the result ends without one.
template <class Sink, class Rec>
void render(uint8_t op, const Rec& rec, Sink& sink) {
  render_head(op, rec, sink);
  const size_t children = op == OP_NODE ? 0 : op == OP_WAY ? rec.nds.size() : rec.members.size();
  if (children == 0 && rec.tags.empty()) {
    sink.put("/>");
    return;
  }
  sink.put(">");
  if (op == OP_WAY) {
    for (int64_t ref : rec.nds) render_nd(sink, ref);
  } else if (op == OP_REL) {
    for (const auto& m : rec.members) render_member(sink, type_text(m), m.ref, m.role);
  }
  for (const auto& [k, v] : rec.tags) render_tag(sink, k, v);
  render_close(op, sink);
}

}  // namespace

// Fills rec from a block of n >= 1 lines and returns the opcode, or nothing if the head is no
// known element or an inner line fits no pattern. After a failure rec may be partly filled. Its
// views point into the caller's lines.
std::optional<uint8_t> parse_element(const BytesView* lines, size_t n, ElementView& rec) {
  // The caller reuses one record for all blocks, so the values of the previous element have to go
  // first.
  rec.clear();
  const BytesView head = lstrip_utf8(lines[0]);
  scan_attributes(lines[0], rec);
  uint8_t op;
  if (starts_with(head, "<node")) op = OP_NODE;
  else if (starts_with(head, "<way")) op = OP_WAY;
  else if (starts_with(head, "<relation")) op = OP_REL;
  else return std::nullopt;
  // Drops coordinates that a way or relation head happens to carry, as they have no place in its
  // layout.
  if (op != OP_NODE) rec.lat = rec.lon = std::nullopt;
  // The last line of a block of two or more is its close line and is never
  // examined.
  for (size_t k = 1; k + 1 < n; ++k) {
    const BytesView line = lines[k];
    if (op == OP_WAY) {
      int64_t ref;
      if (match_nd(line, ref)) {
        rec.nds.push_back(ref);
        continue;
      }
    } else if (op == OP_REL) {
      MemberView m;
      if (match_member(line, m)) {
        rec.members.push_back(m);
        continue;
      }
    }
    // Lines that are not a child of this kind of element must be tags. This is also where an nd
    // line inside a node or relation makes the parse fail.
    TagView tag;
    if (!match_tag(line, tag)) return std::nullopt;
    rec.tags.push_back(tag);
  }
  return op;
}

// Appends to out without clearing it, so a caller that compares the result has to empty the buffer
// first, as cut_blocks does.
void render_view(uint8_t op, const ElementView& rec, Bytes& out) {
  JoinedSink sink{out};
  render(op, rec, sink);
}

void render_element(uint8_t op, const OsmRecord& rec, Bytes& out) {
  JoinedSink sink{out};
  render(op, rec, sink);
}

void put_head(uint8_t op, const OsmRecord& rec, Bytes& out) {
  JoinedSink sink{out};
  render_head(op, rec, sink);
}

// Begins with a line feed, like the member, tag and close writers, so it can directly follow the
// ">" of the head or the line before it.
void put_nd(int64_t ref, Bytes& out) {
  JoinedSink sink{out};
  render_nd(sink, ref);
}

void put_member(BytesView type, int64_t ref, BytesView role, Bytes& out) {
  JoinedSink sink{out};
  render_member(sink, type, ref, role);
}

void put_tag(BytesView key, BytesView value, Bytes& out) {
  JoinedSink sink{out};
  render_tag(sink, key, value);
}

void put_close(uint8_t op, Bytes& out) {
  JoinedSink sink{out};
  render_close(op, sink);
}

}  // namespace detail

// Runs the same parser as the encoder, but without the canonical checks: attributes remain raw
// text, and missing ones remain unset. An empty block is an IndexError, since the parser reads the
// first line.
std::optional<ParsedElement> LosslessOSM::parse_block(const std::vector<BytesView>& lines) {
  if (lines.empty()) throw IndexError("list index out of range");
  detail::ElementView v;
  auto op = detail::parse_element(lines.data(), lines.size(), v);
  if (!op) return std::nullopt;
  ParsedElement out{*op, {}};
  // Copies each view, so the returned record does not depend on the lines passed in.
  auto text = [](const std::optional<BytesView>& s) -> std::optional<std::string> {
    if (!s) return std::nullopt;
    return std::string(*s);
  };
  out.rec.id = text(v.id);
  out.rec.version = text(v.version);
  out.rec.ts = text(v.ts);
  out.rec.lat = text(v.lat);
  out.rec.lon = text(v.lon);
  out.rec.nds = v.nds;
  for (const auto& m : v.members)
    out.rec.members.push_back({std::string(MEMBER_TYPE_INV[m.type]), m.ref, std::string(m.role)});
  for (const auto& [k, val] : v.tags) out.rec.tags.emplace_back(std::string(k), std::string(val));
  return out;
}

namespace {
std::vector<std::string> build_lines(uint8_t op, const OsmRecord& rec) {
  detail::LinesSink sink;
  detail::render(op, rec, sink);
  // The explicit move is needed because a member of a local object is not moved by a plain return.
  return std::move(sink.lines);
}
}  // namespace

std::vector<std::string> LosslessOSM::build_node(const OsmRecord& rec) { return build_lines(OP_NODE, rec); }
std::vector<std::string> LosslessOSM::build_way(const OsmRecord& rec) { return build_lines(OP_WAY, rec); }
std::vector<std::string> LosslessOSM::build_rel(const OsmRecord& rec) { return build_lines(OP_REL, rec); }

// Picks the builder by opcode. A verbatim opcode has no element to rebuild, so it falls through to
// the empty result.
std::optional<std::vector<std::string>> LosslessOSM::reconstruct(uint8_t op, const OsmRecord& rec) {
  if (op == OP_NODE) return build_node(rec);
  if (op == OP_WAY) return build_way(rec);
  if (op == OP_REL) return build_rel(rec);
  return std::nullopt;
}

}  // namespace qv5
