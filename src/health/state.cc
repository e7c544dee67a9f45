#include <fmt/format.h>

#include "health/health.h"

namespace velmora::health {

std::string String(State s) {
  switch (s) {
    case State::Starting:
      return "starting";
    case State::Online:
      return "online";
    case State::Degraded:
      return "degraded";
    case State::Offline:
      return "offline";
    case State::SignedOut:
      return "signed-out";
  }
  return fmt::format("state({})", static_cast<int>(s));
}

}  // namespace velmora::health
