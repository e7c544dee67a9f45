// A clock that stands still until the test moves it.
#pragma once

#include "app/clock.h"

namespace velmora::app::testing {

class FakeClock final : public TimeSource {
 public:
  Clock::time_point Now() const override { return now_; }
  void Advance(Clock::duration d) { now_ += d; }

 private:
  Clock::time_point now_{std::chrono::hours(1)};
};

}  // namespace velmora::app::testing
