// A Word document of a few dozen kilobytes whose one run holds 64 MiB of
// text, made with libzip: the input whose reading and table the page's
// bounds are measured on.
#pragma once

#include <zip.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace qv5::test {

struct LongWordDocument {
  // The size the zip declares for word/document.xml.
  uint64_t declared = 0;
  // The text of its one row, as the document table holds it.
  std::string text;
};

inline LongWordDocument write_long_word_document(const std::string& path, uint64_t run_bytes = uint64_t(64) << 20) {
  const std::string sentence = "The quick brown fox jumps over the lazy dog near the river bank. ";
  std::string xml = "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
                    "<w:p><w:r><w:t>";
  const size_t text_at = xml.size();
  xml.reserve(xml.size() + run_bytes + sentence.size() + 64);
  while (xml.size() - text_at < run_bytes) xml += sentence;
  LongWordDocument doc;
  doc.text = xml.substr(text_at, xml.size() - text_at - 1);  // the trailing blank is not kept
  xml += "</w:t></w:r></w:p></w:body></w:document>";
  doc.declared = xml.size();
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("cannot create " + path);
  const std::string types = "<Types/>";
  for (const auto& [name, data] : {std::pair<const char*, const std::string*>{"[Content_Types].xml", &types},
                                   {"word/document.xml", &xml}}) {
    zip_source_t* src = zip_source_buffer(za, data->data(), data->size(), 0);
    if (!src || zip_file_add(za, name, src, ZIP_FL_OVERWRITE) < 0) {
      zip_discard(za);
      throw std::runtime_error("cannot add " + std::string(name) + " to " + path);
    }
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    throw std::runtime_error("cannot write " + path);
  }
  return doc;
}

}  // namespace qv5::test
