// The app's start-up, navigation, tray, health watcher and shutdown, run
// against a recording window layer, a clock that does not wait and a real
// health monitor with a probe the test controls.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/shell/app.h"
#include "app/shell/testing/fake_ui.h"
#include "base/process.h"

using namespace velmora;
using namespace velmora::app;
using velmora::app::testing::FakeUi;

namespace {

// Waits return at once (unless the context has ended); each wait is recorded.
class FakeClock : public health::TimeSource {
 public:
  // A fixed time, so nothing that reads this clock depends on when the test runs.
  health::Time Now() override { return std::chrono::system_clock::time_point{}; }
  void Sleep(const Context&, Duration d) override {
    std::lock_guard lk(mu_);
    sleeps_.push_back(d);
  }
  // Returns a copy made under the lock, so a test can walk it while the app's threads go on adding
  // waits.
  std::vector<Duration> Sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::vector<Duration> sleeps_;
};

// Builds settings with one account and `n` drives that mount by themselves: 2 gives "Drive 1" and
// "Drive 2". With 0 the account is still there, which start-up treats differently from empty
// settings.
config::Config WithDrives(int n) {
  config::Config c;
  c.accounts.push_back({.id = "a1", .name = "Ada", .remote = "tsy-a1"});
  for (int i = 0; i < n; i++) {
    config::Profile p = config::Default();
    p.label = "Drive " + std::to_string(i + 1);
    p.account = "a1";
    p.auto_mount = true;
    c.profiles.push_back(p);
  }
  return c;
}

// One run of the app on its own thread.
class Harness {
 public:
  // Fills in the options but starts nothing, so a test can still change `opts` and the public
  // switches until Start. The callbacks keep `this`, so the harness has to outlive the run.
  explicit Harness(config::Config cfg = {}) : cfg_(std::move(cfg)) {
    opts.version = "0.3.3";
    opts.log = log::Logger(logs, log::Level::kDebug);
    opts.clock = clock;
    opts.watch_signals = false;
    // Reads the flag afresh on each probe, so a test can cut or restore the network in the middle
    // of a run.
    opts.monitor.network = [this](const Context&) -> Error {
      return online ? Error() : Error::New("no route");
    };
    opts.load = [this]() -> Result<config::Config> { return cfg_; };
    // Taking shared ownership keeps the app alive after Run returns, which lets tests look at its
    // state after shutdown.
    opts.on_app = [this](App& a) { app = a.shared_from_this(); };
  }

  // Ends a run that the test left going, also when a failed ASSERT returned early. Destroying a
  // std::thread that is still joinable would end the whole test program.
  ~Harness() {
    if (runner_.joinable()) {
      ui->Do([this] { app->Quit(); });
      runner_.join();
    }
  }

  // Starts Run; returns once the main loop is running.
  void Start() {
    ui_ = std::make_shared<FakeUi>();
    // Copied only here, so a test has to set `tray_available` before Start.
    ui_->tray_available = tray_available;
    ui = ui_.get();
    runner_ = std::thread([this] {
      result = app::Run(opts, [this](App&) -> Result<std::shared_ptr<Ui>> { return std::shared_ptr<Ui>(ui_); });
    });
    // An empty task works as a barrier: it can only complete once the main loop takes work. A
    // failed ASSERT here leaves Start but not the test that called it.
    ASSERT_TRUE(ui->Do([] {}));
  }

  // Quits through the tray menu and waits for Run to return.
  void Quit() {
    // Goes through the same menu choice a user would make, on the window thread. After the join
    // the thread is no longer joinable, so the destructor does nothing and neither Quit nor Join
    // may follow.
    ui->Do([this] { app->TrayChosen(TrayAction::kQuit); });
    runner_.join();
  }
  // For runs that something else ends, such as a signal or the window system; it only waits.
  void Join() { runner_.join(); }

  RunOptions opts;
  std::shared_ptr<log::MemoryWriter> logs = std::make_shared<log::MemoryWriter>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Atomic because the test writes it while the app's probe may be reading it.
  std::atomic<bool> online{true};
  bool tray_available = true;
  // Null until Start; `ui_` owns the object and keeps its recorded lines readable after Run has
  // returned.
  FakeUi* ui = nullptr;
  std::shared_ptr<App> app;
  // Written on the runner thread without a lock, so read it only after Quit or Join.
  Error result;

 private:
  config::Config cfg_;
  std::shared_ptr<FakeUi> ui_;
  std::thread runner_;
};

// Polls `pred` until it holds, for up to 10 s.
bool Eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tried before the deadline is looked at, so it is checked at least once.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Looks for exactly this duration among all waits so far. As the fake clock does not wait, this is
// how tests show that a delay was asked for.
bool HasSleep(FakeClock& c, Duration d) {
  for (auto s : c.Sleeps())
    if (s == d) return true;
  return false;
}

TEST(Run, SettingsThatDoNotLoadStopItBeforeAnythingShows) {
  RunOptions opts;
  opts.watch_signals = false;
  opts.load = []() -> Result<config::Config> { return Error::New("config: invalid character 'x'"); };
  bool made = false;
  // The factory only notes that it was called; the flag staying false shows that a failed load
  // ends Run before any window layer is made.
  Error err = app::Run(opts, [&](App&) -> Result<std::shared_ptr<Ui>> {
    made = true;
    return std::shared_ptr<Ui>(std::make_shared<FakeUi>());
  });
  EXPECT_EQ(err.message(), "config: invalid character 'x'");
  EXPECT_FALSE(made);
}

TEST(Run, AWindowLayerWithoutTrayIsTheError) {
  RunOptions opts;
  opts.watch_signals = false;
  opts.load = []() -> Result<config::Config> { return config::Config{}; };
  // The factory's own error has to come out of Run unwrapped: both its identity and its exact text
  // are checked.
  Error err = app::Run(opts, [](App&) -> Result<std::shared_ptr<Ui>> { return ErrNoTray; });
  EXPECT_TRUE(Is(err, ErrNoTray));
  EXPECT_EQ(err.message(), "system tray is not supported on this platform");
}

TEST(Run, FirstStartOpensGetStartedAndTakesFocusLater) {
  Harness h;
  h.Start();
  // Focus comes after the six lines compared below, so waiting for it also makes sure that
  // `begin() + 6` stays inside the list.
  ASSERT_TRUE(h.ui->WaitFor("focus"));
  EXPECT_TRUE(HasSleep(*h.clock, kFocusDelay));
  auto lines = h.ui->Lines();
  std::vector<std::string> start(lines.begin(), lines.begin() + 6);
  EXPECT_EQ(start, (std::vector<std::string>{"build window", "nav welcome shown", "page welcome", "tray menu",
                                             "tray icon 4", "show window"}));
  h.Quit();
  // An Error that tests false means success; reading it is fine here because Quit has joined the
  // runner.
  EXPECT_FALSE(h.result);
}

// An account without drives leads to the add page with the window open, while existing drives lead
// to the drives page with the window hidden. Each block ends its own run before the next begins.
TEST(Run, FirstPageAndWindowFollowTheSettings) {
  {
    config::Config accounts_only = WithDrives(0);
    Harness h(accounts_only);
    h.Start();
    ASSERT_TRUE(h.ui->WaitFor("focus"));
    EXPECT_TRUE(h.ui->Has("page add"));
    EXPECT_TRUE(h.ui->Has("show window"));
  }
  {
    Harness h(WithDrives(2));
    h.Start();
    // Quitting first makes the checks for absent lines cover the whole run, not just the moment
    // after start-up.
    h.Quit();
    EXPECT_TRUE(h.ui->Has("page drives"));
    EXPECT_TRUE(h.ui->Has("nav welcome hidden"));
    EXPECT_FALSE(h.ui->Has("show window")) << "a user with drives starts in the tray";
    EXPECT_FALSE(h.ui->Has("focus"));
  }
}

TEST(Run, WithoutATrayTheWindowShowsAndAWarningIsLogged) {
  // With a drive the window would normally stay hidden, so "show window" below can only come from
  // the missing tray.
  Harness h(WithDrives(1));
  h.tray_available = false;
  h.Start();
  h.Quit();
  EXPECT_TRUE(h.ui->Has("show window"));
  EXPECT_NE(h.logs->Text().find("level=WARN msg=\"no system tray yet; showing the window\""), std::string::npos)
      << h.logs->Text();
}

// The names ignore case, and the step is counted from 1 in the option but from 0 in the window:
// "ADD:2" gives "step 1". "add:4" opens the page without choosing a step, and an unknown name just
// shows the window.
TEST(Run, ShowNames) {
  struct Case {
    const char* show;
    int drives;
    std::vector<std::string> want;  // lines after the first page, in order
  } cases[] = {
      {"ADD:2", 1, {"page add", "step 1", "show window"}},
      {"add:4", 1, {"page add", "show window"}},
      {"accounts", 1, {"page accounts", "show window"}},
      {"xyz", 1, {"show window"}},
      {"drive", 0, {"page drives", "show window"}},
  };
  for (const auto& c : cases) {
    Harness h(WithDrives(c.drives));
    h.opts.show = c.show;
    h.Start();
    h.Quit();
    auto lines = h.ui->Lines();
    // The first tray icon marks the end of the fixed start-up lines; what `show` adds comes after
    // it.
    auto first = std::find(lines.begin(), lines.end(), "tray icon 4");
    ASSERT_NE(first, lines.end());
    std::vector<std::string> got;
    // Drops lines from the delayed focus, the health watcher and the quit, whose place among the
    // others depends on timing.
    for (auto it = first + 1; it != lines.end(); ++it)
      if (*it != "focus" && *it != "quit" && *it != "network online" && *it != "tray icon 1" &&
          *it != "refresh drives")
        got.push_back(*it);
    EXPECT_EQ(got, c.want) << c.show;
    // Holds for "drive" too, since that case has no drives whose settings could open.
    EXPECT_FALSE(h.ui->Has("drive settings Drive 1")) << c.show;
  }
}

TEST(Run, ShowDriveOpensTheFirstDrivesSettingsLater) {
  Harness h(WithDrives(2));
  h.opts.show = "drive";
  h.Start();
  ASSERT_TRUE(h.ui->WaitFor("drive settings Drive 1"));
  // The settings line alone would not prove the delay, so the recorded wait is checked as well.
  EXPECT_TRUE(HasSleep(*h.clock, kDriveSettingsDelay));
}

TEST(Run, BackgroundTasksStartInTheirOrder) {
  Harness h(WithDrives(1));
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  // Stands in for every background hook: it reports that it began, then blocks until the app's
  // context ends, so the task is still listed when the test reads the running ones.
  auto loop = [&](App& a) {
    {
      std::lock_guard lk(mu);
      started++;
    }
    cv.notify_all();
    a.ctx.Wait();
  };
  h.opts.hooks.watch_mounts = loop;
  h.opts.hooks.refresh_provider_tokens = loop;
  h.opts.hooks.load_accounts = loop;
  h.opts.hooks.ensure_login_item = loop;
  h.opts.hooks.update_loop = loop;
  h.Start();
  {
    std::unique_lock lk(mu);
    // Waits for all five hooks, so the list below is not read while some are still starting.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return started == 5; }));
  }
  // The auto-mount task is left out, so the result does not depend on whether it has already
  // finished.
  std::vector<std::string> loops;
  for (const auto& n : h.app->BackgroundTasks().Running())
    if (n != "auto-mount") loops.push_back(n);
  // The five hooks plus the two health tasks make seven; comparing vectors checks their order too.
  EXPECT_EQ(loops, (std::vector<std::string>{"health monitor", "health watcher", "mount watchdog", "token publisher",
                                             "account check", "login item", "update loop"}));
  h.Quit();
  EXPECT_TRUE(h.app->BackgroundTasks().Running().empty()) << "every loop ends with the app's context";
}

// Drives that need no setup mount in a first pass, and Locations follow in a second pass once the
// setup reports ready. For "locations, ready" the first pass mounts Demo and the second Team; when
// the setup is put off, only Demo mounts.
TEST(Run, AutoMountAsksTheFileManagerSetupOnlyForLocations) {
  auto drive = [](const char* label, const char* backend, bool auto_mount) {
    config::Profile p = config::Default();
    p.label = label;
    p.backend = backend;
    p.auto_mount = auto_mount;
    return p;
  };
  struct Case {
    const char* name;
    bool provider;  // drives become Locations (the demo tree never does)
    std::vector<config::Profile> drives;
    bool ready;        // the setup ends ready (else the user puts it off)
    bool want_prompt;  // ensure_provider_ready is asked
    std::set<std::string> want_mounted;
  } cases[] = {
      {"network volumes", false, {drive("Team", "graph", true), drive("Demo", "demo", true)}, true, false,
       {"Team", "Demo"}},
      {"locations, ready", true, {drive("Team", "graph", true), drive("Demo", "demo", true)}, true, true,
       {"Team", "Demo"}},
      {"locations, put off: the demo drive mounts all the same", true,
       {drive("Team", "graph", true), drive("Demo", "demo", true)}, false, true, {"Demo"}},
      {"locations, only the demo drive: nothing to ask", true, {drive("Demo", "demo", true)}, true, false,
       {"Demo"}},
      {"locations, the Location mounts by hand only", true,
       {drive("Team", "rclone", false), drive("Demo", "demo", true)}, true, false, {"Demo"}},
      {"locations, no drives", true, {}, true, false, {}},
  };
  for (const auto& c : cases) {
    config::Config cfg = WithDrives(0);
    cfg.profiles = c.drives;
    Harness h(cfg);
    std::mutex mu;
    std::set<std::string> mounted;
    std::atomic<int> passes{0}, prompts{0};
    h.opts.hooks.use_provider = [&](App&) { return c.provider; };
    h.opts.hooks.is_location = [&](App&, const config::Profile& p) { return c.provider && p.backend != "demo"; };
    // Does what a real pass would decide, without mounting: it takes the drives marked for
    // auto-mount that the filter accepts, and an empty filter accepts all of them. The set gathers
    // the labels over both passes.
    h.opts.hooks.auto_mount = [&](App& a, const std::function<bool(const config::Profile&)>& which) {
      for (const config::Profile& p : a.Settings().profiles) {
        std::lock_guard lk(mu);
        if (p.auto_mount && (!which || which(p))) mounted.insert(p.label);
      }
      // Counted after the loop, so once the expected count is reached the labels of that pass are
      // all in the set.
      passes++;
    };
    h.opts.hooks.ensure_provider_ready = [&](App&, std::function<void()> then) {
      prompts++;
      // Not calling `then` is how a user who puts the setup off is played; the second pass then
      // never comes.
      if (c.ready) then();
    };
    h.Start();
    // One pass of the drives at once, and one more for the Locations once the setup is done.
    const int want_passes = c.want_prompt && c.ready ? 2 : 1;
    // Waits for the prompt as well as the passes: when the setup is put off, the single pass may
    // be done before the prompt is asked.
    ASSERT_TRUE(Eventually([&] { return passes.load() == want_passes && (!c.want_prompt || prompts.load() > 0); }))
        << c.name;
    // Joining first means the exact counts below also catch an extra pass or prompt, and `mounted`
    // can be read without its lock.
    h.Quit();
    EXPECT_EQ(passes.load(), want_passes) << c.name;
    EXPECT_EQ(prompts.load(), c.want_prompt ? 1 : 0) << c.name;
    EXPECT_EQ(mounted, c.want_mounted) << c.name;
    // The provider wait has to appear exactly in the cases that ask for the setup, so the others
    // are not held up by it.
    EXPECT_EQ(HasSleep(*h.clock, kProviderWait), c.want_prompt) << c.name;
  }
}

TEST(App, NavigateIgnoresUnknownKeysAndRefreshesTheLoginSwitchOnSettings) {
  Harness h(WithDrives(1));
  std::promise<void> refreshed;
  // A promise can be fulfilled only once; a second call of the hook would throw.
  h.opts.hooks.refresh_login_toggle = [&](App&) { refreshed.set_value(); };
  h.Start();
  h.ui->Do([&] {
    h.app->Navigate("nowhere");
    h.app->Navigate("settings");
  });
  // Waits on the future because the hook need not have run by the time Navigate returns.
  EXPECT_EQ(refreshed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(h.ui->Has("page nowhere"));
  EXPECT_TRUE(h.ui->Has("page settings"));
}

TEST(App, GetStartedButtonFollowsTheDrives) {
  Harness h(WithDrives(0));
  h.Start();
  // Swaps only the drives and leaves the account, so the button's changes come from the drives
  // alone.
  auto set_drives = [&](int n) {
    std::lock_guard lk(h.app->mu);
    h.app->cfg.profiles = WithDrives(n).profiles;
  };
  set_drives(1);
  h.ui->Do([&] { h.app->RefreshWelcomeNav(); });
  set_drives(0);
  h.ui->Do([&] { h.app->RefreshWelcomeNav(); });
  std::vector<std::string> nav;
  for (const auto& l : h.ui->Lines())
    if (l.rfind("nav ", 0) == 0) nav.push_back(l);
  // Traces 0, 1 and 0 drives: shown at start, hidden, shown again. The exact list also rules out
  // any further change of the button.
  EXPECT_EQ(nav, (std::vector<std::string>{"nav welcome shown", "nav welcome hidden", "nav welcome shown"}));
}

TEST(App, TrayMenuOffersAnUpdateOnlyWhileOneIsKnownAndIdle) {
  Harness h(WithDrives(1));
  std::atomic<int> updates{0};
  h.opts.hooks.run_update = [&](App&) { updates++; };
  h.Start();
  auto has_update = [&] {
    for (const auto& i : h.ui->Menu())
      if (i.action == TrayAction::kUpdate) return true;
    return false;
  };
  EXPECT_FALSE(has_update());
  {
    // The inner block releases the lock before Do hands work to the window thread and waits for
    // it, so that thread cannot be stuck on a lock held here.
    std::lock_guard lk(h.app->upd_mu);
    h.app->upd.release = "0.4.0";
  }
  h.ui->Do([&] { h.app->BuildTray(); });
  EXPECT_TRUE(has_update());
  h.ui->Do([&] { h.app->TrayChosen(TrayAction::kUpdate); });
  // Read without waiting, so the hook has to be called before TrayChosen returns. With a drive set
  // the window started hidden, so the next check shows that the choice opened it.
  EXPECT_EQ(updates.load(), 1);
  EXPECT_TRUE(h.ui->Has("show window"));
  {
    std::lock_guard lk(h.app->upd_mu);
    h.app->upd.release.reset();  // a later check found none
  }
  h.ui->Do([&] { h.app->BuildTray(); });
  EXPECT_FALSE(has_update());
  // Rebuilding the menu leaves the icon alone.
  auto lines = h.ui->Lines();
  // The menu was built three times, at start and twice here, yet the start-up icon was set just
  // once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "tray icon 4"), 1);
}

TEST(App, HealthChangesRecolourTheTrayAndTheNetworkLine) {
  Harness h(WithDrives(1));
  // Set before Start so that the very first probe already fails.
  h.online = false;
  h.Start();
  ASSERT_TRUE(h.ui->WaitFor("network offline"));
  // Has does not wait, so the icon must be recorded before the network line that the test waited
  // for; the online checks below rely on the same order.
  EXPECT_TRUE(h.ui->Has("tray icon 3"));
  h.online = true;
  // Comes after the flag is set, so the check it prompts finds the network back.
  h.app->mon->Kick();
  ASSERT_TRUE(h.ui->WaitFor("network online"));
  EXPECT_TRUE(h.ui->Has("tray icon 1"));
  EXPECT_TRUE(h.ui->Has("refresh drives"));
  // Read on the window thread, where the tray is updated, rather than from the test's thread.
  h.ui->Do([&] { EXPECT_EQ(h.app->tray_status, Status::kOnline); });
  EXPECT_EQ(h.app->HealthState(), health::State::kOnline);
}

TEST(App, ShowErrorLogsThenShows) {
  Harness h(WithDrives(1));
  h.Start();
  h.ui->Do([&] { h.app->ShowError(Error::New("mount Drive 1: drive is offline")); });
  EXPECT_TRUE(h.ui->Has("error mount Drive 1: drive is offline"));
  // The log puts quotes around the error because it contains spaces, while the bare word "ui"
  // stays unquoted.
  EXPECT_NE(h.logs->Text().find("level=ERROR msg=ui err=\"mount Drive 1: drive is offline\""), std::string::npos)
      << h.logs->Text();
}

TEST(Shutdown, StopsDrivesWithinOneLimitThenTheDaemonThenTheContextOnce) {
  Harness h(WithDrives(3));
  // What the stop hook sees at the moment one drive is stopped; the order of shutdown is judged
  // from these snapshots afterwards.
  struct Stop {
    std::string label;
    std::optional<Clock::time_point> deadline;
    bool app_alive;
    bool rc_alive;
  };
  std::vector<Stop> stops;
  std::shared_ptr<rclone::RC> rc;
  // The daemon checks run only where the rclone program is found; the checks of deadline, context
  // and count run everywhere.
  const bool have_rclone = process::LookPath("rclone").ok();
  h.opts.hooks.stop_session = [&](const Context& ctx, App& a, const Session& s) {
    stops.push_back({s.profile.label, ctx.Deadline(), !a.ctx.Done(), rc && rc->Alive()});
  };
  h.Start();
  {
    std::lock_guard lk(h.app->mu);
    // Sessions are put in by hand, so shutdown has three drives to stop without any real mount.
    for (const auto& p : WithDrives(3).profiles) h.app->sess[p.label] = Session{.profile = p};
  }
  if (have_rclone) {
    std::lock_guard lk(h.app->rc_mu);
    auto got = h.app->rc.Get(h.app->ctx);
    ASSERT_TRUE(got.ok()) << got.error().message();
    rc = *got;
  }
  // Taken before Quit, so shutdown begins between this moment and the end of the run, which gives
  // the bounds for the deadline below.
  auto before = Clock::now();
  h.Quit();
  // An ASSERT, because the lines below index the first element.
  ASSERT_EQ(stops.size(), 3u);
  for (const auto& s : stops) {
    ASSERT_TRUE(s.deadline);
    EXPECT_EQ(*s.deadline, *stops[0].deadline) << "one limit for all drives";
    EXPECT_TRUE(s.app_alive) << "the context ends after the drives";
    if (have_rclone) {
      EXPECT_TRUE(s.rc_alive) << "the daemon stops after the drives";
    }
  }
  // The deadline should be the start of shutdown plus the limit; the lower bound allows one second
  // of slack.
  EXPECT_GE(*stops[0].deadline, before + kShutdownLimit - std::chrono::seconds(1));
  EXPECT_LE(*stops[0].deadline, Clock::now() + kShutdownLimit);
  EXPECT_TRUE(h.app->ctx.Done());
  if (have_rclone) {
    EXPECT_FALSE(rc->Alive());
  }
  // The stop hook ran after Quit, and a later Quit: nothing more.
  h.app->Shutdown();
  EXPECT_EQ(stops.size(), 3u);
  {
    std::lock_guard lk(h.app->mu);
    EXPECT_EQ(h.app->sess.size(), 3u) << "stopping does not forget the drives";
  }
}

TEST(Shutdown, TheWindowSystemsStopRunsItToo) {
  Harness h(WithDrives(1));
  std::atomic<int> stops{0};
  h.opts.hooks.stop_session = [&](const Context&, App&, const Session&) { stops++; };
  h.Start();
  {
    std::lock_guard lk(h.app->mu);
    h.app->sess["Drive 1"] = Session{.profile = WithDrives(1).profiles[0]};
  }
  // Ends the run from the window system's side, without the app's own Quit, so only Join is
  // needed. One stop, not two, shows that the drives are not stopped again on the way out.
  h.ui->StopFromSystem();
  h.Join();
  EXPECT_EQ(stops.load(), 1);
  EXPECT_TRUE(h.app->Stopped());
  EXPECT_TRUE(h.app->ctx.Done());
}

TEST(Shutdown, SIGTERMStopsTheAppInOrder) {
  Harness h(WithDrives(1));
  // Must be on before the signal is sent: without a handler, SIGTERM would end the test program
  // itself.
  h.opts.watch_signals = true;
  std::atomic<int> stops{0};
  h.opts.hooks.stop_session = [&](const Context&, App&, const Session&) { stops++; };
  h.Start();
  {
    std::lock_guard lk(h.app->mu);
    h.app->sess["Drive 1"] = Session{.profile = WithDrives(1).profiles[0]};
  }
  // A real signal to this very process, so the path from the signal to the main loop's quit is run
  // as in use.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  h.Join();
  EXPECT_EQ(stops.load(), 1);
  EXPECT_TRUE(h.ui->Has("quit"));
  EXPECT_NE(h.logs->Text().find("signal received; stopping"), std::string::npos);
}

TEST(Instance, ALaterStartHandsOverItsPageAndEnds) {
  auto inst = std::make_shared<FakeInstance>();
  inst->another_running = true;
  RunOptions opts;
  opts.watch_signals = false;
  opts.show = "add:2";
  opts.instance = inst;
  bool loaded = false;
  opts.load = [&]() -> Result<config::Config> {
    loaded = true;
    return config::Config{};
  };
  // This factory fails on purpose: if Run went on to build a window after handing over, the error
  // would show up below.
  Error err = app::Run(opts, [](App&) -> Result<std::shared_ptr<Ui>> { return ErrNoTray; });
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(loaded);
  // The text is passed on as typed, not parsed by the later start.
  EXPECT_EQ(inst->handed, std::vector<std::string>{"add:2"});
}

TEST(Instance, TheRunningAppShowsWhatALaterStartAsks) {
  Harness h(WithDrives(1));
  auto inst = std::make_shared<FakeInstance>();
  h.opts.instance = inst;
  h.Start();
  // Works even if Serve has not begun yet, since the fake keeps the text until then. The drive
  // keeps the window hidden at start, so its showing comes from this request.
  inst->Deliver("Accounts");
  ASSERT_TRUE(h.ui->WaitFor("show window"));
  EXPECT_TRUE(h.ui->Has("page accounts"));
}

}  // namespace
