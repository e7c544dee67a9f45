// The update loop's timing, the update state and what the widgets show,
// with a clock, a feed and an installer of the test's own.
#include "app/update/updater.h"

#include <sys/stat.h>

#include <deque>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"

namespace velmora::app {
namespace {

using update::Release;

// Time that moves only when the updater sleeps or the test says so.
class FakeClock : public health::TimeSource {
 public:
  health::Time Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  // Returns at once and does not look at `ctx`, so a loop with 12-hour waits runs in no real time;
  // a context ended by the hook is seen by the caller once this returns.
  void Sleep(const Context& ctx, Duration d) override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
      now_ += std::chrono::duration_cast<health::Time::duration>(d);
      hook = on_sleep_;
    }
    // Runs on a copy and after the lock is released: the mutex is not recursive, so a hook that
    // called Now, Advance or Sleeps under it would deadlock.
    if (hook) hook();
  }
  void Advance(Duration d) {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<health::Time::duration>(d);
  }
  std::vector<Duration> Sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  void OnSleep(std::function<void()> f) { on_sleep_ = std::move(f); }

 private:
  std::mutex mu_;
  health::Time now_{};
  std::vector<Duration> sleeps_;
  std::function<void()> on_sleep_;
};

// The fields below are both the script and the record: a test sets what the feed, the download and
// the installer answer, then reads what the updater asked of them.
class UpdaterTest : public ::testing::Test {
 protected:
  // The hooks capture the fixture and read its fields when they are called, so a test may change
  // an answer after the Updater is built and the next call sees it. An Updater made from this must
  // not outlive the fixture.
  UpdaterEnv Env() {
    UpdaterEnv e;
    e.version = "1.0.0";
    e.log = log::Logger(logs_, log::Level::kDebug);
    e.clock = clock_;
    e.outcome = [this](const std::string&) { return outcome_; };
    e.check = [this](const Context&, std::string_view current) -> Result<std::optional<Release>> {
      checks_++;
      EXPECT_EQ(current, "1.0.0");
      // The error wins over `found_`, so a test can make a check fail without clearing the release
      // an earlier check returned.
      if (check_err_) return check_err_;
      return found_;
    };
    e.download = [this](const Context&, const Release& r, const std::string& folder,
                        const update::Progress& p) -> Result<std::string> {
      downloads_.push_back(r.version);
      // Recorded before `download_` runs, so a test's own download can read `folder_` to learn
      // where it should write.
      folder_ = folder;
      if (download_) return download_(p);
      // Only a name: without a `download_` no file is written, and the fake installer does not
      // open the path either.
      return std::string("/tmp/velmora-updates/V.tar.gz");
    };
    e.apply = [this](const std::string& archive, const Release&, const log::Logger&) {
      // Counted before the answer is given, so refused installs are in `applied_` too.
      applied_.push_back(archive);
      return apply_err_;
    };
    e.can_apply = [this] { return in_bundle_; };
    // Names a path under the test's temporary folder but does not create it; creating it is left
    // to the updater's side.
    e.download_folder = [this]() -> Result<std::string> { return tmp_ / "cache/velmora/updates"; };
    e.held = [this](const Release& r) {
      // Version and checksum must both match: a hold on 1.2.0 with "ab" does not cover 1.2.0 with
      // "cd". The address and the date play no part.
      return held_ && held_->version == r.version && held_->asset.sha256 == r.asset.sha256;
    };
    e.hold = [this](const Release& r, const Error&) {
      // A failed save leaves `held_` as it was, so `held` goes on answering as if nothing had been
      // noted.
      if (hold_err_) return hold_err_;
      held_ = r;
      return Error();
    };
    e.local_time = [] { return std::string("14:07"); };
    e.auto_update_on = [this] { return auto_on_; };
    // Posted work waits for Drain, as it would wait for the UI thread; counts such as `refreshes_`
    // and `quits_` are therefore read after a Drain.
    e.post = [this](std::function<void()> f) { posted_.push_back(std::move(f)); };
    // Runs the background task on the calling thread, so RunUpdate returns only when the whole
    // attempt is over and the tests can check its result on the next line.
    e.go = [](std::string, std::function<void()> f) { f(); };
    e.refresh = [this] { refreshes_++; };
    e.open_url = [this](const std::string& u) { opened_.push_back(u); };
    e.show_window = [this] { shown_++; };
    e.quit = [this] { quits_++; };
    return e;
  }
  // Runs what was posted to the UI thread, including what that posts.
  void Drain() {
    while (!posted_.empty()) {
      // Taken off the queue before it runs, because the function may post more work to the same
      // queue.
      auto f = std::move(posted_.front());
      posted_.pop_front();
      f();
    }
  }
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<log::MemoryWriter> logs_ = std::make_shared<log::MemoryWriter>();
  update::UpdateOutcome outcome_;
  Error check_err_;
  std::optional<Release> found_;
  std::function<Result<std::string>(const update::Progress&)> download_;
  Error apply_err_, hold_err_;
  // By default there is a bundle but automatic installs are off, so a plain check starts no
  // download unless the test turns `auto_on_` on.
  bool in_bundle_ = true, auto_on_ = false;
  int checks_ = 0, refreshes_ = 0, shown_ = 0, quits_ = 0;
  std::vector<std::string> downloads_, applied_, opened_;
  std::string folder_;
  // Plays the saved hold. It belongs to the fixture and not to an Updater, so it lasts across
  // several Updaters in one test, as a saved hold lasts across restarts.
  std::optional<Release> held_;
  std::deque<std::function<void()>> posted_;
  testutil::TempDir tmp_{"velmora-updater-test-"};
};

TEST_F(UpdaterTest, LoopTellsTheOutcomeThenChecksAfter20sAndEvery12h) {
  outcome_ = {"Updated to 1.0.0 on 5 Mar 2026.", true, true};
  Updater u(Env());
  auto [ctx, cancel] = WithCancel(Context::Background());
  int sleeps = 0;
  // The init-capture gives the hook its own copy of `cancel`; before C++20 a structured binding
  // could not be captured by name.
  clock_->OnSleep([&, cancel = cancel] {
    // The context ends during the fourth sleep. The sleeps of 20 s, 12 h and 12 h are each
    // followed by a check; the last 12 h is not, which gives four sleeps but three checks.
    if (++sleeps == 4) cancel();
  });
  u.Loop(ctx);
  EXPECT_EQ(clock_->Sleeps(), (std::vector<Duration>{20s, 12h, 12h, 12h}));
  EXPECT_EQ(checks_, 3);
  EXPECT_EQ(u.State().outcome, "Updated to 1.0.0 on 5 Mar 2026.");
  EXPECT_NE(logs_->Text().find("msg=\"update outcome\" ok=true msg=\"Updated to 1.0.0 on 5 Mar 2026.\""),
            std::string::npos)
      << logs_->Text();
  // Refreshes are posted, so they are counted only now: one for the outcome and three for the
  // checks make 4.
  Drain();
  EXPECT_EQ(refreshes_, 4) << "the outcome and each check";

  // Without an outcome there is nothing to log or show at start.
  outcome_ = {};
  // Shares the fixture's counters with the first Updater, which is why `checks_` is expected to
  // stay at 3 and not to be 0.
  Updater quiet(Env());
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  cancel2();
  quiet.Loop(ctx2);
  EXPECT_EQ(quiet.State().outcome, "");
  EXPECT_EQ(checks_, 3) << "an ended context makes no check";
}

TEST_F(UpdaterTest, CheckResults) {
  Updater u(Env());
  EXPECT_EQ(u.State().status, "Checks " + update::SiteHost() +
                                  " for new versions when the app starts and every 12 hours.");
  found_ = Release{"1.2.0", "2026-03-05", {"https://x/V.tar.gz", "ab", 9}};
  u.CheckForUpdates(Context::Background(), false);
  EXPECT_EQ(u.State().status, "Version 1.2.0 is available (released 2026-03-05).");
  ASSERT_TRUE(u.State().release);
  EXPECT_NE(logs_->Text().find("msg=\"update available\" version=1.2.0"), std::string::npos);

  // `found_` still holds 1.2.0, but the fake feed answers with the error, so the release seen
  // afterwards can only be the one remembered from the check before.
  check_err_ = Error::New("velmora.quorvel.one answered 503 Service Unavailable");
  u.CheckForUpdates(Context::Background(), true);
  EXPECT_EQ(u.State().status, "Could not check for updates: velmora.quorvel.one answered 503 Service Unavailable");
  EXPECT_TRUE(u.State().release) << "a failed check keeps the release";
  EXPECT_NE(logs_->Text().find("level=WARN msg=\"update check\" err="), std::string::npos);

  check_err_ = {};
  // An empty answer without an error is a good check that found nothing newer. Unlike a failed
  // check, it makes the updater forget the release.
  found_.reset();
  u.CheckForUpdates(Context::Background(), true);
  EXPECT_EQ(u.State().status, "You are up to date (checked 14:07).");
  EXPECT_FALSE(u.State().release);
  EXPECT_TRUE(downloads_.empty()) << "automatic installs are off";
}

TEST_F(UpdaterTest, AutomaticInstallNeedsTheSwitchABundleAndAGoodCheck) {
  struct Case {
    bool auto_on, in_bundle;
    bool installs;
  };
  // All four combinations of the two switches; only the one with both on may install.
  const Case cases[] = {{true, true, true}, {false, true, false}, {true, false, false}, {false, false, false}};
  for (const auto& c : cases) {
    auto_on_ = c.auto_on;
    in_bundle_ = c.in_bundle;
    // These lists belong to the fixture and would carry over: the download of the first case would
    // otherwise be counted in the second, which expects none.
    downloads_.clear();
    opened_.clear();
    found_ = Release{"1.2.0", "d", {"https://x/V.tar.gz", "ab", 9}};
    // A new Updater for each case, since a successful install leaves the old one busy and a busy
    // updater skips its checks.
    Updater u(Env());
    u.CheckForUpdates(Context::Background(), false);
    // Whatever the check handed to the UI thread has to run before the downloads are counted.
    Drain();
    EXPECT_EQ(downloads_.size(), c.installs ? 1u : 0u) << c.auto_on << c.in_bundle;
    EXPECT_TRUE(opened_.empty()) << "an automatic install never opens the download page";
    if (c.installs) {
      EXPECT_NE(logs_->Text().find("msg=\"installing the update automatically\" version=1.2.0"), std::string::npos);
    }
  }
}

TEST_F(UpdaterTest, BareExecutableOpensTheDownloadPage) {
  in_bundle_ = false;
  found_ = Release{"1.2.0", "d", {"https://x/V.tar.gz", "ab", 9}};
  Updater u(Env());
  // Called before any check, so there is no release to act on and even the download page must stay
  // closed.
  u.RunUpdate(Context::Background());
  EXPECT_TRUE(opened_.empty()) << "no release known yet";
  u.CheckForUpdates(Context::Background(), true);
  u.RunUpdate(Context::Background());
  EXPECT_EQ(opened_, (std::vector<std::string>{update::DownloadPageURL()}));
  EXPECT_TRUE(HasSuffix(opened_[0], "/#download"));
  // Opening the page is not an attempt: the updater must not stay busy, or later checks would be
  // skipped.
  EXPECT_FALSE(u.State().busy);
  EXPECT_TRUE(downloads_.empty());
}

TEST_F(UpdaterTest, ProgressAtMostEvery400ms) {
  found_ = Release{"1.2.0", "d", {"https://x/V.tar.gz", "ab", 1000}};
  // The download below is written before the Updater exists, so it reaches it through this
  // pointer, which must be set before RunUpdate.
  Updater* self = nullptr;
  std::vector<std::string> statuses;
  download_ = [&](const update::Progress& p) -> Result<std::string> {
    // State is read from inside the download. This works only while the updater does not hold its
    // lock during the download; otherwise the call would deadlock.
    EXPECT_TRUE(self->State().busy);
    EXPECT_EQ(self->State().status, "Downloading Velmora 1.2.0…");
    // (ms since the last report, bytes): reports only once 400 ms have passed.
    const std::pair<int, int64_t> steps[] = {{100, 100}, {299, 200}, {1, 300}, {300, 400}, {99, 500}, {1, 510}, {500, 1000}};
    // The clock reads 100, 399, 400, 700, 799, 800 and 1300 ms at the seven reports. Texts change
    // at 400 (300 of 1000 bytes, 30%), at 800 (510 bytes, 51%) and at 1300 (100%); the reports
    // between them leave the old text standing.
    for (auto [ms, done] : steps) {
      clock_->Advance(std::chrono::milliseconds(ms));
      p(done, 1000);
      statuses.push_back(self->State().status);
    }
    p(1000, 0);  // no expected size: never a percentage
    return std::string("/tmp/V.tar.gz");
  };
  Updater u(Env());
  self = &u;
  u.CheckForUpdates(Context::Background(), true);
  u.RunUpdate(Context::Background());
  EXPECT_EQ(statuses, (std::vector<std::string>{
                          "Downloading Velmora 1.2.0…", "Downloading Velmora 1.2.0…",
                          "Downloading Velmora 1.2.0… 30%", "Downloading Velmora 1.2.0… 30%",
                          "Downloading Velmora 1.2.0… 30%", "Downloading Velmora 1.2.0… 51%",
                          "Downloading Velmora 1.2.0… 100%"}));
  // Nothing was drained here, so the window is shown directly by the update and not through posted
  // work.
  EXPECT_EQ(shown_, 1);
  // Only the start of the name is compared, because the rest differs from one attempt to the next.
  EXPECT_TRUE(HasPrefix(folder_, tmp_ / "cache/velmora/updates/velmora-update-")) << folder_;
}

TEST_F(UpdaterTest, FailureKeepsTheReleaseSuccessQuitsAfter1500ms) {
  found_ = Release{"1.2.0", "d", {"https://x/V.tar.gz", "ab", 9}};
  apply_err_ = Error::New("the archive does not contain one app");
  Updater u(Env());
  u.CheckForUpdates(Context::Background(), true);
  u.RunUpdate(Context::Background());
  EXPECT_EQ(u.State().status, "Update failed: the archive does not contain one app");
  EXPECT_FALSE(u.State().busy);
  EXPECT_TRUE(u.State().release);
  UpdateView failed = u.View();
  EXPECT_EQ(failed.banner_text, "Update failed: the archive does not contain one app");
  EXPECT_FALSE(failed.banner_button_visible) << "the failed release is not offered as if nothing happened";
  EXPECT_TRUE(failed.update_enabled);
  EXPECT_NE(logs_->Text().find("level=ERROR msg=\"update failed\" version=1.2.0 err=\"the archive"),
            std::string::npos)
      << logs_->Text();
  Drain();
  // Checked after the Drain, since a quit posted by mistake would not have been counted before it.
  EXPECT_EQ(quits_, 0);

  download_ = [](const update::Progress&) -> Result<std::string> {
    return Error::New("the download's checksum does not match latest.json; not installing it");
  };
  u.RunUpdate(Context::Background());
  EXPECT_EQ(u.State().status,
            "Update failed: the download's checksum does not match latest.json; not installing it");
  // The one entry is from the first attempt, which failed in the installer; the second attempt
  // ended with its download.
  EXPECT_EQ(applied_.size(), 1u) << "nothing is applied after a failed download";

  download_ = nullptr;
  apply_err_ = {};
  u.RunUpdate(Context::Background());
  EXPECT_EQ(u.State().status, "Installing Velmora 1.2.0… the app restarts in a moment.");
  // Success leaves the updater busy on purpose of the hand-over: nothing else may start between it
  // and the quit.
  EXPECT_TRUE(u.State().busy);
  // The delay before quitting is the last sleep made; with the fake clock it costs no real time.
  EXPECT_EQ(clock_->Sleeps().back(), 1500ms);
  EXPECT_NE(logs_->Text().find("msg=\"update downloaded and verified\" file=/tmp/velmora-updates/V.tar.gz "
                               "version=1.2.0"),
            std::string::npos);
  Drain();
  EXPECT_EQ(quits_, 1);

  // While busy, neither a check nor a second update changes anything.
  int checks = checks_;
  u.CheckForUpdates(Context::Background(), true);
  u.RunUpdate(Context::Background());
  EXPECT_EQ(checks_, checks);
  // One download each for the refused install, the failed download and the success; the call made
  // while busy adds none.
  EXPECT_EQ(downloads_.size(), 3u);
}

TEST_F(UpdaterTest, WhatTheWidgetsShow) {
  Updater u(Env());
  UpdateView v = u.View();
  EXPECT_FALSE(v.banner_visible);
  EXPECT_FALSE(v.update_visible);
  EXPECT_TRUE(v.check_enabled);
  EXPECT_FALSE(v.tray_version);

  found_ = Release{"1.2.0", "d", {"https://x/V.tar.gz", "ab", 9}};
  u.CheckForUpdates(Context::Background(), true);
  v = u.View();
  EXPECT_TRUE(v.banner_visible);
  EXPECT_EQ(v.banner_text, "Velmora 1.2.0 is available. You have 1.0.0.");
  EXPECT_TRUE(v.banner_button_visible);
  EXPECT_TRUE(v.update_visible && v.update_enabled);
  EXPECT_EQ(v.update_text, "Update to 1.2.0");
  EXPECT_EQ(v.tray_version, "1.2.0");

  // Puts off 1.2.0 only: the version is remembered, so finding 1.3.0 below brings the banner back.
  u.Later();
  v = u.View();
  EXPECT_FALSE(v.banner_visible) << "Later hides the banner for this version";
  EXPECT_TRUE(v.update_visible) << "the card's button stays";

  found_ = Release{"1.3.0", "d", {"https://x/V.tar.gz", "ab", 9}};
  u.CheckForUpdates(Context::Background(), true);
  v = u.View();
  EXPECT_TRUE(v.banner_visible) << "another version shows the banner again";
  EXPECT_EQ(v.banner_text, "Velmora 1.3.0 is available. You have 1.0.0.");

  // Busy: the banner shows the progress and no button; the tray entry goes.
  download_ = [&](const update::Progress&) -> Result<std::string> {
    // The view is taken in the middle of an attempt. As tasks run inline, all these expectations
    // have been checked by the time RunUpdate returns.
    UpdateView b = u.View();
    EXPECT_TRUE(b.banner_visible);
    EXPECT_EQ(b.banner_text, "Downloading Velmora 1.3.0…");
    EXPECT_FALSE(b.banner_button_visible);
    EXPECT_FALSE(b.update_enabled);
    EXPECT_FALSE(b.check_enabled);
    EXPECT_FALSE(b.tray_version);
    return Error::New("boom");
  };
  u.RunUpdate(Context::Background());

  // An outcome shows in the banner and the version line until Later.
  outcome_ = {"Updated to 1.0.0 on 5 Mar 2026.", true, true};
  Updater fresh(Env());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Ending the context first makes Loop read the outcome and return without a check. `found_` is
  // still 1.3.0, but this Updater never learns of it, so the banner can show only the outcome.
  cancel();
  fresh.Loop(ctx);
  v = fresh.View();
  EXPECT_TRUE(v.banner_visible);
  EXPECT_EQ(v.banner_text, "Updated to 1.0.0 on 5 Mar 2026.");
  EXPECT_FALSE(v.banner_button_visible);
  EXPECT_EQ(v.version_line, "You have version 1.0.0. Updated to 1.0.0 on 5 Mar 2026.");
  fresh.Later();
  EXPECT_FALSE(fresh.View().banner_visible);
}

}  // namespace
}  // namespace velmora::app

namespace velmora::app {
namespace {

// Each attempt downloads into a new private folder of its own, and a failed
// attempt leaves none of it; a successful one leaves it to the hand-over.
TEST_F(UpdaterTest, EachAttemptHasItsOwnWorkFolder) {
  found_ = Release{"1.2.0", "d", {"https://x/V.tar.gz", "ab", 9}};
  std::vector<std::string> folders;
  download_ = [&](const update::Progress&) -> Result<std::string> {
    folders.push_back(folder_);
    // WriteFile gives an Error, which is false on success. That the write succeeds also shows the
    // work folder existed before the download began.
    EXPECT_FALSE(files::WriteFile(folder_ + "/V.tar.gz", "archive", 0600));
    return folder_ + "/V.tar.gz";
  };
  apply_err_ = Error::New("the archive does not contain one app");
  Updater u(Env());
  u.CheckForUpdates(Context::Background(), true);
  u.RunUpdate(Context::Background());
  u.RunUpdate(Context::Background());
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_NE(folders[0], folders[1]);
  for (const auto& f : folders) EXPECT_FALSE(files::Exists(f)) << f;
  struct stat st{};
  ASSERT_EQ(::stat((tmp_ / "cache/velmora/updates").c_str(), &st), 0);
  // The parent folder was created by the attempts and must be open to its owner alone; the mask
  // drops the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  apply_err_ = {};
  u.RunUpdate(Context::Background());
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_TRUE(files::Exists(folders[2])) << "the hand-over removes it when it is done";
}

// A release whose install failed (or was refused) is not installed by
// itself again until the feed names another version or archive; the user
// can still choose to.
TEST_F(UpdaterTest, AFailedReleaseIsNotRetriedAutomatically) {
  auto_on_ = true;
  found_ = Release{"1.2.0", "d", {"https://x/V.tar.gz", "ab", 9}};
  apply_err_ = Error::New("the new app is version 1.0.0, not 1.2.0 as latest.json says; not installing it");
  Updater u(Env());
  // The first round downloads, fails and holds 1.2.0 with checksum "ab"; the second and third find
  // the same release held and leave it alone.
  for (int i = 0; i < 3; i++) {
    u.CheckForUpdates(Context::Background(), false);
    Drain();
  }
  EXPECT_EQ(downloads_.size(), 1u) << "tried once, then held";
  // The later checks replaced the failure in the status line, so from here on only the banner
  // tells of it.
  EXPECT_EQ(u.State().status, "Version 1.2.0 is available (released d).");
  EXPECT_NE(logs_->Text().find("msg=\"not installing the update automatically: it failed before\" version=1.2.0"),
            std::string::npos);
  // The banner tells of the failure where it offered the release; the card
  // (and the tray) still let the user try it.
  UpdateView v = u.View();
  EXPECT_TRUE(v.banner_visible);
  EXPECT_EQ(v.banner_text,
            "Update failed: the new app is version 1.0.0, not 1.2.0 as latest.json says; not installing it");
  EXPECT_FALSE(v.banner_button_visible);
  EXPECT_TRUE(v.update_visible && v.update_enabled);
  EXPECT_EQ(v.update_text, "Update to 1.2.0");

  // A hold stops automatic installs only. This attempt fails as well, because `apply_err_` is
  // still set, and the release stays held.
  u.RunUpdate(Context::Background());
  EXPECT_EQ(downloads_.size(), 2u) << "by hand it is tried again";

  // The version is the same, but "cd" does not match the held "ab", so this counts as another
  // release and is tried automatically.
  found_->asset.sha256 = "cd";  // the feed changed
  u.CheckForUpdates(Context::Background(), false);
  Drain();
  EXPECT_EQ(downloads_.size(), 3u);
  apply_err_ = {};
  found_->asset.sha256 = "ef";  // and again: offered as new, with no word of the old failure
  auto_on_ = false;
  u.CheckForUpdates(Context::Background(), false);
  v = u.View();
  EXPECT_EQ(v.banner_text, "Velmora 1.2.0 is available. You have 1.0.0.");
  EXPECT_TRUE(v.banner_button_visible);
}

// A failure that cannot be noted would be installed automatically again after a restart: the log and
// the banner say so, and this run still holds it.
TEST_F(UpdaterTest, AHoldThatCannotBeSavedIsLoggedAndShown) {
  auto_on_ = true;
  found_ = Release{"1.2.0", "d", {"https://x/V.tar.gz", "ab", 9}};
  apply_err_ = Error::New("the archive does not contain one app");
  hold_err_ = Error::New("write /home/u/.cache/velmora/held.json: no space left on device");
  Updater u(Env());
  u.CheckForUpdates(Context::Background(), false);
  Drain();
  // The fake saved nothing, so its `held` answers false for this release; only the updater's own
  // memory can stop the next check from installing it.
  EXPECT_FALSE(held_);
  EXPECT_NE(logs_->Text().find("level=ERROR msg=\"the failed update was not noted: it may be installed automatically "
                               "again after a restart\" version=1.2.0 err=\"write /home/u/.cache/velmora/held.json: "
                               "no space left on device\""),
            std::string::npos)
      << logs_->Text();
  UpdateView v = u.View();
  EXPECT_TRUE(v.banner_visible);
  EXPECT_EQ(v.banner_text,
            "Update failed: the archive does not contain one app. It could not be noted (write "
            "/home/u/.cache/velmora/held.json: no space left on device), so Velmora may try it again after a "
            "restart; turn automatic updates off to prevent that.");
  u.CheckForUpdates(Context::Background(), false);
  Drain();
  EXPECT_EQ(downloads_.size(), 1u) << "not tried again in this run";

  // A hold that is saved says nothing more.
  hold_err_ = {};
  // The install fails again, but this time the hold is saved, so the banner drops the sentence
  // about noting it.
  u.RunUpdate(Context::Background());
  EXPECT_TRUE(held_);
  EXPECT_EQ(u.View().banner_text, "Update failed: the archive does not contain one app");
}

// After a restart: the release held by an earlier run is not offered as new
// either; the banner keeps the outcome that told of its failure.
TEST_F(UpdaterTest, AReleaseHeldByAnEarlierRunIsNotOfferedAgain) {
  found_ = Release{"1.2.0", "d", {"https://x/V.tar.gz", "ab", 9}};
  // Set before any Updater exists, as if a run before this one had saved it.
  held_ = found_;
  struct Case {
    std::string outcome, banner;
  } cases[] = {
      {"The update to 1.2.0 did not complete: the new version did not start; this is still 1.0.0. Try again from "
       "Settings.",
       "The update to 1.2.0 did not complete: the new version did not start; this is still 1.0.0. Try again from "
       "Settings."},
      {"", "The update to 1.2.0 did not complete before. Try again from Settings."},
  };
  // The first case has an outcome to show, and its text wins over the general one; the second has
  // none, so the banner falls back to naming the held version.
  for (const Case& c : cases) {
    outcome_ = {c.outcome, false, !c.outcome.empty()};
    Updater u(Env());
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    u.Loop(ctx);  // the outcome at start
    u.CheckForUpdates(Context::Background(), false);
    UpdateView v = u.View();
    EXPECT_TRUE(v.banner_visible) << c.banner;
    EXPECT_EQ(v.banner_text, c.banner);
    EXPECT_FALSE(v.banner_button_visible) << c.banner;
    EXPECT_TRUE(v.update_visible && v.update_enabled) << "Settings still tries it";
    // One call must clear both the outcome and the message about the held release, or the banner
    // would stay with the other text.
    u.Later();
    EXPECT_FALSE(u.View().banner_visible);
  }
}

}  // namespace
}  // namespace velmora::app
