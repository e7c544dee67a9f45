/*
 * Runs the real app on a second thread with a fake window layer, while the test thread reaches it
 * through jobs run on the UI thread. Options may be changed between construction and Start. Start
 * must come before Ui and Until, since both use the `ui` pointer it sets.
 */
#include "app/accounts/testing/harness.h"

#include <chrono>

namespace velmora::app::testing {

using namespace std::chrono_literals;

AppHarness::AppHarness(config::Config cfg) {
  config::SetPath(dir / "config.json");
  (void)cfg.Save();
  opts.version = "0.3.3";
  opts.log = log::Logger(logs, log::Level::kDebug);
  opts.clock = clock;
  opts.watch_signals = false;
  opts.monitor.network = [](const Context&) -> Error { return {}; };
}

AppHarness::~AppHarness() {
  if (runner_.joinable()) {
    // Quit has to come first, or the join would wait on a loop that never ends.
    ui->Do([this] { app->Quit(); });
    runner_.join();
  }
  config::SetPath("");
}

void AppHarness::Start(std::function<void(App&)> on_app) {
  ui_ = std::make_shared<FakeUi>();
  ui = ui_.get();
  opts.on_app = [this, on_app](App& a) {
    app = a.shared_from_this();
    if (on_app) on_app(a);
  };
  runner_ = std::thread([this] {
    (void)app::Run(opts, [this](App&) -> Result<std::shared_ptr<app::Ui>> { return std::shared_ptr<app::Ui>(ui_); });
  });
  ui->Do([] {});
}

bool AppHarness::Ui(std::function<void()> f) { return ui->Do(std::move(f)); }

bool AppHarness::Until(std::function<bool()> pred, Duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    bool ok = false;
    // Capturing `ok` by reference works because Do waits for the job.
    if (!ui->Do([&] { ok = pred(); })) return false;
    if (ok) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

config::Config AppHarness::Saved() {
  auto c = config::Load();
  return c.ok() ? *c : config::Config{};
}

}  // namespace velmora::app::testing
