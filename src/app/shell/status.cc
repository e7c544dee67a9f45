/*
 * Turns a health state into a dot with one stateless switch, whose default also catches states
 * added later.
 */
#include "app/shell/status.h"

namespace velmora::app {

Status StatusFor(health::State s) {
  switch (s) {
    case health::State::kOnline: return Status::kOnline;
    case health::State::kDegraded: return Status::kDegraded;
    case health::State::kOffline: return Status::kOffline;
    default: return Status::kUnknown;
  }
}

}  // namespace velmora::app
