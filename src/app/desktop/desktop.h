// The parts of the desktop app built on its shell: the Settings page's
// switches and login item, the update loop with what the card, the banner and
// the tray show, and uninstalling. Wire() hangs them on the shell's hooks
// before Run; the window layer reaches them through this record to build the
// Settings page, the banner and the uninstall dialogs. Free of the GUI toolkit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/settings.h"
#include "app/shell/app.h"
#include "app/uninstall/uninstall.h"
#include "app/update/updater.h"

namespace velmora::app {

struct DesktopOptions {
  // The Settings page's reach outside the app; unset members are the system's.
  StartupPort startup;
  // The updater's reach (feed, download, Apply, clock...); the app fills in
  // the version, logger and the UI hooks.
  UpdaterEnv update;
  // The uninstall worker's reach for this app; unset: the system's.
  std::function<UninstallEnv(App&)> uninstall;
};

class Desktop : public std::enable_shared_from_this<Desktop> {
 public:
  explicit Desktop(DesktopOptions opts);

  // Sets the shell's hooks (update loop, tray update, login item; remount and
  // the forgetting stop through the drive sessions unless set) and makes the
  // parts once Run has made the App.
  static void Wire(const std::shared_ptr<Desktop>& d, RunOptions& opts);

  // Set by Wire once the App exists.
  App* RunningApp() const { return app_; }
  SettingsController& Settings() { return *settings_; }
  Updater& UpdateLoop() { return *updater_; }

  // What the window layer draws, set by it on the UI thread before the
  // background tasks start.
  struct Screens {
    std::function<void(const UpdateView&)> show_update;  // the Updates card and the banner
    std::function<void(const std::string& url)> open_url;  // the browser, through the toolkit
  };
  void SetScreens(Screens s) { screens_ = std::move(s); }

  // (UI) Brings the Updates card, the banner and the tray menu in line with
  // the update state.
  void RefreshUpdateUI();
  // (UI) The update controls: "Update now", "Update to X" and the tray entry;
  // "Later"; "Check for updates"; the "Install updates automatically" switch.
  void RunUpdate();
  void Later();
  void CheckNow();
  void SetAutoUpdate(bool on);
  // The Updates card's first lines.
  std::string VersionLine() const;
  bool AutoUpdateOn() const;

  // Uninstall. InBundle: the confirmation's last step moves the bundle.
  bool InBundle() const;
  // (UI) Starts the worker: `label` gets each progress text and `done` the
  // problems, both on the UI thread.
  void RunUninstall(std::function<void(const std::string&)> label,
                    std::function<void(const std::vector<std::string>&)> done);
  // (UI) The result dialog closed: the app's context ends and the app quits.
  void FinishUninstall();

 private:
  void Attach(App& app);
  UninstallEnv SystemUninstall(App& app);

  DesktopOptions opts_;
  App* app_ = nullptr;
  std::unique_ptr<SettingsController> settings_;
  std::unique_ptr<Updater> updater_;
  Screens screens_;
};

}  // namespace velmora::app
