// The window and tray of the app on Qt's offscreen platform, driven through
// app::Run as the program runs them.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QTest>

#include "app/shell/app.h"
#include "gui/shell/qt_ui.h"
#include "gui/shell/testing/run_app.h"
#include "gui/testing/markup.h"

using namespace velmora;
using namespace velmora::app;
using velmora::gui::QtUi;
using velmora::gui::Window;

namespace {

// Labels count from 1, so n = 2 gives "Drive 1" and "Drive 2". The account is there even for n =
// 0: such a config has an account but no drive.
config::Config WithDrives(int n) {
  config::Config c;
  c.accounts.push_back({.id = "a1", .name = "Ada", .remote = "tsy-a1"});
  for (int i = 0; i < n; i++) {
    config::Profile p = config::Default();
    p.label = "Drive " + std::to_string(i + 1);
    c.profiles.push_back(p);
  }
  return c;
}

// Runs the app with these settings; `script` runs inside its main loop, which
// ends after it (unless it quit itself).
Error RunWith(const config::Config& cfg, Hooks hooks, std::function<void(App&, QtUi&)> script) {
  RunOptions opts;
  opts.version = "0.3.3";
  opts.watch_signals = false;
  opts.load = [cfg]() -> Result<config::Config> { return cfg; };
  // The check fails at once, so results do not depend on the network of the machine.
  opts.monitor.network = [](const Context&) -> Error { return Error::New("no network in tests"); };
  opts.hooks = std::move(hooks);
  return gui::testing::RunWithQtUi(std::move(opts), std::move(script));
}

// The first item with exactly this text in the current menu, or null. Look an item up again after
// BuildTray, which can replace the menu and its actions.
QAction* MenuAction(QtUi& ui, const QString& text) {
  for (QAction* a : ui.TrayMenu()->actions())
    if (a->text() == text) return a;
  return nullptr;
}

TEST(Window, FrameCloseAndTrayOpen) {
  Error err = RunWith(WithDrives(1), {}, [](App& a, QtUi& ui) {
    Window* w = ui.MainWindow();
    EXPECT_EQ(w->windowTitle(), "Velmora");
    EXPECT_EQ(w->size(), QSize(960, 680));
    // With drives the app starts in the tray; with no tray to show it in
    // (the offscreen platform has none) it shows the window instead.
    EXPECT_EQ(w->isVisible(), !QSystemTrayIcon::isSystemTrayAvailable());
    w->close();
    EXPECT_FALSE(w->isVisible()) << "closing hides";

    // The whole menu as a list of texts, so that an item added, lost or moved fails the
    // comparison. No update item is expected, as no release is set here.
    QStringList menu;
    for (QAction* a : ui.TrayMenu()->actions()) menu << (a->isSeparator() ? "--" : a->text());
    EXPECT_EQ(menu, (QStringList{"Velmora 0.3.3", "--", "Open", "--", "Quit"}));
    EXPECT_FALSE(MenuAction(ui, "Velmora 0.3.3")->isEnabled());
    EXPECT_EQ(MenuAction(ui, "Quit")->menuRole(), QAction::QuitRole);

    MenuAction(ui, "Open")->trigger();
    EXPECT_TRUE(w->isVisible()) << "Open shows it again";
    EXPECT_FALSE(a.Stopped()) << "a hidden window does not stop the app";
  });
  EXPECT_FALSE(err) << err.message();
}

TEST(Window, SidebarNavigatesAndHighlights) {
  Error err = RunWith(WithDrives(1), {}, [](App& a, QtUi& ui) {
    Window* w = ui.MainWindow();
    EXPECT_EQ(w->CurrentKey(), "drives");
    for (std::string_view key : kPageKeys) {
      // click() runs its handlers before it returns, so the whole way from navigate_ through the
      // app to ShowPage is done when the next line checks the page.
      w->NavButton(key)->click();
      EXPECT_EQ(w->CurrentKey(), key);
      for (std::string_view other : kPageKeys)
        EXPECT_EQ(Window::Highlighted(w->NavButton(other)), other == key) << key << " " << other;
      // The highlighted button's icon is drawn in white, the others' in the text colour.
      QImage icon = w->NavButton(key)->icon().pixmap(24, 24).toImage();
      int white = 0;
      for (int y = 0; y < icon.height(); y++)
        for (int x = 0; x < icon.width(); x++) {
          QColor c = icon.pixelColor(x, y);
          // Counts only opaque, pure white pixels; blended edge pixels are left out, so the count
          // comes from the solid strokes.
          if (c.alpha() == 255 && c.red() == 255 && c.green() == 255 && c.blue() == 255) white++;
        }
      EXPECT_GT(white, 10) << key;
    }
    a.Navigate("nowhere");
    // The loop above ended on "settings", and an unknown key must not move away from it.
    EXPECT_EQ(w->CurrentKey(), "settings");
    a.NavigateTo("ADD:3");
    EXPECT_EQ(w->CurrentKey(), "add");
    // The step is counted from 1 in the address and from 0 in Step(), so "ADD:3" gives 2. The page
    // name is accepted in capitals.
    EXPECT_EQ(ui.Step(), 2);
  });
  EXPECT_FALSE(err) << err.message();
}

TEST(Window, GetStartedIsHiddenWhileADriveExists) {
  Error err = RunWith(WithDrives(0), {}, [](App& a, QtUi& ui) {
    Window* w = ui.MainWindow();
    // isHidden tells whether the button itself was hidden. isVisible would also be false whenever
    // the window is hidden, which is how the app can start when it has drives.
    EXPECT_FALSE(w->NavButton("welcome")->isHidden());
    EXPECT_TRUE(w->isVisible()) << "without drives the window opens";
    {
      // The block ends the lock before RefreshDrives runs, so that call is free to take a.mu
      // itself.
      std::lock_guard lk(a.mu);
      a.cfg.profiles = WithDrives(1).profiles;
    }
    ui.RefreshDrives();
    EXPECT_TRUE(w->NavButton("welcome")->isHidden());
    {
      std::lock_guard lk(a.mu);
      a.cfg.profiles.clear();
    }
    ui.RefreshDrives();
    EXPECT_FALSE(w->NavButton("welcome")->isHidden());
  });
  EXPECT_FALSE(err) << err.message();
  // A second run, to see the button hidden from the start without a RefreshDrives from the test.
  err = RunWith(WithDrives(2), {}, [](App&, QtUi& ui) { EXPECT_TRUE(ui.MainWindow()->NavButton("welcome")->isHidden()); });
  EXPECT_FALSE(err) << err.message();
}

TEST(Window, GetStartedButtonsGoToAccountsFirst) {
  std::vector<std::string> asked;
  Hooks hooks;
  std::string page_at_sign_in;
  // Both hooks dereference this when they run, so the script sets it before its first click.
  Window* win = nullptr;
  hooks.sign_in_kind = [&](App&, const std::string& kind) {
    asked.push_back(kind);
    page_at_sign_in = win->CurrentKey();
  };
  hooks.s3_dialog = [&](App&) { asked.push_back("s3 on " + win->CurrentKey()); };
  // Neither accounts nor drives, so the app starts on the welcome page.
  config::Config none;
  Error err = RunWith(none, hooks, [&](App&, QtUi& ui) {
    win = ui.MainWindow();
    EXPECT_EQ(win->CurrentKey(), "welcome");
    QWidget* page = win->PageFor("welcome");
    auto button = [&](const QString& text) -> QPushButton* {
      for (QPushButton* b : page->findChildren<QPushButton*>())
        if (b->text() == text) return b;
      return nullptr;
    };
    // A failed ASSERT returns only from this lambda; RunWithQtUi then quits the app, and the
    // checks after RunWith still run.
    for (const char* t : {"Add Microsoft account", "Add Google account", "Add S3 storage\u2026"})
      ASSERT_NE(button(t), nullptr) << t;
    EXPECT_EQ(button("Add Microsoft account")->property("importance").toString(), "high");
    button("Add Google account")->click();
    EXPECT_EQ(page_at_sign_in, "accounts");
    // Back to welcome before the next click. Otherwise the page would already be accounts, and the
    // hooks could not show that the click went there.
    win->ShowPage("welcome");
    button("Add Microsoft account")->click();
    win->ShowPage("welcome");
    button("Add S3 storage\u2026")->click();
    QStringList texts;
    for (QLabel* l : page->findChildren<QLabel*>()) texts << l->text();
    for (const char* t : {"Get started", "Set up your first account and drive.", "Welcome to Velmora",
                          "Add an account", "Pick a folder", "Name it", "Start with your first account"})
      EXPECT_TRUE(texts.contains(t)) << t;
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(asked, (std::vector<std::string>{"google", "microsoft", "s3 on accounts"}));
}

// The icon's colour at (x, y) when drawn 64 by 64. The test below reads (52, 52), towards the
// lower right, where the tray icon carries the status colour.
QColor Pixel(const QIcon& icon, int x, int y) { return icon.pixmap(64, 64).toImage().pixelColor(x, y); }

TEST(Window, NetworkLineAndTrayIconFollowTheHealthState) {
  Error err = RunWith(WithDrives(1), {}, [](App& a, QtUi& ui) {
    Window* w = ui.MainWindow();
    EXPECT_EQ(Pixel(ui.Tray()->icon(), 52, 52), QColor("#9E9E9E")) << "grey until the first check";
    struct Case {
      health::State s;
      const char* text;
      const char* colour;
    } cases[] = {
        {health::State::kOffline, "Network: offline", "#E03E3E"},
        {health::State::kOnline, "Network: online", "#2EB85C"},
        {health::State::kDegraded, "Network: degraded", "#F7B500"},
        {health::State::kSignedOut, "Network: signed-out", "#9E9E9E"},
    };
    // Signed-out shares its grey with the state before the first check. Coming after the yellow of
    // degraded, it cannot pass on a colour left over.
    for (const auto& c : cases) {
      // The network line and the tray icon are set by separate calls, so each state needs both.
      ui.SetNetwork(c.s);
      a.SetTrayIcon(StatusFor(c.s));
      EXPECT_EQ(w->NetText()->text(), c.text);
      EXPECT_EQ(w->NetDot()->Color(), QColor(c.colour)) << c.text;
      EXPECT_EQ(Pixel(ui.Tray()->icon(), 52, 52), QColor(c.colour)) << c.text;
    }
  });
  EXPECT_FALSE(err) << err.message();
}

TEST(Window, ChoosingUpdateInTheTrayMenuRebuildsItSafely) {
  // Starting the update rebuilds the tray menu from inside the click on one of its own items.
  int updates = 0, outlived = 0;
  // Becomes null when the menu is deleted, which a plain pointer could not show.
  QPointer<QMenu> clicked;
  Hooks hooks;
  hooks.run_update = [&](App& a) {
    updates++;
    {
      std::lock_guard lk(a.upd_mu);
      // Stays set after the hook returns, so the rebuilt menu leaves the update item out until the
      // script clears it.
      a.upd.busy = true;
    }
    a.BuildTray();
    if (!clicked.isNull()) outlived++;  // the menu clicked in is still there until its event is over
  };
  Error err = RunWith(WithDrives(1), hooks, [&](App& a, QtUi& ui) {
    {
      std::lock_guard lk(a.upd_mu);
      a.upd.release = "0.4.0";
    }
    a.BuildTray();
    // One pass by mouse and one by keyboard, each starting one update: hence the two 2s checked at
    // the end.
    for (bool mouse : {true, false}) {
      QPointer<QMenu> menu = ui.TrayMenu();
      clicked = menu;
      QAction* update = MenuAction(ui, "Update to 0.4.0\u2026");
      ASSERT_NE(update, nullptr);
      menu->popup(QPoint(100, 100));
      // The click below needs a menu that is on screen and laid out, since it aims at the centre
      // of the item's rectangle.
      ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
      if (mouse) {
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(update).center());
      } else {
        // Return triggers the active item, so the update has to be made active first.
        menu->setActiveAction(update);
        QTest::keyClick(menu, Qt::Key_Return);
      }
      // Deferred deletions wait for the event loop, and the script has not returned to it yet, so
      // they are delivered by hand.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      EXPECT_TRUE(menu.isNull()) << "the old menu goes once the click is over";
      EXPECT_EQ(MenuAction(ui, "Update to 0.4.0\u2026"), nullptr) << "no second update while one runs";
      {
        std::lock_guard lk(a.upd_mu);
        // Ends the pretended update, so that BuildTray offers the item again for the next pass.
        a.upd.busy = false;
      }
      a.BuildTray();
    }
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(updates, 2);
  EXPECT_EQ(outlived, 2);
}

TEST(Window, AnErrorFromOutsideShowsAsTyped) {
  Error err = RunWith(WithDrives(1), {}, [](App& a, QtUi& ui) {
    a.ShowError(Error::New("HTTP 502: <html><head><meta charset=utf-8></head><b>Bad gateway</b></html>"));
    // ShowError returns while its box is still open, so the box can be found among the window's
    // children.
    auto* box = ui.MainWindow()->findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(gui::MarkupLabels(box), std::vector<std::string>());
    // The tags have to come through as plain characters, neither rendered nor stripped.
    EXPECT_EQ(box->text(), "HTTP 502: <html><head><meta charset=utf-8></head><b>Bad gateway</b></html>");
    box->close();
  });
  EXPECT_FALSE(err) << err.message();
}

TEST(Window, QuitFromTheTrayStopsOnce) {
  int stops = 0;
  Hooks hooks;
  hooks.stop_session = [&](const Context&, App&, const Session&) { stops++; };
  bool stopped_in_loop = false;
  Error err = RunWith(WithDrives(1), hooks, [&](App& a, QtUi& ui) {
    {
      std::lock_guard lk(a.mu);
      // Entered by hand, so there is one running drive for Quit to stop and the hook to count.
      a.sess["Drive 1"] = Session{.profile = WithDrives(1).profiles[0]};
    }
    MenuAction(ui, "Quit")->trigger();
    // Read before the script returns: Quit has to mark the app stopped and end its context within
    // trigger(). RunWithQtUi then sees Stopped() and does not quit again.
    stopped_in_loop = a.Stopped() && a.ctx.Done();
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(stopped_in_loop);
  EXPECT_EQ(stops, 1) << "Quit, then the application's stop hook: the drives stop once";
}

}  // namespace
