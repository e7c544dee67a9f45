// Waiting for an event in a test. A test waits for what it expects with WaitFor, a poll bounded in
// time, never with a fixed sleep: under the sanitizers with `ctest -j` a step takes many times its
// usual time, and a sleep long enough for that makes every run slow while one too short fails at
// random. (Widgets' tests wait with gui::WaitFor, which runs the event loop meanwhile.)
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"

namespace velmora::testutil {

using namespace std::chrono_literals;

// Asks `done` every 2 ms until it holds or `within` has passed (bounds are generous: a test that
// passes waits only as long as the event takes). Returns its last answer, asked once more after the
// time is up.
bool WaitFor(const std::function<bool()>& done, Duration within = 20s);

}  // namespace velmora::testutil
