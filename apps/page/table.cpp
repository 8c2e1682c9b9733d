/*
 * Gathers table rows in memory and spills them to a temporary file, so a position in the table is
 * the count of flushed bytes plus an offset into the buffer. Rewinding depends on that split, and
 * finish() comes last because it closes the file.
 */
#include "apps/page/table.hpp"

#include <unistd.h>

#include <algorithm>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/unicode.hpp"

namespace qv5::detail {

// A path that ends in "/" gives an empty string.
std::string last_component(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {
constexpr size_t kTableBuffer = size_t(1) << 20;
}  // namespace

TsvWriter::TsvWriter(const std::vector<std::string>& header, TableHead head) : file_(".tsv", "tmp") {
  if (head == TableHead::none) return;
  for (size_t i = 0; i < header.size(); ++i) {
    if (i) buffer_.push_back('\t');
    buffer_.append(header[i]);
  }
  buffer_.push_back('\n');
}

void TsvWriter::row(std::initializer_list<std::string_view> cells) {
  bool first = true;
  for (std::string_view cell : cells) {
    if (!first) buffer_.push_back('\t');
    first = false;
    const std::string clean = utf8_valid(cell) ? std::string() : utf8_sanitize(cell);
    // `cell` may now view `clean`, which therefore has to live until the loop below ends.
    if (!clean.empty()) cell = clean;
    for (char c : cell) {
      buffer_.push_back(c == '\t' || c == '\r' || c == '\n' ? ' ' : c);
      // The check runs per byte, so a flush can fall in the middle of a cell.
      if (buffer_.size() >= kTableBuffer) flush();
    }
  }
  buffer_.push_back('\n');
  if (buffer_.size() >= kTableBuffer) flush();
}

void TsvWriter::flush() {
  file_.write(buffer_);
  flushed_ += buffer_.size();
  buffer_.clear();
}

void TsvWriter::rewind(uint64_t mark) {
  if (mark >= flushed_) {
    // With 100 bytes flushed and 20 buffered, mark 110 keeps 10; a mark past the end changes
    // nothing.
    buffer_.resize(static_cast<size_t>(std::min<uint64_t>(mark - flushed_, buffer_.size())));
    return;
  }
  buffer_.clear();
  // ftruncate leaves the file offset alone, hence the seek back to the new end.
  if (::ftruncate(file_.fd(), static_cast<off_t>(mark)) != 0 ||
      ::lseek(file_.fd(), static_cast<off_t>(mark), SEEK_SET) < 0)
    throw_os_error(file_.path());
  flushed_ = mark;
}

std::string TsvWriter::finish() {
  flush();
  file_.close();
  return file_.release();
}

}  // namespace qv5::detail
