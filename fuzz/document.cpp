// The page builder's text extraction from PDF ("%PDF" at the start) and Word
// documents (anything else, read as a zip).
#include <exception>

#include "apps/page/inputs.hpp"
#include "fuzz/support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv5::fuzz::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv5::BytesView bytes = qv5::fuzz::input(data, size);
  const std::string in = qv5::fuzz::input_file(bytes, bytes.starts_with("%PDF") ? ".pdf" : ".docx");
  qv5::detail::DocumentLimits limits;
  limits.max_document_xml = uint64_t{16} << 20;
  try {
    const qv5::detail::DocumentTable table = qv5::detail::extract_document(in, limits);
    ::unlink(table.first.c_str());
  } catch (const std::exception&) {
  }
  return 0;
}
