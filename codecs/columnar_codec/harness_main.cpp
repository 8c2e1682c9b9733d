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
#include "core/escape.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"

namespace {
const char* const kUsage = "usage: columnar_codec_harness INPUT [DELIMITER] [MAX_LINES|-] [quoted]\n";
}

int main(int argc, char** argv) {
  // A setting that cannot be honoured stops the program before anything, help included.
  if (const int status = qv5::refuse_unusable_settings()) return status;
  if (qv5::answered_help(argc, argv, kUsage)) return 0;
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    std::string path = argv[1];
    std::string delim = argc > 2 ? qv5::decode_delimiter(argv[2]) : ",";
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
  } catch (const std::exception& e) {
    qv5::err_line("error: " + qv5::error_sentence(e));
    return qv5::error_status(e);
  }
  return 0;
}
