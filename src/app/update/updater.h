// The desktop app's side of self-updating: the outcome of the last update at
// start, the checks (20 s after start, then every 12 hours), the state that
// the Updates card, the banner and the tray show, automatic installs, and the
// update task with its progress texts. Free of the GUI toolkit: widgets are
// reached through the hooks of UpdaterEnv and drawn from View().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "health/health.h"
#include "update/download.h"
#include "update/feed.h"
#include "update/marker.h"

namespace velmora::app {

using namespace std::chrono_literals;

inline constexpr Duration kFirstCheck = 20s;        // after start
inline constexpr Duration kCheckInterval = 12h;     // between checks
inline constexpr Duration kCheckTimeout = 30s;      // one check
inline constexpr Duration kProgressEvery = 400ms;   // at most one progress text
inline constexpr Duration kQuitDelay = 1500ms;      // after a successful hand-over

// The update state (guarded by the updater's own lock, `updMu`).
struct UpdaterState {
  std::optional<update::Release> release;  // the newer release of the last good check
  bool busy = false;                       // an update is running
  std::string status;                      // the Updates card's status line
  std::string outcome;                     // the last update's outcome, until "Later"
  std::string dismissed;                   // the version the user put off with "Later"
  // The known release failed or was refused before (in this run, or held
  // from an earlier one): the banner tells so instead of offering it.
  bool held = false;
  std::string failure;                    // "Update failed: ERR" of this run's last attempt, while held
  std::optional<update::Release> failed;  // the release that attempt was for
};

// What the widgets show for a state (refreshUpdateUI).
struct UpdateView {
  // Updates card.
  std::string status;
  std::optional<std::string> version_line;  // replaces "You have version X." when set
  bool update_visible = false;
  bool update_enabled = false;
  std::string update_text;                  // "Update to X"
  bool check_enabled = true;
  // Banner.
  bool banner_visible = false;
  std::string banner_text;
  bool banner_button_visible = false;       // "Update now"
  // Tray: "Update to X…" while a release is known and nothing runs.
  std::optional<std::string> tray_version;
};

// What the updater reaches outside itself; every member has a working default
// but the UI hooks (post, go, refresh, open_url, show_window, quit) and
// auto_update_on, which the app supplies.
struct UpdaterEnv {
  std::string version;  // the running version
  log::Logger log;
  std::shared_ptr<health::TimeSource> clock;  // unset: the system clock
  std::function<update::UpdateOutcome(const std::string& current)> outcome;
  std::function<Result<std::optional<update::Release>>(const Context&, std::string_view current)> check;
  std::function<Result<std::string>(const Context&, const update::Release&, const std::string& folder,
                                    const update::Progress&)>
      download;
  std::function<Error(const std::string& archive, const update::Release&, const log::Logger&)> apply;
  std::function<bool()> can_apply;
  // The user's private folder in which each update gets a new work folder
  // (velmora-update-…) for its download and unpacking, removed after the
  // attempt. Unset: update::DownloadRoot().
  std::function<Result<std::string>()> download_folder;
  // The release that failed or was refused last (update::Held, update::Hold):
  // it is not installed automatically again until the feed changes. A hold
  // that cannot be saved is logged and told in the banner: after a restart
  // that release would be installed automatically again.
  std::function<bool(const update::Release&)> held;
  std::function<Error(const update::Release&, const Error&)> hold;
  std::function<std::string()> local_time;       // "14:07"; unset: the local clock

  // Whether automatic installs are on (the settings' no_auto_update, read under the main lock).
  std::function<bool()> auto_update_on;
  // Runs a function on the UI thread.
  std::function<void(std::function<void()>)> post;
  // Starts a background task.
  std::function<void(std::string name, std::function<void()>)> go;
  // (UI) Redraws the card, banner and tray from View().
  std::function<void()> refresh;
  // (UI) Opens an address in the browser; shows the window; shuts the app down and quits.
  std::function<void(const std::string&)> open_url;
  std::function<void()> show_window;
  std::function<void()> quit;
};

class Updater {
 public:
  explicit Updater(UpdaterEnv env);

  // The update loop: the outcome at start, the first check after 20 s, then
  // one every 12 hours until `ctx` ends.
  void Loop(const Context& ctx);
  // One check within 30 s of `ctx`; skipped while busy. A release found with
  // automatic installs on and an app bundle to install into starts an update,
  // unless that release failed or was refused before.
  void CheckForUpdates(const Context& ctx, bool manual);
  // (UI) Starts an update of the known release: without an app bundle the
  // download page opens instead. Nothing happens without a release or while busy.
  void RunUpdate(const Context& ctx);
  // (UI) "Later": hides the banner for this release and the outcome.
  void Later();

  UpdaterState State() const;
  // The widgets' view of the state.
  UpdateView View() const;
  // The first status line of the Updates card.
  static std::string IdleStatus();

 private:
  void UpdateTask(const Context& ctx, update::Release r);
  void Refresh();
  health::Time Now() const { return env_.clock->Now(); }

  UpdaterEnv env_;
  mutable std::mutex mu_;  // updMu: never held while waiting for the network or the disk
  UpdaterState upd_;
};

}  // namespace velmora::app
