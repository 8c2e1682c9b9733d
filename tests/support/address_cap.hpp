// Runs a piece of a test in a forked child whose address space is capped, so
// that a path which would allocate from a size it was never meant to trust
// fails there (std::bad_alloc) instead of taking the machine's memory.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <new>

namespace qv5::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Sanitizer builds reserve far more address space than any cap allows.
inline constexpr bool kAddressCapWorks = !kAddressSanitizer;

// The exit status of `fn` run in a child limited to `bytes` of address
// space: what `fn` returns, 125 for std::bad_alloc, 126 for any other
// exception, 128 + N for a signal N.
inline int run_with_address_cap(uint64_t bytes, const std::function<int()>& fn) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit cap {bytes, bytes};
    ::setrlimit(RLIMIT_AS, &cap);
    int status = 126;
    try {
      status = fn();
    } catch (const std::bad_alloc&) {
      status = 125;
    } catch (const std::exception&) {
      status = 126;
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
  }
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

}  // namespace qv5::test
