// Settings from the environment, read by kind.
//
// Every QV5_ setting that holds a number is read by one of the functions
// below, one per kind: a count, a size in megabytes, a number of seconds.
// Each reads the text as int() reads a number (blanks around, a sign, `_`
// between digits) and takes it only when it says a value the program can
// honour; anything else (the empty text, a word, a fraction, `inf`, a value
// out of the kind's range) is a SettingError that names the setting and
// the value: "QV5_X='abc' is not a whole number of rows from 1 to N".
//
// A library whose code reads a setting registers its check (SettingCheck);
// every program runs all the checks of the libraries it links when it
// starts (check_settings, which run_main calls first), so a setting that
// cannot be honoured stops the program before it touches anything, never a
// request or a file later.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qv5 {

// The whole number that the setting `name` holds, between `lo` and `hi`;
// nullopt when it is not set. `unit` says what it counts in the refusal
// ("worker threads", "rows").
std::optional<int64_t> whole_setting(const char* name, const char* unit, int64_t lo, int64_t hi);

// A count: `fallback` when unset.
int64_t count_setting(const char* name, const char* unit, int64_t fallback, int64_t lo = 1,
                      int64_t hi = INT64_MAX);

// Megabytes past which a byte count would not fit 64 bits.
inline constexpr int64_t kMaxSettingMegabytes = int64_t(1) << 43;
// A size in whole megabytes (1 to kMaxSettingMegabytes), in bytes; nullopt
// when unset.
std::optional<uint64_t> megabytes_setting(const char* name);

// A duration in whole seconds, `lo` to `hi` (a day by default); nullopt
// when unset.
std::optional<std::chrono::seconds> seconds_setting(const char* name, int64_t lo = 1, int64_t hi = 86'400);

// An http or https URL with a host; nullopt when unset. Anything else, the
// empty text included, is refused: "NAME='V' is not an http or https URL".
std::optional<std::string> url_setting(const char* name);

// Registers a check that reads settings a library uses (it throws
// SettingError for one it cannot honour). Made once per library, as a
// namespace-scope constant in a file the library's users cannot do without.
struct SettingCheck {
  explicit SettingCheck(void (*check)());
};

// Runs every registered check: the first setting that cannot be honoured
// throws its SettingError.
void check_settings();

// The worker counts of the codecs' and the engine's pools, from
// QV5_ENCODE_WORKERS and QV5_DECODE_WORKERS (1 to kMaxPoolThreads; unset:
// the CPUs this process may use, at most 8). Read on first use and kept,
// so a program that gives the setting a default of its own does so before
// its first encode.
size_t encode_workers_setting();
size_t decode_workers_setting();

}  // namespace qv5
