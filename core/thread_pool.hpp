// A small thread pool for independent, ordered batches of work.
//
// `map(n, fn)` runs fn(0) .. fn(n-1) and returns the results in index order,
// so a parallel run gives exactly what a serial loop gives. The calling
// thread works on its own batch; further threads start lazily, so at most
// min(max_threads, batch size) tasks run at once, and never more than
// kMaxPoolThreads whatever the configured count says.
//
// Failure: when tasks throw, the exception of the lowest failing index is
// rethrown once every started task has finished. Indices are handed out in
// ascending order, so every index below a failing one has already started
// and the reported error does not depend on timing; indices above it that
// have not started yet are skipped.
//
// Tasks must not share mutable state: each one reads its inputs and returns
// its own result. The pool's own queue is the only locked structure.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/cancel.hpp"

namespace qv5 {

// Hard cap on the threads of one pool, whatever a worker setting says.
inline constexpr size_t kMaxPoolThreads = 256;

// The logical CPUs this process may run on (its affinity mask), else the
// machine's count; 2 when neither can be determined.
size_t cpu_count();

// A byte budget shared by concurrent tasks that each need a known amount of
// memory for a while (an encoder's working state). acquire() blocks until the
// request fits next to what is held; a request above the whole budget is
// clipped to it, so it runs alone instead of never.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t total) : total_(total == 0 ? 1 : total) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  class Lease {
   public:
    Lease(MemoryBudget* b, uint64_t n) : b_(b), n_(n) {}
    Lease(Lease&& o) noexcept : b_(o.b_), n_(o.n_) { o.b_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (b_) b_->release(n_);
    }

   private:
    MemoryBudget* b_;
    uint64_t n_;
  };

  // Null budget: no limit.
  static Lease acquire(MemoryBudget* budget, uint64_t bytes) {
    if (!budget) return Lease(nullptr, 0);
    return budget->acquire(bytes);
  }
  Lease acquire(uint64_t bytes);
  uint64_t total() const { return total_; }
  // What the leases hold now.
  uint64_t held();
  // Whether an acquire is waiting for memory now: a holder that would only
  // wait (not work) should go on and finish instead.
  bool contended();

 private:
  void release(uint64_t n);
  const uint64_t total_;
  uint64_t held_ = 0;
  size_t waiting_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
};

class ThreadPool {
 public:
  explicit ThreadPool(size_t max_threads);
  ~ThreadPool();  // waits for running work, joins every thread
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t max_threads() const { return max_threads_; }
  size_t thread_count() const;

  template <class R>
  std::vector<R> map(size_t n, const std::function<R(size_t)>& fn);

 private:
  struct Batch {
    size_t n = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> stop{SIZE_MAX};  // indices at or above it are skipped
    std::function<void(size_t)> run;     // stores the result or the error of one index
    std::mutex mu;
    std::condition_variable cv;
    size_t runners_left = 0;
  };

  void run_batch(Batch& b, size_t runners);
  void worker();
  static void drain(Batch& b);

  size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch*> queue_;  // one entry per runner of a batch
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

template <class R>
std::vector<R> ThreadPool::map(size_t n, const std::function<R(size_t)>& fn) {
  std::vector<std::optional<R>> slots(n);
  std::vector<std::exception_ptr> errors(n);
  Batch b;
  b.n = n;
  // Each task runs under the caller's flag, so work called off stops
  // between tasks on every thread (core/cancel.hpp).
  b.run = [&, flag = current_cancel()](size_t i) {
    CancelScope scope(flag);
    try {
      cancel_point();
      slots[i].emplace(fn(i));
    } catch (...) {
      errors[i] = std::current_exception();
      // Lower the stop mark to i; larger marks only.
      size_t cur = b.stop.load();
      while (i < cur && !b.stop.compare_exchange_weak(cur, i)) {
      }
    }
  };
  if (n > 0) run_batch(b, n < max_threads_ ? n : max_threads_);
  for (size_t i = 0; i < n; ++i)
    if (errors[i]) std::rethrow_exception(errors[i]);
  std::vector<R> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// Runs fn over [0, n) on `pool`, or serially on this thread when `pool` is
// null; same results and same error either way.
template <class R>
std::vector<R> map_ordered(ThreadPool* pool, size_t n, const std::function<R(size_t)>& fn) {
  if (pool) return pool->map<R>(n, fn);
  std::vector<R> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    cancel_point();
    out.push_back(fn(i));
  }
  return out;
}

}  // namespace qv5
