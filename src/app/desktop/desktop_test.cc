// The Settings page's switches, the login item, the update wiring and the
// uninstall run, against a recording window layer and fakes of the system.
#include <gtest/gtest.h>

#include <thread>

#include "app/desktop/desktop.h"
#include "app/shell/testing/fake_ui.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/testing/temp_dir.h"

using namespace velmora;
using namespace velmora::app;
using velmora::app::testing::FakeUi;

namespace {

// Waits until the context ends, but the short pause after a hand-over passes at once.
class ParkingClock : public health::TimeSource {
 public:
  // Each read moves the time on by one second, so no two reads are equal. The lock is there
  // because the app's threads share the one clock.
  health::Time Now() override {
    std::lock_guard lk(mu_);
    return now_ += std::chrono::seconds(1);
  }
  // The match is on the length alone: a wait of exactly kQuitDelay returns at once. Any other wait
  // ignores its length and looks at the context every 2 ms, so a loop that sleeps between rounds
  // stays in its first wait until the app ends.
  void Sleep(const Context& ctx, Duration d) override {
    if (d == kQuitDelay) return;
    while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

 private:
  std::mutex mu_;
  health::Time now_{};
};

// A fake system for the Settings page: the tool is present, answers are set by the test.
struct FakeStartup {
  // Guards the call record and the answers while background tasks use them. `tool` and `bundle`
  // are read without it, so tests set those two before Start.
  std::mutex mu;
  bool tool = true;
  std::string login_answer = "disabled";
  Error login_err, service_err;
  std::vector<std::string> calls;
  std::string bundle = "/Apps/Velmora.app";

  // The functions keep a pointer to this object and read its fields when called, so it must
  // outlive the Desktop that holds the port.
  StartupPort Port(const std::string& dir) {
    StartupPort p;
    p.tool_present = [this] { return tool; };
    p.set_login_item = [this](const Context&, bool on) {
      std::lock_guard lk(mu);
      calls.push_back(on ? "login on" : "login off");
      return login_err;
    };
    p.login_status = [this](const Context&) {
      std::lock_guard lk(mu);
      calls.push_back("login status");
      return login_answer;
    };
    p.service_installed = [] { return true; };
    p.set_service = [this](const Context&, bool on) {
      std::lock_guard lk(mu);
      calls.push_back(on ? "service on" : "service off");
      return service_err;
    };
    p.bundle_path = [this] { return bundle; };
    p.settings_path = [dir]() -> Result<std::string> { return dir + "/config.json"; };
    // Fails on purpose, so the page has to show a log folder that cannot be found.
    p.log_dir = []() -> Result<std::string> { return Error::New("no home"); };
    return p;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// The app runs on a thread of its own while the test body runs on gtest's. A test sets up its
// fakes, calls Start, acts through OnUi and waits with Eventually, because most effects come from
// background tasks.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SetPath(dir_ / "config.json");
    update_.download_folder = [this]() -> Result<std::string> { return dir_ / "cache/velmora/updates"; };
  }
  // May run more than once in a test: some tests call it to end one app before starting the next,
  // and gtest calls it again at the end. After the join, runner_ is no longer joinable, so the
  // later call skips the quit.
  void TearDown() override {
    if (runner_.joinable()) {
      ui_->Do([this] {
        if (!app_->Stopped()) app_->Quit();
      });
      runner_.join();
    }
    config::SetPath("");
  }

  // Runs the app with the desktop parts wired in; returns once its loop runs.
  void Start(config::Config cfg) {
    // Kept in a member because opts.load hands out a copy of it from the runner thread, after this
    // function's argument may be gone.
    cfg_ = std::move(cfg);
    // The file holds what the app starts with, as after a real start (a case
    // whose saves fail leaves it as it is).
    (void)cfg_.Save();
    DesktopOptions o;
    o.startup = startup_.Port(dir_.Dir());
    // A copy, so functions put into update_ after Start do not reach the running app.
    o.update = update_;
    o.uninstall = uninstall_;
    desktop_ = std::make_shared<Desktop>(std::move(o));
    RunOptions opts;
    opts.version = "1.0.0";
    opts.log = log::Logger(logs_, log::Level::kDebug);
    opts.watch_signals = false;
    opts.clock = std::make_shared<ParkingClock>();
    opts.monitor.network = [](const Context&) -> Error { return {}; };
    // Answers from memory, not from the file, so the app starts with exactly the settings the test
    // gave even if the save above failed.
    opts.load = [this]() -> Result<config::Config> { return cfg_; };
    // Stands in for real mounting and writes down each call: "Team" remounted with quiet set is
    // recorded as "Team quiet". The lock is needed because every remount runs in a background task
    // of its own.
    opts.hooks.remount = [this](App&, const config::Profile& p, bool quiet) {
      std::lock_guard lk(mu_);
      remounted_.push_back(p.label + (quiet ? " quiet" : ""));
    };
    opts.hooks.forget_session = [this](const Context&, App&, const Session& s) {
      std::lock_guard lk(mu_);
      remounted_.push_back("forget " + s.profile.label);
    };
    // Sharing ownership keeps the App readable after its loop has ended, which the quit tests need
    // for Stopped() and ctx.
    opts.on_app = [this](App& a) { app_ = a.shared_from_this(); };
    Desktop::Wire(desktop_, opts);
    // The fixture keeps its own share of the window layer, so its record can still be read after
    // the app has let go of it.
    own_ui_ = std::make_shared<FakeUi>();
    ui_ = own_ui_.get();
    // The options are captured by value because the thread outlives this function. The thread also
    // uses the fixture itself, so TearDown has to join it before the members go away.
    runner_ = std::thread([this, opts] {
      (void)app::Run(opts, [this](App&) -> Result<std::shared_ptr<Ui>> { return std::shared_ptr<Ui>(own_ui_); });
    });
    ASSERT_TRUE(ui_->Do([this] {
      // Both screens only append, so views_.back() is what the page would show now and opened_
      // lists every link in order.
      desktop_->SetScreens({.show_update = [this](const UpdateView& v) { views_.push_back(v); },
                           .open_url = [this](const std::string& u) { opened_.push_back(u); }});
    }));
  }

  // Runs `f` on the UI thread, then waits for what it started in the background.
  void OnUi(std::function<void()> f) { ASSERT_TRUE(ui_->Do(std::move(f))); }
  // Tries the condition up to 500 times, 10 ms apart, so it gives up after about five seconds. The
  // condition runs on the UI thread and may read what that thread writes without a lock. When Do
  // reports that it could not run, the wait ends at once.
  bool Eventually(std::function<bool()> cond) {
    for (int i = 0; i < 500; i++) {
      bool ok = false;
      if (!ui_->Do([&] { ok = cond(); })) return false;
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Returns a copy taken under the lock, as remount tasks may still be adding to the list.
  std::vector<std::string> Remounted() {
    std::lock_guard lk(mu_);
    return remounted_;
  }

  // Members are destroyed in reverse order, so the folder and the fake system declared here
  // outlive desktop_ and app_, which reach into them.
  testutil::TempDir dir_;
  FakeStartup startup_;
  UpdaterEnv update_;
  // Stays unset except in the uninstall test, which builds its environment from the running App.
  std::function<UninstallEnv(App&)> uninstall_;
  std::shared_ptr<log::MemoryWriter> logs_ = std::make_shared<log::MemoryWriter>();
  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<App> app_;
  FakeUi* ui_ = nullptr;
  std::vector<UpdateView> views_;  // UI thread
  std::vector<std::string> opened_;  // UI thread

 private:
  config::Config cfg_;
  std::shared_ptr<FakeUi> own_ui_;
  std::thread runner_;
  std::mutex mu_;
  std::vector<std::string> remounted_;
};

// One signed-in account and two drives built from the default profile. The order counts: tests
// take profiles[0] to be "Team".
config::Config TwoDrives() {
  config::Config c;
  c.accounts.push_back({.id = "a1", .name = "Ada", .email = "ada@example.com", .remote = "tsy-a1"});
  for (const char* label : {"Team", "Photos"}) {
    config::Profile p = config::Default();
    p.label = label;
    c.profiles.push_back(p);
  }
  return c;
}

// A chosen integration decides the Locations switch whatever the tool says: "nfs" is off with the
// tool and "provider" is on without it. Only when none is chosen does the switch follow the tool.
// Whether the switch can be used depends on the tool alone.
TEST_F(DesktopTest, SwitchesStartFromTheSettingsAndTheTool) {
  struct Case {
    bool tool;
    std::string integration;
    bool locations_on;
    std::string bundle = "/Apps/Velmora.app";
  } cases[] = {{true, "", true},
               {true, "nfs", false},
               {false, "", false},
               {false, "provider", true},
               {true, "", true, ""}};  // a build tree: the tool beside the program, no bundle
  for (const auto& c : cases) {
    SCOPED_TRACE(c.integration + (c.tool ? " with tool" : " bare") + (c.bundle.empty() ? " outside a bundle" : ""));
    startup_.tool = c.tool;
    startup_.bundle = c.bundle;
    config::Config cfg;
    cfg.integration = c.integration;
    cfg.hide_finder_icons = true;
    Start(cfg);
    SettingsView v = desktop_->Settings().View();
    EXPECT_EQ(v.locations.on, c.locations_on);
    EXPECT_EQ(v.locations.enabled, c.tool);
    EXPECT_EQ(v.login.enabled, c.tool && !c.bundle.empty());
    EXPECT_EQ(v.service.enabled, c.tool && !c.bundle.empty());
    // The setting is stored the other way round: hide_finder_icons = true makes the switch start
    // off.
    EXPECT_FALSE(v.finder_icons.on);
    EXPECT_TRUE(v.finder_icons.enabled);
    EXPECT_FALSE(v.login.on) << "until the system has been asked";
    // The fake always reports an installed service, so this holds even where the switch is
    // disabled: position and usability are independent.
    EXPECT_TRUE(v.service.on);
    if (!c.tool || c.bundle.empty()) {
      EXPECT_EQ(v.login.hint, "Needs the Velmora app bundle; this build runs as a bare binary.");
      EXPECT_EQ(v.service.hint, v.login.hint);
    } else {
      EXPECT_NE(v.service.hint.find("Quit from the system tray stops it until the next login."), std::string::npos);
    }
    if (!c.tool) {
      EXPECT_EQ(v.locations.hint, "Needs the Velmora app bundle (scripts/install); this build runs as a bare "
                                  "binary, so drives are network volumes.");
    }
    EXPECT_EQ(v.settings_line, "Settings: " + dir_.Dir() + "/config.json");
    EXPECT_EQ(v.logs_line, "Logs: ") << "a folder that cannot be found shows as empty";
    // Counted in bytes: "Version " is 8, "1.0.0" is 5, and the two spaces with the two-byte dot
    // between them are 4, which makes 17.
    EXPECT_EQ(v.about.substr(0, 17), "Version 1.0.0 · ");
    // Ends this case's app before the next Start, since assigning to a thread that is still
    // joinable terminates the program.
    TearDown();
  }
}

TEST_F(DesktopTest, FinderSwitchesSaveAndRemountEveryLiveDrive) {
  Start(TwoDrives());
  {
    std::lock_guard lk(app_->mu);
    // Nothing is really mounted here, so the live drives are put in by hand. These sessions are
    // what the Finder switches go through when they remount.
    for (const auto& p : app_->cfg.profiles) app_->sess[p.label] = Session{.profile = p};
  }
  OnUi([&] { desktop_->Settings().SetIntegration(false); });
  ASSERT_TRUE(Eventually([&] { return Remounted().size() == 2; }));
  auto saved = config::Load();
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->integration, "nfs");
  auto r = Remounted();
  // Each drive is remounted in its own task, so the order of the record can change from run to
  // run.
  std::sort(r.begin(), r.end());
  EXPECT_EQ(r, (std::vector<std::string>{"Photos quiet", "Team quiet"}));

  OnUi([&] { desktop_->Settings().SetFinderIcons(false); });
  // The record is never cleared: two remounts from the first switch plus two from this one make
  // four.
  ASSERT_TRUE(Eventually([&] { return Remounted().size() == 4; }));
  EXPECT_TRUE(config::Load()->hide_finder_icons);
}

TEST_F(DesktopTest, ASaveErrorIsShownAndTheDrivesStillFollow) {
  Start(TwoDrives());
  {
    std::lock_guard lk(app_->mu);
    // Only "Team" is live. "Photos" is in the settings but has no session, so exactly one remount
    // is expected below.
    app_->sess["Team"] = Session{.profile = app_->cfg.profiles[0]};
  }
  // A settings file that does not decode is never overwritten.
  ASSERT_FALSE(files::WriteFile(dir_ / "config.json", "{not json", 0600));
  OnUi([&] { desktop_->Settings().SetIntegration(true); });
  ASSERT_TRUE(Eventually([&] { return Remounted().size() == 1; }));
  auto lines = ui_->Lines();
  // ChangeAndRemount reports the save error before it starts any remount, so the line is looked
  // for without another wait.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("error ", 0) == 0; }));
  EXPECT_EQ(app_->Settings().integration, "provider") << "the change stays in memory";
}

TEST_F(DesktopTest, ASaveKeepsWhatAnotherProcessSaved) {
  Start(TwoDrives());
  // Another process (a second app, a command) adds an account after this app loaded.
  ASSERT_FALSE(config::Update([](config::Config& c) {
                 // The file now holds two accounts while the running app still knows one. Writing
                 // the app's whole copy back would drop this one, so a save has to apply its
                 // change to what the file holds.
                 c.accounts.push_back({.id = "u-2", .name = "Bo", .remote = "tsy-acct-2"});
                 return Error{};
               }).error());
  OnUi([&] { desktop_->SetAutoUpdate(false); });
  ASSERT_TRUE(Eventually([&] { return !app_->Settings().AutoUpdateOn(); }));
  auto saved = config::Load();
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_FALSE(saved->AutoUpdateOn());
  ASSERT_EQ(saved->accounts.size(), TwoDrives().accounts.size() + 1);
  EXPECT_TRUE(saved->Account("u-2")) << "the other process's account stays";
  EXPECT_EQ(saved->profiles.size(), 2u);
  // Compares the whole settings, so the app must also have taken over the account it did not add
  // itself.
  EXPECT_EQ(app_->Settings(), *saved) << "the app follows what was saved";
}

TEST_F(DesktopTest, AFailingLoginSwitchShowsTheErrorAndGoesBack) {
  // Registering at start meets the same failure, but EnsureLoginItem only logs it. The error shown
  // on screen below therefore comes from the switch.
  startup_.login_err = Error::New("login item: tsy-domains failed");
  Start(TwoDrives());
  std::optional<bool> put_back;
  OnUi([&] { desktop_->Settings().SetLoginItem(true, [&](bool on) { put_back = on; }); });
  ASSERT_TRUE(Eventually([&] { return put_back.has_value(); }));
  // The switch was asked to go on, so the position to return to is off.
  EXPECT_EQ(*put_back, false);
  EXPECT_TRUE(ui_->Has("error login item: tsy-domains failed"));

  // A service switch that works stays where the user put it.
  bool moved = false;
  OnUi([&] { desktop_->Settings().SetService(false, [&](bool) { moved = true; }); });
  ASSERT_TRUE(Eventually([&] {
    auto c = startup_.Calls();
    return std::find(c.begin(), c.end(), "service off") != c.end();
  }));
  // An empty turn of the UI loop gives a call already posted to put the switch back the chance to
  // run before `moved` is read.
  OnUi([] {});
  EXPECT_FALSE(moved);
}

TEST_F(DesktopTest, LoginSwitchFollowsTheSystemWhenTheSettingsPageShows) {
  struct Case {
    const char* answer;
    bool on;
  } cases[] = {{"enabled", true}, {"requiresApproval", true}, {"disabled", false}, {"", false}, {"notFound", false}};
  config::Config registered = TwoDrives();
  registered.login_item_app = startup_.bundle;  // start-up leaves the login item alone
  Start(registered);
  std::vector<bool> moves;
  OnUi([&] { desktop_->Settings().BindLoginToggle([&](bool on) { moves.push_back(on); }); });
  for (const auto& c : cases) {
    {
      // The answer is read from a background task, so it is changed under the fake's lock.
      std::lock_guard lk(startup_.mu);
      startup_.login_answer = c.answer;
    }
    // Counts from the moves so far and expects exactly one more per visit to the page. This works
    // because the recorded location keeps start-up from refreshing the toggle as well.
    size_t before = moves.size();
    OnUi([&] { app_->Navigate(kPageSettings); });
    ASSERT_TRUE(Eventually([&] { return moves.size() == before + 1; })) << c.answer;
    EXPECT_EQ(moves.back(), c.on) << c.answer;
  }
}

TEST_F(DesktopTest, LoginItemIsRegisteredOncePerBundleLocation) {
  // Start-up registers it for a new location and records the location.
  Start(TwoDrives());
  // The location is recorded only after the registration has returned and been logged, so once it
  // shows, the call and the log line are there to check.
  ASSERT_TRUE(Eventually([&] { return app_->Settings().login_item_app == "/Apps/Velmora.app"; }));
  EXPECT_EQ(startup_.Calls().front(), "login on");
  EXPECT_EQ(config::Load()->login_item_app, "/Apps/Velmora.app");
  EXPECT_NE(logs_->Text().find("registered to open at login"), std::string::npos);
  TearDown();

  // The same location again: nothing is asked.
  startup_.calls.clear();
  config::Config same = TwoDrives();
  same.login_item_app = "/Apps/Velmora.app";
  Start(same);
  // Called directly on the test's thread: when it returns, any wrong call would already be on
  // record, with no need to wait for the start-up task.
  desktop_->Settings().EnsureLoginItem();
  EXPECT_TRUE(startup_.Calls().empty());
  TearDown();

  // A failure is only logged; the location is not recorded, so the next start tries again.
  startup_.login_err = Error::New("login item: no autostart folder");
  Start(TwoDrives());
  // Running it here as well makes sure the warning has been logged by the next lines, however far
  // the start-up task has got.
  desktop_->Settings().EnsureLoginItem();
  EXPECT_EQ(app_->Settings().login_item_app, "");
  EXPECT_NE(logs_->Text().find("level=WARN msg=\"login item\""), std::string::npos);
  TearDown();

  // A bare executable registers nothing, nor does a build tree's program
  // with the tool beside it: the installed app's login item stays its own.
  for (bool tool : {false, true}) {
    startup_.tool = tool;
    startup_.bundle = tool ? "" : "/Apps/Velmora.app";
    startup_.calls.clear();
    config::Config installed = TwoDrives();
    installed.login_item_app = "/Apps/Velmora.app";
    Start(tool ? installed : TwoDrives());
    desktop_->Settings().EnsureLoginItem();
    desktop_->Settings().RefreshLoginToggle();
    EXPECT_TRUE(startup_.Calls().empty()) << tool;
    EXPECT_EQ(app_->Settings().login_item_app, tool ? "/Apps/Velmora.app" : "");
    TearDown();
  }
}

// The installed app writes the file manager's "Open live in Office" entry at
// start, and the desktop's own lookup offers it for Office documents.
TEST_F(DesktopTest, TheInstalledAppOffersItsOpenEntryForOfficeDocuments) {
  // The lookup below follows these variables, so pointing them into the temporary folder keeps the
  // machine's own entries and defaults out of the answer.
  testutil::ScopedEnv data("XDG_DATA_HOME", dir_ / "data"), dirs("XDG_DATA_DIRS", dir_ / "no-system-data"),
      conf("XDG_CONFIG_HOME", dir_ / "config");
  const std::string entry = dir_ / "data/applications/one.quorvel.velmora.open.desktop";
  Start(TwoDrives());
  ASSERT_TRUE(Eventually([&] { return files::Exists(entry); })) << "no entry after the first start";
  std::string text = files::ReadFile(entry).value_or("");
  // `%f` is the desktop entry code for a single file. The line break in the search makes sure that
  // nothing follows it on the command line.
  EXPECT_NE(text.find(" open %f\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("NoDisplay"), std::string::npos) << "hidden from some Open With choosers";
  EXPECT_EQ(text.find("Categories"), std::string::npos) << "kept out of the application menu";

  auto program = process::LookPath("xdg-mime");
  // Skipping leaves the test here, after the checks of the entry's text, so those count even on a
  // machine without xdg-mime.
  if (!program) GTEST_SKIP() << "xdg-mime is not installed (scripts/deps installs it)";
  for (const char* type : {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                           "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                           "application/vnd.openxmlformats-officedocument.presentationml.presentation"}) {
    process::Output out;
    EXPECT_FALSE(process::Run(Context::Background(), {*program, "query", "default", type}, &out)) << out.output;
    EXPECT_EQ(TrimSpace(out.output), "one.quorvel.velmora.open.desktop") << type;
  }
}

update::Release Release(const std::string& v) { return {.version = v, .date = "2026-12-01", .asset = {}}; }

TEST_F(DesktopTest, AFoundReleaseReachesTheBannerCardAndTray) {
  update_.check = [](const Context&, std::string_view) -> Result<std::optional<update::Release>> {
    return std::optional<update::Release>(Release("1.2.0"));
  };
  // Says that this program cannot replace itself, so choosing the update has to lead to the
  // download page.
  update_.can_apply = [] { return false; };
  Start(TwoDrives());
  OnUi([&] { desktop_->CheckNow(); });
  ASSERT_TRUE(Eventually([&] { return !views_.empty() && views_.back().banner_button_visible; }));
  EXPECT_EQ(views_.back().banner_text, "Velmora 1.2.0 is available. You have 1.0.0.");
  EXPECT_EQ(views_.back().update_text, "Update to 1.2.0");
  auto menu = ui_->Menu();
  ASSERT_EQ(menu.size(), 6u);
  EXPECT_EQ(menu[3].label, "Update to 1.2.0\u2026");

  // A bare executable: the tray's entry opens the download page, and nothing runs.
  OnUi([&] { app_->TrayChosen(TrayAction::kUpdate); });
  // A second turn on the UI thread, because opened_ is written there. The exact list also shows
  // that the page was opened only once.
  OnUi([&] { EXPECT_EQ(opened_, (std::vector<std::string>{update::DownloadPageURL()})); });

  // "Later" hides the banner for this version; the card's button stays, so does the tray entry.
  OnUi([&] { desktop_->Later(); });
  OnUi([&] {
    EXPECT_FALSE(views_.back().banner_visible);
    EXPECT_TRUE(views_.back().update_visible);
  });
  EXPECT_EQ(ui_->Menu().size(), 6u);
}

TEST_F(DesktopTest, AnUpdateInstalledFromTheBundleQuitsTheApp) {
  update_.check = [](const Context&, std::string_view) -> Result<std::optional<update::Release>> {
    return std::optional<update::Release>(Release("1.2.0"));
  };
  update_.can_apply = [] { return true; };
  update_.download = [](const Context&, const update::Release&, const std::string&,
                       const update::Progress&) -> Result<std::string> { return std::string("/tmp/x.tar.gz"); };
  // Atomic because the test thread reads it while the app's side may be adding to it.
  std::atomic<int> applied{0};
  update_.apply = [&](const std::string&, const update::Release&, const log::Logger&) {
    applied++;
    return Error();
  };
  config::Config cfg = TwoDrives();
  // With automatic installs off, the check only announces the release. `applied` therefore has to
  // stay 0 until the tray entry is chosen.
  cfg.no_auto_update = true;
  Start(cfg);
  OnUi([&] { desktop_->CheckNow(); });
  // Six menu entries is the sign that the update entry has been added.
  ASSERT_TRUE(Eventually([&] { return ui_->Menu().size() == 6; }));
  EXPECT_EQ(applied, 0) << "automatic installs are off";
  OnUi([&] { app_->TrayChosen(TrayAction::kUpdate); });
  // The pause before quitting does not slow this down, as ParkingClock lets a wait of kQuitDelay
  // pass at once.
  ASSERT_TRUE(ui_->WaitFor("quit"));
  EXPECT_EQ(applied, 1);
  EXPECT_TRUE(app_->Stopped());
}

TEST_F(DesktopTest, AutoUpdateSwitchIsSavedAndChecksWhenTurnedOn) {
  std::atomic<int> checks{0};
  // Finds no release, so the number of checks is all that can change.
  update_.check = [&](const Context&, std::string_view) -> Result<std::optional<update::Release>> {
    checks++;
    return std::optional<update::Release>();
  };
  config::Config cfg = TwoDrives();
  // Starting with the switch off keeps start-up checks out of the count, so the single check below
  // belongs to turning it on.
  cfg.no_auto_update = true;
  Start(cfg);
  EXPECT_FALSE(desktop_->AutoUpdateOn());
  OnUi([&] { desktop_->SetAutoUpdate(true); });
  ASSERT_TRUE(Eventually([&] { return checks == 1; }));
  EXPECT_FALSE(config::Load()->no_auto_update);
  OnUi([&] { desktop_->SetAutoUpdate(false); });
  EXPECT_TRUE(config::Load()->no_auto_update);
  OnUi([] {});
  EXPECT_EQ(checks, 1) << "turning it off checks nothing";
}

TEST_F(DesktopTest, UninstallTakesEveryDriveReportsEachStepAndQuitsWhenDone) {
  uninstall_ = [this](App& a) {
    UninstallEnv env;
    env.log = a.log;
    env.stop_drives = [&a](const Context& ctx) {
      std::vector<Session> live;
      {
        // The sessions are copied and cleared in one step under the app's lock, so nobody sees a
        // half-emptied list. The hook runs afterwards with the lock released.
        std::lock_guard lk(a.mu);
        for (auto& [l, s] : a.sess) live.push_back(s);
        a.sess.clear();
      }
      for (const Session& s : live) a.hooks.forget_session(ctx, a, s);
      return a.Settings().accounts;
    };
    env.tool_present = false;
    // Fails for the one account's remote only. The run has to go on to its later steps and report
    // this failure at the end.
    env.delete_remote = [](const Context&, const std::string& r) {
      return r == "tsy-a1" ? Error::New("rclone: config delete failed") : Error();
    };
    env.list_remotes = [](const Context&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
    // Also used for the log folder and the home folder, so the run gets no real path to delete.
    // The expected problems show that these failures are not reported.
    env.settings_path = []() -> Result<std::string> { return Error::New("none"); };
    env.log_dir = env.settings_path;
    env.home = env.settings_path;
    env.now = [] { return SysTime{}; };
    return env;
  };
  Start(TwoDrives());
  {
    std::lock_guard lk(app_->mu);
    app_->sess["Team"] = Session{.profile = app_->cfg.profiles[0]};
  }
  std::vector<std::string> labels;
  std::optional<std::vector<std::string>> problems;
  // Both callbacks write the test's locals, and Eventually reads `problems` on the UI thread.
  OnUi([&] {
    desktop_->RunUninstall([&](const std::string& l) { labels.push_back(l); },
                          [&](const std::vector<std::string>& p) { problems = p; });
  });
  ASSERT_TRUE(Eventually([&] { return problems.has_value(); }));
  EXPECT_EQ(*problems, (std::vector<std::string>{"sign out ada@example.com: rclone: config delete failed"}));
  // All three steps are announced in order although the sign-out in the first one failed.
  EXPECT_EQ(labels, (std::vector<std::string>{"Signing out…", "Removing the login item…", "Deleting settings and logs…"}));
  EXPECT_EQ(Remounted(), (std::vector<std::string>{"forget Team"}));
  {
    std::lock_guard lk(app_->mu);
    EXPECT_TRUE(app_->sess.empty());
  }
  // Quitting is a call of its own, so the problems can be shown before the app goes away.
  OnUi([&] { desktop_->FinishUninstall(); });
  ASSERT_TRUE(ui_->WaitFor("quit"));
  EXPECT_TRUE(app_->ctx.Done());
}

TEST_F(DesktopTest, TheConfirmationNamesTheTrashOnlyFromABundle) {
  Start(TwoDrives());
  EXPECT_TRUE(desktop_->InBundle());
  TearDown();
  // The fake port reads this field when asked, so the next app sees a bare executable.
  startup_.bundle = "";
  Start(TwoDrives());
  EXPECT_FALSE(desktop_->InBundle());
}

}  // namespace
