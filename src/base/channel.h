// A bounded first-in first-out queue between threads: senders offer without waiting (a full channel refuses),
// receivers wait with a context. Close ends it; values already queued are
// still received, then receivers get nothing.
//
//   auto ch = std::make_shared<Channel<Change>>(8);
//   ch->TrySend(c);                    // false when full or closed
//   while (auto c = ch->Receive(ctx))  // ends when closed and drained, or ctx ends
//     Use(*c);
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace velmora {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : s_(std::make_shared<State>()) { s_->cap = capacity; }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t Capacity() const { return s_->cap; }
  // Values queued and not yet received.
  size_t Size() const {
    std::lock_guard lk(s_->mu);
    return s_->q.size();
  }
  bool Closed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
  }

  // Queues `v` unless the channel is full or closed; never waits.
  bool TrySend(T v) {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed || s_->q.size() >= s_->cap) return false;
      s_->q.push_back(std::move(v));
    }
    s_->cv.notify_one();
    return true;
  }

  // Ends the channel; a second call does nothing.
  void Close() {
    {
      std::lock_guard lk(s_->mu);
      s_->closed = true;
    }
    s_->cv.notify_all();
  }

  // The next value, waiting for one; nullopt when the channel is closed and
  // drained, or when `ctx` ends first.
  std::optional<T> Receive(const Context& ctx) { return ReceiveUntil(ctx, std::nullopt); }
  // Like Receive, but also gives up (nullopt) after `d`.
  std::optional<T> ReceiveFor(const Context& ctx, Duration d) { return ReceiveUntil(ctx, Clock::now() + d); }
  // The next value if one is queued.
  std::optional<T> TryReceive() {
    std::lock_guard lk(s_->mu);
    return PopLocked();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> q;
    size_t cap = 0;
    bool closed = false;
  };

  std::optional<T> PopLocked() {
    if (s_->q.empty()) return std::nullopt;
    T v = std::move(s_->q.front());
    s_->q.pop_front();
    return v;
  }

  std::optional<T> ReceiveUntil(const Context& ctx, std::optional<Clock::time_point> until) {
    // The callback holds the state, so it stays valid even if it runs late.
    auto wake = ctx.OnDone([s = s_] {
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lk(s_->mu);
    auto ready = [&] { return !s_->q.empty() || s_->closed || ctx.Done(); };
    if (until) {
      s_->cv.wait_until(lk, *until, ready);
    } else {
      s_->cv.wait(lk, ready);
    }
    if (ctx.Done() && s_->q.empty()) return std::nullopt;
    return PopLocked();
  }

  std::shared_ptr<State> s_;
};

}  // namespace velmora
