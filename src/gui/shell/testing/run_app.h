// The app run in tests on its Qt window layer.
#pragma once

#include <functional>
#include <memory>

#include "app/desktop/desktop.h"
#include "app/shell/app.h"
#include "base/error.h"
#include "gui/shell/qt_ui.h"

namespace velmora::gui::testing {

// Runs app::Run with `opts` on QtUi (with `desktop`, when given, behind the
// Settings page and the updater). `script` runs once inside the main loop,
// which ends after it unless the script quit the app itself. Run's error.
Error RunWithQtUi(app::RunOptions opts, std::function<void(app::App&, QtUi&)> script,
                  std::shared_ptr<app::Desktop> desktop = nullptr);

}  // namespace velmora::gui::testing
