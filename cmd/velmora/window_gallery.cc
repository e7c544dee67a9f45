// The app's window as the menu-bar app puts it together, on each of its
// pages, the update banner and the uninstall dialogs, as PNG files:
//   window_gallery [-variant light|dark] [-out FOLDER]
// writes FOLDER/window-<page>-<variant>.png for every page, the whole
// Settings page, the banner with an update outcome, with a release and after
// that release failed to install, and
// the three uninstall dialogs and an error dialog, then quits. The Drives,
// Add drive and Accounts pages show sample drives and accounts; the settings
// file is empty (a first start); the system behind the Settings page and the
// updater is made up.
#include <QMessageBox>
#include <QScrollArea>
#include <QTimer>
#include <cstdio>
#include <deque>
#include <thread>

#include "app/accounts/accounts.h"
#include "app/desktop/desktop.h"
#include "app/shell/app.h"
#include "app/wizard/testing/fakes.h"
#include "branding/branding.h"
#include "gui/accounts/accounts_page.h"
#include "gui/drives/drives_page.h"
#include "gui/drives/samples.h"
#include "gui/pictures.h"
#include "gui/shell/qt_ui.h"
#include "gui/testing/gallery.h"
#include "gui/testing/samples.h"
#include "gui/wizard/add_page.h"

using namespace velmora;

namespace {

// Steps run one after another on the UI thread, each after a pause.
class Script {
 public:
  void Then(int ms, std::function<void()> f) { steps_.push_back({ms, std::move(f)}); }
  void Run() {
    if (steps_.empty()) return;
    auto [ms, f] = std::move(steps_.front());
    steps_.pop_front();
    QTimer::singleShot(ms, qApp, [this, f = std::move(f)] {
      f();
      Run();
    });
  }

 private:
  std::deque<std::pair<int, std::function<void()>>> steps_;
};

// The pages other packages add to the window, filled with samples.
void AddSamplePages(gui::QtUi& ui, app::testing::FakeLinks& links, app::testing::ManualLoop& loop) {
  ui.SetPage(app::kPageDrives, [] {
    gui::DrivesActions actions;
    actions.picture = [](const config::Profile& p, int size) {
      return gui::ToQImage(branding::Image(p.icon, branding::Colour(p.colour), branding::Status::kNone, size));
    };
    auto* page = new gui::DrivesPage(actions);
    page->ShowDrives(gui::SampleCards());
    return page;
  });
  ui.SetPage(app::kPageAccounts, [] {
    config::Config cfg;
    cfg.accounts = gui::testing::SampleAccounts();
    auto* page = new gui::AccountsPage({});
    page->ShowAccounts(app::AccountRows(cfg, {}));
    return page;
  });
  ui.SetPage(app::kPageAdd, [&links, &loop] {
    links.cfg.accounts = gui::testing::SampleAccounts();
    auto wizard = std::make_shared<app::Wizard>(links.Bind(loop));
    auto* page = new gui::AddDrivePage(wizard, [] {});
    wizard->SetView(page);
    loop.RunAll();
    wizard->ChooseAccount("u1", false);
    loop.RunAll();
    return page;
  });
}

}  // namespace

int main(int argc, char** argv) {
  gui::testing::Gallery gallery(argc, argv);

  // A made-up system: the app runs from its bundle with the domain helper
  // tool beside it, the last update took effect, and the feed has a newer version.
  app::DesktopOptions d;
  d.startup.tool_present = [] { return true; };
  d.startup.login_status = [](const Context&) { return std::string("enabled"); };
  d.startup.service_installed = [] { return false; };
  d.startup.set_login_item = [](const Context&, bool) { return Error(); };
  d.startup.set_service = [](const Context&, bool) { return Error(); };
  d.startup.bundle_path = [] { return std::string("/home/ada/Applications/Velmora.app"); };
  d.startup.settings_path = []() -> Result<std::string> { return std::string("/home/ada/.config/Velmora/config.json"); };
  d.startup.log_dir = []() -> Result<std::string> { return std::string("/home/ada/Library/Logs/Velmora"); };
  d.update.outcome = [](const std::string&) {
    return update::UpdateOutcome{.message = "Updated to 0.3.3 on 17 Dec 2026.", .succeeded = true};
  };
  d.update.check = [](const Context&, std::string_view) -> Result<std::optional<update::Release>> {
    return std::optional<update::Release>(update::Release{.version = "0.4.0", .date = "2026-12-16", .asset = {}});
  };
  d.update.can_apply = [] { return true; };
  // "Update now" fails at once: the banner then tells of the failure.
  d.update.download = [](const Context&, const update::Release&, const std::string&,
                         const update::Progress&) -> Result<std::string> {
    return Error::New("the download's checksum does not match latest.json; not installing it");
  };
  d.update.held = [](const update::Release&) { return false; };
  d.update.hold = [](const update::Release&, const Error&) { return Error(); };
  d.uninstall = [](app::App& a) {
    app::UninstallEnv env;
    env.log = a.log;
    env.tool_present = true;
    // Slow enough for the progress dialog to be photographed.
    env.remove_locations = [](const Context&) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return Error();
    };
    env.delete_remote = [](const Context&, const std::string&) { return Error(); };
    env.list_remotes = [](const Context&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
    env.set_login_item = [](const Context&, bool) { return Error(); };
    env.set_service = [](const Context&, bool) {
      return Error::New("background agent: systemctl --user disable one.quorvel.velmora.service: exit status 1");
    };
    env.settings_path = []() -> Result<std::string> { return Error::New("none"); };
    env.log_dir = env.settings_path;
    env.home = env.settings_path;
    return env;
  };
  auto desktop = std::make_shared<app::Desktop>(std::move(d));

  app::RunOptions opts;
  opts.version = "0.3.3";
  opts.watch_signals = false;
  opts.load = []() -> Result<config::Config> { return config::Config{}; };
  opts.monitor.network = [](const Context&) -> Error { return {}; };
  // Nothing is saved: the switches are photographed, not used.
  app::Desktop::Wire(desktop, opts);
  opts.hooks.ensure_login_item = nullptr;

  app::testing::FakeLinks links;
  app::testing::ManualLoop loop;
  Script script;
  Error err = app::Run(std::move(opts), [&](app::App& a) -> Result<std::shared_ptr<app::Ui>> {
    auto ui = std::make_shared<gui::QtUi>(a, desktop);
    gui::QtUi* u = ui.get();
    AddSamplePages(*u, links, loop);
    // After the first health check has coloured the network line; the banner
    // shows the outcome of the last update.
    script.Then(1500, [] {});
    for (std::string_view key : app::kPageKeys) {
      script.Then(100, [&a, u, key, &gallery] {
        a.Navigate(key);
        u->ShowWindow();
        gallery.Save(u->MainWindow(), "window-" + std::string(key));
      });
    }
    script.Then(100, [u, &gallery] {
      // The whole Settings page, past what the window shows.
      auto* scroll = u->Settings().page->findChild<QScrollArea*>();
      QWidget* body = scroll->widget();
      body->resize(scroll->viewport()->width(), body->sizeHint().height());
      gallery.Save(body, "settings-page");
    });
    script.Then(100, [&a, u, &gallery, desktop] {
      a.Navigate(app::kPageDrives);
      gallery.Save(u->MainWindow(), "banner-outcome");
      desktop->CheckNow();
    });
    script.Then(700, [u, &gallery, desktop] {
      gallery.Save(u->MainWindow(), "banner-release");
      desktop->RunUpdate();
    });
    script.Then(500, [u, &gallery] { gallery.Save(u->MainWindow(), "banner-failed"); });
    script.Then(100, [&a, u, &gallery] {
      a.Navigate(app::kPageSettings);
      u->ConfirmUninstall();
      gallery.Save(u->ConfirmDialog(), "uninstall-confirm");
      u->ConfirmDialog()->accept();
    });
    script.Then(300, [u, &gallery] {
      if (u->ProgressDialog()) gallery.Save(u->ProgressDialog(), "uninstall-progress");
    });
    script.Then(1500, [u, &gallery] {
      if (u->ResultDialog()) gallery.Save(u->ResultDialog(), "uninstall-result");
      u->ShowError(Error::New("login item: cannot write the autostart entry"));
      gallery.Save(u->MainWindow()->findChild<QMessageBox*>(), "error-dialog");
    });
    script.Then(100, [&a] { a.Quit(); });
    script.Run();
    return std::shared_ptr<app::Ui>(ui);
  });
  if (err) {
    std::fprintf(stderr, "error: %s\n", err.message().c_str());
    return 1;
  }
  return gallery.ExitCode();
}
