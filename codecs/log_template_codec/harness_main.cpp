// log_template_codec_harness INPUT [PRESET [MAX_LINES]]
//
// Encodes a log with the auto-templating codec, packs the streams into a
// stream blob, decodes it again and compares the size with plain xz at the
// same preset. A line limit of 0 means the whole file. Exits 0 after a
// completed report (lossless or not), 1 on an error, 2 on a usage error.
#include <cstdio>
#include <iostream>
#include <string>

#include "codecs/log_template_codec/log_template_codec.hpp"
#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"

int main(int argc, char** argv) {
  using namespace qv5;
  const char* const usage = "usage: log_template_codec_harness INPUT [PRESET [MAX_LINES]]\n";
  // A setting that cannot be honoured stops the program before anything, help included.
  if (const int status = refuse_unusable_settings()) return status;
  if (answered_help(argc, argv, usage)) return 0;
  if (argc < 2) {
    std::fputs(usage, stderr);
    return 2;
  }
  try {
    uint32_t preset = 9;
    std::optional<int64_t> max_lines;
    if (argc > 2) {
      const int64_t p = parse_py_int_clamped(argv[2]);
      // The xz library knows the levels 0 to 9 only.
      if (p < 0 || p > 9) throw LZMAError("Invalid or unsupported options");
      preset = static_cast<uint32_t>(p);
    }
    if (argc > 3) {
      const int64_t m = parse_py_int_clamped(argv[3]);
      if (m != 0) max_lines = m;
    }
    logtpl::run(argv[1], preset, max_lines, std::cout);
    return 0;
  } catch (const std::exception& e) {
    err_line("error: " + error_sentence(e));
    return error_status(e);
  }
}
