// The Accounts page in a run of the app: its logic (app::Accounts) made once
// the App exists, the start-up check and the Get started page's buttons as
// the App's hooks, and the page in the window.
#pragma once

#include <memory>

#include "app/accounts/accounts.h"
#include "gui/accounts/accounts_page.h"
#include "gui/shell/qt_ui.h"

namespace velmora::gui {

class AccountsFeature : public std::enable_shared_from_this<AccountsFeature> {
 public:
  AccountsFeature(std::shared_ptr<app::AccountServices> services, app::AccountLinks links);

  // Sets the hooks load_accounts, sign_in_kind and s3_dialog, and makes the
  // logic when the App is made (after whatever on_app did before).
  void Install(app::RunOptions& opts);
  // Gives the window its Accounts page (before the window is built).
  void AddPage(QtUi& ui);

  // Set once the App is made.
  std::shared_ptr<app::Accounts> accounts;
  AccountsPage* page = nullptr;

 private:
  std::shared_ptr<app::AccountServices> services_;
  app::AccountLinks links_;
};

}  // namespace velmora::gui
