/*
 * Decodes escaped text into the characters it stands for, and encodes raw bytes as text fit for
 * reports, JSON or HTML. decode_delimiter runs unicode_escape_decode and narrows its code points
 * to bytes; the backslash decoder and percent_decode both read digits through hex_value. A
 * malformed backslash escape ends in fail, which throws with byte positions, while percent_decode
 * leaves a malformed escape in place as text. No function keeps state between calls.
 */
#include "core/escape.hpp"

#include <cstdio>

#include "core/errors.hpp"
#include "core/unicode.hpp"

namespace qv5 {

namespace {

// The message names the last byte inclusively, hence end - 1: for a text that is just \x4, start
// is 0 and end is 3, giving "bytes in position 0-2". A lone trailing backslash is one byte long
// and gets the singular form.
[[noreturn]] void fail(size_t start, size_t end, const char* reason) {
  // end is one past the last byte of the failing escape.
  std::string msg = "'unicodeescape' codec can't decode ";
  char buf[64];
  if (end <= start + 1) {
    std::snprintf(buf, sizeof buf, "byte 0x5c in position %zu: ", start);
  } else {
    std::snprintf(buf, sizeof buf, "bytes in position %zu-%zu: ", start, end - 1);
  }
  throw UnicodeDecodeError(msg + buf + reason);
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  // Escapes are collected before they are checked because one character may span several: %C3%A9
  // has to reach utf8_sanitize as two bytes together. A literal byte ends the run, so it never
  // completes a sequence begun by escapes.
  std::string run;  // the bytes of the current run of escapes
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // Decoded bytes are not scanned again: %2541 gives %41, not A.
      run.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 3;
      continue;
    }
    if (!run.empty()) {
      out += utf8_sanitize(run);
      run.clear();
    }
    out.push_back(text[i++]);
  }
  if (!run.empty()) out += utf8_sanitize(run);
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index outside kDigits.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::u32string unicode_escape_decode(std::string_view s, CharNameLookup lookup_name) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c != '\\') {
      // c is unsigned, so byte 0xE9 becomes U+00E9 rather than a sign-extended value.
      out.push_back(c);
      ++i;
      continue;
    }
    const size_t start = i;
    if (i + 1 >= s.size()) fail(start, start + 1, "\\ at end of string");
    char e = s[i + 1];
    // From here i stands just after the escape letter, and each case that reads more must leave i
    // after the last byte it used.
    i += 2;
    switch (e) {
      case '\n': break;
      case '\\': out.push_back(U'\\'); break;
      case '\'': out.push_back(U'\''); break;
      case '"': out.push_back(U'"'); break;
      case 'a': out.push_back(0x07); break;
      case 'b': out.push_back(0x08); break;
      case 'f': out.push_back(0x0C); break;
      case 'n': out.push_back(0x0A); break;
      case 'r': out.push_back(0x0D); break;
      case 't': out.push_back(0x09); break;
      case 'v': out.push_back(0x0B); break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        char32_t v = static_cast<char32_t>(e - '0');
        // At most two more digits are taken, so \1234 is octal 123 (the letter S) followed by a
        // plain 4. The largest value is \777, or 0x1FF, which decode_delimiter then refuses.
        for (int k = 0; k < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k, ++i)
          v = v * 8 + static_cast<char32_t>(s[i] - '0');
        out.push_back(v);
        break;
      }
      case 'x':
      case 'u':
      case 'U': {
        const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        const char* what = e == 'x'   ? "truncated \\xXX escape"
                           : e == 'u' ? "truncated \\uXXXX escape"
                                      : "truncated \\UXXXXXXXX escape";
        uint32_t v = 0;
        for (size_t k = 0; k < digits; ++k, ++i) {
          int h = i < s.size() ? hex_value(s[i]) : -1;
          // i is the first position without a digit, so the reported range stops just before it.
          // Eight digits fill 32 bits exactly, so v cannot overflow before the range check below.
          if (h < 0) fail(start, i, what);
          v = v * 16 + static_cast<uint32_t>(h);
        }
        if (v > 0x10FFFF) fail(start, i, "illegal Unicode character");
        out.push_back(static_cast<char32_t>(v));
        break;
      }
      case 'N': {
        if (!lookup_name) {
          // Without a name table \N is no escape: both characters stay.
          out.push_back(U'\\');
          out.push_back(U'N');
          break;
        }
        if (i >= s.size() || s[i] != '{') fail(start, i, "malformed \\N character escape");
        size_t close = s.find('}', i + 1);
        // An unclosed name is reported up to the end of the text, an empty one up to and including
        // its brace.
        if (close == std::string_view::npos || close == i + 1)
          fail(start, close == std::string_view::npos ? s.size() : close + 1,
               "malformed \\N character escape");
        long cp = lookup_name(s.substr(i + 1, close - i - 1));
        if (cp < 0) fail(start, close + 1, "unknown Unicode character name");
        out.push_back(static_cast<char32_t>(cp));
        i = close + 1;
        break;
      }
      default:
        out.push_back(U'\\');
        out.push_back(static_cast<unsigned char>(e));
        break;
    }
  }
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned c = static_cast<unsigned char>(text[i]);
    // In UTF-8 the C1 controls are 0xC2 followed by 0x80 to 0x9F. The pair must be matched whole,
    // since those second bytes also occur inside ordinary characters.
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80;
    if (c >= 0x20 && c != 0x7F && !c1) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // The second byte equals the code point, so the pair C2 85 is consumed together and printed as
    // \x85.
    if (c1) c = static_cast<unsigned char>(text[++i]);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      static const char digits[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string name_text(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp;
    size_t len;
    if (utf8_next(bytes, pos, cp, len)) {
      out.append(bytes.substr(pos, len));
      pos += len;
      continue;
    }
    // Only one byte is given up before decoding is tried again, so a valid character right after a
    // bad byte is kept.
    const unsigned c = static_cast<unsigned char>(bytes[pos++]);
    out += "\\x";
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input means the & of an inserted entity is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string decode_delimiter(std::string_view text, CharNameLookup lookup_name) {
  std::u32string cps = unicode_escape_decode(text, lookup_name);
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) {
    // The check comes before the narrowing cast, which would otherwise silently turn U+0141 into
    // the byte 0x41.
    if (cp > 0xFF) {
      char buf[96];
      std::snprintf(buf, sizeof buf,
                    "delimiter character U+%04X cannot occur in input read one byte per character",
                    static_cast<unsigned>(cp));
      throw ValueError(buf);
    }
    out.push_back(static_cast<char>(cp));
  }
  return out;
}

}  // namespace qv5
