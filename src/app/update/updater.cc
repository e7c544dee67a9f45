/*
 * Looks for a newer release, downloads and applies it, and turns the progress into the texts and
 * flags a window shows. Loop calls CheckForUpdates repeatedly; a found release that may be
 * installed unattended goes through RunUpdate, which claims the attempt, to UpdateTask, which
 * downloads, applies and asks the app to quit. These steps meet in upd_, guarded by mu_, and View
 * works from a copy of it. Slow work and posted callbacks run with mu_ released, because a posted
 * or started function may run at once on the same thread and lock it again.
 */
#include "app/update/updater.h"

#include <time.h>

#include <cstdlib>

#include "base/files.h"
#include "base/text.h"
#include "update/apply.h"
#include "update/bundle.h"

namespace velmora::app {

namespace {

std::string LocalHourMinute() {
  time_t now = ::time(nullptr);
  struct tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}


// The same release in the same archive, as update::Held compares them.
bool SameRelease(const update::Release& a, const update::Release& b) {
  // Hex digests match whatever their letter case, so "AB12" equals "ab12"; the URL must match
  // exactly. The same version published with another archive therefore counts as a new release.
  return a.version == b.version && ToLower(a.asset.sha256) == ToLower(b.asset.sha256) && a.asset.url == b.asset.url;
}

}  // namespace

// Fills in the hooks the caller left empty. The defaults for post and go run their function
// inline, so with them an automatic install finishes inside CheckForUpdates. The hooks refresh,
// show_window, open_url and quit get no default and are tested where they are called.
Updater::Updater(UpdaterEnv env) : env_(std::move(env)) {
  if (!env_.clock) env_.clock = health::SystemTime();
  if (!env_.outcome) env_.outcome = [](const std::string& v) { return update::Outcome(v); };
  if (!env_.check) env_.check = update::Check;
  if (!env_.download) env_.download = update::Download;
  if (!env_.apply)
    env_.apply = [version = env_.version](const std::string& a, const update::Release& r, const log::Logger& l) {
      // The archive lies alone in the attempt's work folder, which Apply and
      // then the hand-over use and remove.
      return update::Apply(a, r, l, {.current = version, .work = files::Dir(a)});
    };
  if (!env_.can_apply) env_.can_apply = update::CanApply;
  if (!env_.download_folder) env_.download_folder = update::DownloadRoot;
  if (!env_.held) env_.held = update::Held;
  if (!env_.hold)
    env_.hold = [](const update::Release& r, const Error& why) { return update::Hold(r, why.message()); };
  if (!env_.local_time) env_.local_time = LocalHourMinute;
  if (!env_.auto_update_on) env_.auto_update_on = [] { return false; };
  if (!env_.post) env_.post = [](std::function<void()> f) { f(); };
  if (!env_.go) env_.go = [](std::string, std::function<void()> f) { f(); };
  upd_.status = IdleStatus();
}

std::string Updater::IdleStatus() {
  return "Checks " + update::SiteHost() + " for new versions when the app starts and every 12 hours.";
}

UpdaterState Updater::State() const {
  std::lock_guard lk(mu_);
  return upd_;
}

void Updater::Refresh() {
  if (env_.refresh) env_.post(env_.refresh);
}

void Updater::Loop(const Context& ctx) {
  update::UpdateOutcome o = env_.outcome(env_.version);
  if (!o.message.empty()) {
    env_.log.Info("update outcome", {{"ok", o.succeeded}, {"msg", o.message}});
    {
      std::lock_guard lk(mu_);
      upd_.outcome = o.message;
    }
    Refresh();
  }
  // The loop tests the context after each sleep, so one cancelled during the wait ends it without
  // another check.
  env_.clock->Sleep(ctx, kFirstCheck);
  while (!ctx.Done()) {
    CheckForUpdates(ctx, false);
    env_.clock->Sleep(ctx, kCheckInterval);
  }
}

void Updater::CheckForUpdates(const Context& ctx, bool manual) {
  {
    std::lock_guard lk(mu_);
    if (upd_.busy) return;
  }
  auto [cctx, cancel] = WithTimeout(ctx, kCheckTimeout);
  auto found = env_.check(cctx, env_.version);
  cancel();
  std::optional<update::Release> release;
  // Asked before mu_ is taken, so the hook does not run under the lock.
  const bool held_before = found && *found && env_.held(**found);
  bool held = false;
  {
    std::lock_guard lk(mu_);
    // A failed check changes just the status: a release found earlier stays on offer, together
    // with its held and failure state.
    if (!found) {
      upd_.status = "Could not check for updates: " + found.error().message();
      env_.log.Warn("update check", {{"err", found.error()}});
    } else if (*found) {
      release = **found;
      upd_.release = release;
      upd_.status = fmt::format("Version {} is available (released {}).", release->version, release->date);
      env_.log.Info("update available", {{"version", release->version}});
      // Held either by the stored note or by this run's own memory of the failure. The second
      // covers a failure that could not be noted.
      upd_.held = held_before || (upd_.failed && SameRelease(*upd_.failed, *release));
      if (!upd_.held) {
        upd_.failure.clear();
        upd_.failed.reset();
      }
    } else {
      upd_.release.reset();
      upd_.status = "You are up to date (checked " + env_.local_time() + ").";
      upd_.held = false;
      upd_.failure.clear();
      upd_.failed.reset();
    }
    held = upd_.held;
  }
  // A failed check leaves release empty, so an earlier offer is not installed on the strength of
  // it.
  bool install = found && release && env_.auto_update_on() && env_.can_apply();
  if (install && held) {
    env_.log.Info("not installing the update automatically: it failed before", {{"version", release->version}});
    install = false;
  }
  Refresh();
  if (install) {
    env_.log.Info("installing the update automatically", {{"version", release->version}});
    env_.post([this, ctx] { RunUpdate(ctx); });
  }
}

void Updater::RunUpdate(const Context& ctx) {
  update::Release r;
  {
    std::lock_guard lk(mu_);
    // Testing and setting busy under one lock lets a single attempt through when two calls come
    // together.
    if (!upd_.release || upd_.busy) return;
    if (!env_.can_apply()) {
      if (env_.open_url) env_.open_url(update::DownloadPageURL());
      return;
    }
    upd_.busy = true;
    // The attempt works on its own copy, since a check already under way can still replace
    // upd_.release.
    r = *upd_.release;
    upd_.status = fmt::format("Downloading Velmora {}…", r.version);
  }
  if (env_.refresh) env_.refresh();
  if (env_.show_window) env_.show_window();
  env_.go("update", [this, ctx, r] { UpdateTask(ctx, r); });
}

void Updater::UpdateTask(const Context& ctx, update::Release r) {
  health::Time last = Now();
  auto progress = [&](int64_t done, int64_t expected) {
    health::Time now = Now();
    // Limits how often the status changes, and skips an unknown size, which would also divide by
    // zero below. With 512 of 2048 bytes done the text says 25%.
    if (now - last < kProgressEvery || expected <= 0) return;
    last = now;
    {
      std::lock_guard lk(mu_);
      upd_.status = fmt::format("Downloading Velmora {}… {}%", r.version, done * 100 / expected);
    }
    Refresh();
  };
  // A new private work folder for this attempt, removed when it fails; after
  // a successful hand-over the script removes it.
  Result<std::string> work = env_.download_folder();
  // Each step runs if the one before succeeded; otherwise its error is carried along into path.
  if (work) {
    if (Error e = update::PrivateFolder(*work)) work = e;
  }
  if (work) work = files::MkdirTemp(*work, "velmora-update-");
  Result<std::string> path = work ? env_.download(ctx, r, *work, progress) : Result<std::string>(work.error());
  Error err = path.error();
  if (!err) {
    {
      std::lock_guard lk(mu_);
      upd_.status = fmt::format("Installing Velmora {}… the app restarts in a moment.", r.version);
    }
    Refresh();
    env_.log.Info("update downloaded and verified", {{"file", *path}, {"version", r.version}});
    err = env_.apply(*path, r, env_.log);
  }
  if (err) {
    // Here work is either this attempt's new folder or an error, so the shared download root is
    // not what gets removed.
    if (work) (void)files::RemoveAll(*work);
    // A cancelled attempt is not counted as a failure of the release, so it is not held and may be
    // installed automatically later.
    Error hold_err = ctx.Done() ? Error() : env_.hold(r, err);
    env_.log.Error("update failed", {{"version", r.version}, {"err", err}});
    if (hold_err)
      env_.log.Error("the failed update was not noted: it may be installed automatically again after a restart",
                     {{"version", r.version}, {"err", hold_err}});
    {
      std::lock_guard lk(mu_);
      upd_.busy = false;
      upd_.status = "Update failed: " + err.message();
      if (hold_err)
        upd_.status += fmt::format(". It could not be noted ({}), so Velmora may try it again after a restart; "
                                   "turn automatic updates off to prevent that.",
                                   hold_err.message());
      if (!ctx.Done()) {
        // Set even when hold failed, so this run does not retry the release by itself.
        upd_.held = true;
        upd_.failure = upd_.status;
        upd_.failed = r;
      }
    }
    Refresh();
    return;
  }
  // busy stays set after success, which keeps another check or update from starting before the app
  // quits.
  env_.clock->Sleep(ctx, kQuitDelay);
  if (env_.quit) env_.post(env_.quit);
}

void Updater::Later() {
  {
    std::lock_guard lk(mu_);
    // Remembers the version, not a plain flag: after 2.0.0 is dismissed, 2.1.0 brings the banner
    // back.
    if (upd_.release) upd_.dismissed = upd_.release->version;
    upd_.outcome.clear();
  }
  if (env_.refresh) env_.refresh();
}

UpdateView Updater::View() const {
  UpdaterState s = State();
  UpdateView v;
  v.status = s.status;
  if (!s.outcome.empty()) v.version_line = "You have version " + env_.version + ". " + s.outcome;
  v.update_visible = s.release.has_value();
  v.update_enabled = s.release && !s.busy;
  if (s.release) v.update_text = "Update to " + s.release->version;
  v.check_enabled = !s.busy;
  // The first matching case wins: a running update shows even if its version was dismissed, then a
  // held release, then a fresh offer, then the last outcome.
  if (s.busy && s.release) {
    v.banner_visible = true;
    v.banner_text = s.status;
  } else if (s.release && s.release->version != s.dismissed && s.held) {
    // Failed before: said where the offer was; Settings' button still tries it.
    v.banner_visible = true;
    // After a restart failure is empty, so the outcome read at start explains the held release,
    // and the general text serves when that is empty too.
    if (!s.failure.empty()) v.banner_text = s.failure;
    else if (!s.outcome.empty()) v.banner_text = s.outcome;
    else v.banner_text = fmt::format("The update to {} did not complete before. Try again from Settings.", s.release->version);
  } else if (s.release && s.release->version != s.dismissed) {
    v.banner_visible = true;
    v.banner_text = fmt::format("Velmora {} is available. You have {}.", s.release->version, env_.version);
    v.banner_button_visible = true;
  } else if (!s.outcome.empty()) {
    v.banner_visible = true;
    v.banner_text = s.outcome;
  }
  // Dismissing the banner does not clear this; the tray keeps naming the release.
  if (s.release && !s.busy) v.tray_version = s.release->version;
  return v;
}

}  // namespace velmora::app
