/*
 * Keeps a time that moves only through Advance, and a set of the sleeps in progress that tests can
 * wait on. Sleepers and waiting tests share one mutex and one condition variable, so a sleep that
 * begins or ends, or a move of the time, wakes them all to look again.
 */
#include "health/testing/manual_clock.h"

#include <algorithm>
#include <chrono>

namespace velmora::health::testing {

using namespace std::chrono_literals;

Time ManualClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

void ManualClock::Sleep(const Context& ctx, Duration d) {
  std::unique_lock lk(mu_);
  const Time end = now_ + std::chrono::duration_cast<Time::duration>(d);
  const uint64_t seq = begun_++;
  auto mine = sleeps_.insert({d, end});
  // Wakes tests waiting for this sleep. The loop below looks again every 5 ms because the end of a
  // context does not notify cv_.
  cv_.notify_all();
  while (now_ < end && !ctx.Done()) cv_.wait_for(lk, 5ms);
  if (now_ >= end) woken_.push_back(seq);
  // Erasing by iterator removes this sleep alone; erasing by value would take equal ones too.
  sleeps_.erase(mine);
  cv_.notify_all();
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  now_ += std::chrono::duration_cast<Time::duration>(d);
  cv_.notify_all();
}

bool ManualClock::WaitForSleepers(int n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, 10s, [&] { return static_cast<int>(sleeps_.size()) >= n; });
}

bool ManualClock::WaitForSleep(Duration d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, 10s, [&] {
    return std::any_of(sleeps_.begin(), sleeps_.end(), [&](const auto& s) { return s.first == d; });
  });
}

bool ManualClock::WaitForSleepers(int n, Duration d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, 10s, [&] {
    // Worked out on each look, as now_ may move meanwhile. A 5 s sleep begun 2 s ago matches a `d`
    // of 3 s.
    const Time end = now_ + std::chrono::duration_cast<Time::duration>(d);
    return std::count_if(sleeps_.begin(), sleeps_.end(), [&](const auto& s) { return s.second == end; }) >= n;
  });
}

uint64_t ManualClock::Begun() {
  std::lock_guard lk(mu_);
  return begun_;
}

int ManualClock::WokenSince(uint64_t begun) {
  std::lock_guard lk(mu_);
  return static_cast<int>(std::count_if(woken_.begin(), woken_.end(), [&](uint64_t s) { return s >= begun; }));
}

bool ManualClock::WaitForDueSleeps() {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, 10s, [&] {
    return std::none_of(sleeps_.begin(), sleeps_.end(), [&](const auto& s) { return s.second <= now_; });
  });
}

}  // namespace velmora::health::testing
