// The Settings page without its widgets: what each switch starts at and says,
// what changing it does, the About and Uninstall texts, and the login item
// registered once per app bundle location.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/shell/app.h"
#include "base/context.h"
#include "base/result.h"

namespace velmora::app {

using namespace std::chrono_literals;

// The limit of one run of the domain helper tool or the service manager for a switch.
inline constexpr Duration kSwitchLimit = 20s;

// What the Settings page reaches outside the app; SystemStartup() gives the real ones.
struct StartupPort {
  std::function<bool()> tool_present;  // the domain helper tool lies beside the executable
  std::function<Error(const Context&, bool on)> set_login_item;
  // The tool's answer to `login status`, trimmed; "" when it failed.
  std::function<std::string(const Context&)> login_status;
  std::function<bool()> service_installed;  // the background agent is installed
  std::function<Error(const Context&, bool on)> set_service;
  std::function<std::string()> bundle_path;  // the app bundle; "" for a bare executable
  std::function<Result<std::string>()> settings_path;
  std::function<Result<std::string>()> log_dir;
  // The file manager's "Open live in Office" entry for the running program;
  // unset: none.
  std::function<Error()> install_open_entry;
};
StartupPort SystemStartup();

// One switch row as the page is built.
struct SwitchView {
  std::string title;
  std::string hint;
  bool on = false;
  bool enabled = true;
};

// The author and the product's site in the About card's credit line.
inline constexpr char kAuthorName[] = "Quorvel";
inline constexpr char kAuthorSite[] = "https://quorvel.one";

struct SettingsView {
  SwitchView locations, finder_icons;  // Finder card
  SwitchView login, service;           // Startup card
  // About card.
  std::string about;                   // "Version X · online-only drives …"
  std::string site_url, site_host;     // the credit line's second link
  std::string settings_line;           // "Settings: PATH"
  std::string logs_line;               // "Logs: FOLDER"
  std::string uninstall;               // the Uninstall card's text
};

class SettingsController {
 public:
  SettingsController(App& app, StartupPort port);

  // The texts and start states of the page, from the settings now.
  SettingsView View();

  // (UI) The Finder card's switches: the setting is changed and saved (a save
  // error is shown), then every live drive is mounted again in the new form,
  // each in its own background task.
  void SetIntegration(bool locations);
  void SetFinderIcons(bool on);
  // (UI) The Startup card's switches: the change runs in a background task
  // within kSwitchLimit; on failure the error is shown and `put_back` runs on
  // the UI thread with the position to return to.
  void SetLoginItem(bool on, std::function<void(bool)> put_back);
  void SetService(bool on, std::function<void(bool)> put_back);

  // (UI) The "Start at login" switch of the page: `move` slides it without
  // calling its change handler.
  void BindLoginToggle(std::function<void(bool on)> move);
  // Background: reads the login item's state and moves the switch to it (on
  // for "enabled" and "requiresApproval"). Nothing without the switch or the tool.
  void RefreshLoginToggle();
  // Background, at start: registers the login item the first time the app
  // runs from a bundle location, then records that location.
  void EnsureLoginItem();

 private:
  // Under the main lock: changes and saves the settings and copies the live
  // drives; then mounts each again in a background task of its own.
  void ChangeAndRemount(const std::function<void(config::Config&)>& change);
  void RunSwitch(const char* what, bool on, std::function<Error(const Context&, bool)> change,
                 std::function<void(bool)> put_back);

  App& app_;
  StartupPort port_;
  std::mutex toggle_mu_;                      // over move_login_
  std::function<void(bool)> move_login_;      // set on the UI thread, called there
};

}  // namespace velmora::app
