// The file manager setup dialogs on Qt's offscreen platform, driven by the real
// setup flows inside app::Run with the Qt window, over fake Locations.
#include "gui/sessions/setup_dialogs.h"

#include <gtest/gtest.h>

#include <QTest>
#include <future>

#include "app/sessions/sessions.h"
#include "app/sessions/testing/fakes.h"
#include "gui/shell/qt_ui.h"
#include "gui/shell/testing/run_app.h"
#include "gui/testing/button_icons.h"

using namespace velmora;
using namespace velmora::app;
using namespace velmora::app::sessions;
using velmora::gui::QtSetupDialogs;
using velmora::gui::QtUi;

namespace {

// The Qt dialogs, keeping the handle of each one shown.
class Recording : public SetupDialogs {
 public:
  // Keeping the handle lets a test ask DialogOf about a dialog that has already closed.
  std::shared_ptr<SetupDialog> Show(const DialogContent& content) override {
    auto d = qt.Show(content);
    shown.push_back(d);
    return d;
  }
  // The function itself is passed, so the window is looked up at each Show; it need not exist yet
  // when the fixture is made.
  QtSetupDialogs qt{gui::SettingsWindow};
  std::vector<std::shared_ptr<SetupDialog>> shown;
};

// The fakes are shared with the app, so a test can set them up before Run, change them while the
// script runs and count the calls they received.
struct Fixture {
  std::shared_ptr<sessions::testing::FakeLocations> locations = std::make_shared<sessions::testing::FakeLocations>();
  std::shared_ptr<Recording> dialogs = std::make_shared<Recording>();
  std::shared_ptr<sessions::testing::FakeVolumes> volumes = std::make_shared<sessions::testing::FakeVolumes>();
  // Copied into the config when the app loads it, so a test fills this before calling Run.
  std::vector<config::Profile> drives;  // the saved drives

  // Runs the app with Locations in use; `script` runs inside the main loop.
  Error Run(std::function<void(App&, QtUi&)> script) {
    RunOptions opts;
    opts.version = "0.3.3";
    opts.watch_signals = false;
    opts.load = [this]() -> Result<config::Config> {
      config::Config c;
      c.integration = "provider";
      c.profiles = drives;
      return c;
    };
    // An empty Error means success and tests as false, so the network check passes without
    // touching a network.
    opts.monitor.network = [](const Context&) -> Error { return {}; };
    Install(
        opts,
        [this](App&) {
          Ports p;
          p.volumes = volumes;
          p.rclone = std::make_shared<sessions::testing::FakeRclone>();
          p.locations = locations;
          return p;
        },
        [this](App&) -> std::shared_ptr<SetupDialogs> { return dialogs; });
    // Cleared after Install, so nothing it may have put into these two hooks remains.
    opts.hooks.watch_mounts = nullptr;
    opts.hooks.refresh_provider_tokens = nullptr;
    return gui::testing::RunWithQtUi(std::move(opts), std::move(script));
  }
};

QString Text(QDialog* d, const char* name) {
  QLabel* l = QtSetupDialogs::Label(d, name);
  return l ? l->text() : QString("<none>");
}

TEST(SetupDialogs, ExtensionDialogLaterDropsTheWork) {
  Fixture f;
  f.locations->extension = {false, true};
  int runs = 0;
  Error err = f.Run([&](App& a, QtUi& ui) {
    a.finder_setup->EnsureProviderReady([&] { runs++; });
    // ASSERT leaves only the script's lambda; Run still returns, and its error is checked at the
    // end of the test.
    ASSERT_EQ(f.dialogs->shown.size(), 1u);
    QDialog* d = QtSetupDialogs::DialogOf(f.dialogs->shown[0]);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(d->windowTitle(), "File manager setup");
    EXPECT_EQ(d->width(), 560);
    // Over the window, inside it and focused: the answer it waits for is seen.
    QWidget* win = ui.MainWindow();
    EXPECT_EQ(d->parentWidget(), win);
    EXPECT_TRUE(win->isVisible());
    EXPECT_EQ(d->windowModality(), Qt::WindowModal);
    // Activation arrives through the event loop, so it is waited for rather than read at once.
    EXPECT_TRUE(QTest::qWaitForWindowActive(d));
    EXPECT_TRUE(win->geometry().contains(d->geometry()))
        << "window " << win->geometry().x() << "," << win->geometry().y() << " " << win->width() << "x"
        << win->height() << "; dialog " << d->geometry().x() << "," << d->geometry().y() << " " << d->width() << "x"
        << d->height();
    // The window placed by its manager afterwards: the dialog follows.
    win->move(win->x() + win->width() / 2, win->y() + win->height() / 2);
    // Delivers the move to KeepInside. The window's left edge is now where its middle was, so a
    // dialog left behind would stick out by half its width.
    QCoreApplication::processEvents();
    EXPECT_TRUE(win->geometry().contains(d->geometry()));
    EXPECT_EQ(Text(d, "title"), kExtensionTitle);
    EXPECT_EQ(Text(d, "body"), kExtensionBody);
    EXPECT_EQ(Text(d, "status"), "");
    EXPECT_EQ(QtSetupDialogs::Button(d, "button0")->text(), "Enable");
    EXPECT_EQ(QtSetupDialogs::Button(d, "button0")->property("importance").toString(), "high");
    EXPECT_EQ(QtSetupDialogs::Button(d, "button1"), nullptr) << "no settings pane to open here";
    EXPECT_TRUE(gui::ShowsIcon(QtSetupDialogs::Button(d, "button0"), "confirm"));

    QtSetupDialogs::Button(d, "dismiss")->click();
    // Already none without turning the event loop: the click closes the dialog and marks the
    // handle in the same call.
    EXPECT_EQ(QtSetupDialogs::DialogOf(f.dialogs->shown[0]), nullptr);
    // Gives queued work a chance to run, so that the zero counts below mean something.
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(f.locations->Count("probe"), 0);
  });
  EXPECT_FALSE(err) << err.message();
}

TEST(SetupDialogs, EnableRunsTheWorkOnceAfterTheProbe) {
  Fixture f;
  f.locations->extension = {false, true};
  int runs = 0;
  Error err = f.Run([&](App& a, QtUi&) {
    a.finder_setup->EnsureProviderReady([&] { runs++; });
    // at() throws when no dialog was shown, where an index would read past the end.
    QDialog* d = QtSetupDialogs::DialogOf(f.dialogs->shown.at(0));
    ASSERT_TRUE(d);
    QPushButton* enable = QtSetupDialogs::Button(d, "button0");
    enable->click();
    // Checked straight after the click, before the event loop turns, so the button is blocked and
    // the status set while the probe is still to finish.
    EXPECT_FALSE(enable->isEnabled());
    EXPECT_EQ(Text(d, "status"), "Enabling…");
    EXPECT_TRUE(QTest::qWaitFor([&] { return runs == 1; }, 10000));
    EXPECT_EQ(QtSetupDialogs::DialogOf(f.dialogs->shown.at(0)), nullptr);
    EXPECT_EQ(f.locations->Count("probe"), 1);
    // Another 50 ms of events, in which a second run of the work would show up.
    QTest::qWait(50);
    EXPECT_EQ(runs, 1);
  });
  EXPECT_FALSE(err) << err.message();
}

TEST(SetupDialogs, EnablePromptCloseAndEnableHere) {
  Fixture f;
  f.locations->domains["Team Files"] = {"team-files", "Team Files", false};
  config::Profile p = config::Default();
  p.label = "Team Files";
  Error err = f.Run([&](App& a, QtUi&) {
    a.finder_setup->PromptEnableLocation(p);
    // Asked again while the first prompt is open: the count of one below shows that no second
    // dialog appears.
    a.finder_setup->PromptEnableLocation(p);
    ASSERT_EQ(f.dialogs->shown.size(), 1u);
    QDialog* d = QtSetupDialogs::DialogOf(f.dialogs->shown[0]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->windowTitle(), "File manager setup");
    EXPECT_EQ(d->width(), 560);
    EXPECT_EQ(Text(d, "title"), kFinishTitle);
    EXPECT_EQ(Text(d, "body"), kFinishBody);
    EXPECT_EQ(Text(d, "note"),
              "On this desktop, press Enable here or run: "
              "VelmoraProvider enable team-files");
    EXPECT_EQ(QtSetupDialogs::Button(d, "button0")->text(), "Open in file manager");
    EXPECT_TRUE(gui::ShowsIcon(QtSetupDialogs::Button(d, "button0"), "folder"));
    EXPECT_EQ(QtSetupDialogs::Button(d, "dismiss")->text(), "Close");

    // Makes the next open fail; its message must reach the status line unchanged, with the dialog
    // still there for the clicks that follow.
    f.locations->open_error = Error::New("xdg-open: exit status 4");
    QtSetupDialogs::Button(d, "button0")->click();
    EXPECT_EQ(Text(d, "status"), "xdg-open: exit status 4");
    QtSetupDialogs::Button(d, "button1")->click();
    EXPECT_EQ(f.locations->Count("enable Team Files"), 1);

    // Enter presses the primary button wherever the focus is; Escape closes.
    const int opens = f.locations->Count("open Team Files");
    // Return is sent once with the focus on each of the other two buttons. Both presses must reach
    // button0, hence `opens + 2`; the enable count staying at 1 and the dialog staying visible
    // show that neither focused button was pressed itself.
    for (const char* name : {"button1", "dismiss"}) {
      QtSetupDialogs::Button(d, name)->setFocus();
      QTest::keyClick(QtSetupDialogs::Button(d, name), Qt::Key_Return);
    }
    EXPECT_EQ(f.locations->Count("open Team Files"), opens + 2);
    EXPECT_EQ(f.locations->Count("enable Team Files"), 1);
    EXPECT_TRUE(d->isVisible());

    QtSetupDialogs::Button(d, "dismiss")->click();
    {
      // `enable_prompt` is read under the app's mutex, and the block releases it before the next
      // call into the app.
      std::lock_guard lk(a.mu);
      EXPECT_FALSE(a.enable_prompt);
    }
    a.finder_setup->PromptEnableLocation(p);  // a new prompt may open now
    EXPECT_EQ(f.dialogs->shown.size(), 2u);
    QDialog* again = QtSetupDialogs::DialogOf(f.dialogs->shown[1]);
    ASSERT_TRUE(again);
    // Sent to the dialog itself, with no button focused by the test.
    QTest::keyClick(again, Qt::Key_Escape);
    EXPECT_EQ(QtSetupDialogs::DialogOf(f.dialogs->shown[1]), nullptr) << "Escape closes";
  });
  EXPECT_FALSE(err) << err.message();
}

TEST(SetupDialogs, PermissionDialogHasNoButtons) {
  Fixture f;
  std::promise<void> allow;
  // A shared future, because the lambda goes into a std::function and must be copyable.
  std::shared_future<void> allowed = allow.get_future().share();
  // Holds the fake here until the test calls allow.set_value().
  f.locations->container_wait = [allowed] { allowed.wait(); };
  int runs = 0;
  Error err = f.Run([&](App& a, QtUi&) {
    // Shortens the wait, so the permission dialog comes up after about 50 ms of the blocked call.
    a.finder_setup->SetProbeWait(std::chrono::milliseconds(50));
    a.finder_setup->EnsureProviderReady([&] { runs++; });
    QDialog* d = QtSetupDialogs::DialogOf(f.dialogs->shown.at(0));
    ASSERT_TRUE(d);
    EXPECT_EQ(Text(d, "title"), kPermissionTitle);
    EXPECT_EQ(Text(d, "body"), kPermissionBody);
    EXPECT_EQ(QtSetupDialogs::Button(d, "button0"), nullptr);
    EXPECT_EQ(QtSetupDialogs::Button(d, "dismiss"), nullptr);
    // This content has no status line, so the label is missing rather than empty.
    EXPECT_EQ(QtSetupDialogs::Label(d, "status"), nullptr);
    // Takes the place of the user granting the permission: the dialog offers nothing to press, so
    // it has to close by itself and the work has to run.
    allow.set_value();
    EXPECT_TRUE(QTest::qWaitFor([&] { return runs == 1; }, 10000));
    EXPECT_EQ(QtSetupDialogs::DialogOf(f.dialogs->shown.at(0)), nullptr);
  });
  EXPECT_FALSE(err) << err.message();
}

// A drive that mounts automatically.
config::Profile Drive(const char* label, const char* backend) {
  config::Profile p = config::Default();
  p.label = label;
  p.backend = backend;
  // The std::string makes this a comparison of text; two `const char*` would compare addresses.
  // The demo drive has no account, the others get "u-1".
  p.account = backend == std::string("demo") ? "" : "u-1";
  p.auto_mount = true;
  return p;
}

// Whether the drive has a session. The lock is needed because the app may change `sess` while the
// test polls.
bool Live(App& a, const std::string& label) {
  std::lock_guard lk(a.mu);
  return a.sess.count(label) > 0;
}

TEST(SetupDialogs, AtStartTheDemoDriveMountsWithoutAnAnswer) {
  // Only the demo drive: it never is a Location, so nothing is asked.
  {
    Fixture f;
    f.locations->extension = {false, true};
    f.drives = {Drive("Demo Drive", "demo")};
    Error err = f.Run([&](App& a, QtUi&) {
      // Nothing in the script starts the mount; the app does so from `auto_mount`, so the test
      // polls for up to 10 seconds.
      ASSERT_TRUE(QTest::qWaitFor([&] { return Live(a, "Demo Drive"); }, 10000));
      EXPECT_TRUE(f.dialogs->shown.empty());
      // Not only is no dialog shown: Locations is not even asked about its extension.
      EXPECT_EQ(f.locations->Count("extension?"), 0);
    });
    EXPECT_FALSE(err) << err.message();
  }
  // Beside a drive that would be a Location: asked for that one, while the
  // demo drive is mounted with the question still open.
  {
    Fixture f;
    f.locations->extension = {false, true};
    f.drives = {Drive("Team Files", "graph"), Drive("Demo Drive", "demo")};
    Error err = f.Run([&](App& a, QtUi&) {
      // Here the dialog comes from the mount at start and not from a call in the script, so it too
      // is waited for.
      ASSERT_TRUE(QTest::qWaitFor([&] { return !f.dialogs->shown.empty(); }, 10000));
      ASSERT_TRUE(QTest::qWaitFor([&] { return Live(a, "Demo Drive"); }, 10000));
      QDialog* d = QtSetupDialogs::DialogOf(f.dialogs->shown.at(0));
      ASSERT_TRUE(d) << "still waiting for its answer";
      EXPECT_EQ(QtSetupDialogs::Label(d, "title")->text(), kExtensionTitle);
      // The drive that needs the answer is held back while the dialog is open, though the demo
      // drive is already live.
      EXPECT_FALSE(Live(a, "Team Files"));
      // Answers the question, so the script does not end with the dialog open.
      QtSetupDialogs::Button(d, "dismiss")->click();
    });
    EXPECT_FALSE(err) << err.message();
  }
}

}  // namespace
