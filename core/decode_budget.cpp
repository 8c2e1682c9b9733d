/*
 * Works out how many bytes a decode may produce and counts output against that number. The limit
 * comes from the environment setting or a default, and a container's size or declared output can
 * lower it. Charges go to one atomic total that parallel workers share, and fail() picks the
 * exception by the bound that applied.
 */
#include "core/decode_budget.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/numfmt.hpp"
#include "core/settings.hpp"

namespace qv5 {

namespace {

std::string limit_text(uint64_t limit) {
  // Whole megabytes as the setting takes them; a limit below one shows as 0.
  return std::to_string(limit >> 20);
}

// nullopt when QV5_DECODE_LIMIT_MB is not set.
std::optional<uint64_t> limit_from_env() { return megabytes_setting("QV5_DECODE_LIMIT_MB"); }

const SettingCheck kLimitChecked([] { limit_from_env(); });

// The setting is read on the first successful call and kept, so later changes to the environment
// do not reach this process's limits.
const std::optional<uint64_t>& env_limit() {
  static const std::optional<uint64_t> v = limit_from_env();
  return v;
}

}  // namespace

DecodeLimitExceeded::DecodeLimitExceeded(uint64_t limit)
    : QV5Error("output exceeds the decode limit of " + limit_text(limit) +
               " MB; raise QV5_DECODE_LIMIT_MB to allow it"),
      limit_(limit) {}

StreamAllowanceExceeded::StreamAllowanceExceeded(uint64_t allowance, uint64_t container)
    : DecodeLimitExceeded(allowance, "streams inflate past " + limit_text(allowance) + " MB, more than " +
                                         std::to_string(container) +
                                         " bytes of container allow; set QV5_DECODE_LIMIT_MB above " +
                                         std::to_string(DEFAULT_DECODE_LIMIT_MB) + " to decode it") {}

uint64_t stream_allowance(uint64_t container, uint64_t ceiling) {
  // A setting above the default for untrusted input is the user's word that
  // the file is trusted; the default itself, which services pass to the
  // programs they run on outside input, is not.
  if (env_limit() && *env_limit() > (DEFAULT_DECODE_LIMIT_MB << 20)) return ceiling;
  return std::min(default_stream_allowance(container), ceiling);
}

uint64_t default_stream_allowance(uint64_t container) {
  // The sum is taken in 128 bits because the product can pass 64 bits for a huge container. A 1
  // MiB container gets 32 + 512 = 544 MiB.
  const u128 allowed = u128(kStreamSlack) + u128(kStreamRatio) * container;
  return allowed < UINT64_MAX ? static_cast<uint64_t>(allowed) : UINT64_MAX;
}

uint64_t decode_limit_setting() { return env_limit().value_or(DEFAULT_DECODE_LIMIT_MB << 20); }

uint64_t requested_decode_limit() { return env_limit().value_or(DEFAULT_DECODE_LIMIT); }

void pass_decode_limit_to_children() {
  ::setenv("QV5_DECODE_LIMIT_MB", std::to_string(DEFAULT_DECODE_LIMIT_MB).c_str(), /*overwrite=*/0);
}

void DecodeBudget::charge(u128 n) {
  if (!try_charge(n)) fail();
}

bool DecodeBudget::try_charge(u128 n) {
  // Testing n alone first ensures that the cast below cannot cut off its high bits.
  if (n > limit_) return false;
  // The bytes stay added even when the charge is refused: with a limit of 100 and 90 used,
  // charging 20 returns false and leaves used() at 110, for which room() gives 0.
  const uint64_t before = used_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  return u128(before) + n <= limit_;
}

DecodeBudget::DecodeBudget(uint64_t ceiling, ForContainer container)
    : limit_(stream_allowance(container.bytes, ceiling)) {
  // When the allowance equals the ceiling, container_ stays empty and fail() reports the plain
  // decode limit.
  if (limit_ < ceiling) container_ = container.bytes;
}

DecodeBudget::DecodeBudget(uint64_t ceiling, ForDeclared declared)
    : limit_(declared.bytes < ceiling ? static_cast<uint64_t>(declared.bytes) : ceiling),
      declared_(declared.bytes < ceiling) {}

void DecodeBudget::fail() const {
  if (container_) throw StreamAllowanceExceeded(limit_, *container_);
  if (declared_)
    throw QV5Error("streams inflate past " + std::to_string(limit_) +
                   " bytes, more than the output the container declares can take");
  throw DecodeLimitExceeded(limit_);
}

}  // namespace qv5
