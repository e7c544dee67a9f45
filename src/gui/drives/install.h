// The Drives page in a run of the app: its logic (app::Drives) made once the
// App exists and tied to the App's drive sessions, and the page and the
// Drive settings dialog in the window.
#pragma once

#include <memory>

#include "app/drives/drives.h"
#include "gui/drives/drives_page.h"
#include "gui/shell/qt_ui.h"

namespace velmora::gui {

class DrivesFeature : public std::enable_shared_from_this<DrivesFeature> {
 public:
  // `refresh_accounts` redraws the Accounts page's cards (may be unset).
  explicit DrivesFeature(std::function<void()> refresh_accounts = nullptr);

  // Makes the logic when the App is made (after whatever on_app did before).
  void Install(app::RunOptions& opts);
  // Gives the window its Drives page, its redraws and the settings dialog.
  void AddPage(QtUi& ui);
  // The drives' Finder icons through the page's image cache, for the drive
  // sessions' ports (sessions::Ports::icns); before the App is made, the
  // sessions' own ProfileIcns.
  std::function<Result<std::string>(const config::Profile&)> Icns();

  std::shared_ptr<app::Drives> drives;  // set once the App is made
  DrivesPage* page = nullptr;

 private:
  std::function<void()> refresh_accounts_;
  app::App* app_ = nullptr;  // set once the App is made
};

// The links of the Drives page to the App's drive sessions (app.sessions and
// app.finder_setup, when the app runs with them) and to rclone.
app::DriveLinks SessionLinks(app::App& app);

}  // namespace velmora::gui
