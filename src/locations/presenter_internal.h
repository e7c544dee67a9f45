// What the presenter's files share: errno errors and the flight of one call
// into the extension.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "locations/presenter.h"

namespace velmora::locations {

inline Error PosixError(int code, std::string text) { return Error::FromErrno(code, std::move(text)); }

// The error of a wait that ended with its context.
inline Error Ended(const Context& ctx, std::string_view what) {
  if (Is(ctx.Err(), ErrDeadlineExceeded)) return PosixError(ETIMEDOUT, fmt::format("{}: no answer in time", what));
  return PosixError(EINTR, fmt::format("{}: interrupted", what));
}

// Whether a failure is worth a log line of its own: the extension logs its
// server's going away (EHOSTDOWN) once, not at every request it fails.
inline bool Logged(int code) { return code != ENOENT && code != EINTR && code != EHOSTDOWN; }

// One call into the extension that several requests may wait for. It ends
// with the first answer, or fails with ETIMEDOUT when its deadline passes
// first (progress moves the deadline on); a later answer is then dropped.
template <class T>
class Presenter::Flight {
 public:
  Flight(std::string what, Duration limit) : what_(std::move(what)), deadline_(Clock::now() + limit) {}

  // Progress: the deadline is `limit` from now.
  void Extend(Duration limit) {
    std::lock_guard lk(mu_);
    deadline_ = std::max(deadline_, Clock::now() + limit);
  }
  // The answer; false when the flight had already ended.
  bool Finish(Result<T> r) {
    std::lock_guard lk(mu_);
    if (result_) return false;
    result_.emplace(std::move(r));
    cv_.notify_all();
    return true;
  }
  bool Finished() {
    std::lock_guard lk(mu_);
    return result_.has_value();
  }
  // The requests that wait for the answer, counted by the caller under its
  // own lock: Leave is true when the last one has left.
  void Join() { waiters_++; }
  bool Leave() { return --waiters_ == 0; }
  // The answer, or an error when the deadline passes (the flight fails) or
  // `ctx` ends first (the flight goes on for others).
  Result<T> Wait(const Context& ctx) {
    Context::Callback wake = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    for (;;) {
      if (result_) return *result_;
      if (ctx.Done()) return Ended(ctx, what_);
      if (Clock::now() >= deadline_) {
        result_.emplace(PosixError(ETIMEDOUT, fmt::format("{}: no answer in time", what_)));
        cv_.notify_all();
        return *result_;
      }
      cv_.wait_until(lk, deadline_);
    }
  }

 private:
  const std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point deadline_;
  std::optional<Result<T>> result_;
  int waiters_ = 0;
};

template <class T>
Result<T> Presenter::Await(const Context& ctx, Flight<T>& flight) {
  waiting_++;
  auto got = flight.Wait(ctx);
  waiting_--;
  return got;
}

}  // namespace velmora::locations
