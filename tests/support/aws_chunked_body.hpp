// An aws-chunked body as an S3 SDK writes one, for tests of the readers of
// that framing: the payload in chunks, each line's extension (a chunk
// signature) and the trailer's signature made by the caller.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace qv5::test {

// `payload` in chunks of `size` bytes and a last empty one; `extension`,
// where given, makes each chunk line's ";..." from the chunk's number and
// bytes; then the `trailer` lines and, where `trailer_signature` gives one
// for the trailer's fields (each "line\n"), the x-amz-trailer-signature line.
inline std::string aws_chunked_body(
    const std::string& payload, size_t size,
    const std::function<std::string(int n, const std::string& data)>& extension = {},
    const std::vector<std::string>& trailer = {},
    const std::function<std::string(const std::string& canonical)>& trailer_signature = {}) {
  std::string out;
  int n = 0;
  for (size_t at = 0;; at += size, ++n) {
    const std::string data = payload.substr(std::min(at, payload.size()), size);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", data.size());
    out += hex;
    if (extension) out += ";" + extension(n, data);
    out += "\r\n";
    if (data.empty()) break;
    out += data + "\r\n";
  }
  std::string canonical;
  for (const std::string& line : trailer) {
    out += line + "\r\n";
    canonical += line + "\n";
  }
  if (trailer_signature) {
    const std::string sig = trailer_signature(canonical);
    if (!sig.empty()) out += "x-amz-trailer-signature:" + sig + "\r\n";
  }
  return out + "\r\n";
}

}  // namespace qv5::test
