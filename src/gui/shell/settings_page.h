// The Settings page (Finder, Startup, Updates, About and Uninstall cards), the
// update banner above every page, and the three uninstall dialogs. What they
// show comes from app::Desktop; these widgets only show it and pass clicks on.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "app/desktop/desktop.h"
#include "gui/toggle.h"

namespace velmora::gui {

// The Settings page and the widgets that change after it is built.
struct SettingsPage {
  QWidget* page = nullptr;
  Toggle* locations = nullptr;
  Toggle* finder_icons = nullptr;
  Toggle* login = nullptr;  // "Start at login"
  Toggle* service = nullptr;
  Toggle* auto_update = nullptr;
  // Updates card.
  QLabel* upd_version = nullptr;
  QLabel* upd_status = nullptr;
  QPushButton* upd_btn = nullptr;
  QPushButton* check_btn = nullptr;
  QPushButton* uninstall_btn = nullptr;
};

// Builds the page once; `confirm_uninstall` runs when "Uninstall Velmora…" is pressed.
SettingsPage BuildSettingsPage(app::Desktop& d, std::function<void()> confirm_uninstall);
// The Updates card as the update state shows it.
void ShowUpdateCard(const SettingsPage& s, const app::UpdateView& v, const std::string& version_line);

// The banner above the pages: an info icon and a bold text on a light violet
// band (#6C5CFF at alpha 34), "Update now" and "Later" on the right.
class UpdateBanner : public QWidget {
 public:
  UpdateBanner(std::function<void()> update_now, std::function<void()> later, QWidget* parent = nullptr);
  // Shows or hides the banner (and the slot it sits in) as the state says.
  void Show(const app::UpdateView& v);
  QLabel* Text() const { return text_; }
  QPushButton* UpdateNowButton() const { return update_now_; }
  QPushButton* LaterButton() const { return later_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QLabel* text_;
  QPushButton* update_now_;
  QPushButton* later_;
};

// "Uninstall": the steps, "Uninstall" and "Keep"; 600 wide.
QDialog* UninstallConfirmDialog(QWidget* parent, bool in_bundle);
// "Uninstalling": a word-wrapped label over an endless bar; no buttons, and
// it cannot be closed while the worker runs; 480 wide.
class UninstallProgressDialog : public QDialog {
 public:
  explicit UninstallProgressDialog(QWidget* parent);
  void SetLabel(const QString& text);
  QLabel* Label() const { return label_; }
  QProgressBar* Bar() const { return bar_; }
  void reject() override {}  // Escape and the close box do nothing

 private:
  QLabel* label_;
  QProgressBar* bar_;
};
// "Uninstalled": what was removed and any step that did not complete, and
// "Quit"; 520 wide. Closed in any way, it calls `quit`.
QDialog* UninstallResultDialog(QWidget* parent, const std::vector<std::string>& problems,
                               std::function<void()> quit);

}  // namespace velmora::gui
