// The three engine calls a service or tool makes for one file, bundled so a
// test can put in an engine that refuses, corrupts or stalls and watch the
// caller keep its promises (nothing stored, nothing deleted).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/errors.hpp"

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

// The options a service or tool that stores auto's choice compresses with:
// its delimiter (a comma when it names none), quote-aware splitting left to
// the engine's look at the file's head (detail::quote_aware_for, the rule
// `qv5 compress` follows), the queryable encoding kept even where the raw
// fallback is smaller, no report.
inline CompressOptions kept_queryable_options(const Selection& chosen) {
  CompressOptions o;
  o.delimiter = chosen.delimiter && !chosen.delimiter->empty() ? *chosen.delimiter : ",";
  o.keep_queryable = true;
  o.quiet = true;
  return o;
}

// The decode ceiling for checking or serving an archive of an original of
// `orig_bytes` (0 when unknown) stored under an upload limit of `max_put_bytes`
// (0 for none): a decode's budget counts the streams it rebuilds on the way
// as well as the output (about twice the original for a queryable table), so
// the ceiling is a multiple of the larger of the two. Far below the engine's
// default, it still bounds what a damaged container can make a caller
// produce.
inline uint64_t decode_ceiling(uint64_t max_put_bytes, uint64_t orig_bytes) {
  constexpr uint64_t WORK_FACTOR = 4;
  const uint64_t base = std::max({max_put_bytes, orig_bytes, uint64_t{1} << 20});
  return base > UINT64_MAX / WORK_FACTOR ? UINT64_MAX : base * WORK_FACTOR;
}

// compress through `ops`, telling a refusal of the engine's verification gate
// apart from every other failure: the gate prints its refusal line, writes
// nothing and asks to end the process (ExitRequest); a caller that must
// survive it gets nullopt instead. Every other failure passes on unchanged.
inline std::optional<uint64_t> compress_unless_refused(const EngineOps& ops, const std::string& domain,
                                                       const std::string& input_path,
                                                       const std::string& output_path,
                                                       const CompressOptions& options) {
  try {
    return ops.compress(domain, input_path, output_path, options);
  } catch (const ExitRequest&) {
    return std::nullopt;
  }
}

}  // namespace qv5
