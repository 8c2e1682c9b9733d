// What a disk does to the files a program keeps there: a small file system
// of its own that can be filled to the last byte, and the damages a crash or
// the medium leave in a file between two runs.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"

namespace qv5::test {

// A tmpfs of `size` mounted on the new directory `dir` for the guard's
// lifetime. Mounting takes CAP_SYS_ADMIN: mounted() says whether it stood,
// why() why not.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir, const std::string& size = "256k") : dir_(dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      why_ = "cannot make " + dir + ": " + std::strerror(errno);
      return;
    }
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size + ",mode=0700").c_str()) != 0) {
      why_ = "cannot mount a small tmpfs (needs CAP_SYS_ADMIN): " + std::string(std::strerror(errno));
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& dir() const { return dir_; }
  // Takes every byte left with one file, until a write fails with ENOSPC.
  void fill() const {
    const std::string filler = dir_ + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(4096, 'f');
    for (size_t piece = block.size(); piece > 0; piece /= 2)
      while (::write(fd, block.data(), piece) == static_cast<ssize_t>(piece)) {
      }
    ::close(fd);
  }
  // Gives back what fill() took.
  void free() const { ::unlink((dir_ + "/filler").c_str()); }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

// A change made to a file that a program wrote and will read again.
struct FileDamage {
  std::string name;
  std::function<void(const std::string& path)> apply;
};

// Rewrites `path` with one bit of the byte at `at` flipped.
inline void flip_bit(const std::string& path, size_t at) {
  Bytes bytes = read_file(path);
  bytes.at(at) = static_cast<char>(bytes[at] ^ 0x04);
  write_file(path, bytes);
}

// What a flipped bit on the medium, and a crash before the file's blocks
// reached the disk, leave of a file.
inline const std::vector<FileDamage>& file_damages() {
  static const std::vector<FileDamage> all = {
      {"one bit flipped mid-file", [](const std::string& p) { flip_bit(p, read_file(p).size() / 2); }},
      {"one bit flipped in its last byte", [](const std::string& p) { flip_bit(p, read_file(p).size() - 1); }},
      {"cut to half", [](const std::string& p) { (void)::truncate(p.c_str(), static_cast<off_t>(read_file(p).size() / 2)); }},
      {"emptied", [](const std::string& p) { (void)::truncate(p.c_str(), 0); }},
  };
  return all;
}

// What happens to a cache entry between two runs, given the entry and the
// entry of another object: what a crash or the medium leave of it (above),
// another object's entry copied or moved over it, a file that cannot be
// read, a directory under its name. A mode-000 file read by a program
// without root's powers (`unprivileged`) stands for a block the disk cannot
// read: the read fails with an errno. `kept`: an entry built again can be
// kept under the name (a directory is no entry to remove).
struct EntryDamage {
  std::string name;
  std::function<void(const std::string& entry, const std::string& other)> apply;
  bool unprivileged = false;
  bool kept = true;
};

inline std::vector<EntryDamage> entry_damages() {
  std::vector<EntryDamage> all;
  for (const FileDamage& d : file_damages())
    all.push_back({d.name, [apply = d.apply](const std::string& e, const std::string&) { apply(e); }});
  all.push_back({"another object's entry copied over it",
                 [](const std::string& e, const std::string& other) { write_file(e, read_file(other)); }});
  all.push_back({"swapped with another object's entry", [](const std::string& e, const std::string& other) {
                   const std::string aside = e + ".aside";
                   if (::rename(e.c_str(), aside.c_str()) != 0 || ::rename(other.c_str(), e.c_str()) != 0 ||
                       ::rename(aside.c_str(), other.c_str()) != 0)
                     throw OSError(errno, e);
                 }});
  all.push_back({"cannot be read (mode 000, no root powers)",
                 [](const std::string& e, const std::string&) {
                   if (::chmod(e.c_str(), 0) != 0) throw OSError(errno, e);
                 },
                 true});
  all.push_back({"a FIFO in its place", [](const std::string& e, const std::string&) {
                   if (::unlink(e.c_str()) != 0 || ::mkfifo(e.c_str(), 0600) != 0) throw OSError(errno, e);
                 }});
  all.push_back({"a directory in its place",
                 [](const std::string& e, const std::string&) {
                   if (::unlink(e.c_str()) != 0 || ::mkdir(e.c_str(), 0700) != 0) throw OSError(errno, e);
                 },
                 false, false});
  return all;
}

}  // namespace qv5::test
