// velmora-tray: the menu-bar app with its window and tray, started by
// `velmora tray` (and `velmora` without a command) with that command's
// arguments. It is the only program of the app that loads the GUI libraries.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "commands.h"
#include "gui/accounts/install.h"
#include "gui/drives/install.h"
#include "gui/sessions/setup_dialogs.h"
#include "gui/shell/qt_ui.h"
#include "gui/wizard/install.h"
#include "provider/services.h"
#include "provider/shared_folder.h"
#include "tray.h"

namespace velmora::cli {
namespace {

Error RunTrayApp(const std::vector<std::string>& args) {
  // What the app registers (its login item, the handler of "Open live in
  // Office") starts the main program beside this one, not this one.
  if (auto self = process::Executable()) {
    provider::Services services = provider::CurrentServices();
    services.executable = [main = files::JoinPath(files::Dir(*self), "velmora")]() -> Result<std::string> {
      return main;
    };
    (void)provider::UseServices(std::move(services));  // the previous services are not needed again
  }
  auto t = PrepareTray(args, [](app::App&) -> std::shared_ptr<app::sessions::SetupDialogs> {
    return std::make_shared<gui::QtSetupDialogs>(gui::SettingsWindow);
  });
  if (!t) return t.error();
  app::RunOptions opts = std::move(t->opts);
  std::shared_ptr<app::Desktop> desktop = t->desktop;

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
  *t->icns = drives->Icns();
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
}

}  // namespace
}  // namespace velmora::cli

int main(int argc, char** argv) {
  try {
    if (velmora::Error err = velmora::cli::RunTrayApp(std::vector<std::string>(argv + 1, argv + argc))) {
      fmt::print(stderr, "error: {}\n", err.message());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
}
