/*
 * Gives each state the fixed text that appears in log records and in Ready's error, and shows
 * other values by their number.
 */
#include <fmt/format.h>

#include "health/health.h"

namespace velmora::health {

std::string String(State s) {
  switch (s) {
    case State::kStarting:
      return "starting";
    case State::kOnline:
      return "online";
    case State::kDegraded:
      return "degraded";
    case State::kOffline:
      return "offline";
    case State::kSignedOut:
      return "signed-out";
  }
  return fmt::format("state({})", static_cast<int>(s));
}

}  // namespace velmora::health
