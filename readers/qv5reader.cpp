#include "readers/qv5reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <utility>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/input_file.hpp"
#include "core/unicode.hpp"
#include "engine/family_of_bytes.hpp"
#include "engine/qv5.hpp"

namespace qv5 {

namespace detail {

InputKind container_kind(int codec_id) {
  if (codec_id == BUNDLE_CODEC_ID) return InputKind::bundle;
  const std::string* domain = ID_DOMAIN.find(codec_id);
  if (!domain) return InputKind::other;
  if (*domain == "columnar") return InputKind::table_container;
  if (*domain == "json" || *domain == "jsondoc" || *domain == "qjson2") return InputKind::ndjson_container;
  if (*domain == "qjson") return InputKind::qjson_container;
  if (*domain == "qcolumnar") return InputKind::qcolumnar_container;
  if (*domain == "log" || *domain == "ssh") return InputKind::log_container;
  return InputKind::other;
}

InputKind input_kind(const std::string& path) {
  if (const std::optional<int> id = qv5_codec_id(path)) {
    const InputKind kind = container_kind(*id);
    // A framed file of a queryable codec answers no query: no kind of its own.
    const bool framed = BytesView(read_head(path, MAGIC_STREAM.size())) == MAGIC_STREAM;
    return framed && (kind == InputKind::qcolumnar_container || kind == InputKind::qjson_container) ? InputKind::other
                                                                                                   : kind;
  }
  try {
    // Judged on the head the sniffing judges the file by, by the rule the
    // remote road applies to the bytes a server sent.
    const SniffHead head = sniff_head(path);
    return plain_kind(head.bytes, queryable_family_of_bytes(head.bytes, head.whole));
  } catch (const Error&) {
    // A file that cannot be read is said in general words: its kind is
    // not known.
  }
  return InputKind::other;
}

bool looks_like_text(BytesView head) {
  if (head.empty() || head.find('\0') != BytesView::npos) return false;
  // Text is read as the engine reads it: UTF-8 where it is valid, one byte
  // per character (Latin-1) where it is not, so a table or a log written in
  // Latin-1 is text as one in UTF-8 is. What tells text from other bytes is
  // the control characters: tabs, line and page breaks and the escapes of
  // coloured logs are text; other controls are rare in it.
  size_t controls = 0;
  for (const char ch : head) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != 0x1B) || c == 0x7F)
      ++controls;
  }
  return controls * 20 <= head.size();
}

InputKind plain_kind(BytesView head, const std::string& family) {
  // A table and NDJSON are what the family sniffing takes for one, as the
  // page and `compress auto --optimize query` take them, in UTF-8 or one
  // byte per character: one rule on every road. Text of two bytes per
  // character (UTF-16, a NUL beside every ASCII one) is none: its names
  // would hold those NULs, so no query could name a column of it. The
  // sniffing's last resort (a log) is lines of text only where its bytes
  // are text, not any bytes that are nothing else.
  if (!looks_like_text(head)) return InputKind::not_container;
  if (family == "ndjson") return InputKind::ndjson_file;
  if (family == "table") return InputKind::table_file;
  if (family == "log") return InputKind::lines_file;
  return InputKind::not_container;
}

namespace {
// `word` as one word of a POSIX shell command: as it stands where it holds
// no character the shell reads, else in single quotes.
std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || u >= 0x80 || std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
  });
  if (plain) return word;
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

std::string kind_sentence(const std::string& shown, InputKind kind, int codec_id, Road road, bool layout_checked) {
  const std::string n = cell_text(shown);
  const std::string* domain = codec_id >= 0 ? ID_DOMAIN.find(codec_id) : nullptr;
  const std::string codec = codec_id == RAW_ID ? std::string("raw") : domain ? *domain : std::string();
  const bool vowel = !codec.empty() && std::string_view("aeiou").find(codec[0]) != std::string_view::npos;
  const std::string container =
      codec.empty() ? std::string("a container") : (vowel ? "an " : "a ") + codec + " container";
  const bool page = road == Road::page;
  // A command names a file on this machine: a URL's file is named as it
  // stands once downloaded.
  const bool remote = shown.starts_with("http://") || shown.starts_with("https://");
  const std::string file = remote ? std::string("FILE") : shell_word(n);
  const std::string then = remote ? std::string("downloaded to FILE, ") : std::string();
  // Each road a sentence names is a command that runs as it stands, on the
  // file named and an output.
  const std::string decompress = "`qv5 decompress " + file + " OUT`";
  // A container whose layout the road could not check (a URL's, of which
  // only the head was fetched) is said as what its head shows, and the
  // command it names as the check it is.
  const std::string unread =
      layout_checked ? std::string() : std::string(" (only its head was read here: decompress refuses it if it is damaged)");
  // What refuses the file on this road: the query asked, or the page.
  const std::string refuses = page ? "which the search page does not show" : "which no query reads";
  // A JSON document (one value over many lines, not a record a line) is
  // no NDJSON: the qjson codec would keep its lines verbatim and find
  // nothing in them, so only the document itself is named.
  if (codec == "jsondoc" && kind == InputKind::ndjson_container)
    return n + " holds a JSON document in a jsondoc container, " + refuses + ": " + then + decompress +
           " gives the document back" + unread;
  switch (kind) {
    case InputKind::table_container:
      return page ? n + " holds a table in " + container + ", " + refuses +
                        ": " + then + decompress + " gives the table back, for `qv5 page OUT` to show" + unread
                  : n + " holds a table in " + container + ", which answers no query: " + then + decompress +
                        " gives the table back, which `qv5 compress qcolumnar OUT OUT.qv5 --keep-queryable` makes "
                        "queryable by `qv5 sql` and `qv5 query`" + unread;
    case InputKind::ndjson_file:
      return n + " is NDJSON, " + (page ? refuses : std::string("not a queryable container")) +
             ": " + then + "`qv5 compress qjson " + file +
             " OUT.qv5 --keep-queryable` makes it queryable by `qv5 sql` and `qv5 query`";
    case InputKind::ndjson_container:
      return n + " holds NDJSON in " + container + ", " + (page ? refuses : std::string("which answers no query")) +
             ": " + then + decompress +
             " gives the NDJSON back, which `qv5 compress qjson OUT OUT.qv5 --keep-queryable` makes queryable by "
             "`qv5 sql` and `qv5 query`" + unread;
    case InputKind::qjson_container:
      return page ? n + " is a queryable NDJSON (qjson) container, " + refuses +
                        ": query it with `qv5 sql` or `qv5 query`"
                  : n + " is a queryable NDJSON (qjson) container: `qv5 sql` and `qv5 query` answer on it";
    case InputKind::qcolumnar_container:
      return page ? n + " is a queryable table (qcolumnar) container: `qv5 page` shows it under a name ending in .qv5"
                  : n + " is a queryable table (qcolumnar) container: `qv5 sql` and `qv5 query` answer on it";
    case InputKind::table_file:
      return page ? n + " is a delimited table, not a container: `qv5 page` shows it under a name that does not end "
                        "in .qv5"
                  : n + " is a delimited table, not a queryable container: " + then + "`qv5 compress auto " + file +
                        " OUT.qv5 --optimize query --keep-queryable` makes it queryable by `qv5 sql` and `qv5 query`";
    case InputKind::lines_file:
      return n + " is no delimited table but lines of text (a log, one column, or too few rows to tell a "
                 "delimiter), " + refuses + ": " + then + "`qv5 compress auto " + file + " OUT.qv5` stores it verified";
    case InputKind::log_container:
      return n + " holds log lines in " + container + ", " + refuses + ": " + then + decompress + " gives them back" +
             unread;
    case InputKind::bundle:
      return page ? n + " is a bundle of files: `qv5 page` builds a search page of its PDF and Word documents, and " +
                        then + decompress + " gives the files back" + unread
                  : n + " is a bundle of files, " + refuses + ": " + then + decompress + " gives the files back" + unread;
    case InputKind::not_container:
      if (page) break;
      return n + " is not a QV-5 container: queries read a queryable table (qcolumnar) or NDJSON (qjson) "
                 "container, which `qv5 compress` makes of a delimited table or of NDJSON";
    case InputKind::other: break;
  }
  if (page)
    return n + " is no file the search page shows: it shows a delimited table, a queryable table (qcolumnar) "
               "container, and PDF and Word documents, alone or in a bundle";
  // A container whose codec keeps no kind of its own (the raw fallback, a
  // stream of a queryable codec, a codec of another family): what it holds
  // is known only once decompressed, and compressing the container itself
  // again would only wrap its compressed bytes.
  if (!codec.empty()) {
    const bool streamed = codec == "qcolumnar" || codec == "qjson";
    return n + " holds a file in " + (streamed ? "a " + codec + " container written as a stream" : container) +
           ", which answers no query: " + then + decompress +
           " gives the file back, which `qv5 compress auto OUT OUT.qv5 --optimize query --keep-queryable` makes "
           "queryable by `qv5 sql` and `qv5 query` where it is a delimited table or NDJSON" + unread;
  }
  return n + " is not a queryable QV-5 file: queries read a queryable table (qcolumnar) or NDJSON (qjson) "
             "container, which `qv5 compress auto --optimize query --keep-queryable` makes of a delimited table or "
             "of NDJSON";
}

std::string not_queryable_message(const std::string& path, Road road, Naming naming) {
  const size_t slash = path.rfind('/');
  const std::string base =
      slash == std::string::npos || naming == Naming::as_given ? path : path.substr(slash + 1);
  return kind_sentence(base, input_kind(path), qv5_codec_id(path).value_or(-1), road);
}

}  // namespace detail

namespace {
// The size of the file at `path` and its last `n` bytes (fewer in a shorter
// file).
std::pair<uint64_t, Bytes> last_bytes(const std::string& path, size_t n) {
  const int fd = ::open(input_os_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_os_error(path);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  Bytes out(static_cast<size_t>(std::min<uint64_t>(n, size)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(size - out.size() + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw_os_error(path);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return {size, out};
}
}  // namespace

namespace detail {
void check_damaged_file(const std::string& path, BytesView head) {
  const BytesView magic = head.substr(0, MAGIC.size());
  if (magic != MAGIC && magic != MAGIC_STREAM) {
    const auto [size, tail] = last_bytes(path, INTEG_MAGIC.size());
    check_damaged_head(head, size, tail);
    return;
  }
  check_damaged_head(head, 0, {});
  // A queryable container's stream set is its reader's to check.
  if (magic == MAGIC && head.size() > MAGIC.size() && queryable_kind(byte_at(head, MAGIC.size()))) return;
  const uint64_t limit = decode_limit_setting();
  check_decompressible_layout(
      [&](std::optional<uint64_t> ceiling) {
        // The decode reads the whole file anyway.
        return ceiling ? check_layout(InputFile(path).read_all(), ceiling) : check_file_layout(path);
      },
      magic == MAGIC_STREAM, limit);
  if (file_size(path).value_or(UINT64_MAX) <= kDecodeWholeMax) {
    if (is_bundle(head))
      check_bundle(InputFile(path).read_all(), path, limit);
    else
      PieceDecode(path, limit, std::nullopt).run([](BytesView) {});
  }
}

bool is_bundle(BytesView head) {
  return head.substr(0, MAGIC.size()) == MAGIC && head.size() > MAGIC.size() &&
         byte_at(head, MAGIC.size()) == BUNDLE_CODEC_ID;
}

void decode_whole_to_check(BytesView blob, const std::string& name, uint64_t limit) {
  if (blob.size() > kDecodeWholeMax) return;
  // A bundle's entries carry their own checks, each read as its extractor
  // reads it.
  if (is_bundle(blob))
    check_bundle(blob, name, limit);
  else
    PieceDecode(Bytes(blob), name, limit, std::nullopt).run([](BytesView) {});
}

void check_decompressible_layout(const std::function<Layout(std::optional<uint64_t>)>& layout, bool framed,
                                 uint64_t decode_limit) {
  const Layout l = layout(std::nullopt);
  // Where the frames end only the trailer shows: without one decompress
  // refuses the file, so no road points at it.
  if (framed && !l.trailer) throw StreamEndUnseen();
  // A raw payload whose end its layout does not show (an xz stream cut
  // short, or with bytes after it) only its decode tells from a whole one:
  // decoded here, its output dropped, within the decode limit. A sound
  // container's layout shows its end, so this is the damaged one's cost.
  if (!framed && !l.whole) layout(decode_limit);
}
}  // namespace detail

QV5Reader::QV5Reader(const std::string& path, const ReaderOptions& options) {
  // The magic and codec byte first: a file that is no queryable container
  // is refused without being read whole, whatever its size.
  const Bytes head = read_head(path, 5);
  if (head.size() < 5 || BytesView(head).substr(0, 4) != MAGIC || !detail::queryable_kind(byte_at(head, 4))) {
    detail::check_damaged_file(path, head);
    throw NotQueryable(detail::not_queryable_message(path));
  }
  Bytes blob = read_file(path);
  std::optional<std::string> kind;
  if (blob.size() > 4 && BytesView(blob).substr(0, 4) == MAGIC)
    kind = detail::queryable_kind(byte_at(blob, 4));
  if (!kind) throw NotQueryable(detail::not_queryable_message(path));
  path_ = path;
  kind_ = *kind;
  header_ = options.header;
  decode_limit_ = options.decode_limit;
  streams_ = unpack_container(blob, 5, options.decode_limit);
  const uint64_t container_bytes = blob.size();
  {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : streams_) names.push_back(name);
    const BytesView all(blob);
    const BytesView tail = all.substr(all.size() - std::min(all.size(), INTEG_MAGIC.size()));
    detail::check_stream_set(kind_, names, {detail::stream_set_end(all, 5), all.size(), tail});
  }
  Bytes().swap(blob);  // the file is no longer needed; the streams hold copies
  codec_ = detail::make_query_codec(kind_, options.decode_limit, container_bytes);
  meta_ = codec_->parse_meta(streams_.at("meta"));
  entries_ = codec_->parse_index(streams_.at("index"), meta_, streams_.at("blocks").size());
}

ValueDict QV5Reader::schema() const {
  const std::optional<std::vector<Bytes>> names = kind_ == "qjson" ? std::nullopt : column_names();
  return detail::schema_dict(kind_, meta_, names, fields().value_or(std::vector<Bytes>{}),
                             uint64_t(streams_.at("blocks").size()));
}

std::optional<std::vector<Bytes>> QV5Reader::fields() const {
  if (kind_ != "qjson") return std::nullopt;
  return codec_->field_names(streams_);
}

std::optional<std::vector<Bytes>> QV5Reader::field_paths() const {
  if (kind_ != "qjson") return std::nullopt;
  return codec_->field_paths(streams_);
}

std::optional<std::vector<Bytes>> QV5Reader::column_names() const {
  if (kind_ == "qjson") return codec_->field_names(streams_);
  if (header_ == false) return std::nullopt;
  std::optional<std::vector<Bytes>> cells = header_cells();
  if (!cells) return std::nullopt;
  if (header_ == true) {
    std::vector<Bytes> names;
    for (size_t c = 0; c < cells->size(); ++c)
      names.push_back(detail::first_row_value((*cells)[c], c, cells->size()));
    return names;
  }
  return detail::names_of_header(*cells, meta_.coltypes, [this](size_t c, std::optional<BytesView> first) {
    return detail::column_type(streams_.at("blocks"), meta_, entries_, c, decode_limit_, first);
  });
}

std::optional<std::vector<Bytes>> QV5Reader::header_cells() const {
  if (kind_ == "qjson") return codec_->field_names(streams_);
  if (meta_.nrg == 0 || meta_.ncols == 0) return std::nullopt;
  BytesView blocks = streams_.at("blocks");
  std::vector<Bytes> names;
  for (uint64_t c = 0; c < meta_.ncols; ++c) {
    const BlockRecord& e = entries_.at(c);
    // Out-of-range offsets give a short or empty block, which the block
    // decoder rejects.
    uint64_t start = std::min<uint64_t>(e.off, blocks.size());
    uint64_t len = std::min<uint64_t>(e.clen, blocks.size() - start);
    const BytesView blk = blocks.substr(start, len);
    // The whole block, through the decoder that checks it: a name is never
    // taken from a block whose damage lies past its first line.
    DecodeBudget budget(decode_limit_);
    Bytes cell = detail::first_cell(detail::budgeted_block(blk, budget));
    names.push_back(meta_.flags & QCOL_ESCAPED ? detail::unescape_cell(cell) : std::move(cell));
  }
  return names;
}

int64_t QV5Reader::resolve(const ColumnRef& col) const {
  if (auto n = detail::direct_ref(col)) return *n;
  const std::string& text = std::get<std::string>(col);
  auto names = column_names();
  if (auto i = detail::name_position(names, text, field_paths())) return *i;
  if (auto i = detail::generated_position(text, meta_.ncols)) return *i;
  throw UnknownColumn(detail::unknown_column_message(text, names.value_or(std::vector<Bytes>{})),
                      detail::plain_unknown_column(text, names, meta_.ncols));
}

QueryResult QV5Reader::scan(const PredicateMap& where, const std::optional<std::vector<int64_t>>& select,
                            std::optional<uint64_t> keep) const {
  detail::check_columns(where, select, meta_);
  return codec_->query(streams_, where, select, nullptr, keep, header_);
}

detail::ColumnType QV5Reader::column_type(int64_t col) const {
  detail::check_column(col, meta_.ncols);
  if (kind_ != "qcolumnar") return {};
  return detail::column_type(streams_.at("blocks"), meta_, entries_, static_cast<size_t>(col), decode_limit_);
}

TimeKind QV5Reader::time_kind(int64_t col) const {
  detail::check_column(col, meta_.ncols);
  if (kind_ != "qcolumnar") return TimeKind::none;
  const auto c = static_cast<size_t>(col);
  if (c >= meta_.coltypes.size() || meta_.coltypes[c] == T_INT || meta_.coltypes[c] == T_DEC) return TimeKind::none;
  return detail::column_time_kind(streams_.at("blocks"), meta_, entries_, c, decode_limit_);
}

bool QV5Reader::column_doubles(int64_t col) const {
  detail::check_column(col, meta_.ncols);
  if (kind_ != "qcolumnar") return false;
  return detail::column_doubles(streams_.at("blocks"), meta_, entries_, static_cast<size_t>(col), decode_limit_);
}

std::optional<std::pair<i128, i128>> QV5Reader::column_bounds(int64_t col) const {
  detail::check_column(col, meta_.ncols);
  if (static_cast<uint64_t>(col) >= meta_.coltypes.size() || meta_.coltypes[col] != T_INT ||
      meta_.nrg == 0)
    return std::nullopt;
  std::optional<std::pair<i128, i128>> out;
  for (uint64_t g = 0; g < meta_.nrg; ++g) {
    const BlockRecord& e = entries_.at(g * meta_.ncols + col);
    if (!out)
      out = std::pair{e.imin, e.imax};
    else
      out = std::pair{std::min(out->first, e.imin), std::max(out->second, e.imax)};
  }
  return out;
}

bool QV5Reader::is_monotonic(int64_t col) const {
  detail::check_column(col, meta_.ncols);
  if (static_cast<uint64_t>(col) >= meta_.coltypes.size() || meta_.coltypes[col] != T_INT ||
      meta_.nrg == 0)
    return false;
  std::optional<i128> prev;
  for (uint64_t g = 0; g < meta_.nrg; ++g) {
    const BlockRecord& e = entries_.at(g * meta_.ncols + col);
    if (e.zone != ZoneKind::integer) return false;
    if (prev && e.imin < *prev) return false;
    prev = e.imax;
  }
  return true;
}

QueryResult QV5Reader::time_range(int64_t col, PredValue lo, PredValue hi,
                                  const std::optional<std::vector<int64_t>>& select) const {
  PredicateMap where;
  where.set(col, Predicate::between(std::move(lo), std::move(hi)));
  QueryResult r = scan(where, select);
  r.stats.set("monotonic", is_monotonic(col));
  return r;
}

}  // namespace qv5
