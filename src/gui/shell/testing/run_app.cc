/*
 * Wraps app::Run so that a test's script runs inside the main loop, posted there by a zero-delay
 * timer.
 */
#include "gui/shell/testing/run_app.h"

#include <QApplication>
#include <QTimer>

namespace velmora::gui::testing {

Error RunWithQtUi(app::RunOptions opts, std::function<void(app::App&, QtUi&)> script,
                  std::shared_ptr<app::Desktop> desktop) {
  return app::Run(std::move(opts), [&](app::App& a) -> Result<std::shared_ptr<app::Ui>> {
    auto ui = std::make_shared<QtUi>(a, desktop);
    QTimer::singleShot(0, qApp, [&a, u = ui.get(), script] {
      script(a, *u);
      // Skipped when the script has quit already, as from the tray menu.
      if (!a.Stopped()) a.Quit();
    });
    return std::shared_ptr<app::Ui>(ui);
  });
}

}  // namespace velmora::gui::testing
