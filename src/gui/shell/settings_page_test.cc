// The Settings page, the update banner and card, and the uninstall dialogs on
// Qt's offscreen platform, with the desktop parts wired into app::Run and a
// made-up system behind them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QTest>
#include <thread>

#include "app/desktop/desktop.h"
#include "app/shell/app.h"
#include "base/testing/temp_dir.h"
#include "gui/shell/qt_ui.h"
#include "gui/shell/testing/run_app.h"
#include "gui/shell/window.h"
#include "gui/testing/button_icons.h"
#include "gui/theme.h"
#include "gui/widgets.h"

using namespace velmora;
using namespace velmora::app;
using velmora::gui::QtUi;

namespace {

// Runs `cond` through the event loop until it holds (at most 5 s).
bool Eventually(const std::function<bool()>& cond) {
  // The sleeps alone add up to 2.5 s over 500 rounds, and event handling comes on top. They leave
  // time for worker threads, whose results then arrive through the event loop.
  for (int i = 0; i < 500; i++) {
    if (cond()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, since the final round may have made the condition true.
  return cond();
}

QStringList Texts(QWidget* w) {
  QStringList out;
  // The search goes through all levels of children, so labels inside cards are found too. Rich
  // text comes back with its markup.
  for (QLabel* l : w->findChildren<QLabel*>()) out << l->text();
  return out;
}

QPushButton* Button(QWidget* w, const QString& text) {
  // Matches the whole text exactly and returns the first hit, or null. Some callers click the
  // result directly, so a renamed button would crash them rather than fail an expectation.
  for (QPushButton* b : w->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

class SettingsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the settings file in the temporary folder, away from the user's own.
    config::SetPath(dir_ / "config.json");
    // The lambdas read the fixture's fields when they are called, so a test can change tool_,
    // login_answer_ or login_err_ before it calls RunApp.
    opts_.startup.tool_present = [this] { return tool_; };
    opts_.startup.login_status = [this](const Context&) { return login_answer_; };
    opts_.startup.service_installed = [] { return false; };
    opts_.startup.set_login_item = [this](const Context&, bool) { return login_err_; };
    opts_.startup.set_service = [](const Context&, bool) { return Error(); };
    opts_.startup.bundle_path = [this] { return bundle_; };
    opts_.startup.settings_path = [this]() -> Result<std::string> { return dir_ / "config.json"; };
    opts_.startup.log_dir = [this]() -> Result<std::string> { return dir_ / "logs"; };
  }
  void TearDown() override { config::SetPath(""); }

  // Runs the app; `script` runs inside its main loop, which ends after it.
  void RunApp(config::Config cfg, std::function<void(App&, QtUi&, Desktop&)> script) {
    auto desktop = std::make_shared<Desktop>(opts_);
    RunOptions ro;
    ro.version = "0.3.3";
    ro.watch_signals = false;
    // The app gets the configuration the test passed in, and no file has to exist for it.
    ro.load = [cfg]() -> Result<config::Config> { return cfg; };
    // An empty error stands for a working network, so the outcome does not depend on the machine's
    // connection.
    ro.monitor.network = [](const Context&) -> Error { return {}; };
    Desktop::Wire(desktop, ro);
    // Cleared after Wire, so that anything Wire put there is gone before the app starts.
    ro.hooks.ensure_login_item = nullptr;
    // The script gets a plain pointer to the desktop parts; the local shared_ptr keeps them alive
    // until the app has ended.
    Error err = gui::testing::RunWithQtUi(
        std::move(ro), [script, d = desktop.get()](App& a, QtUi& u) { script(a, u, *d); }, desktop);
    EXPECT_FALSE(err) << err.message();
  }

  testutil::TempDir dir_;
  DesktopOptions opts_;
  bool tool_ = true;
  // A login item that waits for approval counts as on: with this answer the switch turns on, with
  // "disabled" it stays off.
  std::string login_answer_ = "requiresApproval";
  // A default Error means success, so setting the login item works unless a test puts an error
  // here.
  Error login_err_;
  std::string bundle_ = "/opt/Velmora.app";
};

TEST_F(SettingsPageTest, CardsSwitchesAndTheLoginItemAsTheSystemHasIt) {
  config::Config cfg;
  // With this integration the Locations switch starts off, which is checked below.
  cfg.integration = "nfs";
  RunApp(cfg, [&](App& a, QtUi& ui, Desktop&) {
    const gui::SettingsPage& s = ui.Settings();
    QStringList texts = Texts(s.page);
    for (const char* t : {"Settings", "Options that apply to every drive.", "File manager", "Startup", "Updates",
                          "About Velmora", "Uninstall", "Show drives as Locations", "Show drive icons in the file manager",
                          "Start at login", "Run as a background service", "Install updates automatically",
                          "You have version 0.3.3."})
      EXPECT_TRUE(texts.contains(t)) << t;
    // The / binds tighter than the +, so the path is joined first and the prefix is added to the
    // result.
    EXPECT_TRUE(texts.contains(QString::fromStdString("Settings: " + dir_ / "config.json")));
    EXPECT_FALSE(s.locations->On()) << "integration nfs";
    EXPECT_TRUE(s.finder_icons->On());
    EXPECT_FALSE(s.service->On());
    EXPECT_TRUE(s.auto_update->On());
    EXPECT_TRUE(s.locations->isEnabled());
    EXPECT_FALSE(s.upd_btn->isVisible());
    EXPECT_EQ(s.uninstall_btn->text(), "Uninstall Velmora\u2026");
    EXPECT_EQ(s.uninstall_btn->property("importance").toString(), "danger");

    // The login switch follows the system's "requiresApproval" once asked.
    a.Navigate(kPageSettings);
    EXPECT_TRUE(Eventually([&] { return s.login->On(); }));
  });
}

TEST_F(SettingsPageTest, ABareExecutableDisablesWhatNeedsTheBundle) {
  // Set before RunApp, because the page reads its view only once, while it is built.
  tool_ = false;
  RunApp({}, [&](App&, QtUi& ui, Desktop&) {
    const gui::SettingsPage& s = ui.Settings();
    EXPECT_FALSE(s.locations->isEnabled());
    EXPECT_FALSE(s.login->isEnabled());
    EXPECT_FALSE(s.service->isEnabled());
    EXPECT_TRUE(s.finder_icons->isEnabled());
    // Three switches are disabled, but the hint is expected on just two rows.
    EXPECT_EQ(Texts(s.page).count("Needs the Velmora app bundle; this build runs as a bare binary."), 2);
  });
}

TEST_F(SettingsPageTest, AFailingLoginSwitchShowsTheErrorAndSlidesBack) {
  login_answer_ = "disabled";
  login_err_ = Error::New("login item: cannot write the autostart entry");
  RunApp({}, [&](App&, QtUi& ui, Desktop&) {
    gui::Toggle* t = ui.Settings().login;
    // The switch has to start off, or the click would ask for the opposite change and the last
    // check would prove nothing.
    ASSERT_FALSE(t->On());
    QTest::mouseClick(t, Qt::LeftButton);
    EXPECT_TRUE(t->On()) << "the switch moves at once";
    QMessageBox* box = nullptr;
    // ShowError makes the main window the parent of the box, so the box can be found among its
    // children. It comes after the background change has failed, hence the wait.
    ASSERT_TRUE(Eventually([&] { return (box = ui.MainWindow()->findChild<QMessageBox*>()) != nullptr; }));
    EXPECT_EQ(box->text(), "login item: cannot write the autostart entry");
    // The app's own error picture and an "OK" of its own, none of the toolkit's stock ones.
    EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
    EXPECT_EQ(gui::InkOf(QIcon(box->iconPixmap())), gui::ThemeColor("error"));
    EXPECT_EQ(box->standardButtons(), QMessageBox::NoButton);
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons()[0]->text(), "OK");
    // Checked without another wait: the switch must already be back when the box has turned up.
    EXPECT_FALSE(t->On()) << "and back once the change failed";
  });
}

TEST_F(SettingsPageTest, BannerCardAndTrayFollowTheUpdateState) {
  opts_.update.outcome = [](const std::string&) {
    return update::UpdateOutcome{.message = "Updated to 0.3.3 on 17 Dec 2026.", .succeeded = true};
  };
  // The offered 0.4.0 is newer than the 0.3.3 that RunApp gives the app, so the check finds an
  // update.
  opts_.update.check = [](const Context&, std::string_view) -> Result<std::optional<update::Release>> {
    return std::optional<update::Release>(update::Release{.version = "0.4.0", .date = "2026-12-16", .asset = {}});
  };
  opts_.update.can_apply = [] { return false; };
  config::Config cfg;
  // With automatic updates off the release is only offered, which is the state this test looks at.
  cfg.no_auto_update = true;
  RunApp(cfg, [&](App&, QtUi& ui, Desktop& d) {
    gui::UpdateBanner* banner = ui.Banner();
    const gui::SettingsPage& s = ui.Settings();
    // The outcome of the last update, until "Later".
    ASSERT_TRUE(Eventually([&] { return banner->isVisibleTo(ui.MainWindow()); }));
    EXPECT_EQ(banner->Text()->text(), "Updated to 0.3.3 on 17 Dec 2026.");
    // isVisibleTo asks about the button within the banner, whether or not the window around it is
    // on screen.
    EXPECT_FALSE(banner->UpdateNowButton()->isVisibleTo(banner));
    EXPECT_EQ(s.upd_version->text(), "You have version 0.3.3. Updated to 0.3.3 on 17 Dec 2026.");

    // A release: the banner offers it, the card's button names it, the tray lists it.
    d.CheckNow();
    ASSERT_TRUE(Eventually([&] { return banner->UpdateNowButton()->isVisibleTo(banner); }));
    EXPECT_EQ(banner->Text()->text(), "Velmora 0.4.0 is available. You have 0.3.3.");
    // No further wait is needed: one callback passes the same view to the banner and then to the
    // card.
    EXPECT_EQ(s.upd_status->text(), "Version 0.4.0 is available (released 2026-12-16).");
    EXPECT_TRUE(s.upd_btn->isVisibleTo(s.page));
    EXPECT_EQ(s.upd_btn->text(), "Update to 0.4.0");
    QStringList menu;
    // Separators are written as "--", so one comparison covers the items, their order and their
    // grouping.
    for (QAction* act : ui.TrayMenu()->actions()) menu << (act->isSeparator() ? "--" : act->text());
    EXPECT_EQ(menu, (QStringList{"Velmora 0.3.3", "--", "Open", "Update to 0.4.0\u2026", "--", "Quit"}));

    // "Later" hides the banner for this version; the card's button stays.
    banner->LaterButton()->click();
    EXPECT_FALSE(banner->isVisibleTo(ui.MainWindow()));
    EXPECT_TRUE(s.upd_btn->isVisibleTo(s.page));
  });
}

TEST_F(SettingsPageTest, UninstallConfirmProgressAndResult) {
  // Holds the worker in a step until the progress dialog has been examined. It is atomic because
  // the test's thread sets it while the worker reads it.
  std::atomic<bool> release_worker{false};
  opts_.uninstall = [&](App& a) {
    UninstallEnv env;
    env.log = a.log;
    env.tool_present = true;
    env.remove_locations = [&](const Context&) {
      while (!release_worker) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return Error();
    };
    env.delete_remote = [](const Context&, const std::string&) { return Error(); };
    env.list_remotes = [](const Context&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
    // The step that fails. Its message has to show up in the result, and the remaining steps must
    // not be held up by it.
    env.set_login_item = [](const Context&, bool) { return Error::New("tsy-domains: exit status 1"); };
    env.set_service = [](const Context&, bool) { return Error(); };
    // The three paths give an error, so there is no real folder to remove. The result expected
    // below does not list them as problems.
    env.settings_path = []() -> Result<std::string> { return Error::New("none"); };
    env.log_dir = env.settings_path;
    env.home = env.settings_path;
    return env;
  };
  RunApp({}, [&](App& a, QtUi& ui, Desktop&) {
    // "Keep" does nothing.
    ui.Settings().uninstall_btn->click();
    QDialog* confirm = ui.ConfirmDialog();
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->windowTitle(), "Uninstall");
    EXPECT_EQ(confirm->width(), 600);
    QStringList texts = Texts(confirm);
    EXPECT_TRUE(texts.contains("Uninstall Velmora?"));
    // The dialog drops the newline at the end of the steps, so the expected text is shortened by
    // one character too.
    EXPECT_TRUE(texts.contains(QString::fromStdString(UninstallStepsText(true)).chopped(1)));
    Button(confirm, "Keep")->click();
    // The dialog is deleted through the event loop after it closes, and only then does the
    // QPointer behind ConfirmDialog() turn null.
    EXPECT_TRUE(Eventually([&] { return ui.ConfirmDialog() == nullptr; }));
    EXPECT_EQ(ui.ProgressDialog(), nullptr);
    // Enter keeps (the safe answer) wherever the focus is, Escape too.
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Escape)}) {
      ui.Settings().uninstall_btn->click();
      ASSERT_NE(ui.ConfirmDialog(), nullptr);
      QPushButton* go = Button(ui.ConfirmDialog(), "Uninstall");
      // The focus and the key both go to "Uninstall", the button that Enter would most likely
      // press by mistake.
      go->setFocus();
      QTest::keyClick(go, Qt::Key(key));
      // The wait also prepares the next round: while the old dialog exists, ConfirmUninstall
      // ignores the press.
      EXPECT_TRUE(Eventually([&] { return ui.ConfirmDialog() == nullptr; })) << key;
      EXPECT_EQ(ui.ProgressDialog(), nullptr) << key;
    }

    ui.Settings().uninstall_btn->click();
    Button(ui.ConfirmDialog(), "Uninstall")->click();
    // Available at once, because accepting the dialog calls RunUninstall directly within the
    // click.
    auto* progress = ui.ProgressDialog();
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->windowTitle(), "Uninstalling");
    EXPECT_EQ(progress->width(), 480);
    EXPECT_TRUE(progress->findChildren<QPushButton*>().empty());
    EXPECT_EQ(progress->Bar()->minimum(), 0);
    EXPECT_EQ(progress->Bar()->maximum(), 0) << "an endless bar";
    // The label starts as "Removing drives…", so this text shows that a report from the worker has
    // arrived. It stays put because the worker is held in that step.
    EXPECT_TRUE(Eventually([&] { return progress->Label()->text() == "Removing the Locations\u2026"; }));
    progress->reject();
    EXPECT_TRUE(progress->isVisible()) << "it stays while the worker runs";
    release_worker = true;

    QDialog* result = nullptr;
    ASSERT_TRUE(Eventually([&] { return (result = ui.ResultDialog()) != nullptr; }));
    EXPECT_EQ(result->windowTitle(), "Uninstalled");
    EXPECT_EQ(result->width(), 520);
    EXPECT_TRUE(Texts(result).contains("Velmora has been removed from this computer. Thanks for trying it.\n\nSome "
                                       "steps did not complete:\nlogin item: tsy-domains: exit status 1"));
    // Showing the result does not stop the app; closing it does, and within the key press itself,
    // so the next check needs no wait.
    EXPECT_FALSE(a.Stopped());
    QTest::keyClick(result, Qt::Key_Return);  // Enter: "Quit"
    EXPECT_TRUE(a.Stopped());
    EXPECT_TRUE(a.ctx.Done());
  });
}

TEST(UpdateBanner, SlidesOpenAndShutInsteadOfMovingThePageAtOnce) {
  gui::Window w("0.3.3", [](std::string_view) {});
  auto* page = new QWidget;
  w.AddPage(kPageDrives, page);
  w.ShowPage(kPageDrives);
  auto* banner = new gui::UpdateBanner([] {}, [] {});
  w.BannerSlot()->layout()->addWidget(banner);
  // Shuts the slot before the window is shown, so that the resting position is measured without
  // the banner.
  banner->Show({});
  w.resize(960, 680);
  w.show();
  w.layout()->activate();
  // Where the page's top sits in the window, once whatever was asked for is laid out.
  auto top = [&] {
    w.layout()->activate();
    return page->mapTo(&w, QPoint(0, 0)).y();
  };
  const int rest = top();

  UpdateView v;
  v.banner_visible = true;
  v.banner_text = "Velmora 0.4.0 is available. You have 0.3.3.";
  v.banner_button_visible = true;
  banner->Show(v);
  // Measured right after Show, before the event loop has moved the slide on: the slot must start
  // from no height.
  EXPECT_EQ(top(), rest) << "the page does not jump down when the banner turns up";
  // A slot whose maximum height is unlimited again is taken as the end of the slide.
  ASSERT_TRUE(Eventually([&] { return w.BannerSlot()->maximumHeight() == QWIDGETSIZE_MAX; })) << "the slide ends";
  const int open = top();
  // The page moves by exactly the slot's height: with a slot 48 high its top would sit 48 lower
  // than at rest.
  EXPECT_EQ(open - rest, w.BannerSlot()->height());
  EXPECT_EQ(banner->height(), w.BannerSlot()->height()) << "the whole banner shows";
  // Rules out a banner squeezed below what its text and buttons need.
  EXPECT_GE(banner->height(), banner->minimumSizeHint().height());
  EXPECT_TRUE(banner->isVisibleTo(&w));
  banner->Show(v);
  // A second Show with the same view must not start the slide over from a shut slot.
  EXPECT_EQ(top(), open) << "shown again, it stays";

  banner->Show({});
  EXPECT_EQ(top(), open) << "nor does it jump back up when the banner goes";
  // At the end the slot itself is hidden, and the page has to be back exactly where it was at
  // rest.
  ASSERT_TRUE(Eventually([&] { return w.BannerSlot()->isHidden(); }));
  EXPECT_EQ(top(), rest);
}

}  // namespace
