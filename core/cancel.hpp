// Work that its caller may call off midway: a service's compress for a
// client that has gone, whose answer nobody will read. The caller sets a
// flag; the work looks at it where it can stop cheaply (between slices of
// an xz or zstd run, between the tasks of a pool, between the steps of a
// compress or a decode) and ends there with Cancelled, leaving what it had
// made to the clean-up its errors already have.
//
// The flag belongs to the thread doing the work, for a scope: the thread
// pool's tasks and the engine's helper threads carry their caller's
// (carry_cancel), so one request's flag reaches all the threads its work
// runs on and no other request's. Work with no flag in scope (every
// command line) runs as it always did.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace qv5 {

// The work was called off. Not an Error: no handler of a failed step takes
// it for a fault of its input and goes on another way.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "the work was called off"; }
};

// The flag of the work this thread does (nullptr: none).
const std::atomic<bool>* current_cancel();
// Whether the work this thread does has been called off.
inline bool cancel_requested() {
  const std::atomic<bool>* f = current_cancel();
  return f && f->load(std::memory_order_relaxed);
}
// Throws Cancelled when the work this thread does has been called off.
inline void cancel_point() {
  if (cancel_requested()) throw Cancelled();
}

// For a loop over many small items (records, lines): cancel_point() once
// every 4096 of them, where a look at every one would cost.
class CancelEvery {
 public:
  void tick() {
    if ((++n_ & 4095u) == 0) cancel_point();
  }

 private:
  uint32_t n_ = 0;
};

// Puts `flag` in force on this thread for its lifetime (nullptr: none), and
// the one before back after.
class CancelScope {
 public:
  explicit CancelScope(const std::atomic<bool>* flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const std::atomic<bool>* saved_;
};

// `fn` to run on another thread under the flag in force here.
template <class F>
auto carry_cancel(F fn) {
  return [flag = current_cancel(), fn = std::move(fn)]() mutable {
    CancelScope scope(flag);
    return fn();
  };
}

// A flag set once `asks` says so, asked every `every` from a thread of its
// own while this lives (and once more by called_off()): a caller whose
// question costs a system call (a socket's state) asks it a few times a
// second rather than at every look at the flag.
class CancelWatch {
 public:
  explicit CancelWatch(std::function<bool()> asks,
                       std::chrono::milliseconds every = std::chrono::milliseconds(100));
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  const std::atomic<bool>* flag() const;
  // Whether the work is called off, asked now.
  bool called_off();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv5
