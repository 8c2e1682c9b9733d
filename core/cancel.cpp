/*
 * Keeps a pointer to a cancel flag for each thread, which a scope swaps in and puts back, and runs
 * a watcher thread that raises a flag of its own once its question is answered yes.
 */
#include "core/cancel.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv5 {

namespace {
thread_local const std::atomic<bool>* tls_cancel = nullptr;
}  // namespace

const std::atomic<bool>* current_cancel() { return tls_cancel; }

CancelScope::CancelScope(const std::atomic<bool>* flag) : saved_(tls_cancel) { tls_cancel = flag; }

CancelScope::~CancelScope() { tls_cancel = saved_; }

struct CancelWatch::State {
  std::function<bool()> asks;
  std::atomic<bool> flag{false};
  std::mutex mu;
  std::condition_variable cv;
  bool ending = false;
  std::thread thread;
};

CancelWatch::CancelWatch(std::function<bool()> asks, std::chrono::milliseconds every)
    : state_(std::make_shared<State>()) {
  state_->asks = std::move(asks);
  State* s = state_.get();
  s->thread = std::thread([s, every] {
    std::unique_lock<std::mutex> lock(s->mu);
    while (!s->ending && !s->flag.load()) {
      if (s->cv.wait_for(lock, every, [s] { return s->ending; })) break;
      // The lock is released while asking, so the destructor can set ending meanwhile; its join
      // still waits for the answer.
      lock.unlock();
      const bool gone = s->asks();
      lock.lock();
      if (gone) s->flag.store(true);
    }
  });
}

CancelWatch::~CancelWatch() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->ending = true;
  }
  state_->cv.notify_all();
  state_->thread.join();
}

const std::atomic<bool>* CancelWatch::flag() const { return &state_->flag; }

bool CancelWatch::called_off() {
  // This can run asks while the watcher thread is inside it, so asks must bear two calls at once.
  if (!state_->flag.load() && state_->asks()) state_->flag.store(true);
  return state_->flag.load();
}

}  // namespace qv5
