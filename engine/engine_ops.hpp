// The three engine calls a service or tool makes for one file, bundled so a
// test can put in an engine that refuses, corrupts or stalls and watch the
// caller keep its promises (nothing stored, nothing deleted).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/qv5.hpp"

namespace qv5 {

struct EngineOps {
  std::function<Selection(const std::string& path, const std::string& optimize)> auto_select =
      [](const std::string& path, const std::string& optimize) {
        return qv5::auto_select(path, optimize);
      };
  std::function<uint64_t(const std::string& domain, const std::string& input_path,
                         const std::string& output_path, const CompressOptions& options)>
      compress = [](const std::string& domain, const std::string& input_path,
                    const std::string& output_path, const CompressOptions& options) {
        return qv5::compress(domain, input_path, output_path, options);
      };
  std::function<void(const std::string& input_path, const std::string& output_path,
                     uint64_t ceiling)>
      decompress = [](const std::string& input_path, const std::string& output_path,
                      uint64_t ceiling) { qv5::decompress(input_path, output_path, ceiling); };
};

// The engine itself.
inline const EngineOps& default_engine_ops() {
  static const EngineOps ops;
  return ops;
}

}  // namespace qv5
