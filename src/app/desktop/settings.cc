/*
 * Works out what the Settings page shows and carries out its switches, reaching the system through
 * StartupPort. The file manager switches save under the app's main lock and then start one remount
 * task per live drive. The startup switches run their port call in a background task and post back
 * to the UI thread only on failure. The login toggle's state is read in the background and applied
 * on the UI thread, with toggle_mu_ guarding the callback both sides share. At start,
 * EnsureLoginItem registers a new bundle location and then refreshes that toggle.
 */
#include "app/desktop/settings.h"

#include "base/text.h"
#include "provider/agent.h"
#include "provider/domains.h"
#include "provider/platform/open_entry.h"
#include "provider/services.h"
#include "provider/system.h"
#include "update/feed.h"

namespace velmora::app {

namespace {

const char kNeedsBundle[] = "Needs the Velmora app bundle; this build runs as a bare binary.";

}  // namespace

StartupPort SystemStartup() {
  StartupPort p;
  p.tool_present = provider::Available;
  p.set_login_item = provider::SetLoginItem;
  // Trimmed because RefreshLoginToggle compares the whole answer, and a trailing line break would
  // make "enabled" count as off.
  p.login_status = [](const Context& ctx) { return std::string(TrimSpace(provider::LoginItem(ctx))); };
  p.service_installed = provider::ServiceInstalled;
  p.set_service = provider::SetService;
  p.bundle_path = [] { return provider::BundlePath(); };
  p.settings_path = config::Path;
  p.log_dir = config::LogDir;
  p.install_open_entry = []() -> Error {
    auto exe = provider::CurrentServices().executable();
    if (!exe) return exe.error();
    return provider::platform::InstallOpenEntry(*exe);
  };
  return p;
}

SettingsController::SettingsController(App& app, StartupPort port) : app_(app), port_(std::move(port)) {}

SettingsView SettingsController::View() {
  // One copy of the settings serves the whole view, so a change made meanwhile cannot mix old and
  // new values.
  const config::Config cfg = app_.Settings();
  const bool tool = port_.tool_present();
  // Only the installed app owns the login item and the service: a build
  // tree's program (which has the tool beside it too) leaves them alone.
  const bool installed = tool && !port_.bundle_path().empty();
  SettingsView v;
  v.locations.title = "Show drives as Locations";
  // Can be on while the row is disabled: with "provider" chosen and no tool, the switch shows the
  // choice but cannot be moved.
  v.locations.on = cfg.UseProvider(tool);
  v.locations.enabled = tool;
  v.locations.hint =
      tool ? "Drives appear as Locations in your file manager's sidebar, named exactly as labelled. Files "
             "download when opened. Off: drives are network volumes instead."
           : "Needs the Velmora app bundle (scripts/install); this build runs as a bare binary, so drives are "
             "network volumes.";
  v.finder_icons.title = "Show drive icons in the file manager";
  v.finder_icons.on = cfg.FinderIcons();
  v.finder_icons.hint =
      "Each drive's icon (built-in or your own image, set per drive) appears on its folder in the file manager's "
      "views. The sidebar keeps the file manager's own symbol for drives.";

  v.login.title = "Start at login";
  v.login.on = false;  // until RefreshLoginToggle has asked
  v.login.enabled = installed;
  v.login.hint = installed ? "Velmora starts in the background when you log in and mounts your drives. Shown in your "
                        "desktop's startup applications."
                      : kNeedsBundle;
  v.service.title = "Run as a background service";
  v.service.on = port_.service_installed();
  v.service.enabled = installed;
  v.service.hint = installed ? "Runs Velmora as a background service: it starts when you log in and is started again "
                          "if it ever fails, so your drives are always there. Quit from the system tray stops it "
                          "until the next login."
                        : kNeedsBundle;

  v.about = "Version " + app_.version +
            " · online-only drives for Microsoft 365 (SharePoint, Teams, OneDrive), Google Drive and S3 storage. "
            "Nothing is synced; Office documents open live.";
  v.site_url = update::SiteURL();
  v.site_host = update::SiteHost();
  auto settings = port_.settings_path();
  v.settings_line = "Settings: " + (settings.ok() ? *settings : std::string());
  auto logs = port_.log_dir();
  v.logs_line = "Logs: " + (logs.ok() ? *logs : std::string());
  v.uninstall = std::string("Removes the drives from ") + "the file manager" +
                ", the saved sign-ins, settings, logs and the app itself. Your files in the cloud are not touched.";
  return v;
}

void SettingsController::ChangeAndRemount(const std::function<void(config::Config&)>& change) {
  std::vector<config::Profile> live;
  Error err;
  {
    // Saving and copying the drives happen under one lock, so the list fits the moment of the
    // change. The lock is released before the error is shown and the tasks start.
    std::lock_guard lk(app_.mu);
    err = app_.SaveSettings(change);
    for (const auto& [label, s] : app_.sess) live.push_back(s.profile);
  }
  // The change stays in memory, and the drives follow it all the same.
  if (err) app_.ShowError(err);
  // Each task takes its own copy of the profile, since `live` is gone once this function returns.
  for (const config::Profile& p : live)
    app_.Go("remount " + p.label, [this, p] {
      if (app_.hooks.remount) app_.hooks.remount(app_, p, true);
    });
}

void SettingsController::SetIntegration(bool locations) {
  ChangeAndRemount([locations](config::Config& c) { c.integration = locations ? "provider" : "nfs"; });
}

void SettingsController::SetFinderIcons(bool on) {
  ChangeAndRemount([on](config::Config& c) { c.hide_finder_icons = !on; });
}

void SettingsController::RunSwitch(const char* what, bool on, std::function<Error(const Context&, bool)> change,
                                   std::function<void(bool)> put_back) {
  app_.Go(what, [this, on, change = std::move(change), put_back = std::move(put_back)] {
    // Derived from the app's context, so the call ends at the limit or when the app stops,
    // whichever comes first.
    auto [ctx, cancel] = WithTimeout(app_.ctx, kSwitchLimit);
    Error err = change(ctx, on);
    cancel();
    if (!err) return;
    app_.Post([this, err, on, put_back] {
      app_.ShowError(err);
      // Hands back the opposite of what was asked: a failed switch to on calls put_back(false). On
      // success nothing is posted and the switch stays where the user left it.
      if (put_back) put_back(!on);
    });
  });
}

void SettingsController::SetLoginItem(bool on, std::function<void(bool)> put_back) {
  RunSwitch("login item switch", on, port_.set_login_item, std::move(put_back));
}

void SettingsController::SetService(bool on, std::function<void(bool)> put_back) {
  RunSwitch("background service switch", on, port_.set_service, std::move(put_back));
}

void SettingsController::BindLoginToggle(std::function<void(bool on)> move) {
  std::lock_guard lk(toggle_mu_);
  move_login_ = std::move(move);
}

void SettingsController::RefreshLoginToggle() {
  {
    // Checked first, so the tool is not run when there is no switch to move. The lock is not held
    // during the query, which can take up to kSwitchLimit and would block BindLoginToggle.
    std::lock_guard lk(toggle_mu_);
    if (!move_login_) return;
  }
  if (!port_.tool_present() || port_.bundle_path().empty()) return;
  auto [ctx, cancel] = WithTimeout(app_.ctx, kSwitchLimit);
  std::string answer = port_.login_status(ctx);
  cancel();
  // Any other answer counts as off, including the empty one of a failed query.
  const bool on = answer == "enabled" || answer == "requiresApproval";
  app_.Post([this, on] {
    std::function<void(bool)> move;
    {
      std::lock_guard lk(toggle_mu_);
      // Read again here because the page may have bound another switch during the query. The copy
      // is called outside the lock, so a callback that binds again does not deadlock.
      move = move_login_;
    }
    if (move) move(on);
  });
}

void SettingsController::EnsureLoginItem() {
  const std::string bundle = port_.bundle_path();
  if (!port_.tool_present() || bundle.empty()) return;  // a bare build never takes the login item over
  // Comes before the location check, so the entry is written at each start from a bundle, not just
  // the first. A failure is logged and does not stop the registration.
  if (port_.install_open_entry)
    if (Error e = port_.install_open_entry()) app_.log.Warn("open live entry", {{"err", e}});
  {
    std::lock_guard lk(app_.mu);
    // A bundle that has moved no longer matches the recorded path and is registered again from its
    // new place.
    if (app_.cfg.login_item_app == bundle) return;
  }
  auto [ctx, cancel] = WithTimeout(app_.ctx, kSwitchLimit);
  // Runs without the main lock, since it may take as long as kSwitchLimit. Returning on failure
  // leaves the location unrecorded.
  Error err = port_.set_login_item(ctx, true);
  cancel();
  if (err) {
    app_.log.Warn("login item", {{"err", err}});
    return;
  }
  app_.log.Info("registered to open at login");
  {
    std::lock_guard lk(app_.mu);
    // Not reported: the next start registers again.
    (void)app_.SaveSettings([&](config::Config& c) { c.login_item_app = bundle; });
  }
  RefreshLoginToggle();
}

}  // namespace velmora::app
