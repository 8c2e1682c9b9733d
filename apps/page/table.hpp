// Pieces the document extractors share: the extension rule and the writer of
// the temporary tab-separated tables (layout in inputs.hpp).
#pragma once

#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/page/inputs.hpp"
#include "core/files.hpp"

namespace qv5::detail {

// Hands each text row of a document (its number and its text) to `row` as
// it is read, in order, and returns the two column names extract_document
// writes; no row when the document has no text. Throws what
// extract_document throws for an unreadable document (after some rows were
// handed out, perhaps).
using RowSink = std::function<void(std::string_view number, std::string_view text)>;
std::vector<std::string> document_rows(const std::string& src, const DocumentLimits& limits, const RowSink& row);

// The last path component's extension from its last "." on, lower-cased;
// empty when that dot is one of the component's leading dots or is missing.
std::string document_extension(const std::string& path);
// The text after the last "/" (all of it when there is none).
std::string last_component(const std::string& path);

// Removes a file the builder was handed (a document table) on every way out
// of the scope that uses it.
class Unlink {
 public:
  explicit Unlink(std::string path) : path_(std::move(path)) {}
  ~Unlink() { ::unlink(path_.c_str()); }
  Unlink(const Unlink&) = delete;
  Unlink& operator=(const Unlink&) = delete;

 private:
  std::string path_;
};

// Writes the lines of a table to a new private ".tsv" file in the temporary
// directory as they come, a buffer at a time; finish() hands over its path.
// Until then the file is this writer's: it is removed when the writer goes
// (a failed write or read included), so the caller never learns a path it
// would have to clean up.
class TsvWriter {
 public:
  // The header line is written unless `head` is TableHead::none.
  explicit TsvWriter(const std::vector<std::string>& header, TableHead head = TableHead::names);
  // One line: TAB, CR and LF inside a cell become blanks, and bytes that
  // are not UTF-8 U+FFFD.
  void row(std::initializer_list<std::string_view> cells);
  // The length of the table so far, and back to such a length: the lines
  // written since are dropped.
  uint64_t mark() const { return flushed_ + buffer_.size(); }
  void rewind(uint64_t mark);
  std::string finish();

 private:
  void flush();

  TempFile file_;
  std::string buffer_;
  uint64_t flushed_ = 0;
};

}  // namespace qv5::detail
