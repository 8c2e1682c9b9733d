#include "core/thread_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/bigint.hpp"
#include "core/errors.hpp"
#include "core/numfmt.hpp"

namespace qv5 {

size_t cpu_count() {
  // The CPUs this process may run on, as nproc counts them: under taskset or
  // a cpuset, more workers than that only queue for the same cores.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<size_t>(n);
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : n;
}

MemoryBudget::Lease MemoryBudget::acquire(uint64_t bytes) {
  const uint64_t n = std::min(bytes, total_);
  std::unique_lock<std::mutex> lock(mu_);
  if (held_ + n > total_) {
    ++waiting_;
    cv_.wait(lock, [&] { return held_ + n <= total_; });
    --waiting_;
  }
  held_ += n;
  return Lease(this, n);
}

uint64_t MemoryBudget::held() {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

bool MemoryBudget::contended() {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_ > 0;
}

void MemoryBudget::release(uint64_t n) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ -= n;
  }
  cv_.notify_all();
}

ThreadPool::ThreadPool(size_t max_threads)
    : max_threads_(max_threads == 0 ? 1 : (max_threads > kMaxPoolThreads ? kMaxPoolThreads
                                                                         : max_threads)) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

size_t ThreadPool::thread_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

void ThreadPool::drain(Batch& b) {
  while (true) {
    size_t i = b.next.fetch_add(1);
    if (i >= b.n || i >= b.stop.load()) break;
    b.run(i);
  }
  std::lock_guard<std::mutex> lock(b.mu);
  if (--b.runners_left == 0) b.cv.notify_all();
}

void ThreadPool::run_batch(Batch& b, size_t runners) {
  // The calling thread is one of the runners, so the batch completes even
  // when no thread could be started.
  const size_t extra = runners - 1;
  b.runners_left = runners;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t r = 0; r < extra; ++r) queue_.push_back(&b);
    while (idle_ < extra && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { worker(); });
      } catch (const std::system_error&) {
        break;  // run with the threads there are
      }
      ++idle_;
    }
  }
  cv_.notify_all();
  drain(b);
  // Runner entries that no thread picked up never will: withdraw them.
  size_t withdrawn = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (*it == &b) {
        it = queue_.erase(it);
        ++withdrawn;
      } else {
        ++it;
      }
    }
  }
  std::unique_lock<std::mutex> lock(b.mu);
  b.runners_left -= withdrawn;
  b.cv.wait(lock, [&] { return b.runners_left == 0; });
}

void ThreadPool::worker() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and nothing left
    Batch* b = queue_.front();
    queue_.pop_front();
    --idle_;
    lock.unlock();
    drain(*b);
    lock.lock();
    ++idle_;
  }
}

}  // namespace qv5
