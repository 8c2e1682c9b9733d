#include "readers/remote.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "core/unicode.hpp"
#include "core/varint.hpp"
#include "engine/qv5.hpp"
#include "engine/family_of_bytes.hpp"
#include "readers/qv5reader.hpp"

namespace qv5 {

namespace {

// Header names and values go onto the wire as they are, so a line break in
// one would smuggle in further headers.
void check_header(const std::string& name, const std::string& value) {
  if (name.empty()) throw ValueError("invalid HTTP header name: ''");
  for (char c : name)
    if (c <= ' ' || c == ':' || c == 0x7F)
      throw ValueError("invalid HTTP header name: " + py_repr_str(detail::cell_text(name)));
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0')
      throw ValueError("invalid HTTP header value for " + py_repr_str(detail::cell_text(name)));
}

constexpr uint64_t kMaxPos = uint64_t(1) << 62;

}  // namespace

RemoteQV5::RemoteQV5(std::string url, HttpHeaders headers, uint64_t header_chunk,
                     const RemoteOptions& options)
    : url_(std::move(url)), headers_(std::move(headers)), options_(options), object_(url_, headers_, options.http) {
  check_http_url(url_);
  for (const auto& [k, v] : headers_) check_header(k, v);
  if (header_chunk < 5) throw ValueError("header_chunk must be at least 5 bytes");

  Bytes buf = fetch(0, header_chunk);
  if (buf.size() < 5 || BytesView(buf).substr(0, 4) != MAGIC) refuse_head(buf, header_chunk);
  int id = byte_at(buf, 4);
  auto kind = detail::queryable_kind(id);
  if (!kind) {
    detail::check_damaged_head(buf, 0, {});  // an id no writer gives: damage
    // Said as every road says a container of that kind.
    const bool checked = check_held_layout(buf, header_chunk);
    throw RemoteNotQueryable(
        detail::kind_sentence(shown_url(), detail::container_kind(id), id, detail::Road::query, checked));
  }
  kind_ = *kind;
  parse_header(buf, header_chunk);
  // The object's size, once a reply has told it, bounds the index as it
  // bounded the streams.
  codec_ = detail::make_query_codec(kind_, options_.decode_limit, file_size_);
  meta_ = codec_->parse_meta(streams_.at("meta"));
}

std::string RemoteQV5::shown_url() const { return redact_url(url_); }

void RemoteQV5::refuse_head(const Bytes& first, uint64_t chunk) {
  // A damaged head on a container is told apart from another kind of file
  // by the trailer that closes it; the object's end is fetched only when
  // the first reply did not reach it.
  detail::check_damaged_head(first, 0, {});
  const uint64_t size = file_size_.value_or(first.size() < chunk ? first.size() : 0);
  if (size >= INTEG_LEN) {
    const Bytes tail = size <= first.size() ? first.substr(static_cast<size_t>(size) - INTEG_MAGIC.size())
                                            : fetch(size - INTEG_MAGIC.size(), INTEG_MAGIC.size());
    detail::check_damaged_head(first, size, tail);
  }
  // A container's magic on an object held whole is a container cut within
  // its head: its layout says so in decompress's words.
  if (BytesView(first).substr(0, 4) == MAGIC) check_held_layout(first, chunk);
  // A framed file names its codec as a container does: said as that kind
  // where the kind answers no query in any form, as a container of another
  // kind where a framed file of it answers none either.
  if (first.size() >= 5 && BytesView(first).substr(0, 4) == MAGIC_STREAM) {
    detail::InputKind kind = detail::container_kind(byte_at(first, 4));
    if (kind == detail::InputKind::qcolumnar_container || kind == detail::InputKind::qjson_container)
      kind = detail::InputKind::other;
    detail::check_damaged_head(first, 0, {});
    const bool checked = check_held_layout(first, chunk);
    throw RemoteNotQueryable(detail::kind_sentence(shown_url(), kind, byte_at(first, 4), detail::Road::query, checked));
  }
  // Any other file is said as the same file on this machine is: by its
  // kind, judged on the head the local road judges it by (more of the
  // object is fetched where its first lines are longer than the first
  // reply), by the rule of the local road (one JSON object on one line is
  // NDJSON where the head is the whole object).
  Bytes have = first;
  bool ended = first.size() < chunk || (file_size_ && *file_size_ <= first.size());
  const detail::SniffHead head = detail::sniff_head([&](size_t n, bool& ends) {
    while (!ended && have.size() < n) {
      uint64_t want = n - have.size();
      if (file_size_) want = std::min<uint64_t>(want, *file_size_ - have.size());
      const Bytes got = fetch(have.size(), want);
      have += got;
      ended = got.size() < want || (file_size_ && *file_size_ <= have.size());
    }
    // Where the object's size is known, no byte past the ones asked for is
    // fetched to tell whether it ends there.
    ends = have.size() <= n && ended;
    return have.substr(0, std::min(n, have.size()));
  });
  throw RemoteNotQueryable(detail::kind_sentence(
      shown_url(), detail::plain_kind(head.bytes, detail::queryable_family_of_bytes(head.bytes, head.whole))));
}

bool RemoteQV5::check_held_layout(const Bytes& first, uint64_t chunk) const {
  // The local road checks a container's layout before it says its kind; by
  // URL the same check runs where the first reply held the whole object,
  // and the sentence says so where it did not.
  const bool whole = first.size() < chunk || (file_size_ && *file_size_ <= first.size());
  if (!whole) {
    // What the held head already shows is judged as the local road judges
    // it.
    if (file_size_) detail::check_held_headers(first, *file_size_);
    return false;
  }
  detail::check_decompressible_layout([&](std::optional<uint64_t> ceiling) { return check_layout(first, ceiling); },
                                      BytesView(first).substr(0, 4) == MAGIC_STREAM, options_.decode_limit);
  detail::decode_whole_to_check(first, shown_url(), options_.decode_limit);
  return true;
}

Bytes RemoteQV5::fetch(uint64_t start, uint64_t length) {
  // Every answer is held to its range and to the version of the object the
  // first one came from (RangedObject); what it says of the object's
  // length is kept.
  Bytes body = object_.read(start, length);
  if (object_.size()) file_size_ = object_.size();
  if (length > 0) {
    http_bytes_ += body.size();
    http_requests_ += 1;
  }
  return body;
}

void RemoteQV5::parse_header(Bytes& buf, uint64_t chunk) {
  // The walk reads through a window: `buf` holds the object's bytes from
  // `base` on. It grows from its end while a field or a small payload runs
  // past it, and moves (one fetch at the new place) when the walk steps over
  // a payload it does not need, so the blocks payload never travels.
  uint64_t base = 0;
  auto end = [&] { return base + buf.size(); };
  // Where the object ends, once a reply shorter than the range asked for
  // has shown it (a server that reports no size still ends its replies
  // there).
  std::optional<uint64_t> ended = buf.size() < chunk ? std::optional<uint64_t>(buf.size()) : std::nullopt;
  // Makes the window hold the bytes from `from` up to `need`.
  auto ensure = [&](uint64_t from, u128 need) {
    if (need > kMaxPos) throw QV5Error("truncated container");
    if (from > end()) {
      buf.clear();
      base = from;
    }
    while (end() < need) {
      uint64_t have = end();
      if (file_size_ && have >= *file_size_) throw QV5Error("truncated container");
      if (!file_size_ && need - base > options_.stream_ceiling)
        throw QV5Error("container header too large for a reader without the object's size");
      uint64_t want = std::max<uint64_t>(static_cast<uint64_t>(need) - have, chunk);
      if (file_size_) want = std::min<uint64_t>(want, *file_size_ - have);
      const Bytes got = fetch(have, want);
      if (got.empty()) throw QV5Error("truncated container");
      if (got.size() < want) ended = have + got.size();
      buf += got;
    }
  };
  uint64_t pos = 5;  // absolute offset in the object
  auto varint = [&]() {
    auto d = decode_varint(buf, static_cast<size_t>(pos - base));
    pos = base + d.pos;
    return d.value;
  };
  auto bytes_at = [&](uint64_t at, u128 len) {
    return BytesView(buf).substr(static_cast<size_t>(at - base), static_cast<size_t>(len));
  };

  ensure(pos, u128(pos) + 10);
  u128 count = varint();
  if (count > detail::MAX_REMOTE_STREAMS) throw QV5Error("bad stream count");
  StreamMap streams;
  // Without the object's size nothing tells how far its streams may inflate
  // but the limit.
  DecodeBudget budget = file_size_ ? DecodeBudget(options_.decode_limit, DecodeBudget::ForContainer{*file_size_})
                                   : DecodeBudget(options_.decode_limit);
  std::optional<uint64_t> blocks_off;
  uint64_t blocks_len = 0;
  bool held_window = false;
  std::vector<std::string> names;
  for (u128 i = 0; i < count; ++i) {
    ensure(pos, u128(pos) + 20);
    u128 nl = varint();
    ensure(pos, u128(pos) + nl + 11);
    std::string name(bytes_at(pos, nl));
    names.push_back(name);
    if (!utf8_valid(name)) utf8_decode_strict(name);  // raises UnicodeDecodeError
    pos += static_cast<uint64_t>(nl);
    int backend = byte_at(buf, static_cast<size_t>(pos - base));
    pos += 1;
    u128 clen = varint();
    if (clen > kMaxPos) throw QV5Error("truncated container");
    if (name == "blocks") {
      blocks_off = pos;
      blocks_len = static_cast<uint64_t>(clen);
      // The start of the payload that came with the header walk is kept,
      // so no query fetches these bytes a second time.
      if (!held_window && pos < end()) {
        held_.hold_window(Bytes(bytes_at(pos, std::min<u128>(clen, end() - pos))));
        held_window = true;
      }
    } else {
      ensure(pos, u128(pos) + clen);
      streams.set(name, detail::backend_decompress(bytes_at(pos, clen), backend, budget));
    }
    pos += static_cast<uint64_t>(clen);
    if (pos > kMaxPos) throw QV5Error("truncated container");
  }
  // What follows the stream set, from the object's size: nothing or a
  // trailer. Its marker is checked where the walk brought it; a request of
  // its own only for the marker would add a round trip to every open, and
  // what a query answers is checked block by block anyway, so a gap of a
  // trailer's length is taken as one. Without the object's size, a range
  // at the end of the stream set shows what is there.
  const auto held = [&](uint64_t from, uint64_t n) -> std::optional<Bytes> {
    if (from >= base && from + n <= end()) return Bytes(bytes_at(from, n));
    return std::nullopt;
  };
  const std::optional<uint64_t> known = file_size_ ? file_size_ : ended;
  uint64_t size = 0;
  Bytes tail;
  if (known) {
    size = *known;
    const uint64_t n = std::min<uint64_t>(size, INTEG_MAGIC.size());
    if (std::optional<Bytes> last = size >= pos ? held(size - n, n) : std::nullopt)
      tail = std::move(*last);
    else if (size == pos + INTEG_LEN)
      tail = INTEG_MAGIC;
  } else {
    // From the stream set's last byte on, so that an object that ends
    // before it (a 416, or nothing) shows that it was cut.
    Bytes from_last;
    try {
      from_last = fetch(pos - 1, INTEG_LEN + 2);
    } catch (const HTTPError& e) {
      if (e.code() != 416) throw;
    }
    if (from_last.empty()) throw QV5Error("stream body out of range");
    size = pos - 1 + from_last.size();
    tail = from_last.substr(from_last.size() - std::min(from_last.size(), INTEG_MAGIC.size()));
  }
  detail::check_stream_set(kind_, names, {pos, size, tail});
  streams_ = std::move(streams);
  blocks_abs_ = *blocks_off;
  blocks_len_ = blocks_len;
}

ValueDict RemoteQV5::schema() {
  // The local reader's schema, from the same streams: one shape on both roads.
  const std::optional<std::vector<Bytes>> names = kind_ == "qjson" ? std::nullopt : column_names();
  return detail::schema_dict(kind_, meta_, names, fields().value_or(std::vector<Bytes>{}), blocks_len_);
}

std::optional<std::vector<Bytes>> RemoteQV5::fields() const {
  if (kind_ != "qjson") return std::nullopt;
  return codec_->field_names(streams_);
}

void RemoteQV5::check_block_range(uint64_t off, uint64_t clen) const {
  if (off > blocks_len_ || clen > blocks_len_ - off)
    throw ValueError("block range [" + std::to_string(off) + "," + to_string_u128(u128(off) + clen) +
                     ") outside blocks region (len " + std::to_string(blocks_len_) + ")");
}

Bytes RemoteQV5::read_piece(uint64_t block_off, uint64_t at, uint64_t n) {
  check_block_range(block_off, at + n);
  return held_.take(block_off, at, n, true, [this](uint64_t off, uint64_t len) { return fetch(blocks_abs_ + off, len); });
}

std::optional<std::vector<Bytes>> RemoteQV5::column_names() {
  if (kind_ == "qjson") return fields();
  if (!names_) {
    if (entries_.empty()) entries_ = codec_->parse_index(streams_.at("index"), meta_, blocks_len_);
    const std::optional<std::vector<Bytes>> cells = first_row_.cells(
        meta_, entries_, [this](uint64_t off, uint64_t at, uint64_t n) { return read_piece(off, at, n); },
        options_.decode_limit);
    names_ = cells ? detail::names_of_header(
                         *cells, meta_.coltypes,
                         detail::FirstRow::column_types(
                             meta_, entries_,
                             [this](uint64_t off, uint64_t at, uint64_t n) { return read_piece(off, at, n); },
                             options_.decode_limit))
                   : std::nullopt;
    if (cells) {
      std::vector<size_t> all(cells->size());
      for (size_t c = 0; c < all.size(); ++c) all[c] = c;
      check_first_blocks(all);
    }
  }
  return *names_;
}

void RemoteQV5::check_first_blocks(const std::vector<size_t>& columns, const std::vector<uint64_t>& scanned) {
  if (first_checked_.size() != meta_.ncols) first_checked_.assign(meta_.ncols, 0);
  for (size_t c : columns) {
    if (c >= first_checked_.size() || c >= entries_.size() || first_checked_[c] == 1) continue;
    const BlockRecord& e = entries_[c];
    if (std::find(scanned.begin(), scanned.end(), e.off) != scanned.end()) {
      first_checked_[c] = 1;
    } else if (const std::optional<BytesView> whole = held_.whole(e.off, e.clen)) {
      DecodeBudget budget(options_.decode_limit);
      static_cast<void>(detail::budgeted_block(*whole, budget));
      first_checked_[c] = 1;
    } else {
      first_checked_[c] = 2;
    }
  }
}

std::optional<std::string> RemoteQV5::unchecked() const {
  const auto fronts = std::count(first_checked_.begin(), first_checked_.end(), 2);
  if (fronts == 0) return std::nullopt;
  return "the first row was read from the fronts of " + std::to_string(fronts) + " block" +
         (fronts == 1 ? "" : "s") +
         " of row group 0, whose checks at their ends were not fetched: damage past their first line is not "
         "seen (qv5 integrity reads the whole file)";
}

int64_t RemoteQV5::resolve(const ColumnRef& col) {
  if (auto n = detail::direct_ref(col)) return *n;
  const std::string& text = std::get<std::string>(col);
  const auto names = column_names();
  std::optional<std::vector<Bytes>> paths;
  if (kind_ == "qjson") paths = codec_->field_paths(streams_);
  if (auto i = detail::name_position(names, text, paths)) return *i;
  if (auto i = detail::generated_position(text, meta_.ncols)) return *i;
  throw UnknownColumn(detail::unknown_column_message(text, names.value_or(std::vector<Bytes>{})),
                      detail::plain_unknown_column(text, names, meta_.ncols));
}

QueryResult RemoteQV5::query(const PredicateMap& predicates,
                             const std::optional<std::vector<int64_t>>& select) {
  detail::check_columns(predicates, select, meta_);
  uint64_t bytes_before = http_bytes_;
  uint64_t requests_before = http_requests_;
  const uint64_t whole_before = http_whole_answers();
  // The blocks payload is not in the stream map, so every block the codec
  // needs comes through here: what the header walk brought of it is taken
  // as held, the rest with one GET.
  const detail::HeldBlocks::Fetch get = [this](uint64_t off, uint64_t n) { return fetch(blocks_abs_ + off, n); };
  // The blocks the scan reads whole, each decoded through its check.
  std::vector<uint64_t> scanned;
  ReadBlock read = [&](uint64_t off, uint64_t clen) {
    check_block_range(off, clen);
    scanned.push_back(off);
    return held_.take(off, 0, clen, false, get);
  };
  std::vector<size_t> number_columns;
  // Whether the first row is the header, judged from the first cells of the
  // number columns when row group 0 may be scanned: a small GET for a block
  // the scan does not need, the whole block (kept for the scan) for one it
  // does, so no block travels twice and none only for this.
  std::optional<bool> header;
  // The first row's cells, kept once read: the codec's pruning of row group
  // 0 asks for them too.
  detail::FirstCell first;
  if (kind_ == "qcolumnar" && meta_.n_struct > 0 && meta_.nrg > 0 && meta_.ncols > 0) {
    first = [this](size_t c) {
      return first_row_.cell(
          c, meta_, entries_,
          [this](uint64_t block_off, uint64_t at, uint64_t n) { return read_piece(block_off, at, n); },
          options_.decode_limit);
    };
    if (entries_.empty()) entries_ = codec_->parse_index(streams_.at("index"), meta_, blocks_len_);
    if (detail::first_group_may_match(predicates, meta_, entries_, first)) {
      const detail::ColumnPlan plan = detail::plan_columns(
          select, QueryableColumnar::norm_predicates(predicates, meta_.coltypes), meta_.ncols, "qcolumnar");
      header = first_row_.is_header(
          meta_, entries_,
          [this](uint64_t block_off, uint64_t at, uint64_t n) { return read_piece(block_off, at, n); },
          options_.decode_limit, plan.needed);
      for (size_t c = 0; c < meta_.ncols && c < meta_.coltypes.size(); ++c)
        if (meta_.coltypes[c] == T_INT || meta_.coltypes[c] == T_DEC) number_columns.push_back(c);
    }
  }
  QueryResult r = codec_->query(streams_, predicates, select, read, std::nullopt, header, first);
  for (size_t c = 0; c < first_checked_.size(); ++c)
    if (first_checked_[c] == 2) number_columns.push_back(c);
  check_first_blocks(number_columns, scanned);
  if (const std::optional<std::string> note = unchecked()) r.stats.set("unchecked", Value(*note));
  r.stats.set("total_block_bytes", Value(blocks_len_));
  r.stats.set("http_bytes_fetched", Value(http_bytes_ - bytes_before));
  r.stats.set("http_requests", Value(http_requests_ - requests_before));
  r.stats.set("http_whole_answers", Value(http_whole_answers() - whole_before));
  r.stats.set("file_bytes", file_size_ ? Value(*file_size_) : Value());
  return r;
}

}  // namespace qv5

namespace {

qv5::RemoteCalls::Schema remote_schema(const std::string& url) {
  qv5::RemoteQV5 reader(url);
  qv5::ValueDict schema = reader.schema();
  return {std::move(schema), reader.http_bytes(), reader.unchecked(), reader.column_names()};
}

qv5::QueryResult remote_query(
    const std::string& url,
    const std::function<qv5::RemoteCalls::Request(const qv5::RemoteCalls::Lookup& lookup)>& read) {
  std::optional<qv5::RemoteQV5> reader;
  const auto open = [&]() -> qv5::RemoteQV5& {
    if (!reader) reader.emplace(url);
    return *reader;
  };
  const qv5::RemoteCalls::Request request = read([&](const qv5::ColumnRef& ref) { return open().resolve(ref); });
  qv5::RemoteQV5& r = open();
  qv5::QueryResult result = r.query(request.where, request.select);
  // What the reader made for this request, the header walk and the names'
  // reads included: the reader is the request's own.
  result.stats.set("http_bytes_fetched", qv5::Value(r.http_bytes()));
  result.stats.set("http_requests", qv5::Value(r.http_requests()));
  result.stats.set("http_whole_answers", qv5::Value(r.http_whole_answers()));
  return result;
}

}  // namespace

extern "C" const qv5::RemoteCalls* qv5_remote_calls() {
  static const qv5::RemoteCalls calls{remote_schema, remote_query};
  return &calls;
}
