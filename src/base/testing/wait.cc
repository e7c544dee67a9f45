/*
 * Polls a condition until a deadline on the steady clock, which changes to the system time do not
 * move.
 */
#include "base/testing/wait.h"

#include <thread>

namespace velmora::testutil {

bool WaitFor(const std::function<bool()>& done, Duration within) {
  for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(2ms)) {
    if (done()) return true;
  }
  // Catches an event during the last sleep, and still asks once when `within` is zero.
  return done();
}

}  // namespace velmora::testutil
