// Child processes: output capture, exit status and the process group option.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/errors.hpp"
#include "core/process.hpp"

namespace qv5 {
namespace {

// The child shell's process group, as the kernel reports it.
const std::vector<std::string> PGID = {"/bin/sh", "-c",
                                       "read a b c d e rest < /proc/$$/stat; echo $e; echo err >&2; exit 3"};

TEST(Process, CapturesAndKeepsOrLeavesTheProcessGroup) {
  ProcessResult same = run_process(PGID);
  EXPECT_EQ(same.status, 3);
  EXPECT_EQ(same.out, std::to_string(::getpgrp()) + "\n");
  EXPECT_EQ(same.err, "err\n");
  ProcessOptions o;
  o.own_process_group = true;
  ProcessResult own = run_process(PGID, o);
  EXPECT_EQ(own.status, 3);
  EXPECT_NE(own.out, same.out);
  EXPECT_THROW(run_process({"/nonexistent/program"}), OSError);
}

}  // namespace
}  // namespace qv5
