// peak_run REPORT EXE [ARG...]: runs EXE as a child of this small process and
// writes "STATUS PEAK_KB" to REPORT once it ended: its exit status (128 + the
// signal when a signal ended it) and the peak resident size the kernel
// recorded for it (wait4's ru_maxrss). A test that starts a program itself
// cannot read that figure: a child made by vfork (posix_spawn) starts its
// record at the test's own peak, one made by fork at the test's size. Made
// here, the record starts at this program's few hundred kilobytes. Standard
// input, output and error, the working directory and the environment are
// passed on as they are.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: peak_run REPORT EXE [ARG...]\n");
    return 2;
  }
  const pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    ::execv(argv[2], argv + 2);
    ::_exit(127);
  }
  int ws = 0;
  struct rusage ru {};
  while (::wait4(pid, &ws, 0, &ru) < 0)
    if (errno != EINTR) return 127;
  const int status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  std::FILE* report = std::fopen(argv[1], "w");
  if (!report) return 127;
  std::fprintf(report, "%d %ld\n", status, static_cast<long>(ru.ru_maxrss));
  return std::fclose(report) == 0 ? 0 : 127;
}
