/*
 * Joins the settings controller, the updater and the uninstall worker to the running App. Wire has
 * to be called before the app runs: it fills the hooks and wraps on_app, which later calls Attach
 * to build the controller and the updater. Until then app_, settings_ and updater_ are null, so
 * the other methods depend on that order. Update changes come back through RefreshUpdateUI to the
 * window layer and the tray, and the uninstall worker returns its texts to the UI thread by Post.
 */
#include "app/desktop/desktop.h"

#include "app/sessions/sessions.h"
#include "app/shell/instance.h"
#include "app/uninstall/helpers.h"
#include "app/uninstall/leftovers.h"
#include "app/uninstall/trash.h"
#include "base/files.h"
#include "drives/drives.h"
#include "provider/agent.h"
#include "provider/domains.h"
#include "provider/platform/open_entry.h"
#include "provider/platform/sidebar.h"
#include "provider/system.h"
#include "rclone/remotes.h"

namespace velmora::app {

Desktop::Desktop(DesktopOptions opts) : opts_(std::move(opts)) {
  StartupPort sys = SystemStartup();
  StartupPort& p = opts_.startup;
  // Each member is filled on its own, so a test can replace one call and keep the system's for the
  // rest. Later code such as InBundle calls them without testing for unset ones.
  if (!p.tool_present) p.tool_present = sys.tool_present;
  if (!p.set_login_item) p.set_login_item = sys.set_login_item;
  if (!p.login_status) p.login_status = sys.login_status;
  if (!p.service_installed) p.service_installed = sys.service_installed;
  if (!p.set_service) p.set_service = sys.set_service;
  if (!p.bundle_path) p.bundle_path = sys.bundle_path;
  if (!p.settings_path) p.settings_path = sys.settings_path;
  if (!p.log_dir) p.log_dir = sys.log_dir;
  if (!p.install_open_entry) p.install_open_entry = sys.install_open_entry;
}

void Desktop::Wire(const std::shared_ptr<Desktop>& d, RunOptions& opts) {
  Hooks& h = opts.hooks;
  // Each of these hooks holds a share of `d`, which keeps the Desktop alive as long as the options
  // do.
  h.update_loop = [d](App& a) { d->updater_->Loop(a.ctx); };
  h.run_update = [d](App&) { d->RunUpdate(); };
  h.ensure_login_item = [d](App&) { d->settings_->EnsureLoginItem(); };
  h.refresh_login_toggle = [d](App&) { d->settings_->RefreshLoginToggle(); };
  // The drive sessions do the remounts and the forgetting stops, where the app has them.
  if (!h.remount)
    h.remount = [](App& a, const config::Profile& p, bool quiet) {
      // Looked up when the hook runs, as the sessions may not exist when it is set.
      if (a.sessions) a.sessions->Remount(p, quiet);
    };
  if (!h.forget_session)
    h.forget_session = [](const Context& ctx, App& a, const Session& s) {
      if (a.sessions) a.sessions->StopSession(ctx, s, true);
    };
  // Moved out first because the next statement overwrites on_app. The caller's own callback runs
  // after Attach, so it can already use Settings() and UpdateLoop().
  auto before = std::move(opts.on_app);
  opts.on_app = [d, before](App& a) {
    d->Attach(a);
    if (before) before(a);
  };
}

void Desktop::Attach(App& app) {
  app_ = &app;
  settings_ = std::make_unique<SettingsController>(app, opts_.startup);
  // A copy of the given options; the members set below replace whatever the caller put there,
  // while the feed, download and other settings stay.
  UpdaterEnv env = opts_.update;
  env.version = app.version;
  env.log = app.log;
  App* a = &app;
  env.auto_update_on = [a] { return a->Settings().AutoUpdateOn(); };
  env.post = [a](std::function<void()> f) { a->Post(std::move(f)); };
  env.go = [a](std::string name, std::function<void()> f) { a->Go(std::move(name), std::move(f)); };
  env.refresh = [this] { RefreshUpdateUI(); };
  env.open_url = [this](const std::string& url) {
    // Read at call time, since the window layer may set its screens after Attach.
    if (screens_.open_url) screens_.open_url(url);
  };
  env.show_window = [a] { a->ShowWindow(); };
  env.quit = [a] { a->Quit(); };
  updater_ = std::make_unique<Updater>(std::move(env));
}

void Desktop::RefreshUpdateUI() {
  const UpdateView v = updater_->View();
  {
    // The lock covers just these two fields and is released before the drawing calls, so they may
    // take upd_mu themselves.
    std::lock_guard lk(app_->upd_mu);
    app_->upd.release = v.tray_version;
    app_->upd.busy = updater_->State().busy;
  }
  if (screens_.show_update) screens_.show_update(v);
  app_->BuildTray();
}

void Desktop::RunUpdate() { updater_->RunUpdate(app_->ctx); }

void Desktop::Later() { updater_->Later(); }

void Desktop::CheckNow() {
  app_->Go("update check", [this] { updater_->CheckForUpdates(app_->ctx, true); });
}

void Desktop::SetAutoUpdate(bool on) {
  Error err;
  {
    std::lock_guard lk(app_->mu);
    // The setting is stored inverted: switching on writes no_auto_update = false. SaveSettings
    // runs with `mu` held, and the error is shown only after its release.
    err = app_->SaveSettings([on](config::Config& c) { c.no_auto_update = !on; });
  }
  if (err) app_->ShowError(err);
  if (on) CheckNow();
}

std::string Desktop::VersionLine() const { return "You have version " + app_->version + "."; }

bool Desktop::AutoUpdateOn() const { return app_->Settings().AutoUpdateOn(); }

bool Desktop::InBundle() const { return !opts_.startup.bundle_path().empty(); }

UninstallEnv Desktop::SystemUninstall(App& app) {
  UninstallEnv env;
  env.log = app.log;
  App* a = &app;
  env.stop_drives = [a](const Context& ctx) {
    std::vector<Session> live;
    std::vector<config::Account> accounts;
    {
      std::lock_guard lk(a->mu);
      // Sessions are copied out and the map emptied under the lock, then stopped without it, so a
      // slow stop does not hold up others and the hook can take `mu` itself. The accounts are read
      // under the same lock, so both lists show one moment.
      for (auto& [label, s] : a->sess) live.push_back(s);
      a->sess.clear();
      accounts = a->cfg.accounts;
    }
    if (a->hooks.forget_session)
      for (const Session& s : live) a->hooks.forget_session(ctx, *a, s);
    return accounts;
  };
  // Every drive of the settings, live or not: a crash leaves its entries.
  env.sidebar_places = [a] {
    std::vector<std::string> dirs;
    std::lock_guard lk(a->mu);
    for (const config::Profile& p : a->cfg.profiles) {
      // One drive can add two entries, its mount point and its provider folder; whichever cannot
      // be determined is left out.
      if (auto dir = drives::MountPoint(p)) dirs.push_back(*dir);
      if (std::string dir = provider::Dir(p.label); !dir.empty()) dirs.push_back(dir);
    }
    return dirs;
  };
  env.remove_sidebar_entry = [](const std::string& dir) { return provider::platform::FileSidebar().Remove(dir); };
  env.tool_present = opts_.startup.tool_present();
  env.remove_locations = provider::RemoveAll;
  env.delete_remote = [](const Context& ctx, const std::string& r) { return rclone::DeleteRemote(ctx, r); };
  env.list_remotes = rclone::ListRemotes;
  env.set_login_item = provider::SetLoginItem;
  env.set_service = provider::SetService;
  env.remove_open_entry = provider::platform::RemoveOpenEntry;
  // The bundle path is read now, when the record is built, and not when the helpers are stopped.
  env.stop_helpers = [a, bundle = opts_.startup.bundle_path()](const Context& ctx) {
    {
      std::lock_guard lk(a->rc_mu);
      // A failed stop is only logged, so the remaining helpers are still stopped. The inner block
      // releases rc_mu before that.
      if (Error e = a->rc.Stop()) a->log.Warn("stop rclone rcd", {{"err", e}});
    }
    return StopHelpers(ctx, bundle);
  };
  env.runtime_dir = RuntimeDir;
  env.made_places = MadePlaces;
  env.home_as_found = HomeAsFoundPath();
  if (opts_.startup.bundle_path().empty()) {
    // A bare build leaves the installed app's login item and service alone.
    env.set_login_item = [](const Context&, bool) { return Error(); };
    env.set_service = [](const Context&, bool) { return Error(); };
  }
  env.settings_path = opts_.startup.settings_path;
  env.log_dir = opts_.startup.log_dir;
  env.cache_dir = files::UserCacheDir;
  env.state_dir = files::UserStateDir;
  env.home = files::HomeDir;
  env.mount_folders = [a] {
    std::vector<std::string> dirs;
    std::lock_guard lk(a->mu);
    for (const config::Profile& p : a->cfg.profiles)
      if (p.mount_dir.empty())
        if (auto dir = drives::MountPoint(p)) dirs.push_back(*dir);
    return dirs;
  };
  env.bundle = opts_.startup.bundle_path();
  env.trash = UserTrash;
  env.now = [] { return std::chrono::system_clock::now(); };
  return env;
}

void Desktop::RunUninstall(std::function<void(const std::string&)> label,
                           std::function<void(const std::vector<std::string>&)> done) {
  App* a = app_;
  // Built here on the calling thread, before the worker starts, so values such as the bundle path
  // are fixed by then.
  UninstallEnv env = opts_.uninstall ? opts_.uninstall(*a) : SystemUninstall(*a);
  // Set after the record is made, so it also replaces a label from opts_.uninstall. The text is
  // copied because the posted job may run after the worker has moved on.
  env.label = [a, label](const std::string& text) { a->Post([label, text] { label(text); }); };
  a->Go("uninstall", [a, env = std::move(env), done] {
    std::vector<std::string> problems = Uninstall(env);
    a->Post([done, problems] { done(problems); });
  });
}

void Desktop::FinishUninstall() {
  // Ends the context that the update loop and other tasks were given before the main loop is told
  // to quit.
  app_->cancel();
  app_->Quit();
}

}  // namespace velmora::app
