// The Finder setup flows on the UI thread of a recording window layer, with
// fake dialogs whose buttons the test presses and the manual clock for the
// extension poll and the Location watcher.
#include "app/sessions/finder_setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/sessions/testing/harness.h"

using namespace velmora;
using namespace velmora::app;
using namespace velmora::app::sessions;
using namespace velmora::app::sessions::testing;
using namespace std::chrono_literals;

namespace {

// The integration name picks the path under test: with "provider" the extension and the shared
// folder are checked, while with "nfs" the flow asks for neither.
config::Config Provider(std::string integration = "provider") {
  config::Config c;
  c.integration = std::move(integration);
  return c;
}

// Starts from config::Default() so that only the label and the backend differ. The label is the
// key under which the fake Locations and app->domains hold the drive, so a test that needs a
// second drive changes just that field.
config::Profile Team() {
  config::Profile p = config::Default();
  p.label = "Team Files";
  p.backend = "graph";
  return p;
}

class FinderSetupTest : public ::testing::Test {
 protected:
  // Called by each test instead of a SetUp, since the configuration must be chosen before the
  // harness is built and started.
  void Begin(config::Config c = Provider()) {
    h_ = std::make_unique<Harness>(std::move(c));
    h_->Start();
  }
  // EnsureProviderReady on the UI thread; `runs` counts next.
  void Ready() {
    h_->Ui([this] { h_->Setup().EnsureProviderReady([this] { runs_++; }); });
  }
  std::shared_ptr<FakeDialogs::Dialog> Last() { return h_->dialogs->Last(); }
  int Shown() { return static_cast<int>(h_->dialogs->Shown().size()); }
  // Reads the dialog on the UI thread. The closure writes to a local by reference that is returned
  // right after, so this relies on Ui returning only once the closure has run; Status works the
  // same way.
  bool IsOpen(const std::shared_ptr<FakeDialogs::Dialog>& d) {
    bool open = false;
    h_->Ui([&] { open = d->Open(); });
    return open;
  }
  // Matches the watcher by its exact task name. If that name changes, this returns false for good
  // and a check that the watcher has stopped would pass without proving anything.
  bool Watching(const std::string& label) {
    for (const auto& t : h_->app->BackgroundTasks().Running())
      if (t == "location watcher " + label) return true;
    return false;
  }
  std::string Status(const std::shared_ptr<FakeDialogs::Dialog>& d) {
    std::string s;
    h_->Ui([&] { s = d->status; });
    return s;
  }

  std::unique_ptr<Harness> h_;
  // Atomic because next adds to it on the UI thread while the test thread polls it.
  std::atomic<int> runs_{0};
};

TEST_F(FinderSetupTest, NetworkVolumesNeedNoSetup) {
  Begin(Provider("nfs"));
  Ready();
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(h_->locations->Count("extension?"), 0);
  EXPECT_EQ(Shown(), 0);
}

TEST_F(FinderSetupTest, AnUnknownExtensionStateGoesOnToTheProbeOnce) {
  Begin();
  // The first flag is whether the extension is on, the second whether that reading is known.
  // {false, false} therefore goes on without a dialog, where {false, true} in the tests below
  // makes the user decide.
  h_->locations->extension = {false, false};
  Ready();
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(Shown(), 0);
  EXPECT_EQ(h_->locations->Count("probe"), 1);
  Ready();  // the shared folder is known to be writable now
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(h_->locations->Count("probe"), 1);
}

TEST_F(FinderSetupTest, LaterDropsTheWorkAndTheNextCallAsksAgain) {
  Begin();
  h_->locations->extension = {false, true};
  Ready();
  ASSERT_EQ(Shown(), 1);
  auto d = Last();
  EXPECT_EQ(d->content.title, kExtensionTitle);
  EXPECT_EQ(d->content.body, kExtensionBody);
  EXPECT_EQ(d->content.dismiss, "Later");
  // No button to a settings pane: this desktop has none for the extension.
  ASSERT_EQ(d->content.buttons.size(), 1u);
  EXPECT_EQ(d->content.buttons[0].text, "Enable");
  EXPECT_TRUE(d->content.buttons[0].primary);
  // The dialogs are drawn over the settings window, so that window has to be shown as well.
  EXPECT_TRUE(h_->ui->Has("show window"));
  h_->Ui([&] { d->Dismiss(); });
  EXPECT_EQ(runs_, 0);
  EXPECT_EQ(h_->locations->Count("probe"), 0);
  // A refusal is not remembered: the same call shows a second dialog, and next still has not run
  // for either.
  Ready();
  EXPECT_EQ(Shown(), 2);
  EXPECT_EQ(runs_, 0);
}

TEST_F(FinderSetupTest, EnableSwitchesTheExtensionOnAndRunsNextOnce) {
  Begin();
  h_->locations->extension = {false, true};
  Ready();
  auto d = Last();
  h_->Ui([&] { d->Press("Enable"); });
  // Switching on runs in a background task, so the result is awaited rather than expected at once.
  // The probe counted below shows that next is reached through EnsureContainerAccess, not straight
  // from the button.
  ASSERT_TRUE(Harness::Eventually([&] { return runs_ == 1; }));
  EXPECT_FALSE(IsOpen(d));
  EXPECT_EQ(h_->locations->Count("enable-extension"), 1);
  EXPECT_EQ(h_->locations->Count("probe"), 1);
  h_->Ui([&] { d->Press("Enable"); });  // closed: nothing more
  EXPECT_EQ(runs_, 1);
}

TEST_F(FinderSetupTest, EnableThatFailsSaysSoAndCanBePressedAgain) {
  Begin();
  h_->locations->extension = {false, true};
  h_->locations->enable_error = Error::New("enable extension: registry is read-only");
  Ready();
  auto d = Last();
  h_->Ui([&] { d->Press("Enable"); });
  const std::string want =
      "Could not enable it here: enable extension: "
      "registry is read-only. Try again, or switch Settings to network volumes.";
  ASSERT_TRUE(Harness::Eventually([&] { return Status(d) == want; }));
  // The button must be usable again after the failure, or the retry further down could not be
  // pressed.
  bool enabled = false;
  h_->Ui([&] { enabled = d->enabled[0]; });
  EXPECT_TRUE(enabled);
  EXPECT_TRUE(IsOpen(d));
  EXPECT_EQ(runs_, 0);

  // Switched on, but it still reads as disabled: the poll gives up after 10 s.
  h_->locations->enable_error = {};
  // EnableExtension now reports success but the state stays off, so the failure has to come from
  // WaitExtensionEnabled.
  h_->locations->enable_takes = false;
  h_->Ui([&] { d->Press("Enable"); });
  // 20 steps of 500 ms make up the 10 s of kExtensionWait. Waiting for a sleeper before each step
  // matters: an advance made before the poll has gone to sleep would not count towards that sleep,
  // and the loop would end short of the limit.
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(h_->clock->WaitForSleepers(1, 500ms));
    h_->clock->Advance(500ms);
  }
  ASSERT_TRUE(Harness::Eventually([&] {
    return Status(d) ==
           "Could not enable it here: the extension still reads "
           "as disabled. Try again, or switch Settings to network volumes.";
  }));
  // A lower bound, because the count also holds the query made by Ready, on top of those of the
  // poll.
  EXPECT_GE(h_->locations->Count("extension?"), 20);
  EXPECT_EQ(runs_, 0);
}

TEST_F(FinderSetupTest, ASlowProbeShowsThePermissionDialogUntilItAnswers) {
  Begin();
  std::promise<void> allow;
  // The probe blocks on this future until the test fulfils the promise. It is a shared_future
  // because the lambda that holds it must be copyable to fit in a std::function.
  std::shared_future<void> allowed = allow.get_future().share();
  h_->locations->container_wait = [allowed] { allowed.wait(); };
  Ready();
  ASSERT_EQ(Shown(), 1);
  auto d = Last();
  EXPECT_EQ(d->content.title, kPermissionTitle);
  EXPECT_EQ(d->content.body, kPermissionBody);
  // With neither a button nor a dismiss text, the dialog offers no choice; it goes when the probe
  // answers.
  EXPECT_TRUE(d->content.buttons.empty());
  EXPECT_EQ(d->content.dismiss, "");
  EXPECT_EQ(runs_, 0);
  allow.set_value();
  ASSERT_TRUE(Harness::Eventually([&] { return runs_ == 1; }));
  EXPECT_FALSE(IsOpen(d));
}

TEST_F(FinderSetupTest, ARefusedShareIsShownAndAskedAgainNextTime) {
  Begin();
  h_->locations->container_error = Error::New("open .probe: permission denied");
  Ready();
  EXPECT_EQ(runs_, 0);
  EXPECT_TRUE(
      h_->ui->WaitFor("error Velmora was not allowed to use its shared folder, "
                      "so drives cannot be shown as Locations: open .probe: "
                      "permission denied. Make sure the folder and those "
                      "above it are yours and writable, or switch Settings "
                      "to network volumes"));
  h_->locations->container_error = {};
  Ready();
  // Unlike a success, a failed probe is not remembered, so the second call probes again and then
  // runs next.
  EXPECT_EQ(h_->locations->Count("probe"), 2);
  EXPECT_EQ(runs_, 1);
}

TEST_F(FinderSetupTest, OneEnablePromptAtATimeAndItsWatcherClosesIt) {
  Begin();
  config::Profile second = Team();
  second.label = "Sales";
  h_->locations->domains["Team Files"] = {"team-files", "Team Files", false};
  // Both prompts run in one UI closure, so the second one is certain to arrive while the first
  // dialog is still open.
  h_->Ui([&] {
    h_->Setup().PromptEnableLocation(Team());
    h_->Setup().PromptEnableLocation(second);
  });
  ASSERT_EQ(Shown(), 1);
  auto d = Last();
  EXPECT_EQ(d->content.title, kFinishTitle);
  EXPECT_EQ(d->content.body, kFinishBody);
  EXPECT_EQ(d->content.note,
            "On this desktop, press Enable here or run: "
            "VelmoraProvider enable team-files");
  EXPECT_EQ(d->content.dismiss, "Close");
  {
    // The mutex guards enable_prompt and domains. Using at() also proves that "Sales" was recorded
    // as waiting although it got no dialog, since a missing key would throw.
    std::lock_guard lk(h_->app->mu);
    EXPECT_TRUE(h_->app->enable_prompt);
    EXPECT_FALSE(h_->app->domains.at("Team Files").enabled);
    EXPECT_FALSE(h_->app->domains.at("Sales").enabled);
  }
  h_->Ui([&] { d->Press("Open in file manager"); });
  EXPECT_EQ(h_->locations->Count("open Team Files"), 1);

  // Polled every 3 s; enabled here by the dialog's own button.
  ASSERT_TRUE(h_->clock->WaitForSleepers(1, 3s));
  h_->clock->Advance(3s);
  // The first poll still finds the Location disabled, so the dialog stays open and its button can
  // be pressed. Only the second poll, after another 3 s, sees it enabled and closes the dialog.
  ASSERT_TRUE(Harness::Eventually([&] { return h_->locations->Count("find Team Files") == 1; }));
  h_->Ui([&] { d->Press("Enable here"); });
  ASSERT_TRUE(h_->clock->WaitForSleepers(1, 3s));
  h_->clock->Advance(3s);
  ASSERT_TRUE(Harness::Eventually([&] { return !IsOpen(d); }));
  EXPECT_TRUE(h_->ui->WaitFor("refresh drives"));
  // Taken after the last wait: holding it while waiting for the UI thread or the watcher could
  // block them if they need it too.
  std::lock_guard lk(h_->app->mu);
  EXPECT_FALSE(h_->app->enable_prompt);
  EXPECT_TRUE(h_->app->domains.at("Team Files").enabled);
  EXPECT_EQ(h_->locations->Count("find Sales"),
            0);  // only the first drive is watched
}

TEST_F(FinderSetupTest, TheWatcherOutlivesAClosedDialogAndGivesUpAfterTenMinutes) {
  Begin();
  h_->locations->domains["Team Files"] = {"team-files", "Team Files", false};
  h_->Ui([&] { h_->Setup().PromptEnableLocation(Team()); });
  auto d = Last();
  h_->Ui([&] { d->Dismiss(); });
  {
    std::lock_guard lk(h_->app->mu);
    // Closing the dialog frees the single prompt slot, which lets the prompt for "Sales" below
    // show its own dialog.
    EXPECT_FALSE(h_->app->enable_prompt);
  }
  // Enabled in the file manager while the dialog is closed: the rows are redrawn.
  h_->locations->SetEnabled("Team Files", true);
  ASSERT_TRUE(h_->clock->WaitForSleepers(1, 3s));
  h_->clock->Advance(3s);
  EXPECT_TRUE(h_->ui->WaitFor("refresh drives"));

  // A Location that is never enabled: 200 polls, then the watcher stops.
  config::Profile sales = Team();
  sales.label = "Sales";
  h_->locations->domains["Sales"] = {"sales", "Sales", false};
  h_->Ui([&] { h_->Setup().PromptEnableLocation(sales); });
  auto s = Last();
  // 200 steps of 3 s are the 600 s of kLocationWatch. The index in the message tells at which poll
  // the watcher was missing.
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(h_->clock->WaitForSleepers(1, 3s)) << i;
    h_->clock->Advance(3s);
  }
  ASSERT_TRUE(Harness::Eventually([&] { return h_->locations->Count("find Sales") == 200; }));
  ASSERT_TRUE(Harness::Eventually([&] { return !Watching("Sales"); }));
  // Counted again once the watcher has ended, to show that no further poll slipped in. Giving up
  // leaves the dialog open.
  EXPECT_EQ(h_->locations->Count("find Sales"), 200);
  EXPECT_TRUE(IsOpen(s));
}

}  // namespace
