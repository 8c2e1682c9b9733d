#include "core/sha256.hpp"

// The digests come from Nettle: a small C library that picks the CPU's SHA
// extensions at run time, as fast here as OpenSSL's and far cheaper to load
// (OpenSSL's libcrypto resolves thousands of symbols when a program starts,
// more than the whole of a short decompress).
#include <fcntl.h>
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <unistd.h>
// Nettle names its functions through macros; this one would rename ours.
#undef sha256_digest

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/unique_fd.hpp"

namespace qv5 {

Sha256::Sha256() : ctx_(new sha256_ctx) { sha256_init(static_cast<sha256_ctx*>(ctx_)); }

Sha256::~Sha256() { delete static_cast<sha256_ctx*>(ctx_); }

void Sha256::update(BytesView data) {
  sha256_update(static_cast<sha256_ctx*>(ctx_), data.size(), reinterpret_cast<const uint8_t*>(data.data()));
}

Bytes Sha256::digest() {
  uint8_t md[SHA256_DIGEST_SIZE];
  nettle_sha256_digest(static_cast<sha256_ctx*>(ctx_), sizeof md, md);
  return Bytes(reinterpret_cast<const char*>(md), sizeof md);
}

Bytes Sha256::digest_so_far(BytesView more) const {
  sha256_ctx copy = *static_cast<const sha256_ctx*>(ctx_);
  sha256_update(&copy, more.size(), reinterpret_cast<const uint8_t*>(more.data()));
  uint8_t md[SHA256_DIGEST_SIZE];
  nettle_sha256_digest(&copy, sizeof md, md);
  return Bytes(reinterpret_cast<const char*>(md), sizeof md);
}

Bytes sha256_digest(BytesView data) {
  Sha256 h;
  h.update(data);
  return h.digest();
}

std::string sha256_hex(BytesView data) { return hex_encode(sha256_digest(data)); }

std::string sha256_file(const std::string& path, uint64_t* length) {
  const UniqueFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (owned.get() < 0) throw_os_error(path);
  return sha256_fd(owned.get(), path, length);
}

uint64_t sha256_update_fd(Sha256& h, int fd, const std::string& path, uint64_t limit) {
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(limit, uint64_t(1) << 20)));
  uint64_t total = 0;
  bool piped = false;  // a pipe has no offset to read at: read as it comes
  while (total < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - total));
    const ssize_t n = piped ? ::read(fd, buf.data(), want) : ::pread(fd, buf.data(), want, static_cast<off_t>(total));
    if (n < 0 && errno == ESPIPE && !piped && total == 0) {
      piped = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(path);
    if (n == 0) break;
    h.update(BytesView(buf.data(), static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
  }
  return total;
}

std::string sha256_fd(int fd, const std::string& path, uint64_t* length) {
  Sha256 h;
  const uint64_t total = sha256_update_fd(h, fd, path, UINT64_MAX);
  if (length) *length = total;
  return hex_encode(h.digest());
}

std::string sha1_hex(BytesView data) {
  sha1_ctx c;
  sha1_init(&c);
  sha1_update(&c, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  uint8_t md[SHA1_DIGEST_SIZE];
  sha1_digest(&c, sizeof md, md);
  return hex_encode(BytesView(reinterpret_cast<const char*>(md), sizeof md));
}

std::string md5_hex(BytesView data) {
  md5_ctx c;
  md5_init(&c);
  md5_update(&c, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  uint8_t md[MD5_DIGEST_SIZE];
  md5_digest(&c, sizeof md, md);
  return hex_encode(BytesView(reinterpret_cast<const char*>(md), sizeof md));
}

Bytes hmac_sha256(BytesView key, BytesView message) {
  hmac_sha256_ctx c;
  hmac_sha256_set_key(&c, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
  hmac_sha256_update(&c, message.size(), reinterpret_cast<const uint8_t*>(message.data()));
  uint8_t md[SHA256_DIGEST_SIZE];
  hmac_sha256_digest(&c, sizeof md, md);
  return Bytes(reinterpret_cast<const char*>(md), sizeof md);
}

}  // namespace qv5
