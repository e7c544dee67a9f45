#include "app/shell/status.h"

namespace velmora::app {

Status StatusFor(health::State s) {
  switch (s) {
    case health::State::Online: return Status::Online;
    case health::State::Degraded: return Status::Degraded;
    case health::State::Offline: return Status::Offline;
    default: return Status::Unknown;
  }
}

}  // namespace velmora::app
