#include "core/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/errors.hpp"
#include "core/escape.hpp"

namespace qv5 {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  if (!c || EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    throw Error("SHA-256 failed");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(BytesView data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    throw Error("SHA-256 failed");
}

Bytes Sha256::digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len) != 1) throw Error("SHA-256 failed");
  return Bytes(reinterpret_cast<const char*>(md), len);
}

Bytes sha256_digest(BytesView data) {
  Sha256 h;
  h.update(data);
  return h.digest();
}

std::string sha256_hex(BytesView data) { return hex_encode(sha256_digest(data)); }

std::string sha256_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Sha256 h;
  std::vector<char> buf(size_t(1) << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(path);
    if (n == 0) break;
    h.update(BytesView(buf.data(), static_cast<size_t>(n)));
  }
  return hex_encode(h.digest());
}

std::string sha1_hex(BytesView data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1) throw Error("SHA-1 failed");
  return hex_encode(BytesView(reinterpret_cast<const char*>(md), len));
}

std::string md5_hex(BytesView data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1) throw Error("MD5 failed");
  return hex_encode(BytesView(reinterpret_cast<const char*>(md), len));
}

Bytes hmac_sha256(BytesView key, BytesView message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), md, &len))
    throw Error("HMAC-SHA256 failed");
  return Bytes(reinterpret_cast<const char*>(md), len);
}

}  // namespace qv5
