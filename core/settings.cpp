/*
 * Reads numbers and URLs from environment variables, refusing a bad value with a SettingError that
 * quotes it. The numeric readers all go through whole_setting, which parses and range-checks, and
 * add only a fallback or a unit conversion. Checks are registered while static objects are
 * constructed and run later by check_settings. The two worker counts are also cached, each on its
 * first use, so later changes to the environment do not reach them.
 */
#include "core/settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/numfmt.hpp"
#include "core/thread_pool.hpp"
#include "core/value.hpp"

namespace qv5 {

namespace {

// A function-local static is built on first call, so a SettingCheck in another source file can
// register before this file's own globals are initialised.
std::vector<void (*)()>& registered_checks() {
  static std::vector<void (*)()> checks;
  return checks;
}

std::mutex& checks_lock() {
  static std::mutex m;
  return m;
}

// The workers' fallback: the CPUs this process may run on, at most 8.
int64_t default_workers() { return static_cast<int64_t>(std::min<size_t>(cpu_count(), 8)); }

// A worker setting read once; a value it cannot honour throws at every use,
// so no caller takes a default in its place.
size_t workers_once(const char* name, std::optional<size_t>& kept, std::optional<std::string>& refused,
                    std::once_flag& once) {
  // The refusal is caught inside the lambda because an exception leaving call_once would leave the
  // flag unset, and the next call would read the environment again.
  std::call_once(once, [&] {
    try {
      kept = static_cast<size_t>(
          count_setting(name, "worker threads", default_workers(), 1, static_cast<int64_t>(kMaxPoolThreads)));
    } catch (const SettingError& e) {
      refused = e.what();
    }
  });
  if (refused) throw SettingError(*refused);
  return *kept;
}

void check_workers() {
  // The result and the fallback of 1 are discarded; only the throw matters. Calling
  // encode_workers_setting here instead would fix the count before the program could set its own
  // default.
  count_setting("QV5_ENCODE_WORKERS", "worker threads", 1, 1, static_cast<int64_t>(kMaxPoolThreads));
  count_setting("QV5_DECODE_WORKERS", "worker threads", 1, 1, static_cast<int64_t>(kMaxPoolThreads));
}

const SettingCheck kWorkersChecked(check_workers);

}  // namespace

std::optional<int64_t> whole_setting(const char* name, const char* unit, int64_t lo, int64_t hi) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  const std::optional<int64_t> n = parse_py_int64(v);
  if (n && *n >= lo && *n <= hi) return n;
  throw SettingError(std::string(name) + "=" + py_repr_str(v) + " is not a whole number of " + unit + " from " +
                     std::to_string(lo) + " to " + std::to_string(hi));
}

int64_t count_setting(const char* name, const char* unit, int64_t fallback, int64_t lo, int64_t hi) {
  return whole_setting(name, unit, lo, hi).value_or(fallback);
}

std::optional<uint64_t> megabytes_setting(const char* name) {
  const std::optional<int64_t> mb = whole_setting(name, "megabytes", 1, kMaxSettingMegabytes);
  if (!mb) return std::nullopt;
  // The cast comes before the shift: the largest value, 2^43, becomes 2^63, which fits uint64_t
  // but not int64_t.
  return static_cast<uint64_t>(*mb) << 20;
}

std::optional<std::chrono::seconds> seconds_setting(const char* name, int64_t lo, int64_t hi) {
  const std::optional<int64_t> s = whole_setting(name, "seconds", lo, hi);
  if (!s) return std::nullopt;
  return std::chrono::seconds(*s);
}

std::optional<std::string> url_setting(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  const std::string url = v;
  const std::string scheme = url_scheme(url);
  const size_t rest = url.find("://");
  const bool host = rest != std::string::npos && rest + 3 < url.size() && url[rest + 3] != '/';
  if ((scheme == "http" || scheme == "https") && host) return url;
  throw SettingError(std::string(name) + "=" + py_repr_str(redact_url(url)) + " is not an http or https URL");
}

SettingCheck::SettingCheck(void (*check)()) {
  std::lock_guard<std::mutex> hold(checks_lock());
  registered_checks().push_back(check);
}

void check_settings() {
  std::vector<void (*)()> checks;
  {
    std::lock_guard<std::mutex> hold(checks_lock());
    // Copied so that the checks run without the lock, which a check constructing a SettingCheck
    // would need.
    checks = registered_checks();
  }
  for (void (*check)() : checks) check();
}

size_t encode_workers_setting() {
  static std::optional<size_t> kept;
  static std::optional<std::string> refused;
  static std::once_flag once;
  return workers_once("QV5_ENCODE_WORKERS", kept, refused, once);
}

size_t decode_workers_setting() {
  static std::optional<size_t> kept;
  static std::optional<std::string> refused;
  static std::once_flag once;
  return workers_once("QV5_DECODE_WORKERS", kept, refused, once);
}

}  // namespace qv5
