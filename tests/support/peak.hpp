// A program run to its end with the peak resident size the kernel recorded
// for it, read through a small launcher (peak_run.cpp) so that the figure is
// the program's own, whatever this test process has held. The test target
// defines QV5_PEAK_RUN as the launcher's path and depends on it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::test {

struct PeakRun {
  ProgramResult result;  // `out` is empty when standard output went to a caller's descriptor
  uint64_t peak = 0;     // bytes
};

// `exe` with `args` started in `cwd` with `env` applied, its standard output
// to `out_fd` when that is not negative (the write end of a pipe the caller
// reads; the caller closes its own copy), else captured. wait() gives what
// it did and its peak.
class PeakProgram {
 public:
  PeakProgram(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd = "",
              const std::vector<std::string>& env = {}, int out_fd = -1) {
    std::vector<std::string> launch = {report_.path("peak"), exe};
    launch.insert(launch.end(), args.begin(), args.end());
    pid_ = detail::spawn(QV5_PEAK_RUN, launch, cwd, env, -1, out_fd >= 0 ? out_fd : out_.fd(), err_.fd(),
                         error_);
  }
  PeakProgram(const PeakProgram&) = delete;
  PeakProgram& operator=(const PeakProgram&) = delete;
  ~PeakProgram() {
    if (pid_ > 0)
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
  }

  PeakRun wait() {
    PeakRun r;
    if (pid_ < 0) {
      r.result.status = 127;
      r.result.err = error_;
      return r;
    }
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    r.result.out = out_.contents();
    r.result.err = err_.contents();
    std::ifstream in(report_.path("peak"));
    uint64_t kb = 0;
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0 || !(in >> r.result.status >> kb)) {
      r.result.status = 127;
      r.result.err = "the launcher failed; " + r.result.err;
      return r;
    }
    r.peak = kb << 10;
    return r;
  }

 private:
  TempDir report_{"qv5-peak-"};
  detail::CaptureFile out_, err_;
  std::string error_;
  pid_t pid_ = -1;
};

// Runs `exe` to its end, its standard output captured.
inline PeakRun run_with_peak(const std::string& exe, const std::vector<std::string>& args,
                             const std::string& cwd = "", const std::vector<std::string>& env = {}) {
  return PeakProgram(exe, args, cwd, env).wait();
}

}  // namespace qv5::test
