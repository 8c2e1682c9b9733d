// Helpers shared by the log codec tests.
#pragma once

#include <string>
#include <vector>

#include "codecs/log_template_codec/log_template_codec.hpp"
#include "core/lines.hpp"

namespace qv5::logtest {

inline std::string fixture(const std::string& name) {
  return std::string(QV5_SOURCE_DIR) + "/tests/data/log/" + name;
}

inline std::vector<BytesView> split_lines(BytesView text) {
  std::vector<BytesView> out;
  split_at_newlines(text, out);
  return out;
}

// A mixed application log of `n` lines: several formats interleaved, with
// ids, addresses and durations that change from line to line.
inline std::string app_log(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const std::string k = std::to_string(i), ms = std::to_string((i * 37) % 900 + 3);
    switch (i % 4) {
      case 0:
        out += "2024-03-01 12:00:" + std::to_string(10 + i % 50) + ",101 [worker-" + std::to_string(i % 8) +
               "] INFO  com.example.Jobs - job " + k + " finished in " + ms + " ms\n";
        break;
      case 1:
        out += "10.0." + std::to_string(i % 7) + "." + std::to_string(i % 250) +
               " - - [01/Mar/2024:12:00:00 +0000] \"GET /api/items/" + k + " HTTP/1.1\" 200 " + ms +
               "\n";
        break;
      case 2:
        out += "ts=" + k + " level=info svc=billing msg=\"charged\" invoice=INV-" + k + " took=" + ms + "ms\n";
        break;
      default:
        out += "Mar  1 12:00:00 web01 app[" + std::to_string(400 + i % 5) + "]: cache hit ratio " + ms + "\n";
    }
  }
  return out;
}

}  // namespace qv5::logtest
