// The app's window and tray icon on Qt Widgets: the Ui that app::Run drives.
#pragma once

#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <map>
#include <memory>

#include "app/desktop/desktop.h"
#include "app/shell/app.h"
#include "gui/shell/settings_page.h"
#include "gui/shell/window.h"

namespace velmora::gui {

class QtUi : public app::Ui {
 public:
  // Uses the application object when one exists (tests), else makes one with
  // the identifier "one.quorvel.velmora" and the app's theme. With the
  // desktop parts the Settings page, the update banner and the uninstall
  // dialogs are theirs; without them the Settings page is empty.
  explicit QtUi(app::App& app, std::shared_ptr<app::Desktop> desktop = nullptr);
  ~QtUi() override;

  void Post(std::function<void()> f) override;
  bool TrayAvailable() override;
  void BuildWindow() override;
  void ShowWindow() override;
  void FocusWindow() override;
  bool HasPage(std::string_view key) override;
  void ShowPage(std::string_view key) override;
  void SetNavVisible(std::string_view key, bool visible) override;
  void ShowStep(int step) override;
  void OpenDriveSettings(const config::Profile& p) override;
  void SetTrayMenu(const std::vector<app::TrayItem>& items) override;
  void SetTrayIcon(app::Status s) override;
  void SetNetwork(health::State s) override;
  void RefreshDrives() override;
  void ShowError(const Error& err) override;
  void OnStop(std::function<void()> hook) override;
  void Exec() override;
  void Quit() override;

  // Before BuildWindow: the page of `key` is the one `build` makes instead of
  // its titled placeholder.
  void SetPage(std::string_view key, std::function<QWidget*()> build);
  // Before BuildWindow: what RefreshDrives and OpenDriveSettings also do.
  void OnRefreshDrives(std::function<void()> f) { refresh_drives_ = std::move(f); }
  void OnDriveSettings(std::function<void(const config::Profile&)> f) { drive_settings_ = std::move(f); }
  // What showing a wizard step does (the Add drive page's wizard).
  void OnShowStep(std::function<void(int step)> f) { show_step_ = std::move(f); }

  Window* MainWindow() const { return window_.get(); }
  QSystemTrayIcon* Tray() const { return tray_.get(); }
  QMenu* TrayMenu() const { return menu_.get(); }
  // The wizard step last asked for (-1: none).
  int Step() const { return step_; }
  const SettingsPage& Settings() const { return settings_; }
  UpdateBanner* Banner() const { return banner_; }

  // (UI) Uninstalling: the confirmation, then (on "Uninstall") the progress
  // dialog while the worker runs, then the result, whose closing quits.
  void ConfirmUninstall();
  QDialog* ConfirmDialog() const { return confirm_; }
  UninstallProgressDialog* ProgressDialog() const { return progress_; }
  QDialog* ResultDialog() const { return result_; }

 private:
  void RunUninstall();

  app::App& app_;
  std::shared_ptr<app::Desktop> desktop_;
  std::unique_ptr<QApplication> own_app_;  // first: it outlives every widget
  std::unique_ptr<Window> window_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  // Posted work is delivered to it; what is still queued when it goes is dropped.
  std::unique_ptr<QObject> receiver_;
  int step_ = -1;
  std::map<std::string, std::function<QWidget*()>, std::less<>> builders_;
  std::function<void()> refresh_drives_;
  std::function<void(const config::Profile&)> drive_settings_;
  std::function<void(int)> show_step_;
  std::map<int, QIcon> icons_;  // tray icons by status
  SettingsPage settings_;
  UpdateBanner* banner_ = nullptr;
  QPointer<QDialog> confirm_, result_;
  QPointer<UninstallProgressDialog> progress_;
};

inline const Error ErrNoDisplay = Error::New("no display to show the app on: DISPLAY and WAYLAND_DISPLAY are not set");

// The factory app::Run takes; ErrNoDisplay without a display.
Result<std::shared_ptr<app::Ui>> MakeQtUi(app::App& app);
// The same with the desktop parts wired into the app (app::Desktop::Wire).
app::UiFactory QtUiFactory(std::shared_ptr<app::Desktop> desktop);

}  // namespace velmora::gui
