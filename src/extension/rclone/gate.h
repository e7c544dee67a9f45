// The call gate: at most `limit` remote-control calls of the whole process run
// at once; callers beyond that wait, and are let in strictly in arrival order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace velmora::extension {

class AsyncGate {
 public:
  explicit AsyncGate(int limit);
  AsyncGate(const AsyncGate&) = delete;
  AsyncGate& operator=(const AsyncGate&) = delete;

  // The gate of the process: three slots, made on first use.
  static AsyncGate& Shared();

  // Returns once the caller holds a slot. A caller that waits gives up when
  // `ctx` ends (its place in the queue is dropped) and gets the context's error.
  Error Enter(const Context& ctx);
  // Gives a slot back: the longest-waiting caller gets it at once, else it
  // becomes free. Never blocks beyond the gate's own short lock.
  void Leave();

  // A held slot, given back when the value goes (on every path out).
  class Slot {
   public:
    Slot() = default;
    explicit Slot(AsyncGate* g) : gate_(g) {}
    Slot(Slot&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (gate_) gate_->Leave();
    }

   private:
    AsyncGate* gate_ = nullptr;
  };

  int Available() const;
  size_t Waiting() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  mutable std::mutex mu_;
  int available_;
  std::deque<Waiter*> waiters_;
};

}  // namespace velmora::extension
