/*
 * Cuts text into lines, applies a line limit, and finds the byte that ends the records of a
 * delimited file. Lines are views, so the buffer they were cut from must stay in place while they
 * are used. The record-end scan is a state machine fed piece by piece, which carries an undecided
 * tail into the next piece; first_record_end walks quotes and delimiters in a similar way over
 * text held whole.
 */
#include "core/lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/errors.hpp"
#include "core/files.hpp"

namespace qv5 {

void split_at_newlines(BytesView text, std::vector<BytesView>& out, char eol) {
  size_t start = 0;
  while (true) {
    const size_t nl = text.find(eol, start);
    if (nl == BytesView::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<BytesView> split_any_line_ends(BytesView text) {
  std::vector<BytesView> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    if (end == BytesView::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    // CR LF is one line end and is stepped over as two bytes; LF CR is two ends with an empty line
    // between.
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

TextLines split_text_lines(BytesView text, char eol) {
  TextLines out;
  split_at_newlines(text, out.lines, eol);
  out.trailing_newline = !text.empty() && text.back() == eol;
  // The split leaves an empty piece after a final eol, so there is always one to remove here.
  if (out.trailing_newline) out.lines.pop_back();
  return out;
}

size_t kept_line_count(size_t total, std::optional<int64_t> max_lines) {
  if (!max_lines) return total;
  int64_t m = *max_lines;
  if (m >= 0) return std::min<uint64_t>(total, static_cast<uint64_t>(m));
  // Adding 1 before negating keeps the smallest int64_t from overflowing. For -3 this is 2 + 1 =
  // 3, so 10 lines keep 7.
  uint64_t drop = static_cast<uint64_t>(-(m + 1)) + 1;
  return drop >= total ? 0 : total - static_cast<size_t>(drop);
}

Bytes kept_text(BytesView text, const std::vector<BytesView>& lines, size_t keep,
                bool trailing_newline) {
  Bytes out;
  // The kept lines are one contiguous run at the front of the text.
  if (keep > 0) {
    const BytesView last = lines[keep - 1];
    // The length runs from the start of text to the end of the last kept line, so the lines must
    // be views into this very text: "a\nb\nc" with keep 2 gives the 3 bytes "a\nb".
    out.assign(text.substr(0, static_cast<size_t>(last.data() + last.size() - text.data())));
  }
  if (trailing_newline) out.push_back('\n');
  return out;
}

void read_file_lines(const std::string& path, std::optional<int64_t> max_lines, FileLines& out) {
  out.data = read_file(path);
  // Split only once the bytes sit in out.data, since the views point into that buffer.
  out.text = split_text_lines(out.data);
  const size_t keep = kept_line_count(out.text.lines.size(), max_lines);
  out.limited = max_lines.has_value();
  if (out.limited) out.kept = kept_text(out.data, out.text.lines, keep, out.text.trailing_newline);
  out.text.lines.resize(keep);
}

void JoinedReader::throw_exhausted() { throw IndexError("list index out of range"); }

namespace {
constexpr char kQuote = '"';
}  // namespace

RecordEndScan::RecordEndScan(BytesView delim, bool quote_aware) : delim_(delim), quote_aware_(quote_aware) {
  if (quote_aware && delim.empty()) throw ValueError("empty separator");
}

void RecordEndScan::feed(BytesView piece, bool last) {
  if (lf_) return;
  Bytes joined;
  // Carried bytes were left unjudged, so they are scanned again in front of the new piece. joined
  // lives outside this block because piece views it for the rest of the call.
  if (!carry_.empty()) {
    joined = std::move(carry_);
    carry_.clear();
    joined.append(piece);
    piece = joined;
  }
  const size_t n = piece.size(), d = delim_.size();
  size_t i = 0;
  while (i < n) {
    const char c = piece[i];
    if (quoted_) {
      if (c != kQuote) {
        // Nothing but a quote matters inside quotes: line ends there are
        // the cell's.
        const void* hit = std::memchr(piece.data() + i, kQuote, n - i);
        const size_t to = hit ? static_cast<size_t>(static_cast<const char*>(hit) - piece.data()) : n;
        open_lf_ = open_lf_ || std::memchr(piece.data() + i, '\n', to - i);
        open_cr_ = open_cr_ || std::memchr(piece.data() + i, '\r', to - i);
        i = to;
        continue;
      }
      // Held back because the next piece decides its meaning: another quote makes a pair and the
      // field goes on, anything else closes it.
      if (i + 1 == n && !last) break;  // a doubled quote may go on in the next piece
      if (i + 1 < n && piece[i + 1] == kQuote) {
        i += 2;
      } else {
        quoted_ = false;
        ++i;
      }
      continue;
    }
    if (c == '\n') {
      lf_ = true;
      return;
    }
    // This does not settle the answer: the line feed of a CR LF may still follow, even in the next
    // piece, and it overrides cr_.
    if (c == '\r') {
      cr_ = true;
      cell_start_ = true;
      ++i;
    } else if (quote_aware_ && c == kQuote && cell_start_) {
      quoted_ = true;
      // Cleared at each opening quote, so end() counts only line ends passed over by a quote that
      // never closed.
      open_cr_ = open_lf_ = false;
      cell_start_ = false;
      // Fewer than d bytes are left, so a match cannot be ruled in or out yet. At the end of the
      // file nothing can complete it, and the byte counts as cell text.
      ++i;
    } else if (quote_aware_ && c == delim_[0] && d > 1 && n - i < d && !last) {
      break;  // a delimiter may go on in the next piece
    } else if (quote_aware_ && c == delim_[0] && n - i >= d && piece.compare(i, d, delim_) == 0) {
      cell_start_ = true;
      i += d;
    } else {
      cell_start_ = false;
      ++i;
    }
  }
  // Bytes remain only after a break above: a single quote, or less than one delimiter.
  if (i < n) carry_.assign(piece.substr(i));
}

// With "," as delimiter and LF as eol, the text "a\nb",c\nd (quotes included) gives 7: the line
// feed at 2 lies inside the quotes.
size_t first_record_end(BytesView text, char eol, BytesView delim, bool quote_aware) {
  if (!quote_aware) return text.find(eol);
  if (delim.empty()) throw ValueError("empty separator");
  const size_t n = text.size(), d = delim.size();
  bool quoted = false, cell_start = true;
  for (size_t i = 0; i < n;) {
    const char c = text[i];
    if (quoted) {
      if (c != kQuote) {
        ++i;
      } else if (i + 1 < n && text[i + 1] == kQuote) {
        i += 2;
      } else {
        quoted = false;
        ++i;
      }
      continue;
    }
    if (c == eol) return i;
    if (c == kQuote && cell_start) {
      quoted = true;
      cell_start = false;
      ++i;
    } else if (c == delim[0] && n - i >= d && text.compare(i, d, delim) == 0) {
      cell_start = true;
      i += d;
    } else {
      cell_start = false;
      ++i;
    }
  }
  return BytesView::npos;
}

char record_end_of(BytesView text, BytesView delim, bool quote_aware) {
  RecordEndScan scan(delim, quote_aware);
  scan.feed(text, true);
  return scan.end();
}

char record_end_of_file(const std::string& path, BytesView delim, bool quote_aware) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(path);
  // Closes the descriptor on every way out, also when a read error or the scan throws.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } guard{fd};
  RecordEndScan scan(delim, quote_aware);
  // Pieces of 64 KiB: a file of LF line ends is settled by its first one.
  Bytes buf(size_t(1) << 16, '\0');
  size_t have = 0;
  bool head = true;
  while (!scan.settled()) {
    ssize_t got;
    do {
      // Reads append after the bytes already held, so a head shorter than the mark grows until it
      // can be judged or the file ends.
      got = ::read(fd, buf.data() + have, buf.size() - have);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw_os_error(errno, path);
    have += static_cast<size_t>(got);
    // The byte-order mark is kept apart from the records: the head is
    // judged once it holds the mark's length.
    if (head && got > 0 && have < UTF8_BOM.size()) continue;
    BytesView piece(buf.data(), have);
    if (head) piece = without_bom(piece);
    head = false;
    // A read of zero bytes still feeds a last, possibly empty, piece, so that a carried quote or
    // partial delimiter gets decided.
    scan.feed(piece, got == 0);
    // The buffer can be overwritten now, because the scan copies whatever it carries over.
    have = 0;
    if (got == 0) break;
  }
  return scan.end();
}

}  // namespace qv5
