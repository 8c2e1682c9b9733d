// The page builder: classify the input, make (or take) the archive, fill the
// page template's slots and write the page.
#include "apps/page/page.hpp"


#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "apps/page/inputs.hpp"
#include "apps/page/page_template.hpp"
#include "apps/page/table.hpp"
#include "apps/page/wasm/qv5_block.h"
#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/base64.hpp"
#include "core/dynlib.hpp"
#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/program.hpp"
#include "core/files.hpp"
#include "core/input_file.hpp"
#include "core/lines.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/unicode.hpp"
#include "core/varint.hpp"
#include "engine/qv5.hpp"
#include "readers/query_command.hpp"
#include "readers/reader_common.hpp"

namespace qv5::detail {

void page_reads_container(const std::string& path, const std::function<void()>& read) {
  guard_not_decodable(read, [&](const Error&) {
    throw DamagedContainer(path + ": " + NOT_A_VALID_CONTAINER + ": no page is built from it");
  });
}

}  // namespace qv5::detail

namespace qv5::page {

namespace {

// The publisher's web host, shown and linked in the page's footer. A reserved
// name: no real host is behind it.
constexpr const char* SITE = "qv5.example";

// The directory that holds this library; the decoder files lie under it.
std::string library_dir() {
  std::string dir = library_dir_of(reinterpret_cast<const void*>(&library_dir));
  if (dir.empty()) throw RuntimeError("cannot locate the page builder's own directory");
  return dir;
}

// A file name without its extension, "_" and "-" turned into blanks and
// white space trimmed at both ends.
std::string title_stem(const std::string& file_name) {
  std::string stem = file_name.substr(0, extension_start(file_name));
  for (char& c : stem)
    if (c == '_' || c == '-') c = ' ';
  return std::string(strip_utf8(stem));
}

// The JSON string of a text that may hold bytes that are not UTF-8 (a path or
// an argument): each such byte is written as the lone surrogate \udcXX, the
// way such text reaches a script as a string.
std::string json_string(std::string_view text) {
  if (utf8_valid(text)) return json_dumps(Json(std::string(text)));
  std::string out = "\"";
  size_t pos = 0, run = 0;
  auto flush_run = [&](size_t end) {
    if (end > run) {
      const std::string quoted = json_dumps(Json(std::string(text.substr(run, end - run))));
      out.append(quoted, 1, quoted.size() - 2);
    }
  };
  while (pos < text.size()) {
    char32_t cp;
    size_t len;
    if (utf8_next(text, pos, cp, len)) {
      pos += len;
      continue;
    }
    flush_run(pos);
    static constexpr char kHex[] = "0123456789abcdef";
    const auto b = static_cast<unsigned char>(text[pos]);
    out += "\\udc";
    out += kHex[b >> 4];
    out += kHex[b & 15];
    run = ++pos;
  }
  flush_run(pos);
  out += '"';
  return out;
}

// Slot values stand inside a <script> element and go through the later slot
// replacements, so besides the JSON escapes the four characters that could
// end the element or spell a slot text are written as \u escapes, which mean
// the same characters to the script.
std::string script_safe(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '_': out += "\\u005f"; break;
      default: out += c;
    }
  }
  return out;
}

std::string slot_text(std::string_view text) { return script_safe(json_string(text)); }

std::string slot_list(const std::vector<std::string>& items) {
  std::string json = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) json += ", ";
    json += json_string(items[i]);
  }
  json += "]";
  return script_safe(std::move(json));
}

using Slot = std::pair<std::string_view, std::string_view>;

// `text` with every occurrence of each slot replaced by its value, in one
// pass: a value is never searched for slots, and the page is put together
// once rather than copied whole for every slot.
std::string fill_slots(std::string_view text, std::initializer_list<Slot> slots) {
  size_t total = text.size();
  for (const Slot& slot : slots) total += slot.second.size();
  std::string out;
  out.reserve(total);
  size_t from = 0;
  for (;;) {
    size_t at = std::string_view::npos;
    const Slot* hit = nullptr;
    for (const Slot& slot : slots) {
      const size_t p = text.find(slot.first, from);
      if (p < at) at = p, hit = &slot;
    }
    if (!hit) break;
    out.append(text, from, at - from);
    out.append(hit->second);
    from = at + hit->first.size();
  }
  out.append(text, from);
  return out;
}

// The file without its first record (cut where the table's container cuts
// it, as sniff_header reads it), read as UTF-8 with every ill-formed
// sequence replaced, in a new temporary file.
TempFile headerless_copy(const std::string& src, const std::string& suffix, const std::string& delim,
                         bool quote_aware) {
  const Bytes file = read_file(src);
  const BytesView text = without_bom(file);
  const size_t end =
      first_record_end(text, record_end_of(text, delim, quote_aware), delim, quote_aware);
  TempFile copy(suffix, "tmp");
  copy.write(utf8_sanitize(end == BytesView::npos ? BytesView() : text.substr(end + 1)));
  copy.close();
  return copy;
}

// The verified zstd-profile container of `input`, through a temporary file
// that is gone when this returns.
Bytes compress_to_blob(const std::string& domain, const std::string& input, const std::string& delimiter,
                       std::optional<bool> quote_aware = std::nullopt) {
  TempFile archive(".qv5", "tmp");
  archive.close();
  CompressOptions o;
  o.delimiter = delimiter;
  o.quote_aware = quote_aware;
  o.quiet = true;
  o.keep_queryable = true;
  o.backend = B_ZSTD;
  o.block_backend = "zstd";
  compress(domain, input, archive.path(), o);
  return read_file(archive.path());
}

// Whether the page's block decoder reads a queryable columnar stream set as
// it is: every stream zstd or stored (the set's own headers say), every
// block zstd (its first byte).
bool page_decoder_reads(BytesView core, BytesView data, const std::vector<std::pair<size_t, size_t>>& blocks) {
  size_t pos = 5;
  const auto count = decode_varint(core, pos);
  pos = count.pos;
  for (u128 i = 0; i < count.value; ++i) {
    const auto name_len = decode_varint(core, pos);
    pos = name_len.pos + static_cast<size_t>(name_len.value);
    const int backend = byte_at(core, pos);
    if (backend != B_ZSTD && backend != B_STORED) return false;
    const auto len = decode_varint(core, pos + 1);
    pos = len.pos + static_cast<size_t>(len.value);
  }
  for (const auto& [off, len] : blocks)
    if (len == 0 || static_cast<uint8_t>(data[off]) != B_BLK_ZSTD) return false;
  return true;
}

// How the page reads its columns, as a CSV reader types them.
struct ColumnReading {
  // The columns stored as numbers whose values a CSV reader types as text
  // (a leading zero as in `081109`, a "+", an underscore), or that hold
  // whole numbers past 64 bits: the page compares a typed-in value with them
  // as text, a number bound exactly with the cells that are integers.
  std::vector<int64_t> text_read;
  // The columns stored as numbers that hold whole numbers past 64 bits and
  // that a CSV reader types as numbers (a double, or HUGEINT): they sort as
  // numbers, as ORDER BY sorts them.
  std::vector<int64_t> numbers_past64;
  // The columns stored as text that a CSV reader types as dates or times,
  // and how (TimeJudge): a value typed in converts to that type there, and
  // each cell compares by its value.
  std::vector<std::pair<int64_t, TimeKind>> times;
  // The columns stored as text that a CSV reader types as numbers (numbers
  // beside empty cells, which it reads as nulls): they sort as numbers.
  std::vector<int64_t> numbers_read;
};

ColumnReading column_reading(const Bytes& blob, bool skip_first) {
  // Anything else (a raw fallback) is no table: the page says so itself.
  const BytesView core = detail::split_integrity(blob).core;
  if (core.size() < 5 || core.substr(0, 4) != MAGIC || byte_at(core, 4) != CODEC_ID.at("qcolumnar")) return {};
  const StreamMap streams = unpack_container(core, 5, detail::MAX_BACKEND_OUT);
  const Bytes* meta_p = streams.find("meta");
  if (!meta_p) return {};
  const QcolMeta meta = QueryableColumnar::parse_meta(*meta_p);
  ColumnReading out;
  // A text column is read up to its first value that is no date, time or
  // number, which for most is its first.
  if (const Bytes* index = streams.find("index"); index && meta.nrg > 0) {
    const QueryableColumnar codec;
    const std::vector<BlockRecord> entries = QueryableColumnar::parse_index(*index, meta, codec);
    const Bytes* blocks = streams.find("blocks");
    for (size_t c = 0; c < meta.coltypes.size(); ++c)
      if (meta.coltypes[c] != T_INT && meta.coltypes[c] != T_DEC) {
        const detail::ColumnType t =
            detail::column_type(blocks ? BytesView(*blocks) : BytesView(), meta, entries, c, codec.decode_limit);
        if (t.of == detail::ColumnType::Of::time) out.times.emplace_back(static_cast<int64_t>(c), t.time);
        if (t.of == detail::ColumnType::Of::integer || t.of == detail::ColumnType::Of::decimal)
          out.numbers_read.push_back(static_cast<int64_t>(c));
      }
  }
  // Only the columns stored as numbers are read whole: a text column holding
  // such numbers (past 70 bits, or padded) would cost a decode of every text
  // column of every page.
  std::vector<int64_t> number_cols;
  for (size_t c = 0; c < meta.coltypes.size(); ++c)
    if (meta.coltypes[c] == T_INT || meta.coltypes[c] == T_DEC) number_cols.push_back(static_cast<int64_t>(c));
  if (number_cols.empty()) return out;
  const QueryResult r = QueryableColumnar().query(streams, {}, number_cols, nullptr, std::nullopt, skip_first);
  std::vector<detail::CsvColumnJudge> judges(number_cols.size());
  for (const Row& row : r.rows)
    for (size_t i = 0; i < number_cols.size() && i < row.size(); ++i) {
      const Bytes v = detail::csv_value(row[i], static_cast<uint64_t>(number_cols[i]) + 1 == meta.ncols);
      if (!v.empty()) judges[i].add(v);
    }
  for (size_t i = 0; i < number_cols.size(); ++i) {
    const detail::CsvColumnJudge& j = judges[i];
    if (j.past64() || j.others().kind() == detail::ValueKind::text) out.text_read.push_back(number_cols[i]);
    if (j.past64() && j.numbers()) out.numbers_past64.push_back(number_cols[i]);
  }
  return out;
}

// Column numbers as a JSON list.
std::string json_columns(const std::vector<int64_t>& cols) {
  std::string out = "[";
  for (size_t i = 0; i < cols.size(); ++i) out += (i ? ", " : "") + std::to_string(cols[i]);
  return out + "]";
}

// What a page's archive decodes to.
enum class Holds { original, container, rows_without_header, document_text };

// The page's sentence on its download, for a page made from `source` (the
// file's name).
std::string holds_sentence(Holds holds, const std::string& source, const std::vector<std::string>& unshown = {}) {
  switch (holds) {
    case Holds::original:
      return "The download (.qv5) decodes to " + source +
             " byte for byte, and an embedded checksum proves it is unchanged.";
    case Holds::container:
      return "The download (.qv5) is " + source + ", which decodes to the file it was made from byte for byte, and "
             "an embedded checksum proves it is unchanged.";
    case Holds::rows_without_header:
    {
      // A line with more names than the rows have fields: the names past
      // the last field stand over no column, and are said here instead.
      std::string past;
      for (size_t i = 0; i < unshown.size(); ++i) past += (i ? ", " : "") + unshown[i];
      return "The download (.qv5) decodes to the rows of " + source +
             " without its line of column names (shown above the rows" +
             (past.empty() ? std::string() : "; its names " + past + " name no field of them") +
             "), not to the file itself; an embedded checksum proves those rows are unchanged.";
    }
    case Holds::document_text:
      return "The download (.qv5) decodes to the text taken from " + source +
             " as the table shown here, not to the document itself; an embedded checksum proves that text is "
             "unchanged.";
  }
  return "";
}

// Whether the first record of a qcolumnar archive is a row of its table
// (the container keeps a record with another number of fields verbatim).
bool first_record_structured(const Bytes& blob) {
  const BytesView core = detail::split_integrity(blob).core;
  if (core.size() < 5 || core.substr(0, 4) != MAGIC || byte_at(core, 4) != CODEC_ID.at("qcolumnar")) return false;
  const StreamMap streams = unpack_container(core, 5, detail::MAX_BACKEND_OUT);
  const Bytes* modes = streams.find("row_modes");
  return modes && !modes->empty() && (*modes)[0] == 1;
}

// The columns of dates and times as the page's script takes them: a list
// of [column, how], how 4 dates, 5 timestamps, 6 timestamps with a time
// zone, 7 timestamps the page cannot place in time.
std::string json_times(const std::vector<std::pair<int64_t, TimeKind>>& times) {
  std::string out = "[";
  for (size_t i = 0; i < times.size(); ++i) {
    int how = 7;
    switch (times[i].second) {
      case TimeKind::date: how = 4; break;
      case TimeKind::timestamp: how = 5; break;
      case TimeKind::timestamptz: how = 6; break;
      case TimeKind::by_format: how = 8; break;
      default: break;
    }
    out += (i ? ", [" : "[") + std::to_string(times[i].first) + ", " + std::to_string(how) + "]";
  }
  return out + "]";
}

// The column names of a qcolumnar container whose first structured row is
// its header, by the rule every query road reads it with
// (first_row_is_header); absent where that row is a record. A column the
// line leaves unnamed is named as every road names it: c and its position.
std::optional<std::vector<std::string>> header_names(const StreamMap& streams) {
  static const Bytes kNone;
  const Bytes* meta_p = streams.find("meta");
  const Bytes* index_p = streams.find("index");
  const Bytes& blocks = streams.find("blocks") ? *streams.find("blocks") : kNone;
  if (!meta_p || !index_p) return std::nullopt;
  const QcolMeta meta = QueryableColumnar::parse_meta(*meta_p);
  if (meta.nrg == 0 || meta.ncols == 0 || meta.n_struct == 0) return std::nullopt;
  const QueryableColumnar codec;
  const std::vector<BlockRecord> entries = QueryableColumnar::parse_index(*index_p, meta, codec);
  std::vector<Bytes> first;
  for (uint64_t c = 0; c < meta.ncols; ++c) {
    const Bytes raw = detail::block_decompress(detail::block_bytes(blocks, entries.at(c)));
    const Bytes cell = raw.substr(0, std::min(raw.find('\n'), raw.size()));
    first.push_back(meta.flags & QCOL_ESCAPED ? detail::unescape_cell(cell) : cell);
  }
  if (!detail::first_row_is_header(meta.coltypes, first, [&](size_t c, std::optional<BytesView> v) {
        return detail::column_type(blocks, meta, entries, c, codec.decode_limit, v);
      }))
    return std::nullopt;
  std::vector<std::string> names;
  for (size_t c = 0; c < first.size(); ++c) {
    std::string name = utf8_sanitize(detail::first_row_value(first[c], c, first.size()));
    names.push_back(name.empty() ? "c" + std::to_string(c) : std::move(name));
  }
  return names;
}

// How many columns the embedded table has; 0 when the blob holds no table.
uint64_t table_columns(const Bytes& blob) {
  const BytesView core = detail::split_integrity(blob).core;
  if (core.size() < 5 || core.substr(0, 4) != MAGIC || byte_at(core, 4) != CODEC_ID.at("qcolumnar")) return 0;
  const StreamMap streams = unpack_container(core, 5, detail::MAX_BACKEND_OUT);
  const Bytes* meta_p = streams.find("meta");
  return meta_p ? QueryableColumnar::parse_meta(*meta_p).ncols : 0;
}

// The container at `path` as the page embeds it. The page shows its data as
// verified, so the container's integrity is proven here first: it must
// decode, and to the bytes its trailer's digest names. A container written
// with xz (the default profile) has its stream set and blocks re-encoded
// with zstd, which the page's decoder reads; cells, layout and trailer stay
// as they were. RuntimeError for anything the page cannot show. `names`
// receives the column names when the container's first row is its header
// (which the page then shows as the labels, not as a row).
// Whether the container's blocks hold escaped cells (a record whose quoted
// field holds a line break is one of its rows).
bool escaped_layout(const Bytes& blob) {
  const BytesView core = detail::split_integrity(blob).core;
  if (core.size() < 5 || core.substr(0, 4) != MAGIC || byte_at(core, 4) != CODEC_ID.at("qcolumnar")) return false;
  const StreamMap streams = unpack_container(core, 5, detail::MAX_BACKEND_OUT);
  const Bytes* meta = streams.find("meta");
  return meta && (QueryableColumnar::parse_meta(*meta).flags & QCOL_ESCAPED) != 0;
}

Bytes embeddable_container(const std::string& path, std::optional<std::vector<std::string>>& names) {
  // A damaged container is said as every road that reads one says it, in
  // the readers' one sentence, whatever is damaged: its head (a file whose
  // head is no container's while an integrity trailer closes it), its
  // layout (cut short, bytes after its data or after its trailer), a
  // stream or block, or the digest its trailer names.
  const auto holds = [&](const std::function<void()>& check) { detail::page_reads_container(path, check); };
  // A container of another kind (a framed one too), or a file that is no
  // container, is said as every road says that kind, naming the road that
  // takes it (the original of a table, a query of a qjson container): a
  // file the page does not take, as the page's other refusals say it. It is
  // told by its head, not read whole.
  const Bytes head = read_head(path, 5);
  holds([&] { detail::check_damaged_file(path, head); });
  const bool plain = head.size() >= 5 && BytesView(head).substr(0, 4) == MAGIC;
  if (!plain || byte_at(head, 4) != CODEC_ID.at("qcolumnar"))
    throw NotQueryable(detail::not_queryable_message(path, detail::Road::page));
  const Bytes blob = read_file(path);
  const detail::SplitFile split = detail::split_integrity(blob);
  const BytesView core = split.core;
  holds([&] { check_layout(blob); });
  // Whole as it stands, but nothing vouches for its bytes.
  if (!split.digest)
    throw RuntimeError(path + " has no integrity trailer, so the page cannot show it as verified: build the page "
                       "from the original file instead");
  StreamMap streams;
  Bytes original;
  holds([&] {
    detail::OpenedContainer opened = detail::open_container(core, 5, "qcolumnar", detail::MAX_BACKEND_OUT, true);
    original = opened.codec->decode(opened.streams);
    streams = std::move(opened.streams);
  });
  holds([&] {
    if (sha256_digest(original) != *split.digest) throw QV5Error("the decoded bytes do not match the trailer's digest");
  });
  Bytes().swap(original);

  // Where each block lies in `blocks` and where its zone map lies in
  // `index`; the decode above has checked both against the streams.
  static const Bytes kNone;
  const Bytes* index_p = streams.find("index");
  const Bytes* blocks_p = streams.find("blocks");
  const Bytes* meta_p = streams.find("meta");
  if (!meta_p) throw RuntimeError(path + " has no layout: no page is built from it");
  const Bytes& index = index_p ? *index_p : kNone;
  const Bytes& blocks = blocks_p ? *blocks_p : kNone;
  const QcolMeta meta = QueryableColumnar::parse_meta(*meta_p);
  std::vector<std::pair<size_t, size_t>> block_at, zone_at;
  size_t pos = 0, running = 0;
  for (uint64_t g = 0; g < meta.nrg && meta.ncols; ++g)
    for (uint64_t c = 0; c < meta.ncols; ++c) {
      const auto len = decode_varint(index, pos);
      const size_t zone = len.pos;
      pos = zone;
      if (meta.coltypes.at(c) == T_INT) {
        pos = decode_signed_varint(index, decode_signed_varint(index, pos).pos).pos;
      } else if (meta.coltypes.at(c) == T_DEC) {
        pos += 16;
      }
      if (len.value > blocks.size() - running || pos > index.size())
        throw RuntimeError(path + ": block index out of range: no page is built from it");
      block_at.emplace_back(running, static_cast<size_t>(len.value));
      zone_at.emplace_back(zone, pos - zone);
      running += static_cast<size_t>(len.value);
    }
  names = header_names(streams);
  if (page_decoder_reads(core, blocks, block_at)) return blob;

  Bytes new_index, new_blocks;
  for (size_t i = 0; i < block_at.size(); ++i) {
    BytesView blk = BytesView(blocks).substr(block_at[i].first, block_at[i].second);
    Bytes recoded;
    if (blk.empty() || static_cast<uint8_t>(blk[0]) != B_BLK_ZSTD) {
      recoded = detail::block_compress(detail::block_decompress(blk), QueryableColumnar::block_preset, "zstd");
      blk = recoded;
    }
    put_varint(new_index, blk.size());
    new_index.append(index, zone_at[i].first, zone_at[i].second);
    new_blocks.append(blk);
  }
  streams.set("index", std::move(new_index));
  streams.set("blocks", std::move(new_blocks));
  Bytes out(MAGIC);
  out.push_back(static_cast<char>(CODEC_ID.at("qcolumnar")));
  out += pack(streams, 9, B_ZSTD, {"blocks"}).blob;
  out.append(blob, core.size());  // the trailer: the original is unchanged
  return out;
}

// The text of the page's script as a browser parses it from the page's
// bytes, which is what the page seals and checks: UTF-8 with every ill-formed
// sequence replaced, each CR LF and lone CR a line feed, and each NUL U+FFFD.
std::string script_as_parsed(std::string_view html) {
  const size_t archive = html.find("<script id=\"archive\"");
  const size_t open = html.find("<script>", html.find("</script>", archive));
  const size_t start = open == std::string_view::npos ? open : open + 8;
  const size_t end = html.find("</script>", start);
  if (archive == std::string_view::npos || start == std::string_view::npos || end == std::string_view::npos)
    throw RuntimeError("the page template has no script after its archive");
  const std::string text = utf8_sanitize(html.substr(start, end - start));
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

// The seal of a page: the SHA-256 of its script's length (eight bytes, least
// significant first), its script text as parsed and its archive's bytes.
std::string page_seal(std::string_view script, const Bytes& archive) {
  Bytes length;
  for (int i = 0; i < 8; ++i) length.push_back(static_cast<char>(static_cast<uint64_t>(script.size()) >> (8 * i)));
  Sha256 h;
  h.update(length);
  h.update(script);
  h.update(archive);
  return hex_encode(h.digest());
}

// A file in the page decoder's own map (it keeps its files in one map, so
// one read-back at a time); gone again when this ends.
class DecoderFile {
 public:
  DecoderFile(const char* path, std::string_view bytes) : path_(path) {
    if (bytes.size() > UINT32_MAX) throw std::bad_alloc();
    auto* copy = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, bytes.data(), bytes.size());
    if (qv5fs_put(path, copy, static_cast<uint32_t>(bytes.size())) != 0) throw std::bad_alloc();
  }
  ~DecoderFile() { qv5fs_put(path_, nullptr, 0); }  // lets the copy go
  DecoderFile(const DecoderFile&) = delete;
  DecoderFile& operator=(const DecoderFile&) = delete;

 private:
  const char* path_;
};

// What the page makes of its archive when it opens it in a browser.
enum class PageOpen {
  all_rows,  // opened under its seal, every row read
  no_table,  // sealed, but no table the decoder reads: "not a queryable archive"
  fails      // refused as damaged, or a row the decoder cannot read
};

// What the page makes of `blob` as it will in a browser, reading every row:
// the page's own decoder (the same C and zstd sources as its WebAssembly,
// built natively) makes the page's calls: the sealed open under the page's
// script text and seal, the counts and column types, and for every row
// group every column as text, asked for its size and then for its bytes,
// and as integers where the page compares a column as integers. A page
// whose decoder dropped a block would show fewer rows under its "verified
// lossless" chip, and one whose open refused its own archive would be a
// page that says it is damaged, and one it opens on no table at all would
// show nothing but that: none of them is written. `text_read` are the
// columns stored as numbers that the page compares as text.
PageOpen page_opens(const Bytes& blob, const std::string& script, const std::string& seal,
                    const std::vector<int64_t>& text_read) {
  if (blob.size() > UINT32_MAX) return PageOpen::fails;  // the decoder's files are at most 4 GiB
  static std::mutex decoder;
  const std::lock_guard<std::mutex> hold(decoder);
  const DecoderFile archive("/in.qv5", blob), page("/page.js", script);
  const int h = qv5q_open_sealed("/in.qv5", "/page.js", seal.c_str());
  if (h == 0) return PageOpen::no_table;
  if (h < 0) return PageOpen::fails;
  bool ok = true;
  const int cols = qv5q_ncols(h), groups = qv5q_nrowgroups(h);
  std::vector<int> types;
  for (int c = 0; c < cols; ++c) types.push_back(qv5q_coltype(h, c));
  ok = cols >= 0 && groups >= 0 && qv5q_total_rows(h) >= 0;
  for (int g = 0; ok && g < groups; ++g) {
    const int rows = qv5q_rows_in_group(h, g);
    ok = rows >= 0;
    std::vector<uint32_t> offs(ok ? static_cast<size_t>(rows) + 1 : 0);
    std::vector<int64_t> ints(ok ? static_cast<size_t>(rows) : 0);
    for (int c = 0; ok && c < cols; ++c) {
      uint32_t need = 0;
      int r = qv5q_decode_text(h, g, c, offs.data(), rows + 1, nullptr, 0, &need);
      if (r == QV5Q_EROOM) {
        std::vector<uint8_t> room(need > 0 ? need : 1);
        r = qv5q_decode_text(h, g, c, offs.data(), rows + 1, room.data(), static_cast<int>(need), &need);
      }
      ok = r == rows;
      const bool as_integers = types[static_cast<size_t>(c)] == T_INT &&
                               std::find(text_read.begin(), text_read.end(), c) == text_read.end();
      if (ok && as_integers && rows > 0) ok = qv5q_decode_int(h, g, c, ints.data(), rows) == rows;
    }
  }
  qv5q_close(h);
  return ok ? PageOpen::all_rows : PageOpen::fails;
}

// The page of `src_in`, which `source` holds open.
PageResult build_held(const InputFile& source, const std::string& src_in, const std::string& out_html,
                      const std::optional<std::string>& title_in, const std::optional<std::string>& subtitle_in) {
  std::string src = src_in;
  std::optional<std::string> title = title_in, subtitle = subtitle_in;
  const std::string doc_name = detail::last_component(src);
  const std::string ext = detail::document_extension(src);
  std::optional<detail::Unlink> tmp_doc;
  std::optional<std::vector<std::string>> forced_cols;

  const bool bundle = src.ends_with(".qv5") && qv5_codec_id(src) == detail::BUNDLE_CODEC_ID;
  if (bundle || ext == ".pdf" || ext == ".docx") {
    // The table comes without its line of names (they are the page's
    // columns), so it is compressed as it is, with no second copy.
    auto [table, cols] = bundle ? detail::extract_bundle_documents(src, {}, detail::TableHead::none)
                                : detail::extract_document(src, {}, detail::TableHead::none);
    tmp_doc.emplace(table);
    forced_cols = std::move(cols);
    if (!title) {
      title = title_stem(doc_name);
      if (title->empty()) title = bundle ? "Documents" : "Document";
    }
    if (!subtitle)
      subtitle = bundle ? "Full-text search across the documents in " + doc_name + "."
                        : "Full-text search of " + doc_name + " \xE2\x80\x94 every page, in one offline file.";
    src = table;
  }

  PageResult result;
  Bytes blob;
  bool skip_first = false;  // the embedded container's first row is its header
  // What the archive decodes to, which the page says beside its download.
  Holds holds = bundle || forced_cols ? Holds::document_text : Holds::original;
  if (src.ends_with(".qv5")) {
    holds = Holds::container;
    std::optional<std::vector<std::string>> names;
    blob = embeddable_container(src, names);
    if (names) {
      result.cols = *names;
      skip_first = true;
    }
    result.name = detail::last_component(src);
  } else if (forced_cols) {
    result.cols = *forced_cols;
    blob = compress_to_blob("qcolumnar", src, "\t");
    result.name = doc_name + ".qv5";
  } else {
    const Selection sel = auto_select(src, "query");
    // Input the engine keeps as no table (NDJSON, a log) makes an archive
    // the page opens on nothing: said before the whole file is compressed
    // for nothing, in the words the check of the archive below gives.
    if (sel.domain != "qcolumnar")
      throw NotQueryable(detail::not_queryable_message(src_in, detail::Road::page));
    // The whole file is read once: its delimiter and its quoting cut both
    // the labels and the rows, so that each label stands over its column,
    // also when the rows alone (a few of them) would read as a log or split
    // at another delimiter.
    const std::string d = sel.delimiter && !sel.delimiter->empty() ? *sel.delimiter : ",";
    std::optional<TempFile> headerless;
    const bool quoted = detail::quote_aware_for("qcolumnar", src, std::nullopt);
    const std::optional<std::vector<std::string>> header = detail::sniff_header(src, d, quoted);
    // The file itself is the archive, its line of names its first row, so
    // that the download decodes to the file. Only where that line is no row
    // of the table (it has another number of fields, and the container keeps
    // it verbatim) are the rows compressed without it, and the page says so.
    blob = compress_to_blob("qcolumnar", src, d, quoted);
    if (first_record_structured(blob)) {
      // A line of names that is a row of the table is its header where
      // every query road takes it as one, by the same rule.
      const BytesView core = detail::split_integrity(blob).core;
      if (std::optional<std::vector<std::string>> names =
              header_names(unpack_container(core, 5, detail::MAX_BACKEND_OUT))) {
        result.cols = std::move(*names);
        skip_first = true;
      }
    } else if (header && !header->empty()) {
      result.cols = *header;
      headerless.emplace(headerless_copy(src, ".csv", d, quoted));
      blob = compress_to_blob("qcolumnar", headerless->path(), d, quoted);
      holds = Holds::rows_without_header;
    }
    result.name = doc_name + ".qv5";
  }
  tmp_doc.reset();
  // A table without a header shows its columns as c0, c1, ..., the names
  // every query path gives them. Where a line of names has another number
  // of fields than the rows, each column the rows have gets one label (its
  // name, else the name every query path gives it), so that the labels
  // shown and the count said are the same.
  std::vector<std::string> unshown;
  const uint64_t ncols = table_columns(blob);
  if (holds == Holds::rows_without_header && result.cols.size() > ncols) {
    unshown.assign(result.cols.begin() + static_cast<std::ptrdiff_t>(ncols), result.cols.end());
    result.cols.resize(ncols);
  }
  for (uint64_t c = result.cols.size(); c < ncols; ++c) result.cols.push_back("c" + std::to_string(c));

  if (!title) {
    title = title_stem(result.name.substr(0, result.name.size() - 4));
    if (title->empty()) title = "Vendrel Database";
  }

  const std::string wasm_dir = library_dir() + "/demo/wasm/";
  const Bytes glue = read_file(wasm_dir + "qv5_block.js");
  const Bytes wasm = read_file(wasm_dir + "qv5_block.wasm");

  const ColumnReading reading = column_reading(blob, skip_first);
  const std::vector<int64_t>& text_read = reading.text_read;
  std::string html = fill_slots(detail::TEMPLATE, {
      {"__NAME__", slot_text(result.name)},
      {"__TITLE__", slot_text(*title)},
      {"__SUBTITLE__", slot_text(subtitle.value_or(""))},
      {"__COLS__", slot_list(result.cols)},
      {"__SKIP_FIRST__", skip_first ? "true" : "false"},
      {"__TEXT_READ__", json_columns(text_read)},
      {"__NUMBERS_PAST64__", json_columns(reading.numbers_past64)},
      {"__NUMBERS_READ__", json_columns(reading.numbers_read)},
      {"__TIME_READ__", json_times(reading.times)},
      {"__HOLDS__", slot_text(holds_sentence(holds, doc_name, unshown))},
      {"__ESCAPED__", escaped_layout(blob) ? "true" : "false"},
      {"__SITE__", slot_text(SITE)},
      {"__DATA_B64__", base64_encode(blob)},
      {"__DATA_SHA256__", std::string(64, '0')},
      {"__DAMAGED__", slot_text(NOT_A_VALID_CONTAINER)},
      {"__WASM_B64__", base64_encode(wasm)},
      {"/*__GLUE__*/", glue},
  });

  // The seal, which the page checks before it reads anything: the digest of
  // its script (its code, the column names and the constants that say how
  // cells are read, its decoder) with the archive as embedded. Every byte
  // the page answers from is then one this build has proven: the archive
  // decoded to its trailer's digest (through the verification gate or the
  // check of an existing container), and the page's own open, below, read
  // all of it under this very script.
  const std::string script = script_as_parsed(html);
  const std::string seal = page_seal(script, blob);
  // The template's seal stands before any slot value, in the archive's own
  // element.
  static constexpr std::string_view kSealAttr = "data-sha256=\"";
  html.replace(html.find(kSealAttr) + kSealAttr.size(), seal.size(), seal);
  // Only a page that opens on its rows is written: this is the page's own
  // verdict on the archive, whatever chose it. An archive the page takes
  // for no table is refused in the words `qv5 page` gives such a
  // container, and one it would refuse or could not read in full as the
  // page's own failure.
  switch (page_opens(blob, script, seal, text_read)) {
    case PageOpen::all_rows: break;
    case PageOpen::no_table: throw NotQueryable(detail::not_queryable_message(src_in, detail::Road::page));
    case PageOpen::fails:
      throw RequestRefused(out_html + " is not written: the page's decoder cannot open its archive and read every row of it");
  }
  source.check();
  atomic_write(out_html, html);

  result.archive_bytes = blob.size();
  // What was written: a pipe or a device named as the output has no size of
  // its own to look at.
  result.html_bytes = html.size();
  return result;
}

}  // namespace

PageResult build(const std::string& src_in, const std::string& out_html, const std::optional<std::string>& title_in,
                 const std::optional<std::string>& subtitle_in) {
  check_distinct_output(out_html, {src_in});
  check_output_file(out_html);
  // Held open from before its first read (the codec's sample, the header's
  // sniff, the documents' extraction, a container's bytes) to after its
  // last: the page vouches for the file only as it stood at this open. A
  // FIFO or a device is refused here, as every road that reads a file whole
  // refuses it.
  const InputFile source(src_in);
  try {
    return build_held(source, src_in, out_html, title_in, subtitle_in);
  } catch (...) {
    // A container that fails its checks, or a document its reader cannot
    // parse, may have been read while it was written to: that is what is
    // said, as it is the cause.
    source.check();
    throw;
  }
}

}  // namespace qv5::page

extern "C" qv5::page::BuildFn qv5_page_build_fn() { return &qv5::page::build; }
