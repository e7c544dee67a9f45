/*
 * Offers the machine's steady clock as one shared object, made on first use.
 */
#include "app/clock.h"

namespace velmora::app {
namespace {

class SteadyTime final : public TimeSource {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
};

}  // namespace

const TimeSource& SystemTime() {
  static const SteadyTime kTime;
  return kTime;
}

}  // namespace velmora::app
