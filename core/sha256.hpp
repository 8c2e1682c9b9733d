// SHA-256 (OpenSSL): an incremental digest and one-shot helpers, HMAC-SHA256
// for request signatures, and SHA-1 and MD5 for names and tags that must
// match other tools (cache file names, S3 entity tags), never for trust.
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
  // The digest of what was hashed so far and then `more`, the context going
  // on as if neither were asked: it costs `more` and one step of finishing,
  // whatever was hashed before.
  Bytes digest_so_far(BytesView more = {}) const;

 private:
  void* ctx_;
};

Bytes sha256_digest(BytesView data);
std::string sha256_hex(BytesView data);  // lower-case hexadecimal
// The lower-case hexadecimal digest of a file, read 1 MiB at a time; with
// `length`, how many bytes that read hashed.
std::string sha256_file(const std::string& path, uint64_t* length = nullptr);
// The same of a file open at `fd`, read from its start whatever its offset
// (pread; a pipe as it comes); errors name `path`.
std::string sha256_fd(int fd, const std::string& path, uint64_t* length = nullptr);
// Hashes into `h` the bytes of the file open at `fd` from its start, as
// sha256_fd reads them, up to `limit` of them; returns how many it read
// (fewer when the file ends first).
uint64_t sha256_update_fd(Sha256& h, int fd, const std::string& path, uint64_t limit);

std::string sha1_hex(BytesView data);  // 40 lower-case hexadecimal digits
std::string md5_hex(BytesView data);   // 32 lower-case hexadecimal digits

// HMAC-SHA256 of `message` under `key`: 32 bytes.
Bytes hmac_sha256(BytesView key, BytesView message);

}  // namespace qv5
