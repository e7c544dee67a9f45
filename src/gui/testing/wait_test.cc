#include "gui/testing/wait.h"

#include <gtest/gtest.h>

#include <QTimer>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// What a widget posts to itself happens only while the event loop runs: the wait runs it.
TEST(GuiWaitFor, RunsTheEventLoopWhileItWaits) {
  bool fired = false;
  QTimer::singleShot(20, [&] { fired = true; });
  EXPECT_TRUE(gui::WaitFor([&] { return fired; }));

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(gui::WaitFor([] { return false; }, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
