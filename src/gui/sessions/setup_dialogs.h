// The file manager setup dialogs on Qt Widgets: each a dialog titled "File
// manager setup", modal to the settings window, centred inside it and
// focused, 560 wide, holding the title line, the body, an optional note, a
// row of buttons, a status line and the dismiss button
// (app::sessions::DialogContent says which).
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <functional>
#include <memory>

#include "app/sessions/finder_setup.h"

namespace velmora::gui {

class QtSetupDialogs : public app::sessions::SetupDialogs {
 public:
  // `parent` gives the settings window at every Show (none: a window of its own).
  explicit QtSetupDialogs(std::function<QWidget*()> parent = {});
  std::shared_ptr<app::sessions::SetupDialog> Show(const app::sessions::DialogContent& content) override;

  // The dialog behind a handle that Show gave; none once it has closed.
  static QDialog* DialogOf(const std::shared_ptr<app::sessions::SetupDialog>& d);
  // Its parts, found by object name: "title", "body", "note", "status",
  // "button0", "button1", ..., "dismiss".
  static QLabel* Label(QDialog* d, const char* name);
  static QPushButton* Button(QDialog* d, const char* name);

 private:
  std::function<QWidget*()> parent_;
};

// The app's settings window among the top-level widgets; none before it is built.
QWidget* SettingsWindow();

}  // namespace velmora::gui
