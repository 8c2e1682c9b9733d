// Bounded-memory encode: the file is read three times line by line and only
// one row group of cells is held at a time. The streams equal the in-memory
// encode's byte for byte (without `bloom`).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/varint.hpp"

namespace qv5 {

namespace detail {

// A chunk of 0 is raised to 1, since a read of zero bytes would look like the end of the file. The
// file is opened by the first next(), so a bad path throws there and not here.
LineReader::LineReader(std::string path, size_t chunk, char eol)
    : path_(std::move(path)), chunk_(chunk == 0 ? 1 : chunk), eol_(eol) {}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Drops the bytes already handed out, then appends up to one chunk behind the carry. False means
// end of file. Offsets into `buf_` taken before the call no longer hold after it.
bool LineReader::fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + chunk_);
  ssize_t n;
  do {
    n = ::read(fd_, buf_.data() + old, chunk_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Saved first, because the resize and the close may change errno.
    int err = errno;
    buf_.resize(old);
    ::close(fd_);
    fd_ = -1;
    done_ = true;
    throw_os_error(err, path_);
  }
  buf_.resize(old + static_cast<size_t>(n));
  return n > 0;
}

// The piece after the last line end is returned too, even when empty: "a\nb\n" gives "a", "b" and
// "", and an empty file gives one empty line. RealLines relies on this.
bool LineReader::next(std::string& line) {
  if (done_) return false;
  if (!started_) {
    started_ = true;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      done_ = true;
      throw_os_error(path_);
    }
  }
  size_t scan = pos_;  // the carry holds no line end, so only new bytes are searched
  while (true) {
    const void* hit = scan < buf_.size() ? std::memchr(buf_.data() + scan, eol_, buf_.size() - scan)
                                         : nullptr;
    if (hit) {
      size_t p = static_cast<size_t>(static_cast<const char*>(hit) - buf_.data());
      line.assign(buf_, pos_, p - pos_);
      pos_ = p + 1;
      return true;
    }
    if (eof_) {
      line.assign(buf_, pos_, buf_.size() - pos_);
      buf_.clear();
      pos_ = 0;
      ::close(fd_);
      fd_ = -1;
      done_ = true;
      return true;
    }
    // Measured before fill() resets `pos_`. With 50 bytes in the buffer and `pos_` at 40, the 10
    // carried bytes move to the front and the search resumes at 10.
    const size_t carried = buf_.size() - pos_;
    if (!fill()) eof_ = true;
    scan = carried;  // fill() moved the carry to the front
  }
}

// Stays one line behind the reader, since only a failed read shows that the held line is the last.
// That last piece is dropped if it is empty and the file ends with a line end: "a\n\n" gives "a"
// and "", not a third line.
bool RealLines::next(std::string& out) {
  if (ended_) return false;
  if (!have_) {
    if (!reader_.next(held_)) {
      ended_ = true;
      return false;
    }
    have_ = true;
  }
  if (reader_.next(next_)) {
    // Swapping passes the three buffers round, so their storage is reused without copying text.
    out.swap(held_);
    held_.swap(next_);
    return true;
  }
  ended_ = true;
  if (trailing_ && held_.empty()) return false;
  out.swap(held_);
  return true;
}

bool file_ends_with_newline(const std::string& path, char eol) {
  // Non-blocking so that a FIFO fails at the seek instead of waiting for a
  // writer; the passes need a file that can be read again from the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw_os_error(path);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } guard{fd};
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) throw_os_error(path);
  // There is no last byte to look at, and the offset `size - 1` would be negative.
  if (size == 0) return false;
  char c = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &c, 1, size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw_os_error(path);
  return n == 1 && c == eol;
}

GroupWriter::GroupWriter(const std::vector<int>& coltypes, uint64_t rg, int preset,
                         std::string block_backend, bool delimited)
    : coltypes_(coltypes),
      rg_(rg),
      preset_(preset),
      backend_(std::move(block_backend)),
      buf_(coltypes.size()),
      spans_(coltypes.size()),
      delimited_(delimited) {}

void GroupWriter::add(size_t c, BytesView cell) {
  // Asks the spans and not the buffer, so an empty first cell still gets its separator: "" then
  // "x" is stored as "\nx".
  if (!spans_[c].empty()) buf_[c].push_back('\n');
  // Kept as offset and length, because appending may move the buffer and leave views dangling.
  spans_[c].emplace_back(buf_[c].size(), cell.size());
  buf_[c].append(cell);
}

void GroupWriter::end_row() {
  structured();
  if (++rows_ == rg_) flush();
}

// Writes the last, partly filled group. It must run before `index` and `blocks` are taken; when
// the row count is a multiple of `rg_` there is nothing left to write.
void GroupWriter::finish() {
  if (rows_ > 0) flush();
}

// Goes through the columns in order, group after group, which is why a reader finds column c of
// group g at entry g * ncols + c.
void GroupWriter::flush() {
  for (size_t c = 0; c < buf_.size(); ++c) {
    Bytes blk = block_compress(buf_[c], preset_, backend_);
    cells_.clear();
    for (auto [a, n] : spans_[c]) cells_.push_back(BytesView(buf_[c]).substr(a, n));
    append_block(blk, coltypes_[c], cells_, index, blocks, delimited_ && c + 1 == buf_.size());
    buf_[c].clear();
    spans_[c].clear();
  }
  rows_ = 0;
}

// `seen_` keeps the field counts in order of first appearance and `at_` finds a count's place in
// it; best() needs that order to settle ties.
void ModalCount::add(size_t n) {
  auto [it, fresh] = at_.try_emplace(n, seen_.size());
  if (fresh) seen_.emplace_back(n, 0);
  ++seen_[it->second].second;
}

size_t ModalCount::best() const {
  size_t best = 0, most = 0;
  for (const auto& [count, records] : seen_)
    if (records > most) {
      most = records;
      best = count;
    }
  return best;
}

TypeJudge::TypeJudge(size_t ncols, bool delimited)
    : iv_(ncols, 0), dv_(ncols, 0), first_iv_(ncols, 0), first_dv_(ncols, 0), has_(ncols, 0),
      too_big_(ncols, 0), delimited_(delimited) {}

void TypeJudge::add(size_t c, BytesView cell, bool first_row) {
  const BytesView v = typed_cell(cell, delimited_ && c + 1 == iv_.size());
  has_[c] = 1;
  // Two misses rule the type out for good, so counting stops there and later cells skip the test.
  if (iv_[c] <= 1) {
    if (!is_canonical_int(v)) {
      ++iv_[c];
      if (first_row) first_iv_[c] = 1;
    } else if (!canonical_int_fits_zone(v)) {
      too_big_[c] = 1;
    }
  }
  if (dv_[c] <= 1 && !as_float(v)) {
    ++dv_[c];
    if (first_row) first_dv_[c] = 1;
  }
}

std::vector<int> TypeJudge::types(uint64_t n_struct) const {
  const size_t ncols = iv_.size();
  std::vector<int> out(ncols, T_TEXT);
  for (size_t c = 0; c < ncols; ++c) {
    // One miss is forgiven if it fell in the first row and other rows follow, as that row may be a
    // header: "id" over 1 and 2 is T_INT, while "id" alone is T_TEXT.
    const bool int_ok =
        has_[c] && (iv_[c] == 0 || (iv_[c] == 1 && first_iv_[c] && n_struct >= 2));
    const bool dec_ok =
        has_[c] && (dv_[c] == 0 || (dv_[c] == 1 && first_dv_[c] && n_struct >= 2));
    if (int_ok)
      out[c] = too_big_[c] ? T_TEXT : T_INT;  // bounds the index could not hold
    else if (dec_ok)
      out[c] = T_DEC;
  }
  return out;
}

}  // namespace detail

StreamingEncodeResult QueryableColumnar::encode_streaming(const std::string& input_path,
                                                          std::optional<int64_t> row_group_arg) {
  const uint64_t rg = static_cast<uint64_t>(resolve_row_group(row_group_arg));
  // Asked first: a file that cannot be read again (a FIFO) fails here,
  // before its head is read.
  detail::file_ends_with_newline(input_path);
  const char eol = record_end_of_file(input_path, delim, quote_aware);
  if (eol == '\r')
    if (std::optional<StreamingEncodeResult> r = encode_streaming_at(input_path, rg, '\r'))
      return std::move(*r);
  // Only the '\r' attempt can return nullopt, so this result can be dereferenced.
  return std::move(*encode_streaming_at(input_path, rg, '\n'));
}

std::optional<StreamingEncodeResult> QueryableColumnar::encode_streaming_at(const std::string& input_path,
                                                                            uint64_t rg, char eol) {
  const Bytes d = delim;
  const bool qa = quote_aware;
  const bool cr = eol == '\r';
  const bool trailing = detail::file_ends_with_newline(input_path, eol);
  const bool bom = read_head(input_path, UTF8_BOM.size()) == UTF8_BOM;
  std::string line;

  // In quote-aware mode the lines of a record whose quoted field holds a
  // line feed make one record (see MultilineRecords); finding them takes a
  // pass of its own.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  if (qa) {
    detail::MultilineRecords found(d);
    detail::RealLines lines(input_path, trailing, 1 << 20, eol);
    for (bool head = true; lines.next(line); head = false) {
      if (head && bom) line.erase(0, UTF8_BOM.size());
      found.add(line);
    }
    spans = found.finish();
  }
  // The records of one pass in order; `nl` receives the lines of each.
  struct Records {
    detail::RealLines lines;
    const std::vector<std::pair<uint64_t, uint64_t>>* spans;
    size_t si = 0;
    uint64_t k = 0;
    std::string piece;
    char end;
    bool bom;
    bool next(std::string& rec, size_t& nl) {
      if (!lines.next(rec)) return false;
      nl = 1;
      const uint64_t at = k++;
      if (at == 0 && bom) rec.erase(0, UTF8_BOM.size());
      if (si < spans->size() && (*spans)[si].first == at) {
        const uint64_t last = (*spans)[si++].second;
        while (k <= last && lines.next(piece)) {
          rec.push_back(end);
          rec += piece;
          ++k;
          ++nl;
        }
      }
      return true;
    }
  };
  auto records = [&] { return Records{detail::RealLines(input_path, trailing, 1 << 20, eol), &spans, 0, 0, {}, eol, bom}; };
  size_t nl = 1;

  // Pass 1: the modal field count, first occurrence winning a tie.
  size_t ncols = 0;
  {
    detail::ModalCount counts;
    Records recs = records();
    while (recs.next(line, nl)) counts.add(detail::count_cells(line, d, qa));
    ncols = counts.best();
  }
  // Reads the shared `line`, so the answer holds for the record read last.
  auto structured = [&] { return ncols > 0 && detail::count_cells(line, d, qa) == ncols; };

  // Pass 2: counts and type evidence.
  uint64_t nlines = 0, nstruct = 0;
  bool escaped = false;
  detail::TypeJudge judge(ncols, true);
  std::vector<Bytes> first_cells;
  {
    Records recs = records();
    while (recs.next(line, nl)) {
      if (cr && !detail::cr_record_fits(line, structured(), d, qa)) return std::nullopt;
      if (!structured()) {
        // A verbatim record counts once per line it covers, as pass 3 writes it line by line; a
        // structured one counts once.
        nlines += nl;
        continue;
      }
      ++nlines;
      // Must be settled for the whole file before pass 3: one cell with a line feed means
      // backslashes are escaped in every cell.
      escaped = escaped || nl > 1 || (cr && line.find('\n') != std::string::npos);
      const bool first = nstruct == 0;
      ++nstruct;
      size_t c = 0;
      detail::for_each_cell(line, d, qa, [&](BytesView v) {
        if (first) first_cells.emplace_back(v);
        judge.add(c++, v, first);
      });
    }
  }
  const std::vector<int> coltypes = judge.types(nstruct);
  // Rounds up: 10 rows in groups of 4 give (10 + 3) / 4 = 3.
  const uint64_t ngroups = nstruct ? (nstruct + rg - 1) / rg : 0;

  // Pass 3: row modes, verbatim lines and one row group of cells at a time.
  detail::GroupWriter out(coltypes, rg, block_preset, block_backend, true);
  {
    Records recs = records();
    Bytes held;
    while (recs.next(line, nl)) {
      if (structured()) {
        size_t c = 0;
        detail::for_each_cell(line, d, qa, [&](BytesView v) {
          if (escaped && v.find_first_of("\\\n") != BytesView::npos) {
            // A raw line feed would read as the separator between cells. add() copies the bytes,
            // so `held` can be reused for the next cell.
            held = detail::escape_cell(v);
            out.add(c++, held);
          } else {
            out.add(c++, v);
          }
        });
        out.end_row();
      } else {
        size_t s = 0;
        for (size_t k = 0; k < nl; ++k) {
          // Undoes the joining in Records::next. No piece contains `eol` itself, so each hit is a
          // join, and the last piece runs to the end.
          const size_t e = k + 1 < nl ? line.find(eol, s) : line.size();
          out.verbatim_line(BytesView(line).substr(s, e - s));
          s = e + 1;
        }
      }
    }
    out.finish();
  }

  StreamingEncodeResult res;
  detail::set_layout({nlines, trailing, d, ncols, rg, nstruct, ngroups, &coltypes,
                      std::move(out.row_modes), std::move(out.verbatim), std::move(out.index),
                      std::move(out.blocks), true, {},
                      static_cast<uint8_t>((escaped ? QCOL_ESCAPED : 0) | (cr ? QCOL_CR_ENDS : 0) | (bom ? QCOL_BOM : 0)),
                      std::move(first_cells)},
                     res.streams, res.stats);
  res.stats.set("streaming", Value(true));
  return res;
}

}  // namespace qv5
