// The desktop app's clock: one small port, so animations and timers can be
// driven by a fake in tests (testing/fake_clock.h).
#pragma once

#include <chrono>

namespace velmora::app {

using Clock = std::chrono::steady_clock;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point Now() const = 0;
};

// The steady clock of the machine.
const TimeSource& SystemTime();

}  // namespace velmora::app
