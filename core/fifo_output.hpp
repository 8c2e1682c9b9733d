// A FIFO named as an output, opened without waiting for its reader.
#pragma once

#include <string>

#include "core/unique_fd.hpp"

namespace qv5 {

// A FIFO named as an output (through links, not a descriptor reached
// through /proc or /dev/fd), opened for writing without waiting for a
// reader: `fifo` says whether one is named, and `writer` is open when a
// reader has it open, who gets its end once `writer` closes (not open when
// no reader is there). For a writer that may not wait for a reader yet
// must never leave one waiting: whatever it answers, the descriptor
// closing releases the reader.
struct FifoOutput {
  bool fifo = false;
  UniqueFd writer;
};
FifoOutput open_fifo_without_waiting(const std::string& output);

}  // namespace qv5
