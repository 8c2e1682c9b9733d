#include "codecs/json_document_codec/json_document_codec.hpp"

#include <cstring>

#include "core/canon_json.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/path_tree.hpp"
#include "core/unicode.hpp"
#include "core/varint.hpp"

namespace qv5 {

namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool is_num_start(char c) { return c == '-' || (c >= '0' && c <= '9'); }
inline bool is_num_char(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// The position behind the closing quote of the string whose opening quote is
// at `i`, or npos when the text ends first. A backslash skips the character
// behind it, whatever it is.
size_t scan_string(BytesView s, size_t i) {
  for (size_t j = i + 1; j < s.size();) {
    if (s[j] == '\\') {
      j += 2;
    } else if (s[j] == '"') {
      return j + 1;
    } else {
      ++j;
    }
  }
  return BytesView::npos;
}

class Scanner {
 public:
  std::optional<DocumentScan> run(BytesView s);

 private:
  struct Frame {
    bool object;
    uint32_t base;      // path node of the container
    bool has_key;       // object: a key was read since the last comma
    uint32_t key_node;  // object: the path node of that key's member
  };
  void emit(BytesView tok, uint32_t node) {
    if (node >= col_of_node_.size()) col_of_node_.resize(node + 1, -1);
    int64_t& col = col_of_node_[node];
    if (col < 0) {
      col = static_cast<int64_t>(out_.chunks.size());
      out_.chunks.emplace_back();
      out_.counts.push_back(0);
    }
    const auto c = static_cast<size_t>(col);
    if (out_.counts[c]++) out_.chunks[c].push_back('\n');
    out_.chunks[c].append(tok);
    out_.skeleton.push_back('\0');
    put_varint(out_.colids, c);
  }

  DocumentScan out_;
  PathTree paths_;
  std::vector<int64_t> col_of_node_;
  std::vector<Frame> stack_;
  Bytes key_;
};

std::optional<DocumentScan> Scanner::run(BytesView s) {
  const size_t n = s.size();
  uint32_t cur = PathTree::ROOT;  // the current value path
  bool done = false;
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (is_ws(c)) {
      size_t j = i + 1;
      while (j < n && is_ws(s[j])) ++j;
      out_.skeleton.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (done) return std::nullopt;  // text behind the document
    size_t end = i + 1;             // of a scalar token
    switch (c) {
      case '{':
        out_.skeleton.push_back(c);
        stack_.push_back({true, cur, false, 0});
        ++i;
        continue;
      case '[':
        out_.skeleton.push_back(c);
        stack_.push_back({false, cur, false, 0});
        cur = paths_.element(cur);
        ++i;
        continue;
      case '}':
      case ']':
        if (stack_.empty()) return std::nullopt;
        out_.skeleton.push_back(c);
        stack_.pop_back();
        done = stack_.empty();
        ++i;
        continue;
      case ',':
        if (stack_.empty()) return std::nullopt;
        out_.skeleton.push_back(c);
        if (stack_.back().object)
          stack_.back().has_key = false;
        else
          cur = paths_.element(stack_.back().base);
        ++i;
        continue;
      case ':':
        if (stack_.empty() || !stack_.back().object || !stack_.back().has_key) return std::nullopt;
        out_.skeleton.push_back(c);
        cur = stack_.back().key_node;
        ++i;
        continue;
      case '"': {
        end = scan_string(s, i);
        if (end == BytesView::npos) return std::nullopt;
        const BytesView tok = s.substr(i, end - i);
        if (tok.find('\n') != BytesView::npos) return std::nullopt;
        if (!stack_.empty() && stack_.back().object && !stack_.back().has_key) {
          out_.skeleton.append(tok);
          key_.clear();
          if (!json_string_literal_decode(tok, key_, JsonTextMode::kUtf8)) return std::nullopt;
          stack_.back().key_node = paths_.child(stack_.back().base, key_);
          stack_.back().has_key = true;
          i = end;
          continue;
        }
        break;
      }
      default:
        if (is_num_start(c)) {
          while (end < n && is_num_char(s[end])) ++end;
        } else if (s.substr(i, 4) == "true" || s.substr(i, 4) == "null") {
          end = i + 4;
        } else if (s.substr(i, 5) == "false") {
          end = i + 5;
        } else {
          return std::nullopt;
        }
    }
    // A scalar: a string value, a number or a literal.
    emit(s.substr(i, end - i), cur);
    done = stack_.empty();
    i = end;
  }
  if (!done || !stack_.empty()) return std::nullopt;
  return std::move(out_);
}

}  // namespace

std::optional<DocumentScan> scan_document(BytesView text) { return Scanner().run(text); }

JSONDoc::Encoded JSONDoc::encode_bytes(BytesView raw) {
  Encoded e;
  std::optional<DocumentScan> doc;
  if (raw.find('\0') == BytesView::npos && utf8_valid(raw)) doc = scan_document(raw);
  if (!doc) {
    e.streams.set("meta", Bytes(1, '\0'));
    e.streams.set("raw", Bytes(raw));
    e.stats.set("mode", "raw");
    e.stats.set("cols", 0);
    e.stats.set("values", 0);
    return e;
  }
  Bytes index, values;
  uint64_t count = 0;
  put_varint(index, doc->chunks.size());
  for (size_t c = 0; c < doc->chunks.size(); ++c) {
    put_varint(index, doc->chunks[c].size());
    values += doc->chunks[c];
    count += doc->counts[c];
  }
  e.streams.set("meta", Bytes(1, '\x01'));
  e.streams.set("skeleton", std::move(doc->skeleton));
  e.streams.set("colids", std::move(doc->colids));
  e.streams.set("value_index", std::move(index));
  e.streams.set("values", std::move(values));
  e.stats.set("mode", "doc");
  e.stats.set("cols", static_cast<int64_t>(doc->chunks.size()));
  e.stats.set("values", static_cast<int64_t>(count));
  return e;
}

EncodeResult JSONDoc::encode(const std::string& path, std::optional<int64_t>) {
  Bytes data = read_file(path);
  Encoded e = encode_bytes(data);
  return {std::move(e.streams), std::move(e.stats), std::move(data)};
}

Bytes JSONDoc::decode(const StreamMap& streams) {
  const Bytes& meta = streams.at("meta");
  if (!meta.empty() && meta[0] == '\0') return streams.at("raw");
  const BytesView skeleton = streams.at("skeleton");
  const Bytes& colids = streams.at("colids");
  ByteCursor index(streams.at("value_index"));
  // Every length takes at least one byte of the index, so a huge count fails
  // at the first missing varint before anything is allocated for it.
  // Each column costs far more to hold than its index byte, so the table
  // counts against the budget as it grows.
  const DecodeBudget budget(decode_limit);
  constexpr size_t per_column = sizeof(uint64_t) + sizeof(JoinedReader);
  // No column is written without a value, and no value is empty: a column
  // of no bytes, or more columns than the values stream has bytes, is a
  // table no encoder wrote, refused before it is held.
  const size_t values_size = streams.at("values").size();
  const u128 ncols = index.varint();
  if (ncols > values_size) throw QV5Error("corrupt container: more columns than value bytes");
  budget.check_total(ncols * per_column);
  std::vector<uint64_t> lens;
  lens.reserve(static_cast<size_t>(ncols));
  for (u128 n = ncols; n > 0; --n) {
    // A length past the stream takes what is left, as one just past it does.
    const u128 len = index.varint();
    if (len == 0) throw QV5Error("corrupt container: a column holds no value");
    lens.push_back(static_cast<uint64_t>(std::min<u128>(len, u128(values_size) + 1)));
  }
  ByteCursor values(streams.at("values"));
  std::vector<JoinedReader> cols;
  cols.reserve(lens.size());
  for (uint64_t len : lens) {
    const BytesView piece = values.take_clipped(len);
    if (!utf8_valid(piece)) utf8_decode_strict(piece);  // throws the decode error
    cols.emplace_back(piece);
  }
  Bytes out;
  out.reserve(skeleton.size() + values.buffer().size());
  size_t cpos = 0;
  for (size_t i = 0; i < skeleton.size();) {
    const size_t mark = skeleton.find('\0', i);
    out.append(skeleton.substr(i, mark == BytesView::npos ? BytesView::npos : mark - i));
    if (mark == BytesView::npos) break;
    auto id = decode_varint(colids, cpos);
    cpos = id.pos;
    if (id.value >= cols.size()) throw IndexError("column id out of range");
    out.append(cols[static_cast<size_t>(id.value)].next());
    budget.check_total(u128(lens.size()) * per_column + out.size());
    i = mark + 1;
  }
  return out;
}

QV5_REGISTER_CODEC("jsondoc", [](const CodecOptions&) -> std::unique_ptr<Codec> {
  return std::make_unique<JSONDoc>();
})

}  // namespace qv5
