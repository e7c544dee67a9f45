// The status dot that the tray icon and the sidebar's network line show for a
// health state.
#pragma once

#include "health/health.h"

namespace velmora::app {

// The dot of a drawn picture: none, online (green), degraded (amber), offline
// (red), unknown (grey).
enum class Status : int { kNone = 0, kOnline = 1, kDegraded = 2, kOffline = 3, kUnknown = 4 };

// online, degraded and offline give their own dot; starting, signed-out and
// anything else the grey one.
Status StatusFor(health::State s);

}  // namespace velmora::app
