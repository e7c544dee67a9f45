// A clock that moves only when the test moves it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "health/health.h"

namespace velmora::health::testing {

// Now stays at `start` until Advance moves it; Sleep returns once Advance has
// moved the time past the sleep's end, or when the sleep's context ends.
class ManualClock final : public TimeSource {
 public:
  explicit ManualClock(Time start = {}) : now_(start) {}

  Time Now() override;
  void Sleep(const Context& ctx, Duration d) override;
  // Moves the time on and wakes the sleeps whose end has come.
  void Advance(Duration d);

  // Each waits up to 10 s of real time until, among the sleeps in progress:
  // there are `n` or more;
  bool WaitForSleepers(int n);
  // one is of length `d`;
  bool WaitForSleep(Duration d);
  // `n` or more end `d` from now (as a sleep of `d` begun now does).
  bool WaitForSleepers(int n, Duration d);
  // every sleep whose end has come has returned (so a test that moved the
  // time can then check what those sleeps did, or that nothing woke).
  bool WaitForDueSleeps();
  // How many sleeps have begun so far.
  uint64_t Begun();
  // How many of the sleeps begun after the first `begun` returned because
  // their end came (not their context).
  int WokenSince(uint64_t begun);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  std::multiset<std::pair<Duration, Time>> sleeps_;  // in progress: length and end
  uint64_t begun_ = 0;
  std::vector<uint64_t> woken_;  // which sleeps (by order of beginning) their end woke
};

}  // namespace velmora::health::testing
