// The drive sessions on fakes of every road: the demo tree and a Graph drive
// (against the fake Graph server) served to a recording mounter, rclone
// volumes and Locations through fake rclone and File Provider sides, and the
// manual clock for the back-off, the watchdog and the token publisher.
#include "app/sessions/sessions.h"

#include <gtest/gtest.h>

#include <mutex>

#include "app/sessions/state.h"
#include "app/sessions/testing/harness.h"
#include "graph/testing/fake_graph.h"
#include "provider/platform/sidebar.h"
#include "rclone/program.h"

using namespace velmora;
using namespace velmora::app;
using namespace velmora::app::sessions;
using namespace velmora::app::sessions::testing;
using namespace std::chrono_literals;
using graph::testing::FakeGraph;

namespace {

// Builds a profile that passes its road's checks against the fakes. Mounting at start is off, so
// starting the harness leaves the drive idle until a test mounts it. An rclone drive gets the
// remote path gd:Projects, which is the key the fakes' failure tables and call records use.
config::Profile Drive(std::string label, std::string backend, std::string account = "") {
  config::Profile p = config::Default();
  p.label = std::move(label);
  p.backend = std::move(backend);
  p.account = std::move(account);
  p.auto_mount = false;
  if (p.backend == "graph") p.drive_id = FakeGraph::kDriveID;
  if (p.backend == "rclone") {
    p.remote = "gd";
    p.path = "Projects";
  }
  return p;
}

// Two accounts are present: "ms" signs in through the remote tsy-acct-1 and "g" through gd. A
// profile naming another id stands for an account that was removed. The default integration "nfs"
// selects network volumes, and Location tests pass "provider".
config::Config Settings(std::vector<config::Profile> drives, std::string integration = "nfs") {
  config::Config c;
  c.accounts.push_back({.id = "ms", .name = "Ada", .remote = "tsy-acct-1", .kind = "microsoft"});
  c.accounts.push_back({.id = "g", .name = "Ada G", .remote = "gd", .kind = "google"});
  c.profiles = std::move(drives);
  c.integration = std::move(integration);
  return c;
}

// The label's status, read under the main lock.
DriveStatus StatusFor(Harness& h, const std::string& label) {
  std::lock_guard lk(h.app->mu);
  // The label is all that is filled in, since the tests look at what the App's tables hold for it.
  config::Profile p;
  p.label = label;
  return StatusLocked(*h.app, p);
}

// The file manager's sidebar, recording each change.
class RecordingSidebar : public provider::platform::Sidebar {
 public:
  Error Add(const std::string& dir, const std::string& label) override {
    // Mounts also run in tasks of their own, so the list is guarded here and handed out as a copy.
    std::lock_guard lk(mu_);
    calls_.push_back("add " + dir + " " + label);
    return {};
  }
  Error Remove(const std::string& dir) override {
    std::lock_guard lk(mu_);
    calls_.push_back("remove " + dir);
    return {};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Gives each test a fake Graph server with a sample drive and a harness wired to it. Start makes a
// new sidebar every time, so sidebar_ belongs to the harness started last.
class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override { graph_.AddSampleDrive(); }
  std::unique_ptr<Harness> Start(config::Config c, bool loops = false) {
    auto h = std::make_unique<Harness>(std::move(c));
    // The address and the sidebar are set before h->Start, since the ports keep the values they
    // are made with.
    h->graph_url = graph_.BaseURL();
    sidebar_ = std::make_shared<RecordingSidebar>();
    h->sidebar = sidebar_;
    h->Start(loops);
    return h;
  }
  FakeGraph graph_;
  std::shared_ptr<RecordingSidebar> sidebar_;
};

// --- the roads

TEST_F(SessionsTest, EachRoadMountsOrSaysWhyNot) {
  // One row per way through MountProfile. arrange changes the fakes after the harness has started,
  // which is early enough because no drive here mounts by itself.
  struct Case {
    std::string name;
    config::Profile profile;
    std::function<void(Harness&)> arrange;
    std::string err;                  // empty: success
    std::vector<std::string> mounts;  // the mounter's calls
  };
  config::Profile no_account = Drive("Gone", "graph", "nobody");
  config::Profile wrong_drive = Drive("Wrong", "graph", "ms");
  // The account is fine but the drive id is unknown to the fake server, so the check gets past the
  // sign-in and fails on the drive request.
  wrong_drive.drive_id = "b!missing";
  std::vector<Case> cases = {
      {"demo", Drive("Demo", "demo"), nullptr, "", {"mount-fs Demo"}},
      {"unknown backend mounts the demo tree", Drive("Odd", "ftp"), nullptr, "", {"mount-fs Odd"}},
      {"graph", Drive("Team", "graph", "ms"), nullptr, "", {"mount-fs Team"}},
      {"graph, account gone", no_account, nullptr, "its Microsoft account is signed out", {}},
      {"graph, token refused",
       Drive("Team", "graph", "ms"),
       [](Harness& h) { h.rclone->token_fail.insert("tsy-acct-1"); },
       "sign-in: no account: sign in again",
       {}},
      {"graph, drive not found", wrong_drive, nullptr, "Microsoft 365 is not reachable: ", {}},
      {"rclone", Drive("Docs", "rclone", "g"), nullptr, "", {"mount-port Docs 20490"}},
      {"rclone without an NFS server mounts it itself",
       Drive("Docs", "rclone", "g"),
       [](Harness& h) {
         // The fake rclone gets the same volumes as the sessions, so its own mounts show up in the
         // same call list and mount table as the attached ones.
         h.rclone->road = rclone::Road::kMount;
         h.rclone->volumes = h.volumes;
       },
       "",
       {"rclone-mount Docs gd:Projects"}},
      {"rclone, not installed",
       Drive("Docs", "rclone", "g"),
       [](Harness& h) { h.rclone->road_error = rclone::ErrNotInstalled; },
       "rclone is not installed",
       {}},
      {"rclone, check fails",
       Drive("Docs", "rclone", "g"),
       [](Harness& h) { h.rclone->check_fail["gd:Projects"] = Error::New("rclone: directory not found"); },
       "Google Drive is not reachable: rclone: directory not found",
       {}},
      {"rclone older than 1.65",
       Drive("Docs", "rclone", "g"),
       [](Harness& h) {
         // Road still chooses serving here, so the message comes from Serve and passes through
         // MountProfile unchanged. No attach is tried, hence the empty call list.
         h.rclone->serve_error = Error::New(
             "rclone v1.60.1-DEV has no NFS server; rclone v1.65 or "
             "later is needed");
       },
       "rclone v1.60.1-DEV has no NFS server; rclone v1.65 or later is needed",
       {}},
      {"rclone, attach fails",
       Drive("Docs", "rclone", "g"),
       [](Harness& h) { h.volumes->fail["Docs"] = Error::New("mount: exit status 32"); },
       "mount: exit status 32",
       {"mount-port Docs 20490"}},
      {"rclone, account removed", Drive("Docs", "rclone", "gone"), nullptr, "its Google Drive or S3 storage account was removed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each row, so call lists, failures and the sidebar start empty.
    auto h = Start(Settings({c.profile}));
    if (c.arrange) c.arrange(*h);
    Error err = h->Sess().MountProfile(c.profile);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(StatusFor(*h, c.profile.label).state, DriveState::kVolume);
      EXPECT_EQ(StatusFor(*h, c.profile.label).dir, FakeVolumes::DirOf(c.profile.label));
      EXPECT_EQ(sidebar_->Calls(), std::vector<std::string>{"add " + FakeVolumes::DirOf(c.profile.label) + " " +
                                                            c.profile.label})
          << "every mounted drive is in the sidebar";
    } else {
      ASSERT_TRUE(err);
      // rfind from position 0 tests for a prefix, so a row may give only the fixed start of a
      // message, such as the one that ends in "not reachable: ".
      EXPECT_EQ(err.message().rfind(c.err, 0), 0u) << err.message();
      EXPECT_EQ(StatusFor(*h, c.profile.label).state, DriveState::kIdle);
      EXPECT_EQ(sidebar_->Calls(), std::vector<std::string>{});
    }
    EXPECT_EQ(h->volumes->Calls(), c.mounts);
    if (c.name == "rclone, attach fails") {
      // The server was running before the attach failed, so MountProfile has to stop it: a
      // leftover would keep port 20490.
      EXPECT_EQ(h->rclone->Count("stop 20490"), 1);
    }
    if (c.name == "rclone without an NFS server mounts it itself") {
      // Without an NFS server in rclone there is nothing to serve or stop. The session holds only
      // the volume, and stopping it must unmount that volume once.
      EXPECT_EQ(h->rclone->Count("serve gd:Projects"), 0);
      h->Sess().StopSessionByLabel("Docs", false);
      EXPECT_EQ(h->volumes->Count("unmount " + FakeVolumes::DirOf("Docs")), 1);
    }
    if (c.name == "rclone, account removed") {
      // The missing account is noticed in the settings, so rclone must not have been asked at all.
      EXPECT_EQ(h->rclone->Calls(), std::vector<std::string>{});
    }
  }
}

// Reads the root through the same layers that the mounter was given: the icon file can only come
// from the overlay, and a folder can only come from the Graph tree beneath the Gate.
TEST_F(SessionsTest, GraphVolumeServesTheDriveThroughTheGateAndIcons) {
  auto h = Start(Settings({Drive("Team", "graph", "ms")}));
  ASSERT_FALSE(h->Sess().MountProfile(Drive("Team", "graph", "ms")));
  auto fs = h->volumes->Served("Team");
  ASSERT_TRUE(fs);
  auto root = fs->ReadDir(Context::Background(), "/");
  ASSERT_TRUE(root.ok()) << root.error().message();
  bool icon = false, sample = false;
  for (const auto& e : *root) {
    if (e.name == ".VolumeIcon.icns") icon = true;
    if (e.IsDir()) sample = true;
  }
  EXPECT_TRUE(icon);
  EXPECT_TRUE(sample);
}

// With icons hidden WithFinderIcon returns the tree as it got it, so looking up the icon file must
// fail.
TEST_F(SessionsTest, HiddenFinderIconsLeaveTheRootAlone) {
  config::Config c = Settings({Drive("Demo", "demo")});
  c.hide_finder_icons = true;
  auto h = Start(c);
  ASSERT_FALSE(h->Sess().MountProfile(Drive("Demo", "demo")));
  auto st = h->volumes->Served("Demo")->Stat(Context::Background(), "/.VolumeIcon.icns");
  EXPECT_FALSE(st.ok());
}

// With no accounts in the settings and none in the profile, RemoteFor still names a remote. The
// sign-in check passes on it, and TokenFor caches its source under that name, which is what the
// last line looks for.
TEST_F(SessionsTest, MicrosoftDriveWithoutAccountsUsesTheLegacyRemote) {
  config::Config c;
  c.integration = "nfs";
  c.profiles = {Drive("Team", "graph")};
  auto h = Start(c);
  ASSERT_FALSE(h->Sess().MountProfile(c.profiles[0]));
  std::lock_guard lk(h->app->tok_mu);
  EXPECT_EQ(h->app->tokens.count("tsy-auth"), 1u);
}

// --- starting, failing, retrying

TEST_F(SessionsTest, FailuresBackOffAndOneSuccessClearsThem) {
  config::Profile p = Drive("Demo", "demo");
  auto h = Start(Settings({p}));
  h->volumes->fail["Demo"] = Error::New("mount: exit status 32");
  std::vector<Duration> waits;
  // The clock stands still and StartSession is called directly, which does not wait for retry_at.
  // Each wait is therefore the back-off for that failure count: 10 s after the first, 300 s after
  // the fifth, and still 300 s after the sixth.
  for (int i = 0; i < 6; i++) {
    h->Sess().StartSession(p, true);
    DriveStatus st = StatusFor(*h, "Demo");
    EXPECT_EQ(st.failures, i + 1);
    EXPECT_EQ(st.last_err, "mount: exit status 32");
    ASSERT_TRUE(st.retry_at);
    waits.push_back(std::chrono::duration_cast<Duration>(*st.retry_at - h->clock->Now()));
  }
  EXPECT_EQ(waits, (std::vector<Duration>{10s, 30s, 60s, 120s, 300s, 300s}));
  EXPECT_TRUE(h->Logged("mount failed"));
  EXPECT_FALSE(h->ui->Has("error mount \"Demo\": mount: exit status 32"));  // quiet

  h->volumes->fail.clear();
  // Not quiet, but a success shows no dialog. It has to clear the error, the retry time and the
  // count of six together.
  h->Sess().StartSession(p, false);
  DriveStatus st = StatusFor(*h, "Demo");
  EXPECT_EQ(st.state, DriveState::kVolume);
  EXPECT_EQ(st.failures, 0);
  EXPECT_EQ(st.last_err, "");
  EXPECT_FALSE(st.retry_at);
}

// In the first case the check fails with ErrNotInstalled, wrapped in a "not reachable" text. In
// the second the account is missing, so the check is never made. Lasting must recognise both
// through their wrapping.
TEST_F(SessionsTest, AFailureThatRetryingCannotMendIsShownOnceAndNotRetried) {
  struct Case {
    std::string name;
    config::Profile profile;
    std::function<void(Harness&)> arrange;
  } cases[] = {
      {"no rclone at all", Drive("Docs", "rclone", "g"),
       [](Harness& h) { h.rclone->check_fail["gd:Projects"] = rclone::ErrNotInstalled; }},
      {"account removed", Drive("Docs", "rclone", "gone"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Start(Settings({c.profile}));
    if (c.arrange) c.arrange(*h);
    h->Sess().StartSession(c.profile, false);
    DriveStatus st = StatusFor(*h, "Docs");
    EXPECT_EQ(st.state, DriveState::kIdle);
    EXPECT_FALSE(st.last_err.empty());
    EXPECT_EQ(st.failures, 0);
    EXPECT_FALSE(st.retry_at);  // the card says no "will retry"
    EXPECT_TRUE(h->ui->WaitFor("error mount \"Docs\": " + st.last_err));
    // An hour is beyond the longest back-off, so a retry time left behind would make the drive due
    // here. The check count stays at 1 where rclone was asked and at 0 where the account was
    // missing.
    h->Sess().WatchTick(h->clock->Now() + 3600s);
    EXPECT_EQ(h->rclone->Count("check gd:Projects"), c.arrange ? 1 : 0);
  }
}

// A drive remounted by hand keeps its error text for display, but neither the failure count nor a
// retry time, so the watchdog has nothing to act on.
TEST_F(SessionsTest, ManualRemountRecordsTheErrorWithoutRetryAndShowsIt) {
  config::Profile p = Drive("Demo", "demo");
  p.manual_remount = true;
  auto h = Start(Settings({p}));
  h->volumes->fail["Demo"] = Error::New("mount: exit status 32");
  h->Sess().StartSession(p, false);
  DriveStatus st = StatusFor(*h, "Demo");
  EXPECT_EQ(st.last_err, "mount: exit status 32");
  EXPECT_EQ(st.failures, 0);
  EXPECT_FALSE(st.retry_at);
  EXPECT_TRUE(h->ui->WaitFor("error mount \"Demo\": mount: exit status 32"));
}

TEST_F(SessionsTest, ALiveOrMountingDriveIsNotStartedAgain) {
  config::Profile p = Drive("Demo", "demo");
  auto h = Start(Settings({p}));
  h->Sess().StartSession(p, false);
  h->Sess().StartSession(p, false);
  EXPECT_EQ(h->volumes->Count("mount-fs Demo"), 1);
  {
    std::lock_guard lk(h->app->mu);
    // Emptying sess by hand and setting busy imitates a mount in progress, which shows that busy
    // alone is enough to turn the second start away.
    h->app->sess.clear();
    h->app->busy["Demo"] = true;
  }
  EXPECT_EQ(StatusFor(*h, "Demo").state, DriveState::kMounting);
  h->Sess().StartSession(p, false);
  EXPECT_EQ(h->volumes->Count("mount-fs Demo"), 1);
}

// --- the watchdog

TEST_F(SessionsTest, WatchdogRemountsAVolumeUnmountedBehindTheAppsBack) {
  config::Profile p = Drive("Demo", "demo");
  config::Profile manual = Drive("Hand", "demo");
  manual.manual_remount = true;
  auto h = Start(Settings({p, manual}));
  h->Sess().StartSession(p, true);
  h->Sess().StartSession(manual, true);
  // Ejecting takes the volume away without telling the sessions, so they still count as live until
  // a tick looks at the mount table.
  h->volumes->Eject(FakeVolumes::DirOf("Demo"));
  h->volumes->Eject(FakeVolumes::DirOf("Hand"));

  health::Time now = h->clock->Now();
  // The tick takes its time as an argument, so the test steps through the schedule without moving
  // the clock.
  h->Sess().WatchTick(now);
  EXPECT_EQ(StatusFor(*h, "Demo").state, DriveState::kIdle);
  EXPECT_EQ(StatusFor(*h, "Hand").state, DriveState::kIdle);
  EXPECT_EQ(*StatusFor(*h, "Demo").retry_at, now + 5s);
  EXPECT_FALSE(StatusFor(*h, "Hand").retry_at);
  // The volume is already gone, yet the session still goes through StopSession, which calls
  // Unmount on it once.
  EXPECT_EQ(h->volumes->Count("unmount " + FakeVolumes::DirOf("Demo")), 1);
  EXPECT_TRUE(h->Logged("drive disappeared"));
  EXPECT_TRUE(h->ui->WaitFor("refresh drives"));

  // The retry time is now + 5 s, so at now + 4 s the drive is not due and the mount count stays at
  // the first start's 1.
  h->Sess().WatchTick(now + 4s);  // not yet
  EXPECT_EQ(h->volumes->Count("mount-fs Demo"), 1);
  // Exactly 5 s later counts as due. The re-mount runs in its own task, so the result has to be
  // awaited.
  h->Sess().WatchTick(now + 5s);
  ASSERT_TRUE(Harness::Eventually([&] { return StatusFor(*h, "Demo").state == DriveState::kVolume; }));
  // The first start went straight to StartSession, so the single cleanup belongs to the re-mount.
  EXPECT_EQ(h->volumes->Count("cleanup Demo " + FakeVolumes::DirOf("Demo")), 1);
  EXPECT_EQ(StatusFor(*h, "Demo").failures, 0);
  EXPECT_EQ(h->volumes->Count("mount-fs Hand"), 1);  // by hand only
}

TEST_F(SessionsTest, WatchdogSkipsDrivesThatAreBusyLiveOrOfAGoneAccount) {
  config::Profile busy = Drive("Busy", "demo");
  config::Profile gone = Drive("Gone", "rclone", "deleted");
  config::Profile due = Drive("Due", "demo");
  auto h = Start(Settings({busy, gone, due}));
  health::Time now = h->clock->Now();
  {
    std::lock_guard lk(h->app->mu);
    // All three retry times have passed, so only the skip rules can hold a drive back: Busy is
    // being mounted, Gone names an account the settings lack, and Due has nothing against it.
    for (const char* l : {"Busy", "Gone", "Due"}) h->app->retry_at[l] = now - 1s;
    h->app->busy["Busy"] = true;
  }
  h->Sess().WatchTick(now);
  ASSERT_TRUE(Harness::Eventually([&] { return StatusFor(*h, "Due").state == DriveState::kVolume; }));
  EXPECT_EQ(h->volumes->Count("mount-fs Busy"), 0);
  EXPECT_EQ(h->rclone->Calls(), std::vector<std::string>{});  // never checked
  // A skipped drive keeps its retry time and can be taken by a later tick, once its account is
  // back.
  EXPECT_TRUE(StatusFor(*h, "Gone").retry_at);
}

TEST_F(SessionsTest, WatchdogLoopTicksEveryFiveSeconds) {
  config::Profile p = Drive("Demo", "demo");
  auto h = Start(Settings({p}), true);
  h->Sess().StartSession(p, true);
  h->volumes->Eject(FakeVolumes::DirOf("Demo"));
  // First tick at 5 s: lost; the next at 10 s: mounted again.
  ASSERT_TRUE(h->clock->WaitForSleepers(1, 5s));
  // This tick runs at 5 s, finds the volume lost and sets the retry to 5 s + 5 s = 10 s, which is
  // just when the next tick comes.
  h->clock->Advance(5s);
  ASSERT_TRUE(Harness::Eventually([&] { return StatusFor(*h, "Demo").state == DriveState::kIdle; }));
  ASSERT_TRUE(h->clock->WaitForSleepers(1, 5s));
  // Advanced only after the loop is asleep again. Moving the clock earlier could let the 5 s pass
  // before the loop begins to wait for them.
  h->clock->Advance(5s);
  ASSERT_TRUE(Harness::Eventually([&] { return StatusFor(*h, "Demo").state == DriveState::kVolume; }));
}

// --- Locations

TEST_F(SessionsTest, MicrosoftLocationPublishesTheTokenBeforeTheDescriptorAndAsksForEnable) {
  config::Profile p = Drive("Team", "graph", "ms");
  auto h = Start(Settings({p}, "provider"));
  // The whole start is used instead of RegisterLocation alone, because the status read below comes
  // from the session that Keep enters.
  h->Sess().StartSession(p, false);
  DriveStatus st = StatusFor(*h, "Team");
  EXPECT_EQ(st.state, DriveState::kLocation);
  EXPECT_EQ(st.dir, "");
  ASSERT_TRUE(st.domain);
  EXPECT_FALSE(st.domain->enabled);
  EXPECT_TRUE(st.NeedsEnable());
  // The order matters because the descriptor names the token's remote: whoever reads it must
  // already find the token file.
  EXPECT_LT(h->locations->IndexOf("token tsy-acct-1"), h->locations->IndexOf("drive Team"));
  EXPECT_EQ(h->locations->Count("add Team"), 1);
  EXPECT_EQ(h->locations->tokens["tsy-acct-1"], "access-tsy-acct-1");
  EXPECT_EQ(h->locations->descriptors["Team"].account, "tsy-acct-1");
  EXPECT_TRUE(h->Logged("location registered"));
  EXPECT_TRUE(h->Logged("location needs Enable in Finder"));
  // The prompt is posted to the UI thread, so it may appear after StartSession has returned.
  ASSERT_TRUE(Harness::Eventually([&] { return h->dialogs->Last() != nullptr; }));
  EXPECT_EQ(h->dialogs->Last()->content.title, kFinishTitle);
  EXPECT_TRUE(h->volumes->Calls().empty());
  // Its folder is not there before "Enable here": no bookmark points at it
  // (the host adds it once it shows the folder). Stopped for a quit, the
  // folder stays shown and so does its bookmark; forgotten, it goes.
  EXPECT_EQ(sidebar_->Calls(), std::vector<std::string>{});
  h->Sess().StopSessionByLabel("Team", false);
  EXPECT_EQ(sidebar_->Calls(), std::vector<std::string>{});
  // Mounted again so that the next stop can forget it. The one sidebar entry at the end then comes
  // from the forgetting stop alone, as neither start nor the plain stop touched the sidebar.
  h->Sess().StartSession(p, false);
  h->Sess().StopSessionByLabel("Team", true);
  EXPECT_EQ(sidebar_->Calls(), std::vector<std::string>{"remove " + h->locations->Dir("Team")});
}

TEST_F(SessionsTest, LocationIsReimportedOnlyWhenItsSourceChanged) {
  config::Profile p = Drive("Team", "graph", "ms");
  auto h = Start(Settings({p}, "provider"));
  // New domains are enabled from the beginning, so no registration in this test should ask for
  // Enable.
  h->locations->new_enabled = true;
  ASSERT_FALSE(h->Sess().RegisterLocation(p));
  // The same profile again: the descriptor does not change, the domain is already there, and so
  // neither an add nor a re-import is due.
  ASSERT_FALSE(h->Sess().RegisterLocation(p));
  EXPECT_EQ(h->locations->Count("reimport Team"), 0);
  p.path = "Reports";
  // A new path changes the descriptor while the domain exists, which is the one combination that
  // re-imports.
  ASSERT_FALSE(h->Sess().RegisterLocation(p));
  EXPECT_EQ(h->locations->Count("reimport Team"), 1);
  EXPECT_TRUE(h->Logged("location re-imported after source change"));
  EXPECT_FALSE(h->Logged("location needs Enable in Finder"));

  // The path changes once more so that the re-import is really tried. Its failure must be logged
  // and not returned.
  h->locations->reimport_error = Error::New("no such File Provider domain \"team\"");
  p.path = "Archive";
  EXPECT_FALSE(h->Sess().RegisterLocation(p));  // still registered
  EXPECT_TRUE(h->Logged("re-import location"));
}

TEST_F(SessionsTest, RcloneLocationsShareOneDaemonStartedOnFirstNeed) {
  config::Profile a = Drive("Docs", "rclone", "g");
  config::Profile b = Drive("Photos", "rclone", "g");
  b.path = "Photos";
  auto h = Start(Settings({a, b}, "provider"));
  // The slow start makes the two threads overlap: one holds rc_mu while the daemon comes up, and
  // the other must then receive that same daemon. A single "rc start" and equal addresses and
  // credentials show it.
  h->rclone->rc_start_time = 50ms;
  std::thread ta([&] { h->Sess().StartSession(a, true); });
  std::thread tb([&] { h->Sess().StartSession(b, true); });
  ta.join();
  tb.join();
  EXPECT_EQ(h->rclone->Count("rc start"), 1);
  auto da = h->locations->descriptors["Docs"], db = h->locations->descriptors["Photos"];
  EXPECT_EQ(da.fs, "gd:Projects");
  EXPECT_EQ(db.fs, "gd:Photos");
  EXPECT_EQ(da.rc_url, db.rc_url);
  EXPECT_EQ(da.rc_auth, db.rc_auth);
  EXPECT_FALSE(da.rc_url.empty());
}

TEST_F(SessionsTest, AFailedDaemonStartIsTriedAgainNextTime) {
  config::Profile p = Drive("Docs", "rclone", "g");
  auto h = Start(Settings({p}, "provider"));
  // Only the first start fails. MountProfile must return before a descriptor is written, since
  // there is no daemon address to put in it, and a failed start must not be remembered, so the
  // second call starts the daemon anew.
  h->rclone->rc_failures = 1;
  Error err = h->Sess().MountProfile(p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "rclone rc server: rclone rcd exited: exit status 1");
  EXPECT_EQ(h->locations->Count("drive Docs"), 0);
  EXPECT_FALSE(h->Sess().MountProfile(p));
  EXPECT_EQ(h->rclone->Count("rc start"), 2);
}

TEST_F(SessionsTest, SignOutStopsAndForgetsEveryLocationOfTheAccount) {
  config::Profile a = Drive("Team", "graph", "ms");
  config::Profile b = Drive("Sales", "graph", "ms");
  config::Profile other = Drive("Docs", "rclone", "g");
  auto h = Start(Settings({a, b, other}, "provider"));
  // MountProfile is called directly, which is enough here because it enters the session into sess,
  // where StopSessionsFor looks for the account.
  for (const auto& p : {a, b, other}) ASSERT_FALSE(h->Sess().MountProfile(p));
  h->Sess().StopSessionsFor("ms");
  EXPECT_EQ(h->locations->Count("remove Team"), 1);
  EXPECT_EQ(h->locations->Count("remove Sales"), 1);
  // Forgetting has two parts, the domain and the drive's descriptor, and both must be gone for
  // each drive of the account.
  EXPECT_EQ(h->locations->Count("remove-drive Team"), 1);
  EXPECT_EQ(h->locations->Count("remove-drive Sales"), 1);
  EXPECT_EQ(h->locations->Count("remove Docs"), 0);
  // The drive of the other account must come through untouched.
  EXPECT_EQ(StatusFor(*h, "Docs").state, DriveState::kLocation);
  EXPECT_EQ(StatusFor(*h, "Team").state, DriveState::kIdle);
  // A stop without forget keeps the Location registered.
  h->Sess().StopSessionByLabel("Docs", false);
  EXPECT_EQ(h->locations->Count("remove Docs"), 0);
  EXPECT_EQ(h->locations->descriptors.count("Docs"), 1u);
}

// --- token publishing

TEST_F(SessionsTest, TokenTickPublishesEachRemoteOfLiveMicrosoftLocationsOnce) {
  config::Profile a = Drive("Team", "graph", "ms");
  config::Profile b = Drive("Sales", "graph", "ms");
  config::Profile c = Drive("Docs", "rclone", "g");
  auto h = Start(Settings({a, b, c}, "provider"), true);

  ASSERT_TRUE(h->clock->WaitForSleepers(1, 300s));
  // The first full period passes with an empty sess, so the tick runs but finds no remote to
  // publish.
  h->clock->Advance(300s);  // nothing live: nothing published
  ASSERT_TRUE(h->clock->WaitForSleepers(1, 300s));
  EXPECT_EQ(h->rclone->Count("fresh tsy-acct-1"), 0);

  for (const auto& p : {a, b, c}) ASSERT_FALSE(h->Sess().MountProfile(p));
  EXPECT_EQ(h->rclone->Count("fresh tsy-acct-1"), 2);  // one per registration
  // 299 s is one second short of the period and must publish nothing, and one more second
  // completes it. The count then rises from 2 to 3 and not to 4, since both Microsoft drives share
  // one remote.
  h->clock->Advance(299s);
  EXPECT_EQ(h->rclone->Count("fresh tsy-acct-1"), 2);
  h->clock->Advance(1s);
  ASSERT_TRUE(Harness::Eventually([&] { return h->rclone->Count("fresh tsy-acct-1") == 3; }));
  // The rclone Location is live too, but its descriptor points at the daemon and needs no token
  // file.
  EXPECT_EQ(h->rclone->Count("fresh gd"), 0);

  // A failed publication is logged by the tick, and the loop goes on.
  h->rclone->fresh_fail.insert("tsy-acct-1");
  ASSERT_TRUE(h->clock->WaitForSleepers(1, 300s));
  h->clock->Advance(300s);
  ASSERT_TRUE(Harness::Eventually([&] { return h->Logged("token refresh for Locations"); }));
}

TEST_F(SessionsTest, ALocationWhoseTokenCannotBePublishedIsNotRegistered) {
  config::Profile p = Drive("Team", "graph", "ms");
  auto h = Start(Settings({p}, "provider"));
  // Only the fresh token for the file fails, while the source used by the sign-in check still
  // works. So the error comes from the publishing step, before the descriptor is written.
  h->rclone->fresh_fail.insert("tsy-acct-1");
  Error err = h->Sess().MountProfile(p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "publish token: token refresh failed: invalid_grant");
  EXPECT_EQ(h->locations->Count("drive Team"), 0);
}

// --- start and shutdown

TEST_F(SessionsTest, AutoMountAtStartAndUnmountAtQuit) {
  config::Profile a = Drive("Demo", "demo");
  a.auto_mount = true;
  config::Profile b = Drive("Other", "demo");
  auto h = Start(Settings({a, b}));
  // The harness starts the automatic mounts itself, in tasks, so the test waits for the result.
  // Only the drive with auto_mount set may appear.
  ASSERT_TRUE(Harness::Eventually([&] { return StatusFor(*h, "Demo").state == DriveState::kVolume; }));
  EXPECT_EQ(h->volumes->Count("cleanup Demo " + FakeVolumes::DirOf("Demo")), 1);
  EXPECT_EQ(h->volumes->Count("mount-fs Other"), 0);
  h->Quit();
  // One unmount and an empty mount table show that the quit stops the live drive, and does so
  // once.
  EXPECT_EQ(h->volumes->Count("unmount " + FakeVolumes::DirOf("Demo")), 1);
  EXPECT_FALSE(h->volumes->IsMountPoint(FakeVolumes::DirOf("Demo")));
}

TEST_F(SessionsTest, SnapshotFollowsTheSettingsOrder) {
  // The labels run against the alphabet, so a snapshot taken in the order of a sorted map would
  // put "A drive" first and fail.
  config::Profile a = Drive("B drive", "demo"), b = Drive("A drive", "demo");
  auto h = Start(Settings({a, b}));
  h->Sess().StartSession(b, true);
  auto snap = Snapshot(*h->app);
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].profile.label, "B drive");
  EXPECT_EQ(snap[0].state, DriveState::kIdle);
  EXPECT_EQ(snap[1].state, DriveState::kVolume);
  EXPECT_TRUE(snap[1].Live());
  // A label that the settings do not have yields no status at all, which differs from an idle one.
  EXPECT_FALSE(StatusOf(*h->app, "C drive"));
}

TEST(Backoff, Schedule) {
  EXPECT_EQ(Backoff(1), 10s);
  EXPECT_EQ(Backoff(2), 30s);
  EXPECT_EQ(Backoff(3), 60s);
  EXPECT_EQ(Backoff(4), 120s);
  EXPECT_EQ(Backoff(5), 300s);
  // Far past the last step the wait stays at 300 s.
  EXPECT_EQ(Backoff(50), 300s);
  // Quotes inside a label are escaped, so the label's end stays clear in the message.
  EXPECT_EQ(MountError("My \"Drive\"", Error::New("boom")).message(), "mount \"My \\\"Drive\\\"\": boom");
}

}  // namespace

// A drive whose rclone takes long to mount (it first uploads what an
// interrupted session left) holds up no other drive's start.
TEST_F(SessionsTest, OneSlowDriveStartHoldsUpNoOther) {
  config::Profile slow = Drive("Slow", "rclone", "g");
  slow.auto_mount = true;
  slow.path = "Slow";
  config::Profile quick = Drive("Quick", "rclone", "g");
  quick.auto_mount = true;
  quick.path = "Quick";
  // Built by hand instead of through the fixture's Start: both drives mount as soon as the harness
  // starts, so the hook and the road have to be in place before that.
  auto h = std::make_unique<Harness>(Settings({slow, quick}));
  h->graph_url = graph_.BaseURL();
  h->rclone->road = rclone::Road::kMount;
  h->rclone->volumes = h->volumes;
  // Written by the test's thread and read by the mounting task, hence atomic.
  std::atomic<bool> quick_mounted{false};
  h->rclone->while_mounting = [&](const Context& ctx, const std::string& remote) {
    // The quick drive returns from the hook at once. Only the mount of gd:Slow waits, at most 10
    // s, until the flag is set or its context ends.
    if (remote != "gd:Slow") return;
    // Mounts only once the other drive has: never, when the starts run one after another.
    for (auto end = Clock::now() + 10s; Clock::now() < end && !quick_mounted && !ctx.Done();)
      std::this_thread::sleep_for(10ms);
  };
  h->Start();
  EXPECT_TRUE(Harness::Eventually([&] {
    // The poll itself releases the slow drive: as soon as Quick shows as a volume the flag turns
    // true, and the hook lets Slow finish.
    quick_mounted = StatusFor(*h, "Quick").state == DriveState::kVolume;
    return quick_mounted.load();
  }));
  EXPECT_TRUE(Harness::Eventually([&] { return StatusFor(*h, "Slow").state == DriveState::kVolume; }));
  // The hook refers to quick_mounted, which is destroyed before h, so the app is quit while both
  // still exist.
  h->Quit();
}

// Quitting while a drive is being mounted again leaves nothing behind: the
// mount that completes after the shutdown took its list of live drives is
// stopped at once.
TEST_F(SessionsTest, QuitDuringARemountLeavesNothingMounted) {
  config::Profile p = Drive("Team", "rclone", "g");
  p.auto_mount = true;
  auto h = std::make_unique<Harness>(Settings({p}));
  h->graph_url = graph_.BaseURL();
  h->rclone->road = rclone::Road::kMount;
  h->rclone->volumes = h->volumes;
  std::atomic<bool> mounting{false};
  // Holds the mount open until the app reports that it has stopped, which forces the late
  // completion that Keep has to catch. The 10 s bound keeps a broken quit from hanging the test.
  h->rclone->while_mounting = [&](const Context&, const std::string&) {
    mounting = true;
    // rclone answers "mounted" just after the app has begun to quit.
    for (auto end = Clock::now() + 10s; Clock::now() < end && !h->app->Stopped();)
      std::this_thread::sleep_for(10ms);
  };
  h->Start();
  // The quit must not come before the mount has begun, or the test would only show that a drive
  // not yet started stays unmounted.
  ASSERT_TRUE(Harness::Eventually([&] { return mounting.load(); }));
  h->Quit();
  const std::string dir = FakeVolumes::DirOf("Team");
  // The session never reached sess, so this one unmount comes from Keep, and the log line checked
  // below confirms that path.
  EXPECT_EQ(h->volumes->Count("unmount " + dir), 1) << h->logs->Text();
  EXPECT_FALSE(h->volumes->IsMountPoint(dir));
  EXPECT_TRUE(h->Logged("app quit while the drive was mounting"));
}
