// Header sniffing: is the first line of a delimited file a row of labels?
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>

#include "apps/page/inputs.hpp"
#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/unicode.hpp"

namespace qv5::detail {

namespace {

// The first record of the file without its line end and without a
// byte-order mark, cut where the table's container cuts it (record_end_of,
// first_record_end), and whether anything follows it. Absent when the file
// cannot be read.
struct FirstLine {
  std::string text;
  bool has_second = false;
};

std::optional<FirstLine> read_first_line(const std::string& path, std::string_view delim, bool quote_aware) {
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return std::nullopt;
  }
  // The line end is the whole file's, settled by the first LF outside
  // quotes; the head read grows until it holds the first record and a byte
  // past it, so a file of ordinary lines is read no further than its head.
  char eol = '\n';
  Bytes file;
  size_t end = BytesView::npos;
  BytesView text;
  try {
    eol = record_end_of_file(path, delim, quote_aware);
    for (size_t want = size_t(1) << 16;; want *= 2) {
      file = read_head(path, want);
      text = without_bom(file);
      end = first_record_end(text, eol, delim, quote_aware);
      if ((end != BytesView::npos && end + 1 < text.size()) || file.size() < want) break;
    }
  } catch (const OSError&) {
    return std::nullopt;
  }
  FirstLine out;
  out.has_second = end != BytesView::npos && end + 1 < text.size();
  out.text = Bytes(text.substr(0, end));
  // A CR LF pair ends the record as a whole.
  if (end != BytesView::npos && text[end] == '\n' && out.text.ends_with('\r')) out.text.pop_back();
  return out;
}

// The ASCII form of a number text: other scripts' blanks become spaces and
// their decimal digits ASCII digits; any other non-ASCII character fails.
std::optional<std::string> to_ascii_number_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len;
    if (!utf8_next(s, i, cp, len)) return std::nullopt;
    i += len;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (is_space_cp(cp)) {
      out.push_back(' ');
    } else if (u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER) {
      out.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp))));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_nocase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// sign? (digits ("." digits?)? | "." digits) (e sign? digits)? | sign? inf|infinity|nan
bool is_float_literal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view rest = s.substr(i);
  if (equals_nocase(rest, "inf") || equals_nocase(rest, "infinity") || equals_nocase(rest, "nan")) return true;
  size_t digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

bool is_number(std::string_view s) {
  const std::optional<std::string> ascii = to_ascii_number_text(s);
  if (!ascii) return false;
  // An underscore needs a digit on both sides, and is then dropped.
  std::string text;
  text.reserve(ascii->size());
  char prev = '\0';
  for (const char c : *ascii) {
    if (c == '_') {
      if (!is_ascii_digit(prev)) return false;
    } else {
      if (prev == '_' && !is_ascii_digit(c)) return false;
      text.push_back(c);
    }
    prev = c;
  }
  if (prev == '_') return false;
  // Only the ASCII blanks are trimmed: the separator controls 1C-1F stay and fail.
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return is_float_literal(std::string_view(text).substr(b, e - b));
}

std::optional<std::vector<std::string>> sniff_header(const std::string& path, std::string_view delim,
                                                     bool quote_aware) {
  if (delim.empty()) throw ValueError("empty separator");
  std::optional<FirstLine> first = read_first_line(path, delim, quote_aware);
  if (!first || !first->has_second) return std::nullopt;
  const std::string line = utf8_sanitize(first->text);
  std::vector<std::string> labels;
  if (quote_aware) {
    for (BytesView field : split_quote_aware(line, delim)) {
      const BytesView inner = strip_utf8(field);
      if (inner.size() >= 2 && inner.front() == '"' && inner.back() == '"') {
        std::string label;
        const BytesView body = inner.substr(1, inner.size() - 2);
        for (size_t k = 0; k < body.size(); ++k) {
          label.push_back(body[k]);
          if (body[k] == '"' && k + 1 < body.size() && body[k + 1] == '"') ++k;
        }
        labels.push_back(std::move(label));
      } else {
        labels.emplace_back(field);
      }
    }
  } else {
    size_t start = 0;
    for (;;) {
      const size_t at = line.find(delim, start);
      const std::string_view field = std::string_view(line).substr(start, at == std::string::npos ? at : at - start);
      labels.emplace_back(field);
      if (at == std::string::npos) break;
      start = at + delim.size();
    }
  }
  if (labels.size() < 2) return std::nullopt;
  for (std::string& f : labels) {
    const std::string_view trimmed = strip_utf8(f);
    if (trimmed.empty() || is_number(f)) return std::nullopt;
    f = std::string(trimmed);
  }
  return labels;
}

}  // namespace qv5::detail
