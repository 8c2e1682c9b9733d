// A file that a program run by the test cannot remove, made the way the
// world makes one: the immutable flag where the file system keeps it (it
// needs root), else the file's folder bind-mounted read-only in a mount
// namespace of the run's own. Either way removing it fails with EPERM or
// EROFS while reading it works.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/unique_fd.hpp"
#include "tests/support/process.hpp"

namespace qv5::test {

class StuckFile {
 public:
  explicit StuckFile(std::string path) : path_(std::move(path)) {
    if (set_immutable(true)) {
      how_ = "immutable";
      return;
    }
    const std::string dir = path_.substr(0, path_.rfind('/'));
    const ProgramResult probe =
        run_program("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", kReadOnly + " && ! touch \"$0/.probe\"", dir});
    if (probe.status == 0) how_ = "read-only mount";
    else why_not_ = "neither the immutable flag nor a read-only bind mount could be made (" + probe.err + ")";
  }
  ~StuckFile() {
    if (how_ == "immutable") set_immutable(false);
  }
  StuckFile(const StuckFile&) = delete;
  StuckFile& operator=(const StuckFile&) = delete;

  bool works() const { return !how_.empty(); }
  // Whether it is the file itself that is held (not its folder).
  bool immutable() const { return how_ == "immutable"; }
  const std::string& why_not() const { return why_not_; }

  // Runs `exe` with `args` so that the file stays one it cannot remove.
  ProgramResult run(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd = "",
                    const std::vector<std::string>& env = {}) const {
    if (how_ != "read-only mount") return run_program(exe, args, cwd, env);
    std::vector<std::string> wrapped = {"-m", "--propagation", "private", "sh", "-c",
                                        kReadOnly + " && exec \"$@\"", path_.substr(0, path_.rfind('/')),
                                        exe};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return run_program("/usr/bin/unshare", wrapped, cwd, env);
  }

 private:
  // "$0" is the folder made read-only.
  inline static const std::string kReadOnly = "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" \"$0\"";

  bool set_immutable(bool on) const {
    const UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    long flags = 0;
    if (fd.get() < 0 || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~static_cast<long>(FS_IMMUTABLE_FL));
    if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) return false;
    return !on || (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0);
  }

  std::string path_;
  std::string how_;
  std::string why_not_;
};

}  // namespace qv5::test
