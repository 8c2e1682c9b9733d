// Registers a codec factory for a domain for the life of the guard, then puts
// back whatever was registered before (or nothing).
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "core/codec.hpp"
#include "engine/qv5.hpp"

namespace qv5::test {

// Whether this build has a codec for `domain`. Codecs load on first use,
// so one not registered yet is asked for once (which loads it).
inline bool has_codec(const std::string& domain) {
  if (const CodecFactory* f = find_codec_factory(domain); f && *f) return true;
  try {
    make_codec(domain);
  } catch (const std::exception&) {
    return false;
  }
  const CodecFactory* f = find_codec_factory(domain);
  return f && *f;
}

class ScopedCodec {
 public:
  ScopedCodec(const std::string& domain, CodecFactory factory) : domain_(domain) {
    if (const CodecFactory* prev = find_codec_factory(domain)) previous_ = *prev;
    register_codec(domain, std::move(factory));
  }
  ~ScopedCodec() { register_codec(domain_, previous_); }
  ScopedCodec(const ScopedCodec&) = delete;
  ScopedCodec& operator=(const ScopedCodec&) = delete;

 private:
  std::string domain_;
  CodecFactory previous_;
};

}  // namespace qv5::test
