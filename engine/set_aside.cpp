// Buffers set aside in a scratch file while an encode that does not read
// them runs (see SetAside).
#include <lzma.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/errors.hpp"
#include "engine/internal.hpp"

namespace qv5::detail {

void SetAside::put(const std::vector<std::pair<char*, size_t>>& buffers) {
  if (!held_.empty()) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::vector<Held> out;
  uint64_t offset = 0;
  for (const auto& [data, size] : buffers) {
    // The pages madvise can hand back: whole pages inside the buffer.
    const auto base = reinterpret_cast<uintptr_t>(data);
    const uintptr_t from = (base + page - 1) / page * page, to = (base + size) / page * page;
    if (to <= from || to - from < (size_t(1) << 20)) continue;
    out.push_back({reinterpret_cast<char*>(from), static_cast<size_t>(to - from), offset, 0});
    offset += to - from;
  }
  if (out.empty()) return;
  bool written = true;
  try {
    if (!scratch_) scratch_ = std::make_unique<UnnamedTempFile>();
    for (const Held& h : out)
      for (size_t done = 0; written && done < h.len;) {
        const ssize_t n = ::pwrite(scratch_->fd(), h.at + done, h.len - done, static_cast<off_t>(h.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          written = false;
          break;
        }
        done += static_cast<size_t>(n);
      }
  } catch (const Error&) {
    written = false;
  }
  if (!written) {
    // The part it took is given back now: a full TMPDIR is not held full
    // while the encode runs.
    scratch_.reset();
    return;
  }
  for (Held& h : out) {
    h.check = ::lzma_crc64(reinterpret_cast<const uint8_t*>(h.at), h.len, 0);
    if (::madvise(h.at, h.len, MADV_DONTNEED) != 0) break;
    held_.push_back(h);
  }
}

void SetAside::back() {
  const std::vector<Held> held = std::move(held_);
  held_.clear();
  for (const Held& h : held)
    for (size_t done = 0; done < h.len;) {
      const ssize_t n = ::pread(scratch_->fd(), h.at + done, h.len - done, static_cast<off_t>(h.offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_os_error(errno, scratch_->path());
      if (n == 0) throw ValueError("the scratch file " + scratch_->path() + " came back short");
      done += static_cast<size_t>(n);
    }
  // The scratch lies open to other processes of the user's while the pages
  // wait: what comes back must be what went, or a frame would be checked
  // against a chunk that is not the input's.
  for (const Held& h : held)
    if (::lzma_crc64(reinterpret_cast<const uint8_t*>(h.at), h.len, 0) != h.check)
      throw ValueError("the scratch file " + scratch_->path() + " came back changed");
  // Its disk is given back at once; a failure there costs nothing more.
  if (!held.empty()) [[maybe_unused]] const int r = ::ftruncate(scratch_->fd(), 0);
}

}  // namespace qv5::detail
