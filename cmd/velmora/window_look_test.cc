// Every text of the desktop app (the window on each page, the update banner,
// the wizard's steps and every dialog) reads against what it is drawn on, in
// both variants of the app's theme, on a desktop whose own palette is a dark
// one that leaves the placeholder colour unset (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <thread>

#include "app/accounts/accounts.h"
#include "app/desktop/desktop.h"
#include "app/sessions/finder_setup.h"
#include "app/shell/app.h"
#include "app/wizard/testing/fakes.h"
#include "base/testing/temp_dir.h"
#include "branding/branding.h"
#include "gui/accounts/accounts_page.h"
#include "gui/drives/drives_page.h"
#include "gui/drives/samples.h"
#include "gui/pictures.h"
#include "gui/sessions/setup_dialogs.h"
#include "gui/shell/qt_ui.h"
#include "gui/shell/settings_page.h"
#include "gui/testing/contrast.h"
#include "gui/testing/samples.h"
#include "gui/theme.h"
#include "gui/wizard/add_page.h"

using namespace velmora;

namespace {

// Runs `cond` through the event loop until it holds (at most 5 s).
bool Eventually(const std::function<bool()>& cond) {
  // The condition is tested before each round, so one that already holds returns without running
  // the event loop.
  for (int i = 0; i < 500; i++) {
    if (cond()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last test, for a condition that came true in the final round.
  return cond();
}

// Paints a drive's picture from the profile's icon and colour, without a status mark. The drives
// page and the drive settings dialog both use it.
gui::DrivesActions Pictures() {
  gui::DrivesActions actions;
  actions.picture = [](const config::Profile& p, int size) {
    return gui::ToQImage(branding::Image(p.icon, branding::Colour(p.colour), branding::Status::kNone, size));
  };
  return actions;
}

// Each test runs once per theme variant, which GetParam() gives.
class Readable : public ::testing::TestWithParam<app::Variant> {
 protected:
  void SetUp() override {
    // The desktop's palette goes in first and the theme on top of it. The other way round, this
    // call would replace any application palette the theme had set.
    QApplication::setPalette(gui::DarkDesktopPalette());
    gui::InstallTheme(*qApp, GetParam());
  }
};

// Runs the real app::Run() on a made-up desktop. The checks wait in a timer until the event loop
// turns, and a.Quit() at their end lets Run() return.
TEST_P(Readable, TheWindowOnEveryPageAndTheBanner) {
  testutil::TempDir dir;
  // Points the settings at the temporary folder, so that the test does not work on the user's own
  // file.
  config::SetPath(dir / "config.json");
  app::DesktopOptions d;
  d.startup.tool_present = [] { return true; };
  d.startup.login_status = [](const Context&) { return std::string("enabled"); };
  d.startup.service_installed = [] { return false; };
  d.startup.set_login_item = [](const Context&, bool) { return Error(); };
  d.startup.set_service = [](const Context&, bool) { return Error(); };
  d.startup.bundle_path = [] { return std::string("/home/ada/.local/share/velmora"); };
  // These two capture dir by reference; dir is declared before desktop and so outlives it.
  d.startup.settings_path = [&]() -> Result<std::string> { return dir / "config.json"; };
  d.startup.log_dir = [&]() -> Result<std::string> { return dir / "logs"; };
  d.update.outcome = [](const std::string&) {
    return update::UpdateOutcome{.message = "Updated to 0.3.3 on 17 Dec 2026.", .succeeded = true};
  };
  // Offers 0.4.0 to an app whose opts.version is 0.3.3, so the banner has a release to show once
  // CheckNow() has run.
  d.update.check = [](const Context&, std::string_view) -> Result<std::optional<update::Release>> {
    return std::optional<update::Release>(update::Release{.version = "0.4.0", .date = "2026-12-16", .asset = {}});
  };
  d.update.can_apply = [] { return true; };
  auto desktop = std::make_shared<app::Desktop>(std::move(d));

  app::RunOptions opts;
  opts.version = "0.3.3";
  opts.watch_signals = false;
  config::Config cfg;
  cfg.no_auto_update = true;
  opts.load = [cfg]() -> Result<config::Config> { return cfg; };
  opts.monitor.network = [](const Context&) -> Error { return {}; };
  app::Desktop::Wire(desktop, opts);
  // Cleared after Wire(), so that nothing Wire() may have put there remains.
  opts.hooks.ensure_login_item = nullptr;

  app::testing::FakeLinks links;
  app::testing::ManualLoop loop;
  Error err = app::Run(std::move(opts), [&](app::App& a) -> Result<std::shared_ptr<app::Ui>> {
    auto ui = std::make_shared<gui::QtUi>(a, desktop);
    ui->SetPage(app::kPageDrives, [] {
      auto* page = new gui::DrivesPage(Pictures());
      page->ShowDrives(gui::SampleCards());
      return page;
    });
    ui->SetPage(app::kPageAccounts, [] {
      config::Config c;
      c.accounts = gui::testing::SampleAccounts();
      auto* page = new gui::AccountsPage({});
      // The status map is keyed by account id. With the sign-in card opened as well, the error and
      // waiting texts are part of what is checked.
      page->ShowAccounts(app::AccountRows(c, {{"s3-r", "cannot reach the storage: rclone: AccessDenied"}}));
      page->ShowSignInCard(true);
      page->SetSignInText(std::string(app::kWaitingText));
      return page;
    });
    ui->SetPage(app::kPageAdd, [&links, &loop] {
      links.cfg.accounts = gui::testing::SampleAccounts();
      auto wizard = std::make_shared<app::Wizard>(links.Bind(loop));
      auto* page = new gui::AddDrivePage(wizard, [] {});
      wizard->SetView(page);
      // Runs the work the wizard has queued on the manual loop before the page is handed over.
      loop.RunAll();
      return page;
    });
    // A zero timer fires only when the event loop runs, so the checks start after this factory has
    // returned the ui to app::Run().
    QTimer::singleShot(0, qApp, [&a, u = ui.get(), desktop] {
      u->MainWindow()->resize(1000, 1600);  // tall enough that no page scrolls
      for (std::string_view key : app::kPageKeys) {
        a.Navigate(key);
        u->ShowWindow();
        EXPECT_TRUE(gui::TextsReadable(u->MainWindow())) << key;
      }
      // The banner with a release to offer.
      desktop->CheckNow();
      gui::UpdateBanner* banner = u->Banner();
      // A visible button is not enough: the banner's parent must also have lost its height limit
      // (QWIDGETSIZE_MAX is Qt's value for no limit), or the texts would be checked in a banner
      // that is still held short.
      EXPECT_TRUE(Eventually([&] {
        return banner->UpdateNowButton()->isVisibleTo(banner) &&
               banner->parentWidget()->maximumHeight() == QWIDGETSIZE_MAX;
      }));
      EXPECT_TRUE(gui::TextsReadable(u->MainWindow())) << "banner";
      // The uninstall question and an error.
      u->ConfirmUninstall();
      EXPECT_TRUE(gui::TextsReadable(u->ConfirmDialog())) << "uninstall";
      // Rejected, since this test sets no d.uninstall to carry the uninstall out.
      u->ConfirmDialog()->reject();
      u->ShowError(Error::New("login item: cannot write the autostart entry"));
      auto* box = u->MainWindow()->findChild<QMessageBox*>();
      // EXPECT with an if, not ASSERT: ASSERT would return from this lambda before a.Quit(), and
      // app::Run() would not end.
      EXPECT_NE(box, nullptr);
      if (box) {
        EXPECT_TRUE(gui::TextsReadable(box)) << "error";
        box->close();
      }
      a.Quit();
    });
    return std::shared_ptr<app::Ui>(ui);
  });
  EXPECT_FALSE(err) << err.message();
  // The path outlives this test, so later tests must not be left with one inside its folder.
  config::SetPath("");
}

// Works on the wizard and its page without the app. Queued work runs only at loop.RunAll(), so
// each stage is complete before its texts are checked.
TEST_P(Readable, TheWizardsSteps) {
  app::testing::ManualLoop loop;
  app::testing::FakeLinks links;
  auto wizard = std::make_shared<app::Wizard>(links.Bind(loop));
  gui::AddDrivePage page(wizard, [] {});
  wizard->SetView(&page);
  page.resize(900, 1000);
  page.show();
  loop.RunAll();
  EXPECT_TRUE(gui::TextsReadable(&page)) << "sign in first";

  // The first page was checked with no accounts in links. The samples go in before the second
  // wizard is bound and run, so its page gets an account list.
  links.cfg.accounts = gui::testing::SampleAccounts();
  wizard = std::make_shared<app::Wizard>(links.Bind(loop));
  gui::AddDrivePage chosen(wizard, [] {});
  wizard->SetView(&chosen);
  chosen.resize(900, 1000);
  chosen.show();
  loop.RunAll();
  // Rows count from 0, so this is the second one. The samples must give at least two rows, because
  // item() returns null past the end.
  chosen.AccountList()->item(1)->setSelected(true);  // a chosen row, in its tint
  EXPECT_TRUE(gui::TextsReadable(&chosen)) << "accounts";
  // Jumps straight to the naming card instead of walking through the steps. Next is then disabled
  // to bring its disabled colours into the check.
  chosen.ShowStep(2, app::WizardCard::kName);
  chosen.SetNextEnabled(false);
  EXPECT_TRUE(gui::TextsReadable(&chosen)) << "name, Create drive disabled";
}

// Opens the dialogs one after another, each filled so that its optional texts, such as problems
// and status lines, are there to be checked.
TEST_P(Readable, EveryDialog) {
  gui::S3Dialog s3;
  s3.Service()->setCurrentText("Wasabi");
  s3.Field("Name")->setText("Company backups");
  s3.ShowProblem("", "rclone: connection refused");
  s3.show();
  EXPECT_TRUE(gui::TextsReadable(&s3)) << "S3";

  gui::GoogleClientDialog google;
  google.show();
  EXPECT_TRUE(gui::TextsReadable(&google)) << "Google client";

  app::DriveEdit edit;
  edit.profile = gui::SampleCards()[0].row.profile;
  edit.details = "ada@contoso.example\nContoso \u203a Documents \u203a /General\n/home/ada/Mounts/Team Files";
  edit.locations = true;
  gui::DriveSettingsDialog drive(edit, Pictures());
  drive.show();
  EXPECT_TRUE(gui::TextsReadable(&drive)) << "drive settings";

  config::Config cfg;
  cfg.accounts = gui::testing::SampleAccounts();
  gui::AccountsPage accounts({});
  accounts.resize(760, 900);
  accounts.ShowAccounts(app::AccountRows(cfg, {}));
  accounts.show();
  // The 1 is the number of drives on the account, as in Accounts::ConfirmSignOut(). The action may
  // be null because the dialog is rejected below.
  accounts.Confirm(app::SignOutPrompt(cfg.accounts[0], 1), nullptr);
  ASSERT_NE(accounts.Dialog(), nullptr);
  EXPECT_TRUE(gui::TextsReadable(accounts.Dialog())) << "sign out";
  accounts.Dialog()->reject();

  gui::QtSetupDialogs setup;
  for (const app::sessions::DialogContent& content :
       {app::sessions::ExtensionDialog(), app::sessions::PermissionDialog(), app::sessions::FinishDialog("Team Files")}) {
    auto d = setup.Show(content);
    // Set before the check, so that the status line is read along with the dialog's own content.
    d->SetStatus("enable extension: the registry file is not writable");
    EXPECT_TRUE(gui::TextsReadable(gui::QtSetupDialogs::DialogOf(d))) << content.title;
    d->Close();
  }

  gui::UninstallProgressDialog progress(nullptr);
  progress.show();
  EXPECT_TRUE(gui::TextsReadable(&progress)) << "uninstalling";
  // The dialog has no parent to delete it, so the unique_ptr owns it.
  std::unique_ptr<QDialog> result(gui::UninstallResultDialog(nullptr, {"login item: exit status 1"}, [] {}));
  result->show();
  EXPECT_TRUE(gui::TextsReadable(result.get())) << "uninstalled";
}

// The suffix names the variant in the test's full name, for example
// Variants/Readable.EveryDialog/Dark.
INSTANTIATE_TEST_SUITE_P(Variants, Readable, ::testing::Values(app::Variant::kLight, app::Variant::kDark),
                         [](const auto& info) { return info.param == app::Variant::kDark ? "Dark" : "Light"; });

}  // namespace
