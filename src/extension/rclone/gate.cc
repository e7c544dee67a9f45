/*
 * Shares a fixed number of slots among threads, with one mutex over the free count and the queue.
 * Enter takes a free slot or queues a Waiter on its own stack; Leave hands the slot to the first
 * in the queue. While anyone waits the free count is 0, so a newcomer cannot overtake.
 */
#include "extension/rclone/gate.h"

#include <algorithm>

namespace velmora::extension {

AsyncGate::AsyncGate(int limit) : available_(limit) {}

AsyncGate& AsyncGate::Shared() {
  static AsyncGate* gate = new AsyncGate(3);  // lives as long as the process
  return *gate;
}

Error AsyncGate::Enter(const Context& ctx) {
  Waiter self;
  {
    std::lock_guard l(mu_);
    if (available_ > 0 && waiters_.empty()) {
      available_--;
      return {};
    }
    // Checked only when the caller would have to wait: a free slot is given even under an ended
    // context.
    if (auto e = ctx.Err()) return e;
    waiters_.push_back(&self);
  }
  // Registered without the lock held: its callback takes the lock.
  Context::Callback wake = ctx.OnDone([this, &self] {
    std::lock_guard l(mu_);
    self.cv.notify_one();
  });
  std::unique_lock l(mu_);
  self.cv.wait(l, [&] { return self.granted || ctx.Done(); });
  // A grant wins over a context that ended meanwhile; returning the error here would lose the
  // slot.
  if (self.granted) {
    l.unlock();
    return {};
  }
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
  l.unlock();
  return ctx.Err();
}

void AsyncGate::Leave() {
  std::lock_guard l(mu_);
  if (waiters_.empty()) {
    available_++;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;  // the slot passes straight to it
  // Notified under the lock: once it is released, the waiter may return and its condition variable
  // is gone.
  next->cv.notify_one();
}

int AsyncGate::Available() const {
  std::lock_guard l(mu_);
  return available_;
}

size_t AsyncGate::Waiting() const {
  std::lock_guard l(mu_);
  return waiters_.size();
}

}  // namespace velmora::extension
