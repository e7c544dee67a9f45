// One run of the app with its drive sessions on fakes: a recording window
// layer (FakeUi), the manual clock, fake volumes, rclone, Locations and
// dialogs. The background loops of the sessions run only when asked for.
#pragma once

#include <memory>
#include <thread>

#include "app/sessions/finder_setup.h"
#include "app/sessions/sessions.h"
#include "app/sessions/testing/fakes.h"
#include "app/shell/app.h"
#include "app/shell/testing/fake_ui.h"
#include "base/log.h"

namespace velmora::app::sessions::testing {

class Harness {
 public:
  explicit Harness(config::Config cfg);
  ~Harness();

  // Starts Run; returns once the main loop runs. `loops`: the watchdog and
  // the token publisher run on the manual clock.
  void Start(bool loops = false);
  // Quits through the tray and waits for Run to return.
  void Quit();

  // Runs `f` on the UI thread and waits for it.
  bool Ui(std::function<void()> f) { return ui->Do(std::move(f)); }
  // Waits up to 10 s of real time for `pred`.
  static bool Eventually(const std::function<bool()>& pred);
  // Whether a log record holds this text.
  bool Logged(const std::string& text);

  Sessions& Sess() { return *app->sessions; }
  FinderSetup& Setup() { return *app->finder_setup; }

  // Fifty years after the epoch.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(health::Time(std::chrono::hours(24 * 365 * 50)));
  std::shared_ptr<FakeVolumes> volumes = std::make_shared<FakeVolumes>();
  std::shared_ptr<Volumes> real_volumes;  // set: used in place of `volumes`
  std::shared_ptr<provider::platform::Sidebar> sidebar;  // unset: no sidebar
  // Set: makes the rclone port in place of `rclone`.
  std::function<std::shared_ptr<RcloneTools>(App&)> real_rclone;
  std::shared_ptr<FakeRclone> rclone = std::make_shared<FakeRclone>();
  std::shared_ptr<FakeLocations> locations = std::make_shared<FakeLocations>();
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::shared_ptr<log::MemoryWriter> logs = std::make_shared<log::MemoryWriter>();
  std::string graph_url;  // the Graph base address the sessions use
  Duration probe_wait = std::chrono::milliseconds(200);
  RunOptions opts;
  app::testing::FakeUi* ui = nullptr;
  std::shared_ptr<App> app;

 private:
  config::Config cfg_;
  std::shared_ptr<app::testing::FakeUi> ui_;
  std::thread runner_;
};

}  // namespace velmora::app::sessions::testing
