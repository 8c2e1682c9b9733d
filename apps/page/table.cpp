#include "apps/page/table.hpp"

#include "core/files.hpp"

namespace qv5::detail {

std::string last_component(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

TsvWriter::TsvWriter(const std::vector<std::string>& header) {
  for (size_t i = 0; i < header.size(); ++i) {
    if (i) text_.push_back('\t');
    text_.append(header[i]);
  }
  text_.push_back('\n');
}

void TsvWriter::row(std::initializer_list<std::string_view> cells) {
  bool first = true;
  for (std::string_view cell : cells) {
    if (!first) text_.push_back('\t');
    first = false;
    for (char c : cell) text_.push_back(c == '\t' || c == '\r' || c == '\n' ? ' ' : c);
  }
  text_.push_back('\n');
}

std::string TsvWriter::finish() {
  TempFile file(".tsv", "tmp");
  file.write(text_);
  file.close();
  return file.release();
}

}  // namespace qv5::detail
