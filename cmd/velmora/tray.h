// The menu-bar app's start, shared by `velmora tray` and the program that
// shows its window (velmora-tray): the flags, the log, one app per user, the
// Settings page's desktop parts and the drive sessions.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/desktop.h"
#include "app/sessions/sessions.h"
#include "app/shell/app.h"
#include "base/result.h"
#include "config/config.h"

namespace velmora::cli {

// The name of the program beside velmora that shows the window and tray.
inline constexpr char kTrayProgram[] = "velmora-tray";

struct TrayStart {
  app::RunOptions opts;
  std::shared_ptr<app::Desktop> desktop;
  // The Finder icon of a drive, set once the Drives page's image cache exists.
  std::shared_ptr<std::function<Result<std::string>(const config::Profile&)>> icns;
};

// Parses the tray's flags (dropping the "-psn_" argument the system may add),
// opens the log and wires the desktop parts and drive sessions; `dialogs`
// makes the sessions' setup dialogs (nullptr without a window).
Result<TrayStart> PrepareTray(const std::vector<std::string>& args,
                              std::function<std::shared_ptr<app::sessions::SetupDialogs>(app::App&)> dialogs);

}  // namespace velmora::cli
