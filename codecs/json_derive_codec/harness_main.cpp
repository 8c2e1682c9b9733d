// json_derive_codec_harness [input.ndjson [preset [max_lines]]]
//
// Encodes an NDJSON file with the derive codec, packs the streams into a
// stream blob, decodes it with a fresh codec and reports the sizes beside
// plain xz at the same preset.
#include <iostream>

#include "codecs/json_derive_codec/json_derive_codec.hpp"
#include "core/program.hpp"

int main(int argc, char** argv) {
  // A setting that cannot be honoured stops the program before anything, help included.
  if (const int status = qv5::refuse_unusable_settings()) return status;
  if (qv5::answered_help(argc, argv, "usage: json_derive_codec_harness [input.ndjson [preset [max_lines]]]")) return 0;
  return qv5::shred::harness_main(argc, argv, [](const std::string& path, uint32_t preset,
                                                 std::optional<int64_t> max_lines) {
    qv5::derive_run(path, preset, max_lines, std::cout);
  });
}
