// sshd_log_codec_harness [input.log [templates.csv [preset]]]
//
// Encodes an sshd log with the syslog template codec, packs the streams into
// a stream blob, decodes it again and compares the size with plain xz at the
// same preset. Exits 0 after a completed run (whether or not the round trip
// was exact) and 1 on an error.
#include <cstdio>
#include <iostream>
#include <string>

#include "codecs/sshd_log_codec/sshd_log_codec.hpp"
#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"

int main(int argc, char** argv) {
  using namespace qv5;
  // A setting that cannot be honoured stops the program before anything, help included.
  if (const int status = refuse_unusable_settings()) return status;
  if (answered_help(argc, argv, "usage: sshd_log_codec_harness [input.log [templates.csv [preset]]]")) return 0;
  try {
    std::string input = argc > 1 ? argv[1] : "data_sets/SSH.log";
    std::string templates = argc > 2 ? argv[2] : "data_sets/OpenSSH_2k.log_templates.csv";
    uint32_t preset = 9;
    if (argc > 3) {
      BigInt value = parse_py_int_or_throw(argv[3]);
      auto small = value.to_int64();
      if (!small || *small < 0 || *small > UINT32_MAX)
        throw LZMAError("Invalid or unsupported options");
      preset = static_cast<uint32_t>(*small);
    }
    ssh::run(input, templates, preset, std::cout);
    return 0;
  } catch (const std::exception& e) {
    err_line("error: " + error_sentence(e));
    return error_status(e);
  }
}
