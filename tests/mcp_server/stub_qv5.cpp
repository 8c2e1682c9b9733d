// A stand-in for the `qv5` program. Given one of the tool subcommands it
// prints its working directory and each argument in brackets, one a line,
// and ends with status 3 when an argument ends in ".fails".
// Otherwise its arguments are a script run in order:
//   out TEXT / err TEXT   write TEXT to standard output / error
//   flood N               write N bytes to standard error, then N to output
//   stdin                 read standard input to its end, print the count
//   sleep SECONDS         sleep
//   signal N              end by signal N
//   exit N                end with status N
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <chrono>

namespace {
void put(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) std::exit(70);
    done += static_cast<size_t>(n);
  }
}
}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "compress" || first == "info" || first == "sql" || first == "integrity") {
    char cwd[4096];
    put(1, std::string("cwd: ") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n");
    bool fails = false;
    for (int i = 1; i < argc; ++i) {
      put(1, std::string("[") + argv[i] + "]\n");
      const std::string a = argv[i];
      fails = fails || (a.size() >= 6 && a.compare(a.size() - 6, 6, ".fails") == 0);
    }
    return fails ? 3 : 0;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string verb = argv[i];
    const std::string arg = i + 1 < argc ? argv[i + 1] : "";
    if (verb == "out") {
      put(1, arg);
    } else if (verb == "err") {
      put(2, arg);
    } else if (verb == "flood") {
      const std::string block(std::strtoul(arg.c_str(), nullptr, 10), 'x');
      put(2, block);
      put(1, block);
    } else if (verb == "stdin") {
      size_t total = 0;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(0, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
      put(1, "stdin: " + std::to_string(total) + " bytes\n");
      --i;
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::strtod(arg.c_str(), nullptr)));
    } else if (verb == "signal") {
      ::raise(std::atoi(arg.c_str()));
    } else if (verb == "exit") {
      return std::atoi(arg.c_str());
    } else {
      put(2, "stub: unknown verb " + verb + "\n");
      return 99;
    }
    ++i;
  }
  return 0;
}
