// The path-shredding machinery that the two NDJSON shredding codecs share:
// the token tape, the key vocabulary, the value columns per path, the line
// loop, the tape decoder and the content of a leaf text.
//
// Token tape: the trees of the structured lines, one after another, no
// separator and no count. A value is one of
//   T_OBJECT  varint member count, then per member: varint key id, value
//   T_ARRAY   varint element count, then the elements
//   T_LEAF    varint column id (the leaf text is the column's next text)
//   T_DERIVED varint rule id (derive codec only: the text is rebuilt)
//
// Paths: the root object has the path ""; a member with key k of a value at
// path p has p + "/" + k (k decoded, "/" and "*" not marked); an element of an
// array at p has p + "/*". Places with equal paths share one column. Key ids
// and column ids count from 0 in order of first request.
//
// Streams (the derive codec adds `rules` after `keyvocab`):
//   meta         varint line count, then 0x01 (text ended with "\n") or 0x00
//   flags        one byte per line: 0x01 structured, 0x00 verbatim
//   tape         the token tape
//   keyvocab     key texts (quoted, escaped) in key id order, joined by "\n"
//   value_index  varint column count, then each column's blob length
//   values       the column blobs in column id order, separated by one 0x00;
//                a blob is the column's leaf texts joined by "\n"
//   verbatim     the verbatim lines joined by "\n"
// Key texts and leaf texts are canonical JSON, so they never hold a raw
// "\n" or 0x00.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/bytes.hpp"
#include "core/canon_json.hpp"
#include "core/codec.hpp"
#include "core/path_tree.hpp"

namespace qv5::shred {

inline constexpr uint8_t T_LEAF = 0;
inline constexpr uint8_t T_OBJECT = 1;
inline constexpr uint8_t T_ARRAY = 2;
inline constexpr uint8_t T_DERIVED = 3;

// A derivation rule: a leaf at `target` whose text is
//   '"' parts[0] content(sources[0]) parts[1] ... parts[n] '"'
// built from the last contents of the source columns is stored as the rule id.
struct DerivationRule {
  std::string target;
  std::vector<std::string> parts;    // one more than sources
  std::vector<std::string> sources;
};

// The content of a leaf text: for a string literal the string it denotes
// (one byte per character; characters above 0xFF come back as '?' and are
// listed in `wide`), for any other leaf the text itself.
struct Content {
  Bytes text;
  std::vector<WideChar> wide;
};
// Replaces `into` with the content of `leaf`. ValueError when `leaf` begins
// with a quote but is not exactly one JSON string literal.
void leaf_content(BytesView leaf, Content& into);

// The encoder state: key vocabulary, columns per path and the derivation
// test's last contents. Paths are nodes of a PathTree.
class Shredder {
 public:
  // `rules` is borrowed for the shredder's life; empty means no derivation.
  explicit Shredder(const std::vector<DerivationRule>& rules);

  // Forgets every key, column, content and count.
  void reset();
  // Appends the tokens of one canonical object line (its scanned items) to
  // `tape` and files its keys and leaves.
  void emit(BytesView line, const std::vector<JsonItem>& items, Bytes& tape);

  size_t key_count() const { return key_list_.size(); }
  size_t column_count() const { return columns_.size(); }
  uint64_t derived_count() const { return derived_; }

  Bytes keyvocab() const;
  Bytes value_index() const;
  Bytes values() const;
  // The whole rule table: varint rule count; per rule varint part count, each
  // part as varint length + bytes, varint source count, each source's column
  // id in this call (0 when the path has no column).
  Bytes rules_stream() const;

 private:
  struct Node {
    int64_t col = -1;
    int32_t rule = -1;
    bool source = false;
  };
  struct Column {
    Bytes blob;
    uint64_t texts = 0;
    bool source = false;
    bool has_content = false;
    Content content;
  };
  struct Frame {
    uint32_t node;
    size_t remaining;
    bool object;
  };

  uint32_t key_id(BytesView key_text);
  // The node's payload, created on first use.
  Node& node_at(uint32_t node);
  uint32_t member_node(uint32_t parent, uint32_t key);
  uint32_t element_node(uint32_t parent);
  size_t col_of(uint32_t node);
  bool derives(int32_t rule, BytesView text);
  void leaf(uint32_t node, BytesView text, Bytes& tape);

  const std::vector<DerivationRule>& rules_;
  std::unordered_map<std::string, uint32_t, BytesViewHash, std::equal_to<>> key_vocab_;
  std::vector<std::string> key_list_;
  std::vector<std::string> key_decoded_;
  PathTree paths_;
  std::vector<Node> nodes_;
  // (parent node, key id) -> node: a member's node without splitting its key.
  std::unordered_map<uint64_t, uint32_t> child_by_key_;
  std::vector<std::vector<uint32_t>> rule_sources_;
  std::vector<Column> columns_;
  std::vector<size_t> source_cols_;
  std::vector<Frame> walk_;
  uint64_t derived_ = 0;
};

// The per-call results of the line loop.
struct ShreddedLines {
  Bytes meta, flags, tape, verbatim;
  uint64_t lines = 0, structured = 0, verbatim_count = 0;
};

// Classifies and shreds `lines`: a line that is the canonical text of an
// object nested at most `max_depth` levels is structured, every other line
// verbatim.
ShreddedLines shred_lines(Shredder& shredder, const std::vector<BytesView>& lines,
                          bool trailing_newline, size_t max_depth);

// The stream map in layout order; `with_rules` adds the rule table.
StreamMap shredded_streams(const Shredder& shredder, ShreddedLines&& lines, bool with_rules);
// lines, structured, verbatim, columns, keys, and with `with_derived` derived.
Stats shredded_stats(const Shredder& shredder, const ShreddedLines& lines, bool with_derived);

// The dialect of a tape decoder.
struct TapeFormat {
  bool derived;      // token 3 is a derived leaf and a `rules` stream travels
  bool utf8;         // keys, verbatim lines and each column blob must be UTF-8
  size_t max_depth;  // deepest nesting decoded; deeper is a ValueError
};

// What a tape decode may cost: `output` bytes of output together with the
// tables read from the streams (DecodeLimitExceeded past it), and tables of
// at most `tables` bytes (the key, column and rule tables; past it,
// StreamAllowanceExceeded naming a container of `container` bytes).
struct TapeLimits {
  uint64_t output = DEFAULT_DECODE_LIMIT;
  uint64_t tables = UINT64_MAX;
  uint64_t container = 0;
};

// Rebuilds the original bytes from the streams. Extra bytes and unused
// entries are ignored; missing data fails where it is read (KeyError for a
// missing stream, the varint errors, IndexError for a short stream or an id
// out of range, UnicodeDecodeError for text that is not UTF-8, ValueError for
// a malformed string leaf or nesting beyond the limit, UnicodeEncodeError for
// a rebuilt character above 0xFF). Past `limits`, the refusals above.
Bytes decode_shredded(const StreamMap& streams, const TapeFormat& format, const TapeLimits& limits = {});
// The same output handed to `sink` in pieces, in order; on a failure the
// pieces already handed on are not the whole output and must be dropped.
void decode_shredded_to(const StreamMap& streams, const TapeFormat& format, const TapeLimits& limits,
                        const DecodeSink& sink);

}  // namespace qv5::shred
