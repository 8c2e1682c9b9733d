#include "readers/range_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/unicode.hpp"
#include "engine/qv5.hpp"

namespace qv5 {

namespace {

// The stream headers and the small streams are read through a buffer this
// large: a few reads open a container, and what the last one takes beyond
// the headers (the start of the blocks payload) stays small.
constexpr size_t kBufSize = 1024;
constexpr uint64_t kMaxOffset = uint64_t(std::numeric_limits<int64_t>::max());

// Reads up to `len` bytes at `abs`; fewer at the end of the file.
Bytes pread_all(int fd, uint64_t abs, uint64_t len, uint64_t size_hint) {
  Bytes out;
  if (len == 0 || abs >= kMaxOffset) return out;
  uint64_t available = size_hint > abs ? size_hint - abs : 0;
  out.reserve(static_cast<size_t>(std::min(len, available)));
  constexpr uint64_t kStep = uint64_t(16) << 20;
  while (out.size() < len) {
    uint64_t want = std::min(len - out.size(), kStep);
    uint64_t at = abs + out.size();
    if (at >= kMaxOffset) break;
    size_t old = out.size();
    out.resize(old + static_cast<size_t>(want));
    ssize_t n = ::pread(fd, out.data() + old, static_cast<size_t>(want), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) {
        out.resize(old);
        continue;
      }
      int err = errno;
      throw OSError(err, std::string(std::strerror(err)), true);
    }
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return out;
}

[[noreturn]] void throw_closed() {
  throw OSError(EBADF, "I/O operation on closed file", true);
}

std::string i128_text(i128 v) { return to_string_i128(v); }

[[noreturn]] void throw_block_range(i128 off, i128 end, uint64_t len) {
  throw ValueError("block range [" + i128_text(off) + "," + i128_text(end) +
                   ") outside blocks region (len " + std::to_string(len) + ")");
}

}  // namespace

// ---------------------------------------------------------------- FileSource

bool detail::FileSource::fill() {
  pos_ += buf_.size();
  cur_ = 0;
  buf_ = pread_all(fd_, pos_, kBufSize, pos_ + kBufSize);
  *counter_ += buf_.size();
  return !buf_.empty();
}

int detail::FileSource::get() {
  if (cur_ >= buf_.size() && !fill()) return -1;
  return static_cast<unsigned char>(buf_[cur_++]);
}

Bytes detail::FileSource::read(uint64_t n) {
  Bytes out;
  uint64_t in_buf = std::min<uint64_t>(n, buf_.size() - cur_);
  out.append(buf_, cur_, static_cast<size_t>(in_buf));
  cur_ += static_cast<size_t>(in_buf);
  n -= in_buf;
  if (n == 0) return out;
  // Large remainders go straight to the file; the buffer restarts behind them.
  uint64_t at = tell();
  Bytes rest = pread_all(fd_, at, n, size_);
  *counter_ += rest.size();
  out += rest;
  pos_ = at + rest.size();
  cur_ = 0;
  buf_.clear();
  return out;
}

Bytes detail::FileSource::last(uint64_t n) {
  n = std::min(n, size_);
  const uint64_t from = size_ - n;
  // The last bytes are often in hand already (a small file is read whole
  // with its stream headers); a byte is never read twice.
  if (from >= pos_ && size_ <= pos_ + buf_.size())
    return Bytes(BytesView(buf_).substr(static_cast<size_t>(from - pos_), static_cast<size_t>(n)));
  Bytes out = pread_all(fd_, from, n, size_);
  *counter_ += out.size();
  return out;
}

void detail::FileSource::skip(uint64_t n) {
  uint64_t here = tell();
  uint64_t target = n > std::numeric_limits<uint64_t>::max() - here
                        ? std::numeric_limits<uint64_t>::max()
                        : here + n;
  if (target <= pos_ + buf_.size()) {
    cur_ = static_cast<size_t>(target - pos_);
    return;
  }
  pos_ = target;
  cur_ = 0;
  buf_.clear();
}

// ---------------------------------------------------------------- RangeReader

RangeReader::RangeReader(const std::string& path, const ReaderOptions& options) : path_(path) {
  struct stat st {};
  check_regular_input(path);  // before the open, which a FIFO would block
  if (::stat(input_os_path(path).c_str(), &st) != 0) throw_os_error(path);
  file_size_ = static_cast<uint64_t>(st.st_size);
  int fd = ::open(input_os_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(path);
  fd_ = fd;
  // A failed construction runs no destructor, so the guard closes the file.
  struct Guard {
    RangeReader* r;
    bool armed = true;
    ~Guard() {
      if (armed) r->close();
    }
  } guard{this};
  struct stat fst {};
  if (::fstat(fd_, &fst) == 0 && S_ISDIR(fst.st_mode)) throw_os_error(EISDIR, path);

  decode_limit_ = options.decode_limit;
  detail::FileSource src(fd_, file_size_, &bytes_read_);
  if (const Bytes head = src.read(4); head != MAGIC) {
    detail::check_damaged_file(path, head + src.read(1));
    throw NotQueryable(py_repr_str(detail::cell_text(path)) + " is not an QV-5 file");
  }
  int id = src.get();
  if (id < 0) throw IndexError("index out of range");
  auto kind = detail::queryable_kind(id);
  if (!kind) {
    detail::check_damaged_file(path, Bytes(MAGIC) + static_cast<char>(id));
    throw NotQueryable(py_repr_str(detail::cell_text(path)) +
                       " is not a queryable (qcolumnar/qjson) file");
  }
  kind_ = *kind;

  DecodeBudget budget(options.decode_limit, DecodeBudget::ForContainer{file_size_});
  uint64_t n = detail::read_uvarint(src);
  std::vector<std::string> names;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t nl = detail::read_uvarint(src);
    Bytes name = src.read(nl);
    names.push_back(name);
    if (!utf8_valid(name)) utf8_decode_strict(name);  // raises UnicodeDecodeError
    int backend = src.get();
    if (backend < 0) throw IndexError("index out of range");
    uint64_t plen = detail::read_uvarint(src);
    if (plen > kMaxOffset) throw QV5Error("stream body out of range");
    if (name == "blocks") {
      blocks_off_ = src.tell();
      blocks_len_ = plen;
      // The buffered read may have taken the start of the first block.
      held_.hold_window(Bytes(src.ahead().substr(0, static_cast<size_t>(std::min<uint64_t>(plen, kBufSize)))));
      src.skip(plen);
    } else {
      Bytes payload = src.read(plen);
      streams_.set(name, detail::backend_decompress(payload, backend, budget));
    }
  }
  const uint64_t before_tail = bytes_read_;
  const Bytes tail = src.last(std::min<uint64_t>(file_size_, INTEG_MAGIC.size()));
  if (bytes_read_ > before_tail) {
    tail_lo_ = file_size_ - tail.size();
    tail_hi_ = file_size_;
  }
  detail::check_stream_set(kind_, names, {src.tell(), file_size_, tail});
  codec_ = detail::make_query_codec(kind_, options.decode_limit, file_size_);
  meta_ = codec_->parse_meta(streams_.at("meta"));
  entries_ = codec_->parse_index(streams_.at("index"), meta_, blocks_len_);
  header_bytes_ = static_cast<int64_t>(file_size_) - static_cast<int64_t>(blocks_len_);
  // The first cells of the columns stored as integers, from the fronts of
  // the first blocks (mostly in hand already): a scan whose bound row
  // group 0's zone maps rule out asks whether that row, which no such map
  // holds unless it is canonical, is a row it meets, and so needs them
  // even once the file is closed. A cell that cannot be read here is read
  // by the scan that asks for it, which says what is wrong.
  if (kind_ == "qcolumnar" && meta_.nrg > 0 && meta_.n_struct > 0)
    for (size_t c = 0; c < meta_.ncols && c < meta_.coltypes.size(); ++c) {
      if (meta_.coltypes[c] != T_INT) continue;
      try {
        first_row_.cell(
            c, meta_, entries_, [this](uint64_t off, uint64_t at, uint64_t n) { return take(off, at, n, true); },
            decode_limit_);
      } catch (const Error&) {
      }
    }
  guard.armed = false;
}

RangeReader::~RangeReader() { close(); }

void RangeReader::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::optional<std::vector<Bytes>> RangeReader::fields() const {
  if (kind_ != "qjson") return std::nullopt;
  return codec_->field_names(streams_);
}

std::optional<std::vector<Bytes>> RangeReader::field_paths() const {
  if (kind_ != "qjson") return std::nullopt;
  return codec_->field_paths(streams_);
}

std::optional<std::vector<Bytes>> RangeReader::header_cells() {
  if (kind_ == "qjson") return codec_->field_names(streams_);
  return first_row_.cells(
      meta_, entries_, [this](uint64_t off, uint64_t at, uint64_t n) { return take(off, at, n, true); },
      decode_limit_);
}

std::optional<std::vector<Bytes>> RangeReader::column_names() {
  if (kind_ == "qjson") return codec_->field_names(streams_);
  if (!names_) {
    std::optional<std::vector<Bytes>> cells = header_cells();
    names_ = cells ? detail::names_of_header(
                         *cells, meta_.coltypes,
                         detail::FirstRow::column_types(
                             meta_, entries_,
                             [this](uint64_t off, uint64_t at, uint64_t n) { return take(off, at, n, true); },
                             decode_limit_))
                   : std::nullopt;
  }
  return *names_;
}

TimeKind RangeReader::time_kind(int64_t col) {
  detail::check_column(col, meta_.ncols);
  if (kind_ != "qcolumnar") return TimeKind::none;
  return detail::FirstRow::time_kinds(
      meta_, entries_, [this](uint64_t off, uint64_t at, uint64_t n) { return take(off, at, n, true); },
      decode_limit_)(static_cast<size_t>(col));
}

int64_t RangeReader::resolve(const ColumnRef& col) {
  if (auto n = detail::direct_ref(col)) return *n;
  return resolve_name(std::get<std::string>(col));
}

int64_t RangeReader::resolve_name(const std::string& text) {
  const auto names = column_names();
  if (auto i = detail::name_position(names, text, field_paths())) return *i;
  if (auto i = detail::generated_position(text, meta_.ncols)) return *i;
  throw UnknownColumn(detail::unknown_column_message(text, std::nullopt),
                      detail::plain_unknown_column(text, names, meta_.ncols));
}

int RangeReader::coltype(const ColumnRef& col) {
  int64_t idx = resolve(col);
  int64_t n = static_cast<int64_t>(meta_.coltypes.size());
  if (idx < 0) idx += n;
  if (idx < 0 || idx >= n) throw IndexError("list index out of range");
  return meta_.coltypes[static_cast<size_t>(idx)];
}

Bytes RangeReader::read_at(uint64_t abs, uint64_t len) {
  if (fd_ < 0) throw_closed();
  Bytes out = pread_all(fd_, abs, len, file_size_);
  const uint64_t end = abs + out.size();
  const uint64_t again = std::min(end, tail_hi_) > std::max(abs, tail_lo_) ? std::min(end, tail_hi_) - std::max(abs, tail_lo_) : 0;
  bytes_read_ += out.size() - again;
  if (again) {
    // Counted once: what is read again later is counted as read again.
    if (abs <= tail_lo_) tail_lo_ = std::min(tail_hi_, std::max(tail_lo_, end));
    else if (end >= tail_hi_) tail_hi_ = std::max(tail_lo_, abs);
  }
  return out;
}

Bytes RangeReader::take(uint64_t off, uint64_t at, uint64_t n, bool keep) {
  // A closed reader reads nothing, not even what it holds.
  if (fd_ < 0) throw_closed();
  return held_.take(off, at, n, keep, [this](uint64_t o, uint64_t k) { return read_entry(o, k); });
}

Bytes RangeReader::read_entry(uint64_t off, uint64_t clen) {
  if (off > kMaxOffset || clen > kMaxOffset) throw_block_range(off, i128(off) + clen, blocks_len_);
  return read_block(static_cast<int64_t>(off), static_cast<int64_t>(clen));
}

Bytes RangeReader::read_block(int64_t off, int64_t clen) {
  i128 end = i128(off) + clen;
  if (off < 0 || clen < 0 || end > i128(blocks_len_)) throw_block_range(off, end, blocks_len_);
  if (fd_ < 0) throw_closed();
  if (clen == 0) return Bytes();
  return read_at(blocks_off_.value_or(0) + static_cast<uint64_t>(off), static_cast<uint64_t>(clen));
}

QueryResult RangeReader::scan(const RefPredicates& where,
                              const std::optional<std::vector<ColumnRef>>& select,
                              std::optional<uint64_t> keep) {
  uint64_t block_bytes = 0;
  ReadBlock read = [this, &block_bytes](uint64_t off, uint64_t clen) {
    if (off > kMaxOffset || clen > kMaxOffset) throw_block_range(off, i128(off) + clen, blocks_len_);
    Bytes blk = take(off, 0, clen, false);
    block_bytes += blk.size();
    return blk;
  };
  // A column named twice (by its name and its index, say) would keep one
  // of its conditions and drop the other without a word.
  PredicateMap preds;
  std::map<int64_t, std::string> named_by;
  for (const auto& [ref, pred] : where) {
    const int64_t col = resolve(ref);
    const std::string text = detail::ref_text(ref);
    if (const auto first = named_by.find(col); first != named_by.end())
      throw RequestRefused(py_repr_str(first->second) + " and " + py_repr_str(text) +
                           " name the same column; give its conditions under one name");
    named_by.emplace(col, text);
    preds.set(col, pred);
  }
  std::optional<std::vector<int64_t>> proj;
  if (select) {
    proj.emplace();
    proj->reserve(select->size());
    for (const auto& ref : *select) proj->push_back(resolve(ref));
  }
  detail::check_columns(preds, proj, meta_);
  // Whether the first row is the header matters only when row group 0 is
  // scanned; judged here from the first cells alone, the codec reads no
  // block of that group for it.
  std::optional<bool> header;
  // The first row's cells, kept once read: the codec's pruning of row group
  // 0 asks for them too.
  const detail::FirstCell first = [this](size_t c) {
    return first_row_.cell(
        c, meta_, entries_, [this](uint64_t off, uint64_t at, uint64_t n) { return take(off, at, n, true); },
        decode_limit_);
  };
  if (kind_ == "qcolumnar" && meta_.n_struct > 0 && detail::first_group_may_match(preds, meta_, entries_, first)) {
    // The blocks the scan reads anyway are read whole, once.
    const detail::ColumnPlan plan =
        detail::plan_columns(proj, QueryableColumnar::norm_predicates(preds, meta_.coltypes), meta_.ncols, "qcolumnar");
    header = first_row_.is_header(
        meta_, entries_, [this](uint64_t off, uint64_t at, uint64_t n) { return take(off, at, n, true); },
        decode_limit_, plan.needed);
  }
  QueryResult r = codec_->query(streams_, preds, proj, read, keep, header,
                                kind_ == "qcolumnar" ? first : detail::FirstCell());
  r.stats.set("total_block_bytes", Value(blocks_len_));
  r.stats.set("file_size", Value(file_size_));
  r.stats.set("file_bytes_read", Value(bytes_read_));
  r.stats.set("block_bytes_read", Value(block_bytes));
  return r;
}

}  // namespace qv5
