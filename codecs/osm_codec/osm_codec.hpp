// The OSM element model and the row-major OSM codec `LosslessOSM`.
//
// An OSM XML text (strict UTF-8) is cut at "\n" into lines and the lines into
// blocks. A line whose text, after leading Unicode white space, starts with
// "<node", "<way" or "<relation" opens an element block: that line alone when
// it ends (before trailing white space) in "/>", else every line up to the
// first one that starts with "</name>". Every other line is a block of its
// own. An element block is stored structured only when the canonical rebuild
// of its values gives exactly its lines back:
//
//   __<node id="I" version="V" timestamp="T" lat="Y" lon="X"/>   no tags
//   __<node id="I" version="V" timestamp="T" lat="Y" lon="X">     with tags
//   ____<tag k="K" v="V"/>
//   __</node>
//   __<way id="I" version="V" timestamp="T">      ("/>" with no children)
//   ____<nd ref="R"/>                              all refs before the tags
//   ____<tag k="K" v="V"/>
//   __</way>
//   __<relation id="I" version="V" timestamp="T"> ("/>" with no children)
//   ____<member type="node|way|relation" ref="R" role="S"/>
//   ____<tag k="K" v="V"/>
//   __</relation>
//
// ("_" is one blank.) Ids and versions are plain decimal, timestamps are
// fmt_ts of epoch seconds, coordinates fmt_coord of 1e-7 degree units. Every
// other block, and every element that does not rebuild or whose values do not
// fit the fixed widths below, is stored verbatim, so any UTF-8 text round-trips.
//
// Row-major streams, always all eight, in this order:
//
//   meta       1 byte: 1 when the text ends with "\n", else 0
//   opcodes    1 byte per block: 0 verbatim, 1 node, 2 way, 3 relation
//              (the decoder reads every other value as a relation)
//   tag_keys   vocabulary list of the tag keys, most frequent first
//   roles      vocabulary list of the member roles, most frequent first
//   nodes      per node: sv id delta, v version, sv ts delta, sv lat, sv lon,
//              tag list
//   ways       per way: sv id delta, v version, sv ts delta, v ref count,
//              sv ref delta each, tag list
//   relations  per relation: sv id delta, v version, sv ts delta, v member
//              count, per member (v type code, sv ref delta, v role index),
//              tag list
//   verbatim   per verbatim block: v byte length, the block's lines joined
//              by "\n"
//
// (v = varint, sv = signed varint.) Tag list: v count, then per tag v key
// index, v value byte length, the value's UTF-8. Delta bases start at 0 and
// are kept per kind for ids and timestamps, across all ways for node refs and
// across all relations (and member types) for member refs; lat and lon are
// absolute. Values are held as int64 and deltas taken in 128 bits, so every
// delta fits the ten-byte varint reader; the decoder checks its running sums
// and fails instead of wrapping.
//
// Harness stream blob (osm::serialize / osm::deserialize): varint 8, then per
// stream of the fixed list: varint name length, ASCII name, varint payload
// length, one .xz stream of the stream's bytes.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/codec.hpp"
#include "core/ordered_map.hpp"
#include "core/stream_blob.hpp"
#include "core/varint.hpp"  // decode_signed_varint, decode_vocab: the shared readers

namespace qv5 {

inline constexpr uint8_t OP_VERBATIM = 0;
inline constexpr uint8_t OP_NODE = 1;
inline constexpr uint8_t OP_WAY = 2;
inline constexpr uint8_t OP_REL = 3;

// Member type texts by code; member_type_code is the inverse.
inline constexpr std::array<std::string_view, 3> MEMBER_TYPE_INV = {"node", "way", "relation"};
// The code of "node", "way" or "relation"; nullopt for any other text.
std::optional<uint8_t> member_type_code(std::string_view type);
// MEMBER_TYPE_INV lookup that throws KeyError for a code above 2.
std::string_view member_type_text(u128 code);

inline constexpr std::string_view EPOCH_FMT = "%Y-%m-%dT%H:%M:%SZ";

// ---------------------------------------------------------------- text forms

// Coordinate text to units of 1e-7 degree: the text read as a double, times
// 1e7, rounded half to even. ValueError for a text that is no number or is
// nan; OverflowError for infinity or a result outside int64.
int64_t quant(std::string_view s);
// "%.7f" of q / 1e7 with trailing zeros and then a trailing "." removed.
std::string fmt_coord(int64_t q);
// "YYYY-M-DTH:M:SZ" (four-digit year, other fields of one or two digits) in
// UTC to epoch seconds; ValueError for any other text or a moment that does
// not exist.
int64_t parse_ts(std::string_view ts);
// Epoch seconds to "YYYY-MM-DDTHH:MM:SSZ"; years below 1000 are written
// without leading zeros. ValueError outside the years 1 to 9999.
std::string fmt_ts(int64_t epoch);

// ---------------------------------------------------------------- elements

struct OsmMember {
  std::string type;  // "node", "way" or "relation"
  int64_t ref = 0;
  std::string role;
};

using OsmTag = std::pair<std::string, std::string>;

// One element. As parsed, the head fields hold the attribute texts exactly
// (absent when the head lacks the attribute); as rebuilt by a decoder they
// hold the texts the streams give back. An absent field rebuilds as "None".
struct OsmRecord {
  std::optional<std::string> id, version, ts, lat, lon;
  std::vector<int64_t> nds;
  std::vector<OsmMember> members;
  std::vector<OsmTag> tags;
};

struct ParsedElement {
  uint8_t op;
  OsmRecord rec;
};

// The encoder's view of the elements: texts are views into the input text,
// which outlives them.
using TagView = std::pair<BytesView, BytesView>;
struct MemberView {
  uint8_t type = 0;  // member type code
  int64_t ref = 0;
  BytesView role;
};

// A verbatim block or a structured element, as the first encoder pass cuts
// the lines. A structured block carries the numbers that the streams store;
// its children are ranges of the shared vectors of OsmBlocks.
struct OsmBlock {
  uint8_t op = OP_VERBATIM;
  size_t first = 0;  // index of the block's first line
  size_t count = 0;  // number of lines
  int64_t id = 0, version = 0, ts = 0, lat = 0, lon = 0;
  size_t tag_begin = 0, tag_count = 0;
  size_t child_begin = 0, child_count = 0;  // nds of a way, members of a relation
};

struct OsmBlocks {
  std::vector<OsmBlock> blocks;
  std::vector<TagView> tags;
  std::vector<int64_t> nds;
  std::vector<MemberView> members;
};

// Lifetime counter of texts in first-seen order.
using TextCounter = OrderedMap<std::string, uint64_t>;

// Where each field of the element records lives: the row-major layout points
// every field of a kind at one stream, the columnar layout at one each.
template <class T>
struct OsmFields {
  T n_id, n_ver, n_ts, n_lat, n_lon, n_tagcnt, n_tagkey, n_tagval;
  T w_id, w_ver, w_ts, w_ndcnt, w_ndref, w_tagcnt, w_tagkey, w_tagval;
  T r_id, r_ver, r_ts, r_memcnt, r_memtype, r_memref, r_memrole, r_tagcnt, r_tagkey, r_tagval;
};

class LosslessOSM : public Codec {
 public:
  LosslessOSM() = default;

  // The canonical lines of an element record.
  static std::vector<std::string> build_node(const OsmRecord& rec);
  static std::vector<std::string> build_way(const OsmRecord& rec);
  static std::vector<std::string> build_rel(const OsmRecord& rec);

  // The opcode and record of an element block (head line, child lines, close
  // line), or nullopt (the refusal). IndexError for no lines.
  static std::optional<ParsedElement> parse_block(const std::vector<BytesView>& lines);

  EncodeResult encode(const std::string& path,
                      std::optional<int64_t> max_lines = std::nullopt) override;
  Bytes decode(const StreamMap& streams) override;
  // The text in pieces of about a MiB as it is rebuilt.
  void decode_to(const StreamMap& streams, const DecodeSink& sink) override;

  // The builder's lines for OP_NODE, OP_WAY and OP_REL; nullopt otherwise.
  static std::optional<std::vector<std::string>> reconstruct(uint8_t op, const OsmRecord& rec);

  // Counts of tag keys and member roles over every encode of this object.
  TextCounter tag_key_counter;
  TextCounter role_counter;

 protected:
  struct Scope {
    Bytes raw;  // the file's bytes, kept alive for the line views
    std::vector<BytesView> lines;
    bool trailing_nl = false;
    Bytes original;
  };
  // Reads the file, checks strict UTF-8, cuts lines and applies the limit.
  static Scope read_scope(const std::string& path, std::optional<int64_t> max_lines);

  // First pass: cuts `lines` into blocks, decides every element block and
  // counts the keys and roles of the structured ones; then rebuilds the
  // vocabularies from the whole counters.
  OsmBlocks cut_blocks(const std::vector<BytesView>& lines);
  void build_vocabularies();

  // Second pass: appends every block to its buffers (`fields` says where each
  // field of a record goes) and returns the block counts. With
  // `coord_deltas`, latitudes and longitudes are written as differences.
  Stats write_blocks(const OsmBlocks& cut, const std::vector<BytesView>& lines, Bytes& opcodes,
                     Bytes& verbatim, const OsmFields<Bytes*>& fields, bool coord_deltas) const;

  // The vocabularies of the last encode, most frequent first.
  using VocabIndex = std::unordered_map<std::string, uint64_t, BytesViewHash, std::equal_to<>>;
  std::vector<std::string> tag_keys_;
  VocabIndex tag_key_dict_;
  std::vector<std::string> roles_;
  VocabIndex role_dict_;
};

namespace detail {

// Appends the canonical lines of an element joined by "\n" (no final "\n").
void render_element(uint8_t op, const OsmRecord& rec, Bytes& out);

// The same text a part at a time, for a decoder that writes an element as
// it reads it: the head line up to its closing quote (then "/>", or ">" and
// the children), one child line each (with the line feed before it), and
// the close line (with its line feed). Only the head's fields of `rec` are
// read.
void put_head(uint8_t op, const OsmRecord& rec, Bytes& out);
void put_nd(int64_t ref, Bytes& out);
void put_member(BytesView type, int64_t ref, BytesView role, Bytes& out);
void put_tag(BytesView key, BytesView value, Bytes& out);
void put_close(uint8_t op, Bytes& out);

// One stream read front to back. A reader made from a map and a name looks
// the stream up on its first read (KeyError when it is missing).
class StreamReader {
 public:
  explicit StreamReader(BytesView buf) : buf_(buf), bound_(true) {}
  StreamReader(const StreamMap& streams, std::string name)
      : streams_(&streams), name_(std::move(name)) {}
  u128 u();
  i128 s();
  // `len` bytes as strict UTF-8, cut at the end of the stream; the position
  // moves by the full length and saturates.
  std::string text(u128 len);

 private:
  BytesView bound();
  const StreamMap* streams_ = nullptr;
  std::string name_;
  BytesView buf_;
  size_t pos_ = 0;
  bool bound_ = false;
};

// The element decoder both layouts share: walks `opcodes`, reads each
// element's fields from `fields`, rebuilds its canonical lines and joins all
// lines by "\n", handing the text to `sink` in pieces of about a MiB as it
// goes, also within an element: a count of children or a vocabulary
// reference makes an element of a few stream bytes render as much text as
// its streams allow, and none of it is held. Running sums are checked:
// ValueError instead of wrapping. The output may not pass `limit` bytes
// (DecodeLimitExceeded).
void decode_blocks(BytesView opcodes, StreamReader& verbatim, const std::vector<std::string>& keys,
                   const std::vector<std::string>& roles, const OsmFields<StreamReader*>& fields,
                   bool coord_deltas, bool trailing_nl, uint64_t limit, const DecodeSink& sink);

// The first byte of `meta` (IndexError when empty) equals 1.
bool trailing_newline_flag(BytesView meta);

}  // namespace detail

namespace osm {

// The eight streams in their fixed order.
inline constexpr std::array<std::string_view, 8> STREAM_NAMES = {
    "meta", "opcodes", "tag_keys", "roles", "nodes", "ways", "relations", "verbatim"};

// Writes the eight streams of STREAM_NAMES (KeyError for a missing one; other
// entries are ignored) as a stream blob at xz `preset`.
SerializedBlob serialize(const StreamMap& streams, uint32_t preset = 9);
// Reads a stream blob with ASCII names.
StreamMap deserialize(BytesView blob);

// Report pieces shared by the OSM harnesses.
// "first 1,000 lines" when a non-zero limit is given, else "full file".
std::string scope_text(std::optional<int64_t> max_lines);
// The text after the path's last "/".
std::string base_name(const std::string& path);
// The first offset below both lengths where the two differ.
std::optional<size_t> first_difference(BytesView a, BytesView b);
// The byte literal of `data` from `at` - 40 (at least 0) up to `at` + 40.
std::string diff_window(BytesView data, size_t at);
// (larger / smaller - 1) * 100 with one decimal.
std::string excess_percent(uint64_t larger, uint64_t smaller);

struct RunResult {
  bool lossless;
  uint64_t blob_size;
};

// Encodes `input_path` with a LosslessOSM, packs the streams into a blob,
// decodes them on the same object and prints the report to `out`.
RunResult run(const std::string& input_path, uint32_t preset = 9,
              std::optional<int64_t> max_lines = std::nullopt,
              std::optional<uint64_t> pbf_size = std::nullopt, std::ostream* out = nullptr);

using RunFunction = RunResult (*)(const std::string& input_path, uint32_t preset,
                                  std::optional<int64_t> max_lines, std::optional<uint64_t> pbf_size,
                                  std::ostream* out);
// The body of the OSM benchmark programs: reads
//   [input.osm [preset [max_lines [pbf_size]]]]
// (default input "data_sets/luxembourg.osm", preset 9, a line limit of 0
// meaning the whole file), calls `run` once and returns the exit status: 0
// after a completed run, whether or not the round trip was exact; 1 with
// "prog: message" on stderr for a bad argument or a failed run.
int harness_main(const char* prog, int argc, char** argv, RunFunction run);

}  // namespace osm

}  // namespace qv5
