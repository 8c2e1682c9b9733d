/*
 * Encodes UTF-8 text to one byte per character, decoding a sequence at a time and throwing at the
 * first character above U+00FF with a message that covers the whole run it opens.
 */
#include "core/latin1.hpp"

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/unicode.hpp"

namespace qv5 {

std::string latin1_encode_error_message(char32_t first, size_t position, size_t run_length) {
  if (run_length > 1)
    return fmt::format("'latin-1' codec can't encode characters in position {}-{}: "
                       "ordinal not in range(256)",
                       position, position + run_length - 1);
  std::string ch = first <= 0xFFFF ? fmt::format("\\u{:04x}", static_cast<uint32_t>(first))
                                   : fmt::format("\\U{:08x}", static_cast<uint32_t>(first));
  return fmt::format("'latin-1' codec can't encode character '{}' in position {}: "
                     "ordinal not in range(256)",
                     ch, position);
}

Bytes encode_latin1(std::string_view utf8) {
  Bytes out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned char b = byte_at(utf8, i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp;
    size_t len;
    if (!utf8_next(utf8, i, cp, len)) {
      // Only one byte is consumed, so decoding resumes at the byte right after the malformed one.
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (cp <= 0xFF) {
      out.push_back(static_cast<char>(cp));
      i += len;
      continue;
    }
    // Collect the run of unencodable characters for the message.
    size_t position = out.size();
    // The loop below overwrites cp, so the character for the message is saved here. out.size()
    // serves as its position because each earlier character or stray byte wrote exactly one byte.
    char32_t first = cp;
    size_t run = 0;
    // The first pass decodes the same character again, so run ends up at least 1.
    while (i < utf8.size() && utf8_next(utf8, i, cp, len) && cp > 0xFF) {
      ++run;
      i += len;
    }
    throw UnicodeEncodeError(latin1_encode_error_message(first, position, run));
  }
  return out;
}

}  // namespace qv5
