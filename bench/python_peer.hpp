// Pieces the benches that drive Python peers or the services share: the
// peers' interpreter, and a quiet standard output while the engine reports
// every conversion there.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef QV5_BENCH_PYTHON
#define QV5_BENCH_PYTHON "/opt/qv5-deps/venv/bin/python"
#endif

namespace qv5::bench {

// The Python with the pinned peers: QV5_PYTHON when set, else the venv's.
inline std::string python() {
  const char* p = std::getenv("QV5_PYTHON");
  return p && *p ? p : QV5_BENCH_PYTHON;
}

// Standard output goes to /dev/null while alive.
class Quiet {
 public:
  Quiet() : saved_(::dup(1)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int saved_;
};

}  // namespace qv5::bench
