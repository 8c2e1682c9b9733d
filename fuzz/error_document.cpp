// The error document a server sends with a refusal, whose code and message
// an HTTPError carries: whatever the body holds, it is read without a crash,
// and a code it takes is a name.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/http_client.hpp"
#include "fuzz/support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv5::ErrorDocument said = qv5::error_document(qv5::fuzz::input(data, size));
  const bool name = std::all_of(said.code.begin(), said.code.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
  if (!name || said.code.size() > 64 || (said.code.empty() && !said.message.empty())) std::abort();
  return 0;
}
