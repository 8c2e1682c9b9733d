// Pieces the document extractors share: the extension rule and the writer of
// the temporary tab-separated tables (layout in inputs.hpp).
#pragma once

#include <unistd.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/page/inputs.hpp"

namespace qv5::detail {

// A document's text rows (number, text) and its two column names, as
// extract_document writes them; no rows when the document has no text.
// Throws what extract_document throws for an unreadable document.
struct DocumentText {
  std::vector<std::string> cols;
  std::vector<std::pair<std::string, std::string>> rows;
};
DocumentText document_text(const std::string& src, const DocumentLimits& limits);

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

// Gathers the lines of a table in memory; finish() writes them to a new
// private ".tsv" file in the temporary directory and hands over its path.
// Until then no file exists, and a failed write removes the file again: the
// caller never learns a path it would have to clean up.
class TsvWriter {
 public:
  explicit TsvWriter(const std::vector<std::string>& header);
  // One line: TAB, CR and LF inside a cell become blanks.
  void row(std::initializer_list<std::string_view> cells);
  std::string finish();

 private:
  std::string text_;
};

}  // namespace qv5::detail
