#include "core/decode_budget.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/numfmt.hpp"

namespace qv5 {

namespace {

std::string limit_text(uint64_t limit) {
  // Whole megabytes as the setting takes them; a limit below one shows as 0.
  return std::to_string(limit >> 20);
}

// nullopt when QV5_DECODE_LIMIT_MB is not set.
std::optional<uint64_t> limit_from_env() {
  const char* v = std::getenv("QV5_DECODE_LIMIT_MB");
  if (!v) return std::nullopt;
  int64_t mb = 0;
  try {
    mb = parse_py_int_clamped(v);
  } catch (const ValueError& e) {
    throw SettingError(std::string("QV5_DECODE_LIMIT_MB: ") + e.what());
  }
  if (mb <= 0) throw SettingError("QV5_DECODE_LIMIT_MB: must be a positive number of megabytes");
  // Beyond 2^43 MB the byte count would not fit 64 bits; no machine has it.
  const uint64_t capped = std::min<uint64_t>(static_cast<uint64_t>(mb), uint64_t(1) << 43);
  return capped << 20;
}

const std::optional<uint64_t>& env_limit() {
  static const std::optional<uint64_t> v = limit_from_env();
  return v;
}

}  // namespace

DecodeLimitExceeded::DecodeLimitExceeded(uint64_t limit)
    : QV5Error("output exceeds the decode limit of " + limit_text(limit) +
               " MB; raise QV5_DECODE_LIMIT_MB to allow it"),
      limit_(limit) {}

uint64_t decode_limit_setting() { return env_limit().value_or(DEFAULT_DECODE_LIMIT_MB << 20); }

uint64_t requested_decode_limit() { return env_limit().value_or(DEFAULT_DECODE_LIMIT); }

void pass_decode_limit_to_children() {
  ::setenv("QV5_DECODE_LIMIT_MB", std::to_string(DEFAULT_DECODE_LIMIT_MB).c_str(), /*overwrite=*/0);
}

void DecodeBudget::charge(u128 n) {
  if (!try_charge(n)) fail();
}

bool DecodeBudget::try_charge(u128 n) {
  if (n > limit_) return false;
  const uint64_t before = used_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  return u128(before) + n <= limit_;
}

void DecodeBudget::fail() const { throw DecodeLimitExceeded(limit_); }

}  // namespace qv5
