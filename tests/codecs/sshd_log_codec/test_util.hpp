// Helpers shared by the syslog codec tests.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "codecs/sshd_log_codec/sshd_log_codec.hpp"
#include "core/files.hpp"

namespace qv5::sshtest {

inline std::string fixture(const std::string& name) {
  return std::string(QV5_SOURCE_DIR) + "/tests/data/ssh/" + name;
}

// A temporary file holding `data`.
inline TempFile temp_with(BytesView data, const std::string& suffix = ".log") {
  TempFile f(suffix, "qv5ssh");
  f.write(data);
  f.close();
  return f;
}

inline std::vector<BytesView> split_lines(BytesView text) {
  std::vector<BytesView> out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find('\n', pos);
    if (at == BytesView::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, at - pos));
    pos = at + 1;
  }
}

// A codec whose templates are the given texts.
inline LosslessSSH codec_with(const std::vector<std::string>& texts) {
  std::vector<TemplateEntry> set;
  for (const auto& t : texts) set.push_back(TemplateEntry{t, TemplatePattern(t)});
  return LosslessSSH(std::move(set));
}

struct ProgramResult {
  int status = -1;
  std::string out, err;
};

// Runs `args` (args[0] is the program path) in `cwd` with stdout and stderr
// captured.
inline ProgramResult run_program(const std::vector<std::string>& args, const std::string& cwd = "") {
  TempFile out(".out", "qv5ssh"), err(".err", "qv5ssh");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out.fd(), 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd(), 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ProgramResult r;
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = read_file(out.path());
  r.err = read_file(err.path());
  return r;
}

inline std::string harness_path() { return std::string(QV5_BIN_DIR) + "/sshd_log_codec_harness"; }

}  // namespace qv5::sshtest
