// Splitting text at "\n" the way the line codecs read a file: the pieces are
// views into the text, without their line feeds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace qv5 {

// Appends every piece between line feeds (or `eol`) to `out`, the last one
// included even when empty: "a\nb" -> a, b; "a\n" -> a, ""; "" -> "".
void split_at_newlines(BytesView text, std::vector<BytesView>& out, char eol = '\n');

// The lines of a text ended by LF, CRLF or a lone CR, without their ends; a
// final line end starts no further line, blank lines count
// ("a\r\n\rb\n" -> a, "", b; "" -> none). The line-oriented logs (ledgers)
// are read this way, whatever wrote their line ends.
std::vector<BytesView> split_any_line_ends(BytesView text);

struct TextLines {
  std::vector<BytesView> lines;
  bool trailing_newline = false;
};
// The lines of a text: a final line feed sets the flag and adds no empty last
// line ("a\n" -> a; "a" -> a; "" -> one empty line, no flag). `eol` cuts at
// another byte (a table of lone CR line ends).
TextLines split_text_lines(BytesView text, char eol = '\n');

// The lines kept by a line limit: all without one, the first n, or for a
// negative n all but the last |n| (the rule every codec and harness shares).
size_t kept_line_count(size_t total, std::optional<int64_t> max_lines);

// The bytes of the first `keep` lines of `text` (split by split_text_lines)
// joined with line feeds, plus one line feed when `trailing_newline`: what a
// line limit leaves of the file.
Bytes kept_text(BytesView text, const std::vector<BytesView>& lines, size_t keep,
                bool trailing_newline);

// Entries of a stream joined by "\n", read front to back. The stream holds one
// entry more than it has line feeds (an empty stream is one empty entry);
// reading past the last is IndexError "list index out of range".
class JoinedReader {
 public:
  explicit JoinedReader(BytesView s = {}) : s_(s) {}
  BytesView next() {
    if (done_) throw_exhausted();
    const size_t at = s_.find('\n', pos_);
    if (at == BytesView::npos) {
      done_ = true;
      return s_.substr(pos_);
    }
    BytesView entry = s_.substr(pos_, at - pos_);
    pos_ = at + 1;
    return entry;
  }
  // True once the last entry was taken.
  bool done() const { return done_; }

 private:
  [[noreturn]] static void throw_exhausted();
  BytesView s_;
  size_t pos_ = 0;
  bool done_ = false;
};

// Appends entries joined by "\n" (no entries and one empty entry both give an
// empty stream).
struct JoinedWriter {
  Bytes data;
  bool any = false;
  void add(BytesView entry) {
    if (any) data.push_back('\n');
    data.append(entry);
    any = true;
  }
};

// A file read as lines under a line limit, the way the line codecs' encode
// reads it. `lines` point into `data`, so the object is filled in place.
struct FileLines {
  Bytes data;
  TextLines text;
  bool limited = false;
  Bytes kept;  // with a limit: the bytes the kept lines stand for
  // The bytes that the kept lines stand for; moves them out.
  Bytes take_original() { return limited ? std::move(kept) : std::move(data); }
};
void read_file_lines(const std::string& path, std::optional<int64_t> max_lines, FileLines& out);

// The byte a delimited file's records are cut at, from what the whole file
// holds: "\r" when, outside quotes, some record ends with a lone CR (old
// Mac text) and no line feed stands; else "\n". With `quote_aware` quotes
// are read as the queryable table's split reads them: a quote opens a field
// only at a cell's start (the record's or after `delim`), a doubled quote
// inside stands for one, and line ends inside belong to the field; without
// it there are no quotes. A line feed outside quotes settles the answer at
// once, so a file of LF or CR LF line ends is read no further than its
// first record; a file of lone CRs is read to its end, in pieces, holding no
// more than a delimiter's length between them. Every queryable encode (in
// memory or streaming), the page builder and the sniffer's slices ask it of
// the file after its byte-order mark, so they cut alike.
class RecordEndScan {
 public:
  RecordEndScan(BytesView delim, bool quote_aware);
  // The next piece of the file; `last` for its end.
  void feed(BytesView piece, bool last = false);
  // Once settled, no later byte changes the answer.
  bool settled() const { return lf_; }
  // A quote still open at the end of the file was a stray one: from it on
  // the file does not fit the quoted reading, and the line ends it passed
  // over end records as they stand.
  char end() const {
    const bool lf = lf_ || (quoted_ && open_lf_), cr = cr_ || (quoted_ && open_cr_);
    return cr && !lf ? '\r' : '\n';
  }

 private:
  Bytes delim_;
  bool quote_aware_;
  bool quoted_ = false, cell_start_ = true, cr_ = false, lf_ = false;
  bool open_cr_ = false, open_lf_ = false;  // line ends inside the quote last opened
  Bytes carry_;  // a quote or part of a delimiter a piece ended on
};
char record_end_of(BytesView text, BytesView delim, bool quote_aware);
// The same for a file after its byte-order mark, read in pieces (an OSError
// where it cannot be read).
char record_end_of_file(const std::string& path, BytesView delim, bool quote_aware);
// Where the first record of `text` ends when its records end at `eol`: the
// offset of the first `eol` outside quotes (read as the quote-aware split
// reads them, where `quote_aware`), npos when there is none.
size_t first_record_end(BytesView text, char eol, BytesView delim, bool quote_aware);

// A UTF-8 byte-order mark opening a file is no part of its first record, as
// a CSV reader skips it.
inline constexpr BytesView UTF8_BOM{"\xEF\xBB\xBF", 3};
inline BytesView without_bom(BytesView text) {
  return text.starts_with(UTF8_BOM) ? text.substr(UTF8_BOM.size()) : text;
}

}  // namespace qv5
