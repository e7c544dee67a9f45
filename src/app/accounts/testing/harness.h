// The desktop app run for tests of the pages built on it: app::Run with the
// recording window layer on a thread of its own, given settings saved in a
// temporary folder, and a clock whose waits end only when the test moves it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/shell/app.h"
#include "app/shell/testing/fake_ui.h"
#include "base/testing/temp_dir.h"
#include "health/testing/manual_clock.h"

namespace velmora::app::testing {

using health::testing::ManualClock;

class AppHarness {
 public:
  // Saves `cfg` as the settings file (config::SetPath to the temporary folder).
  explicit AppHarness(config::Config cfg = {});
  ~AppHarness();

  // Starts Run; returns once the main loop runs. `on_app` is called with the
  // App before the window is built.
  void Start(std::function<void(App&)> on_app = nullptr);
  // Runs `f` on the UI thread and waits for it.
  bool Ui(std::function<void()> f);
  // Waits up to `limit` until `pred`, checked on the UI thread, holds.
  bool Until(std::function<bool()> pred, Duration limit = std::chrono::seconds(10));
  // The settings as the file holds them now.
  config::Config Saved();

  RunOptions opts;
  std::shared_ptr<log::MemoryWriter> logs = std::make_shared<log::MemoryWriter>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FakeUi* ui = nullptr;
  std::shared_ptr<App> app;
  testutil::TempDir dir{"velmora-app-"};

 private:
  std::shared_ptr<FakeUi> ui_;
  std::thread runner_;
};

}  // namespace velmora::app::testing
