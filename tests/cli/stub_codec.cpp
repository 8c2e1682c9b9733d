// A stand-in codec registered under "embed" (a domain whose real codec lies
// outside this system). Built twice: the faulty build, preloaded by the
// tests, decodes without the last byte, or refuses with QV5Error when the
// input starts "QV5ERR"; the lossless build (STUB_CODEC_LOSSLESS), placed in
// a private install tree, stores and returns the input as it is.
#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"

namespace {

class FaultyCodec : public qv5::Codec {
 public:
  qv5::EncodeResult encode(const std::string& path, std::optional<int64_t>) override {
    qv5::EncodeResult r;
    r.original = qv5::read_file(path);
    r.streams.set("raw", r.original);
    return r;
  }
  qv5::Bytes decode(const qv5::StreamMap& streams) override {
    const qv5::Bytes* raw = streams.find("raw");
    if (!raw) throw qv5::KeyError("raw");
#ifdef STUB_CODEC_LOSSLESS
    return *raw;
#else
    if (raw->rfind("QV5ERR", 0) == 0) throw qv5::QV5Error("stub refusal");
    return raw->empty() ? *raw : raw->substr(0, raw->size() - 1);
#endif
  }
};

}  // namespace

QV5_REGISTER_CODEC("embed", [](const qv5::CodecOptions&) { return std::make_unique<FaultyCodec>(); })
