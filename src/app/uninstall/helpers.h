// The helper processes of the app: the Locations host, whatever runs a
// program of the app bundle (attach programs, the background service, a
// second app) and the children of this process (the rclone daemon and
// mounts). Uninstalling stops them all before the app goes.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmora::app {

// How long a helper has to end after SIGTERM before it is killed.
inline constexpr Duration kHelperStopWait = std::chrono::seconds(10);

// Stops every helper of this user but this process, the Locations host
// first (it lets its folders go). Error: PROGRAM (pid N) did not stop, one
// such part for each that still runs.
Error StopHelpers(const Context& ctx, const std::string& bundle);

}  // namespace velmora::app
