// SHA-256 (OpenSSL): an incremental digest and one-shot helpers, and SHA-1
// for names that must match other tools (cache file names), never for trust.
// Every failure of the library is an Error, never a wrong digest.
#pragma once

#include <string>

#include "core/bytes.hpp"

namespace qv5 {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(BytesView data);
  Bytes digest();  // 32 bytes; ends the context

 private:
  void* ctx_;
};

Bytes sha256_digest(BytesView data);
std::string sha256_hex(BytesView data);  // lower-case hexadecimal
// The lower-case hexadecimal digest of a file, read a block at a time.
std::string sha256_file_hex(const std::string& path);

std::string sha1_hex(BytesView data);  // 40 lower-case hexadecimal digits

}  // namespace qv5
