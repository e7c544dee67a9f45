// `velmora tray`: the menu-bar app (also without a command, or when the first
// argument begins with "-").
#include "app/desktop/desktop.h"
#include "app/sessions/real_ports.h"
#include "app/sessions/sessions.h"
#include "app/shell/app.h"
#include "base/flags.h"
#include "base/text.h"
#include "commands.h"

#ifdef VELMORA_WITH_GUI
#include "gui/accounts/install.h"
#include "gui/drives/install.h"
#include "gui/sessions/setup_dialogs.h"
#include "gui/shell/qt_ui.h"
#include "gui/wizard/install.h"
#include "provider/shared_folder.h"
#endif

namespace velmora::cli {

Error RunTray(const std::vector<std::string>& args) {
  // The system adds "-psn_<number>" when the app is opened from the file manager.
  std::vector<std::string> rest;
  for (const auto& a : args)
    if (!HasPrefix(a, "-psn_")) rest.push_back(a);

  flags::FlagSet set("tray");
  std::string& show = set.String("show", "", "open the settings window on this page: drives, add, accounts, settings");
  bool& verbose = set.Bool("v", false, "verbose logging");
  if (Error e = set.Parse(rest)) return e;

  // The log file stays open until the process ends.
  auto [logger, close_log] = FileLogger("app.log", verbose ? log::Level::kDebug : log::Level::kInfo);
  (void)close_log;

  app::RunOptions opts;
  opts.version = kVersion;
  opts.log = logger;
  opts.show = show;
  // One app per user: a later start hands its page to the running one.
  if (Result<std::string> dir = app::RuntimeDir(); dir.ok())
    opts.instance = app::LinuxInstance(*dir);
  else
    logger.Warn("single instance", {{"err", dir.error()}});
  // The Settings page, the update loop and uninstalling.
  auto desktop = std::make_shared<app::Desktop>(app::DesktopOptions{});
  app::Desktop::Wire(desktop, opts);
  // The drive sessions: mounted at start, watched, stopped at shutdown. Their
  // Finder icons come from the Drives page's image cache once it exists.
  auto icns = std::make_shared<std::function<Result<std::string>(const config::Profile&)>>();
  app::sessions::Install(
      opts,
      [icns](app::App& a) {
        app::sessions::Ports ports = app::sessions::SystemPorts(a);
        ports.icns = *icns;
        return ports;
      },
      [](app::App&) -> std::shared_ptr<app::sessions::SetupDialogs> {
#ifdef VELMORA_WITH_GUI
        return std::make_shared<gui::QtSetupDialogs>(gui::SettingsWindow);
#else
        return nullptr;  // no window: Run ends before anything is shown
#endif
      });
#ifdef VELMORA_WITH_GUI
  // Signing an account out stops its drives.
  auto sessions = std::make_shared<std::shared_ptr<app::sessions::Sessions>>();
  opts.on_app = [made = std::move(opts.on_app), sessions](app::App& a) {
    made(a);
    *sessions = a.sessions;
  };
  app::AccountLinks account_links;
  account_links.stop_sessions_for = [sessions](const std::string& account_id) {
    if (*sessions) (*sessions)->StopSessionsFor(account_id);
  };
  account_links.remove_token = [](const std::string& remote) -> Error {
    provider::RemoveToken(remote);
    return {};
  };
  // The add-drive wizard follows the accounts, and a new drive refreshes the account cards.
  // Each holds the other only weakly.
  auto wizard = std::make_shared<gui::WizardFeature>();
  std::weak_ptr<gui::WizardFeature> weak_wizard = wizard;
  account_links.refresh_add_accounts = [weak_wizard] {
    if (auto w = weak_wizard.lock(); w && w->wizard) w->wizard->RefreshAccounts();
  };
  account_links.choose_account = [weak_wizard](const std::string& account_id, bool advance) {
    if (auto w = weak_wizard.lock(); w && w->wizard) w->wizard->ChooseAccount(account_id, advance);
  };
  auto accounts = std::make_shared<gui::AccountsFeature>(app::RcloneServices(), std::move(account_links));
  wizard->refresh_accounts = [weak_accounts = std::weak_ptr<gui::AccountsFeature>(accounts)] {
    if (auto a = weak_accounts.lock(); a && a->accounts) a->accounts->Refresh();
  };
  accounts->Install(opts);
  wizard->Install(opts);
  auto drives = std::make_shared<gui::DrivesFeature>([accounts] {
    if (accounts->accounts) accounts->accounts->Refresh();
  });
  drives->Install(opts);
  *icns = drives->Icns();
  return app::Run(std::move(opts), [accounts, drives, wizard, desktop](app::App& a) -> Result<std::shared_ptr<app::Ui>> {
    Result<std::shared_ptr<app::Ui>> ui = gui::QtUiFactory(desktop)(a);
    if (ui.ok()) {
      if (auto* qt = dynamic_cast<gui::QtUi*>(ui->get())) {
        accounts->AddPage(*qt);
        drives->AddPage(*qt);
        wizard->AddPage(*qt);
      }
    }
    return ui;
  });
#else
  return app::Run(std::move(opts), [](app::App&) -> Result<std::shared_ptr<app::Ui>> { return app::ErrNoTray; });
#endif
}

}  // namespace velmora::cli
