/*
 * Runs the real app::Run on a thread of its own, so a test can drive it from outside. The
 * constructor fills the run options, Start adds the session ports and launches the thread, and
 * Quit or the destructor ends it. The app pointer is set on that thread during start-up, so tests
 * use it only after Start has returned.
 */
#include "app/sessions/testing/harness.h"

#include <chrono>

namespace velmora::app::sessions::testing {

using namespace std::chrono_literals;

Harness::Harness(config::Config cfg) : cfg_(std::move(cfg)) {
  opts.version = "0.3.3";
  opts.log = log::Logger(logs, log::Level::kDebug);
  opts.clock = clock;
  opts.watch_signals = false;
  opts.monitor.network = [](const Context&) -> Error { return {}; };
  opts.load = [this]() -> Result<config::Config> { return cfg_; };
  opts.on_app = [this](App& a) { app = a.shared_from_this(); };
}

Harness::~Harness() {
  if (runner_.joinable()) Quit();
}

void Harness::Start(bool loops) {
  Install(
      opts,
      [this](App& a) {
        Ports p;
        p.volumes = real_volumes ? real_volumes : volumes;
        p.rclone = real_rclone ? real_rclone(a) : rclone;
        p.locations = locations;
        p.graph_url = graph_url;
        p.sidebar = sidebar;
        p.icns = [](const config::Profile& pr) -> Result<std::string> { return "icns of " + pr.label; };
        return p;
      },
      [this](App&) -> std::shared_ptr<SetupDialogs> { return dialogs; });
  // Cleared after Install, so hooks it set do not survive; their tasks still start but end at
  // once.
  if (!loops) {
    opts.hooks.watch_mounts = nullptr;
    opts.hooks.refresh_provider_tokens = nullptr;
  }
  // Copied before being replaced, since the new callback calls the old one, which must run first:
  // finder_setup has to exist.
  auto on_app = opts.on_app;
  opts.on_app = [this, on_app](App& a) {
    on_app(a);
    a.finder_setup->SetProbeWait(probe_wait);
  };
  ui_ = std::make_shared<app::testing::FakeUi>();
  ui = ui_.get();
  runner_ = std::thread([this] {
    (void)app::Run(opts, [this](App&) -> Result<std::shared_ptr<app::Ui>> { return std::shared_ptr<app::Ui>(ui_); });
  });
  ui->Do([] {});
}

void Harness::Quit() {
  if (!runner_.joinable()) return;
  ui->Do([this] { app->TrayChosen(TrayAction::kQuit); });
  runner_.join();
}

bool Harness::Eventually(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check, as the condition may have come true during the final sleep.
  return pred();
}

bool Harness::Logged(const std::string& text) { return logs->Text().find(text) != std::string::npos; }

}  // namespace velmora::app::sessions::testing
