// Cancellation contexts with deadlines, handed down a call tree.
//
// A Context is a cheap handle shared by a call tree. It ends when its cancel
// function is called, when its deadline passes, or when its parent ends; Err()
// then gives ErrCanceled or ErrDeadlineExceeded. Blocking work ties itself to
// a context with OnDone (close a socket, kill a child) or polls DoneFd().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace velmora {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using CancelFunc = std::function<void()>;

class Context {
 public:
  struct State;

  // A registration made by OnDone; destroying it before the context ends
  // removes the callback.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&&) noexcept;
    Callback& operator=(Callback&&) noexcept;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback();
    void Reset();

   private:
    friend class Context;
    Callback(std::weak_ptr<State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // The root context: never ends.
  static Context Background();

  bool Done() const;
  // Empty while the context is alive; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nullopt when there is none; never negative).
  std::optional<Duration> Remaining() const;

  // Blocks until the context ends or `d` passes; true when it ended.
  bool WaitFor(Duration d) const;
  void Wait() const;

  // Runs `f` once when the context ends, on the thread that ends it (at once,
  // on this thread, when it has already ended). Keep `f` short.
  [[nodiscard]] Callback OnDone(std::function<void()> f) const;

  // A descriptor that becomes readable when the context ends (for poll()).
  // Owned by the context; -1 for Background.
  int DoneFd() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for Background
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Sleeps for `d` unless the context ends first; returns the context's error then.
Error SleepFor(const Context& ctx, Duration d);

}  // namespace velmora
