/* Runs one program and reports its wall time and its own peak RSS.
 *
 *   qv5_rss_probe RESULT IN OUT program [args...]
 *
 * with standard input from IN and output to OUT ("-": this probe's own), and
 * writes "OK SECONDS PEAK_KIB CPU_SECONDS" to RESULT, OK being 1 when the
 * program exited with status 0, CPU_SECONDS its user and system time. The peak is wait4's ru_maxrss of that child alone. Linux
 * carries a process's peak RSS across exec, so a child started from a large
 * process (or a vfork sharing its memory) would report its parent's peak:
 * this probe is kept tiny (plain C, libc only) so that what it hands on is
 * about a megabyte. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: qv5_rss_probe RESULT IN OUT program [args...]\n");
    return 2;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (strcmp(argv[2], "-") != 0) posix_spawn_file_actions_addopen(&fa, 0, argv[2], O_RDONLY, 0);
  if (strcmp(argv[3], "-") != 0)
    posix_spawn_file_actions_addopen(&fa, 1, argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid;
  if (posix_spawn(&pid, argv[4], &fa, NULL, argv + 4, environ) != 0) return 1;
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) return 1;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  const double secs = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  FILE* f = fopen(argv[1], "w");
  if (!f) return 1;
  const double cpu = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 +
                     (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec / 1e6;
  fprintf(f, "%d %.6f %ld %.6f\n", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0, secs,
          (long)ru.ru_maxrss, cpu);
  return fclose(f) == 0 ? 0 : 1;
}
