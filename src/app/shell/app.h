// The desktop app's one record and its start-up, navigation and shutdown.
//
// Run loads the settings, builds the App, asks the window layer for its Ui
// (window and tray), starts the background tasks in a fixed order, mounts the
// drives that start automatically and runs the main loop. Everything here is
// free of the GUI toolkit: the Ui interface is the only way to the widgets,
// and work from background tasks reaches them only through Post.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/instance.h"
#include "app/shell/locks.h"
#include "app/shell/show.h"
#include "app/shell/status.h"
#include "app/shell/tasks.h"
#include "app/shell/tray_menu.h"
#include "app/shell/ui.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "config/config.h"
#include "health/health.h"
#include "provider/domains.h"
#include "rclone/rc.h"
#include "rclone/token.h"

namespace velmora::app {

using namespace std::chrono_literals;

// Returned by a window layer built without a GUI.
inline const Error ErrNoTray = Error::New("system tray is not supported on this platform");

// The shared limit of the drive stops at shutdown.
inline constexpr Duration kShutdownLimit = 15s;
// Waits of start-up and `-show`.
inline constexpr Duration kProviderWait = 300ms;       // before the Finder setup at start
inline constexpr Duration kFocusDelay = 600ms;         // before the first window takes focus
inline constexpr Duration kDriveSettingsDelay = 800ms; // before `-show drive` opens the dialog

class App;
namespace sessions {
class Sessions;
class FinderSetup;
}  // namespace sessions

// The attached network volume of a live drive.
class AttachedVolume {
 public:
  virtual ~AttachedVolume() = default;
  // The mount folder.
  virtual const std::string& Dir() const = 0;
  // The host name Finder shows the volume under ("<name>.local", or
  // "localhost" without a Bonjour name); empty when unknown.
  virtual std::string Host() const { return {}; }
  // Detaches the folder and ends what serves it; done once, later calls give no error.
  virtual Error Unmount(const Context& ctx) = 0;
  // Whether what serves the folder still runs; a volume whose server ended
  // is lost even while its folder still shows as a (dead) mount.
  virtual bool Serving() const { return true; }
};

// The rclone NFS server of a live Google Drive or S3 network volume.
class VolumeServer {
 public:
  virtual ~VolumeServer() = default;
  virtual int Port() const = 0;
  // Stops the server once; later calls give no error.
  virtual Error Stop() = 0;
};

// One live drive.
struct Session {
  config::Profile profile;                // as mounted
  std::shared_ptr<AttachedVolume> mount;  // the network volume, or none for a Location
  std::shared_ptr<VolumeServer> server;   // rclone's NFS server, or none
  bool location = false;                  // shown as a File Provider Location

  // The mount folder; empty without a network volume.
  std::string Dir() const { return mount ? mount->Dir() : std::string(); }
};

// The work of the parts built on this shell. An unset hook does nothing
// (use_provider: false; ensure_provider_ready: goes on at once).
struct Hooks {
  // Background loops, started after the health watcher in this order; each
  // ends when the app's context ends.
  std::function<void(App&)> watch_mounts;
  std::function<void(App&)> refresh_provider_tokens;
  std::function<void(App&)> load_accounts;
  std::function<void(App&)> ensure_login_item;
  std::function<void(App&)> update_loop;
  // Mounts every profile that mounts automatically and that `which` takes
  // (a background task).
  std::function<void(App&, const std::function<bool(const config::Profile&)>& which)> auto_mount;
  // Whether drives are shown as Locations.
  std::function<bool(App&)> use_provider;
  // Whether this drive would be shown as a Location now (unset: none would).
  // Only such drives wait for ensure_provider_ready.
  std::function<bool(App&, const config::Profile&)> is_location;
  // On the UI thread: brings the Finder extension and the shared folder into
  // use; calls `then` only when both are ready.
  std::function<void(App&, std::function<void()> then)> ensure_provider_ready;
  // Stops one drive without forgetting it (the context carries the shared limit).
  std::function<void(const Context&, App&, const Session&)> stop_session;
  // Stops one drive and forgets it: a Location's domain and drive descriptor
  // are removed, a network volume unmounted (uninstall).
  std::function<void(const Context&, App&, const Session&)> forget_session;
  // Mounts a live drive again in the form the settings now choose; `quiet`
  // shows no error dialog (a background task).
  std::function<void(App&, const config::Profile&, bool quiet)> remount;
  // Tray "Update to …": installs the known release.
  std::function<void(App&)> run_update;
  // Background task started whenever the Settings page is shown.
  std::function<void(App&)> refresh_login_toggle;
  // On the UI thread, from the Get started page: the browser sign-in of a
  // kind ("microsoft", "google"), and the S3 storage dialog.
  std::function<void(App&, const std::string& kind)> sign_in_kind;
  std::function<void(App&)> s3_dialog;
};

struct RunOptions {
  std::string version;
  log::Logger log;
  std::string show;  // the `-show` page name; empty: none
  // Reads the settings; unset: config::Load.
  std::function<Result<config::Config>()> load;
  // The health monitor's settings; the logger is always Run's.
  health::Config monitor;
  // The waits of start-up and `-show`; unset: the system clock.
  std::shared_ptr<health::TimeSource> clock;
  // One running app per user; unset: no check.
  std::shared_ptr<Instance> instance;
  // Whether SIGINT and SIGTERM stop the app in order.
  bool watch_signals = true;
  Duration shutdown_limit = kShutdownLimit;
  // How long Run waits for the background tasks after the main loop.
  Duration task_wait = 5s;
  Hooks hooks;
  // Called with the App once it is made, before the window: the drive
  // sessions are attached here (sessions::Install), and tests keep the App.
  std::function<void(App&)> on_app;
};

// Makes the window and tray of the app; the error ends Run before anything shows.
using UiFactory = std::function<Result<std::shared_ptr<Ui>>(App&)>;

// The menu-bar app: returns when the main loop has ended (no error), or at
// once, before anything is shown, with the settings' load error or the error
// of the window layer. A start that finds the app already running hands it
// the `-show` page and returns no error.
Error Run(RunOptions opts, UiFactory make_ui);

// The App record: made once by Run. A field marked VELMORA_GUARDED_BY is read
// and written only under that lock (Clang's thread-safety analysis checks it,
// scripts/check-locks); methods and fields marked (UI) belong to the UI thread.
class App : public std::enable_shared_from_this<App> {
 public:
  explicit App(RunOptions opts);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string version;
  const log::Logger log;
  const Hooks hooks;
  const std::shared_ptr<health::TimeSource> clock;

  Context ctx = Context::Background();  // the app's context; ended by Shutdown
  CancelFunc cancel;
  std::shared_ptr<health::Monitor> mon;

  AppMutex tok_mu{LockId::kTokens};
  std::map<std::string, rclone::TokenFunc> tokens VELMORA_GUARDED_BY(tok_mu);  // token source per rclone remote

  AppMutex rc_mu{LockId::kRc};
  rclone::Daemon rc VELMORA_GUARDED_BY(rc_mu);  // started on first need, stopped by Shutdown

  AppMutex upd_mu{LockId::kUpdate};
  UpdateState upd VELMORA_GUARDED_BY(upd_mu);

  AppMutex icon_mu{LockId::kIcon};  // over the custom drive image cache

  std::optional<Status> tray_status;  // (UI) the dot the tray icon shows; none until the first icon

  // The main lock: the settings, the session tables, the Location states.
  AppMutex mu{LockId::kMain};
  config::Config cfg VELMORA_GUARDED_BY(mu);                               // every change is saved under mu
  std::map<std::string, Session> sess VELMORA_GUARDED_BY(mu);              // live drives by label
  std::map<std::string, bool> busy VELMORA_GUARDED_BY(mu);                 // a mount is in progress
  std::map<std::string, std::string> last_err VELMORA_GUARDED_BY(mu);      // the last mount error
  std::map<std::string, health::Time> retry_at VELMORA_GUARDED_BY(mu);     // the next automatic mount
  std::map<std::string, int> failures VELMORA_GUARDED_BY(mu);              // consecutive failed mounts
  std::map<std::string, provider::Domain> domains VELMORA_GUARDED_BY(mu);  // the last Location state seen
  bool container_ok VELMORA_GUARDED_BY(mu) = false;   // the shared folder proved writable
  bool enable_prompt VELMORA_GUARDED_BY(mu) = false;  // the Location enable prompt is open
  std::map<std::string, std::string> acct_status VELMORA_GUARDED_BY(mu);   // account check results by account id

  // The drive sessions and the Finder setup (app/sessions), set before the
  // window is made and never changed; none when the app runs without them.
  std::shared_ptr<sessions::Sessions> sessions;
  std::shared_ptr<sessions::FinderSetup> finder_setup;

  // Runs `f` on the UI thread; from any thread. Dropped once the window is gone.
  void Post(std::function<void()> f);
  // Starts a background task; it keeps the App alive while it runs.
  void Go(std::string name, std::function<void()> f);
  // The health monitor's state, read as a lock that may nest under `mu`.
  health::State HealthState() const;
  // Copies of the settings and of the update state, each under its own lock.
  config::Config Settings() VELMORA_EXCLUDES(mu);
  // Saves a change of the settings: `change` is applied to the settings file
  // as it is now, under the file's lock (config::Update), so what another
  // process saved meanwhile stays; `cfg` then becomes what was saved. When
  // the save fails, `cfg` takes the change all the same (the drives follow it)
  // and the error is returned.
  Error SaveSettings(const std::function<void(config::Config&)>& change) VELMORA_REQUIRES(mu);
  UpdateState Update() VELMORA_EXCLUDES(upd_mu);

  // (UI) Shows the window and asks for focus.
  void ShowWindow();
  // (UI) Shows a page and highlights its button; a key that names no page is ignored.
  void Navigate(std::string_view key);
  // (UI) The `-show` names (see ParseShow).
  void NavigateTo(std::string_view name);
  // (UI) Rebuilds the tray menu; the first build also sets the grey icon.
  void BuildTray();
  // (UI) Sets the tray icon's dot and records it in tray_status.
  void SetTrayIcon(Status s);
  // (UI) Hides the sidebar's "Get started" while any drive exists.
  void RefreshWelcomeNav();
  // (UI) What a tray menu entry does.
  void TrayChosen(TrayAction a);
  // (UI) Redraws the drive rows.
  void RefreshDrives();
  // (UI) Runs `then` once the file manager setup is done when the drive
  // would be a Location (is_location, ensure_provider_ready); at once when
  // it would not.
  void WhenReadyFor(const config::Profile& p, std::function<void()> then);
  // (UI) Logs the error at error level as "ui" with `err`, then shows it.
  void ShowError(const Error& err);
  // The orderly stop, once: the live drives are stopped within one shared
  // limit, then the rclone daemon, then the app's context ends. Later calls
  // return at once.
  void Shutdown();
  // (UI) Shutdown, then the end of the main loop.
  void Quit();
  bool Stopped() const { return stopped_.load(); }

  // Follows the monitor's changes until the context ends: each one sets the
  // tray dot and the network line and redraws the drive rows, on the UI
  // thread. A state other than starting reached before it subscribed is shown first.
  void WatchHealth();

  const Tasks& BackgroundTasks() const { return tasks_; }

 private:
  friend Error Run(RunOptions opts, UiFactory make_ui);
  void StartBackground();
  void StartAutoMount();
  // Runs `f` on the UI thread after `d` unless the app stops first.
  void After(std::string name, Duration d, std::function<void()> f);

  const Duration shutdown_limit_;
  std::atomic<bool> stopped_{false};
  Tasks tasks_;
  std::mutex ui_mu_;   // over ui_ for Post
  Ui* ui_ = nullptr;   // set by Run while the window exists
};

}  // namespace velmora::app
