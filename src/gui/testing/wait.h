// WaitFor (base/testing/wait.h) for tests of widgets: the event loop runs while it waits, so what the
// widgets post to themselves (timers, queued signals, repaints) happens.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"

namespace velmora::gui {

using namespace std::chrono_literals;

// Runs the event loop (up to 10 ms at a time) until `done` holds or `within` has passed; returns
// its last answer, asked once more after the time is up.
bool WaitFor(const std::function<bool()>& done, Duration within = 20s);

}  // namespace velmora::gui
