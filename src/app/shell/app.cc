/*
 * Carries the app from start-up to exit. Run claims the single instance, loads the settings,
 * builds the App and its Ui, starts the background tasks and blocks in the main loop; Shutdown
 * then stops the drives, the rclone daemon and the app's context, in that order. Background tasks
 * start through Go, wait through After and reach the window through Post. The (UI) methods use the
 * Ui pointer without its lock, because Run sets and clears it on the thread that runs the main
 * loop.
 */
#include "app/shell/app.h"

#include <signal.h>

#include <fmt/ranges.h>

#include "base/signals.h"

namespace velmora::app {

namespace {

// The system clock, for the waits of start-up.
class SystemClock : public health::TimeSource {
 public:
  health::Time Now() override { return std::chrono::system_clock::now(); }
  void Sleep(const Context& ctx, Duration d) override { (void)SleepFor(ctx, d); }
};

}  // namespace

App::App(RunOptions opts)
    : version(std::move(opts.version)),
      log(std::move(opts.log)),
      hooks(std::move(opts.hooks)),
      clock(opts.clock ? std::move(opts.clock) : std::make_shared<SystemClock>()),
      rc(log),
      shutdown_limit_(opts.shutdown_limit) {
  std::tie(ctx, cancel) = WithCancel(Context::Background());
}

void App::Post(std::function<void()> f) {
  // Held across the call, so Run cannot clear the pointer and destroy the Ui between the check and
  // the post.
  std::lock_guard lk(ui_mu_);
  if (ui_) ui_->Post(std::move(f));
}

void App::Go(std::string name, std::function<void()> f) {
  tasks_.Go(std::move(name), [self = shared_from_this(), f = std::move(f)] { f(); });
}

health::State App::HealthState() const {
  HeldScope read(LockId::kHealthRead);
  return mon ? mon->State() : health::State::kStarting;
}

config::Config App::Settings() {
  std::lock_guard lk(mu);
  return cfg;
}

// The change can run twice, first on the file's settings and then, when saving fails, on cfg. It
// should therefore depend only on the config it is given and have no other effects.
Error App::SaveSettings(const std::function<void(config::Config&)>& change) {
  Result<config::Config> saved = config::Update([&](config::Config& c) {
    change(c);
    return Error{};
  });
  if (!saved.ok()) {
    change(cfg);
    return saved.error();
  }
  cfg = std::move(*saved);
  return {};
}

UpdateState App::Update() {
  std::lock_guard lk(upd_mu);
  return upd;
}

void App::After(std::string name, Duration d, std::function<void()> f) {
  Go(std::move(name), [this, d, f = std::move(f)]() mutable {
    clock->Sleep(ctx, d);
    // The wait can also end because the app stops, so the context is checked before anything is
    // posted.
    if (ctx.Done()) return;
    Post(std::move(f));
  });
}

void App::ShowWindow() { ui_->ShowWindow(); }

void App::Navigate(std::string_view key) {
  if (!ui_->HasPage(key)) return;
  ui_->ShowPage(key);
  if (key == kPageSettings && hooks.refresh_login_toggle)
    Go("refresh login toggle", [this] { hooks.refresh_login_toggle(*this); });
}

void App::NavigateTo(std::string_view name) {
  ShowTarget t = ParseShow(name);
  if (t.page.empty()) return;
  Navigate(t.page);
  if (t.step) ui_->ShowStep(*t.step);
  if (t.open_first_drive && !Settings().profiles.empty()) {
    After("open drive settings", kDriveSettingsDelay, [this] {
      // The drive is looked up when the dialog opens: it may be gone by then.
      config::Config c = Settings();
      if (!c.profiles.empty()) ui_->OpenDriveSettings(c.profiles.front());
    });
  }
}

void App::BuildTray() {
  ui_->SetTrayMenu(TrayMenu(version, Update()));
  // A rebuild, for instance after an update is found, keeps the dot already shown.
  if (!tray_status) SetTrayIcon(Status::kUnknown);
}

void App::SetTrayIcon(Status s) {
  tray_status = s;
  ui_->SetTrayIcon(s);
}

void App::RefreshWelcomeNav() {
  bool any_drive = !Settings().profiles.empty();
  ui_->SetNavVisible(kPageWelcome, !any_drive);
}

void App::TrayChosen(TrayAction a) {
  switch (a) {
    case TrayAction::kOpen:
      ShowWindow();
      break;
    case TrayAction::kUpdate:
      ShowWindow();
      if (hooks.run_update) hooks.run_update(*this);
      break;
    case TrayAction::kQuit:
      Quit();
      break;
    case TrayAction::kNone:
      break;
  }
}

void App::RefreshDrives() { ui_->RefreshDrives(); }

void App::ShowError(const Error& err) {
  log.Error("ui", {{"err", err}});
  ui_->ShowError(err);
}

void App::Shutdown() {
  // The exchange lets exactly one caller through, even when the tray, the window layer and a
  // signal ask together. The others return without waiting for the stop to finish.
  if (stopped_.exchange(true)) return;
  log.Info("shutting down");
  std::vector<Session> live;
  {
    // The sessions are copied so that the stops, which may take seconds, run without the main
    // lock.
    std::lock_guard lk(mu);
    for (const auto& [label, s] : sess) live.push_back(s);
  }
  // The drives are stopped one after another against a single deadline: with 15 s, a first stop
  // that takes 10 s leaves 5 s for all the rest. It hangs off the background context, not the
  // app's.
  auto [stop_ctx, release] = WithTimeout(Context::Background(), shutdown_limit_);
  if (hooks.stop_session)
    for (const Session& s : live) hooks.stop_session(stop_ctx, *this, s);
  {
    std::lock_guard lk(rc_mu);
    if (Error e = rc.Stop()) log.Warn("stop rclone rcd", {{"err", e}});
  }
  cancel();
  release();
}

void App::Quit() {
  Shutdown();
  ui_->Quit();
}

void App::WatchHealth() {
  auto show = [this](health::State to) {
    Post([this, to] {
      SetTrayIcon(StatusFor(to));
      ui_->SetNetwork(to);
      ui_->RefreshDrives();
    });
  };
  // Subscribing comes before reading the state, so a change around this moment is caught by one or
  // the other. It may be shown twice, which only repeats the same redraw.
  auto [changes, unsubscribe] = mon->Subscribe();
  // The monitor runs before this watcher subscribes: a change it made in
  // between would otherwise leave the tray grey until the next one.
  if (health::State now = HealthState(); now != health::State::kStarting) show(now);
  while (auto c = changes->Receive(ctx)) show(c->to);
  unsubscribe();
}

void App::StartBackground() {
  auto loop = [this](const char* name, const std::function<void(App&)>& hook) {
    // The hook is captured by reference: it lives in the App's const hooks, and Go keeps the App
    // alive while the task runs.
    Go(name, [this, &hook] {
      if (hook) hook(*this);
    });
  };
  Go("health watcher", [this] { WatchHealth(); });
  loop("mount watchdog", hooks.watch_mounts);
  loop("token publisher", hooks.refresh_provider_tokens);
  loop("account check", hooks.load_accounts);
  loop("login item", hooks.ensure_login_item);
  loop("update loop", hooks.update_loop);
}

// Splits the automatic mounts so that plain network volumes never wait for the Finder setup. With
// one drive of each kind, the volume's mount task starts at once; the Location's starts after 300
// ms and only once ensure_provider_ready calls back. Without an auto-mounted Location, a single
// task with no filter covers everything.
void App::StartAutoMount() {
  using Which = std::function<bool(const config::Profile&)>;
  auto mount = [this](Which which) {
    return [this, which] {
      if (hooks.auto_mount) hooks.auto_mount(*this, which);
    };
  };
  Which location = [this](const config::Profile& p) { return hooks.is_location && hooks.is_location(*this, p); };
  bool ask = false;
  for (const config::Profile& p : Settings().profiles) ask = ask || (p.auto_mount && location(p));
  if (!ask) {
    Go("auto-mount", mount(nullptr));
    return;
  }
  // Drives that do not become Locations need no answer from the user.
  Go("auto-mount", mount([location](const config::Profile& p) { return !location(p); }));
  After("auto-mount", kProviderWait, [this, mount, location] {
    // The setup hook runs on the UI thread, so its callback only starts a task and the mounting
    // happens in the background.
    auto then = [this, mount, location] { Go("auto-mount locations", mount(location)); };
    if (hooks.ensure_provider_ready) hooks.ensure_provider_ready(*this, then);
    else then();
  });
}

void App::WhenReadyFor(const config::Profile& p, std::function<void()> then) {
  if (hooks.is_location && hooks.is_location(*this, p) && hooks.ensure_provider_ready)
    hooks.ensure_provider_ready(*this, std::move(then));
  else if (then)
    then();
}

Error Run(RunOptions opts, UiFactory make_ui) {
  log::Logger logger = opts.log;
  std::shared_ptr<Instance> instance = opts.instance;
  if (instance) {
    auto [claim_ctx, release] = WithTimeout(Context::Background(), 5s);
    Result<bool> claimed = instance->Claim(claim_ctx, opts.show);
    release();
    if (!claimed.ok()) {
      // Better two apps than none: go on as the running one.
      logger.Warn("single instance", {{"err", claimed.error()}});
      // Dropped so that the later check does not start serving requests for a claim that was never
      // made.
      instance.reset();
    } else if (!*claimed) {
      logger.Info("handed over to the running app", {{"show", opts.show}});
      return {};
    }
  }

  Result<config::Config> loaded = opts.load ? opts.load() : config::Load();
  if (!loaded.ok()) return loaded.error();

  // These options are copied out here because opts is moved into the App below and must not be
  // read afterwards.
  health::Config mon_cfg = opts.monitor;
  mon_cfg.logger = logger;
  const std::string show = opts.show;
  const bool watch_signals = opts.watch_signals;
  const Duration task_wait = opts.task_wait;
  auto on_app = opts.on_app;

  auto app = std::make_shared<App>(std::move(opts));
  {
    std::lock_guard lk(app->mu);
    app->cfg = std::move(*loaded);
  }
  if (on_app) on_app(*app);

  Result<std::shared_ptr<Ui>> made = make_ui(*app);
  if (!made.ok()) return made.error();
  std::shared_ptr<Ui> ui = std::move(*made);
  {
    // Set before the first task starts, since Post drops work while the pointer is null.
    std::lock_guard lk(app->ui_mu_);
    app->ui_ = ui.get();
  }

  app->mon = health::New(std::move(mon_cfg));
  app->Go("health monitor", [app] { app->mon->Run(app->ctx); });

  ui->BuildWindow();
  app->RefreshWelcomeNav();
  app->Navigate(FirstPage(app->Settings()));
  app->BuildTray();
  ui->OnStop([app] { app->Shutdown(); });

  // SIGINT and SIGTERM stop the app as Quit does.
  CancelFunc stop_signals = [] {};
  Context sig_ctx = Context::Background();  // kept: a context lives only while someone holds it
  Context::Callback on_signal;
  if (watch_signals) {
    auto sig = NotifyContext(app->ctx, {SIGINT, SIGTERM});
    if (sig.ok()) {
      std::tie(sig_ctx, stop_signals) = *sig;
      on_signal = sig_ctx.OnDone([app] {
        // This context derives from the app's, so the callback also fires when Shutdown cancels
        // that one. Shutdown sets the stopped flag before cancelling, which tells the two cases
        // apart.
        if (app->Stopped()) return;
        app->log.Info("signal received; stopping");
        app->Post([app] { app->Quit(); });
      });
    } else {
      logger.Warn("watch signals", {{"err", sig.error()}});
    }
  }

  app->StartBackground();
  app->StartAutoMount();
  if (instance) {
    app->Go("single instance", [app, instance] {
      instance->Serve(app->ctx, [app](std::string page) {
        app->Post([app, page] {
          app->NavigateTo(page);
          app->ShowWindow();
        });
      });
    });
  }

  // The window stays hidden only when a tray is available, no page was asked for and at least one
  // drive exists.
  bool shown = false;
  if (!ui->TrayAvailable()) {
    logger.Warn("no system tray yet; showing the window");
    shown = true;
  }
  if (!show.empty()) {
    app->NavigateTo(show);
    shown = true;
  }
  if (app->Settings().profiles.empty()) {
    shown = true;
    app->After("focus window", kFocusDelay, [app] { app->ui_->FocusWindow(); });
  }
  if (shown) app->ShowWindow();

  ui->Exec();

  // Does nothing after Quit; it covers a main loop that ended some other way.
  app->Shutdown();
  on_signal.Reset();
  stop_signals();
  // Shutdown has ended the context by now, so the loops are on their way out. The wait is bounded,
  // and a task that outlasts it is only logged.
  std::vector<std::string> left = app->BackgroundTasks().Wait(task_wait);
  if (!left.empty()) logger.Warn("background tasks still running at exit", {{"tasks", fmt::format("{}", fmt::join(left, ", "))}});
  {
    // The pointer is cleared before the Ui is released, so a leftover task that still posts has
    // its work dropped instead of reaching a destroyed window.
    std::lock_guard lk(app->ui_mu_);
    app->ui_ = nullptr;
  }
  ui.reset();
  return {};
}

}  // namespace velmora::app
