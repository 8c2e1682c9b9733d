// Child processes: started with posix_spawn from an argument vector (never a
// shell string), standard output and standard error captured through pipes of
// their own, and an optional time limit.
//
// Both pipes are drained together with poll, so a child that fills one of
// them never stalls while the parent waits on the other. The child's standard
// input is /dev/null: a parent whose own input carries something else (a
// protocol stream, a terminal) must not have it read by the child.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace qv5 {

struct ProcessOptions {
  // Working directory of the child; empty keeps the parent's.
  std::string cwd;
  // Seconds from the start; none waits for as long as the child runs.
  std::optional<double> timeout;
  // Starts the child in a process group of its own, so an interrupt typed at
  // the terminal reaches only the parent, which decides what to do with a
  // child whose work must finish (a table append in progress).
  bool own_process_group = false;
};

struct ProcessResult {
  // The exit status, or minus the number of the signal that ended the child.
  int status = 0;
  Bytes out, err;
};

// Runs argv[0] (a path; PATH is not searched) with `argv` as its argument
// vector and the parent's environment, reads both outputs to their end and
// waits for it. A child that cannot be started fails with OSError naming
// argv[0]; one still running at the time limit is killed (SIGKILL), waited
// for, and the call fails with TimeoutError, returning nothing it printed.
// An argument holding a NUL byte fails with ValueError before anything starts.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace qv5
