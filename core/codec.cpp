#include "core/codec.hpp"

#include <map>
#include <mutex>

#include "core/errors.hpp"

namespace qv5 {

std::string stats_repr(const Stats& stats) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : stats) {
    if (!first) out += ", ";
    first = false;
    out += py_repr_str(k);
    out += ": ";
    out += py_repr(v);
  }
  out += "}";
  return out;
}

LinesResult Codec::encode_lines(const std::vector<BytesView>&, bool) {
  throw NotImplementedError("this codec does not encode line chunks");
}

namespace {
struct Registry {
  std::mutex mu;
  std::map<std::string, CodecFactory> factories;
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

void register_codec(const std::string& domain, CodecFactory factory) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.factories[domain] = std::move(factory);
}

const CodecFactory* find_codec_factory(const std::string& domain) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.factories.find(domain);
  return it == r.factories.end() ? nullptr : &it->second;
}

}  // namespace qv5
