// columnar_codec_harness INPUT [DELIMITER] [MAX_LINES|-] [quoted]
//
// Runs the columnar codec's benchmark on one file and prints its report line.
// The delimiter takes backslash escapes (\t, \x1f, \u00a6, ...); the fourth
// argument switches quote-aware parsing on when it is 1, q, quoted or true.
#include <cstdio>
#include <limits>
#include <string>

#include "codecs/columnar_codec/columnar_codec.hpp"
#include "core/errors.hpp"
#include "core/numfmt.hpp"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Resolves backslash escapes; every other byte is one character. The result
// is one byte per character, so a code point above 0xFF cannot be a delimiter.
std::string unescape(const std::string& arg) {
  std::u32string cps;
  for (size_t i = 0; i < arg.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(arg[i]);
    if (c != '\\') {
      cps.push_back(c);
      continue;
    }
    if (++i >= arg.size()) throw qv5::ValueError("\\ at end of string");
    char e = arg[i];
    switch (e) {
      case 't': cps.push_back('\t'); break;
      case 'n': cps.push_back('\n'); break;
      case 'r': cps.push_back('\r'); break;
      case 'a': cps.push_back('\a'); break;
      case 'b': cps.push_back('\b'); break;
      case 'f': cps.push_back('\f'); break;
      case 'v': cps.push_back('\v'); break;
      case '\\': case '\'': case '"': cps.push_back(static_cast<unsigned char>(e)); break;
      case 'x': case 'u': case 'U': {
        size_t want = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
        char32_t v = 0;
        for (size_t k = 0; k < want; ++k) {
          int h = i + 1 < arg.size() ? hex_value(arg[i + 1]) : -1;
          if (h < 0) throw qv5::ValueError(std::string("truncated \\") + e + " escape");
          v = v * 16 + static_cast<char32_t>(h);
          ++i;
        }
        if (v > 0x10FFFF) throw qv5::ValueError("illegal Unicode character");
        cps.push_back(v);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          char32_t v = static_cast<char32_t>(e - '0');
          for (int k = 0; k < 2 && i + 1 < arg.size() && arg[i + 1] >= '0' && arg[i + 1] <= '7'; ++k)
            v = v * 8 + static_cast<char32_t>(arg[++i] - '0');
          cps.push_back(v);
        } else {
          // Not an escape: the backslash stays, and so does the character.
          cps.push_back('\\');
          cps.push_back(static_cast<unsigned char>(e));
        }
    }
  }
  std::string out;
  for (size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] > 0xFF) {
      char buf[160];
      std::snprintf(buf, sizeof buf,
                    "'latin-1' codec can't encode character '\\u%04x' in position %zu: ordinal "
                    "not in range(256)",
                    static_cast<unsigned>(cps[i]), i);
      throw qv5::ValueError(buf);
    }
    out.push_back(static_cast<char>(cps[i]));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: columnar_codec_harness INPUT [DELIMITER] [MAX_LINES|-] [quoted]\n");
    return 2;
  }
  try {
    std::string path = argv[1];
    std::string delim = argc > 2 ? unescape(argv[2]) : ",";
    std::optional<int64_t> max_lines;
    if (argc > 3 && std::string(argv[3]) != "-") {
      qv5::BigInt v = qv5::parse_py_int_or_throw(argv[3]);
      // Limits beyond 64 bits behave like the nearest 64-bit one.
      if (auto s = v.to_int64())
        max_lines = *s;
      else
        max_lines = v.sign() < 0 ? std::numeric_limits<int64_t>::min()
                                 : std::numeric_limits<int64_t>::max();
    }
    bool qa = false;
    if (argc > 4) {
      std::string q = argv[4];
      qa = q == "1" || q == "q" || q == "quoted" || q == "true";
    }
    qv5::run(path, delim, 9, max_lines, qa);
  } catch (const qv5::Error& e) {
    std::fprintf(stderr, "columnar_codec_harness: %s\n", e.describe().c_str());
    return 1;
  }
  return 0;
}
