// The add-drive wizard in a run of the app: its logic (app::Wizard) made once
// the App exists and linked to it, and the Add drive page in the window.
#pragma once

#include <functional>
#include <memory>

#include "app/shell/app.h"
#include "app/wizard/wizard.h"
#include "gui/shell/qt_ui.h"
#include "gui/wizard/add_page.h"

namespace velmora::gui {

class WizardFeature : public std::enable_shared_from_this<WizardFeature> {
 public:
  // Makes the wizard when the App is made (after whatever on_app did
  // before), linked to it by app::LinksFor with `refresh_accounts` (the
  // Accounts page's cards, on the UI thread) when set.
  void Install(app::RunOptions& opts);
  // Gives the window its Add drive page (before the window is built); the
  // window's "add:N" names show the wizard's steps.
  void AddPage(QtUi& ui);

  std::function<void()> refresh_accounts;
  // Set once the App is made, and once the window is built.
  std::shared_ptr<app::Wizard> wizard;
  app::App* app = nullptr;
  AddDrivePage* page = nullptr;
};

}  // namespace velmora::gui
