/*
 * Turns the stored profiles and the session tables into drive cards, and turns the user's actions
 * on a card into changed settings and calls through the links. The main lock guards the settings
 * and the tables keyed by label; it is taken for reading and storing, and errors, redraws and
 * tasks come after its release. Stopping and mounting run in background tasks, which hold a shared
 * pointer to this object, so it has to be owned by a shared_ptr before an action is called.
 */
#include "app/drives/drives.h"

#include <unistd.h>

#include <filesystem>

#include "drives/drives.h"

namespace velmora::app {

Drives::Drives(App& app, DriveLinks links, IconCache::Loader loader)
    : app_(app), links_(std::move(links)), icons_(app.icon_mu, app.log, std::move(loader)) {}

void Drives::SetView(DrivesView* view) {
  // The view is not owned. With a null view Refresh still builds the cards but shows them nowhere,
  // and OpenSettings returns at once.
  view_ = view;
  Refresh();
}

std::vector<DriveCard> Drives::Cards() {
  std::vector<DriveCard> cards;
  // The whole drawing holds the main lock; the network state and the image
  // cache are read under it (both may nest).
  std::lock_guard lk(app_.mu);
  const health::State net = app_.HealthState();
  for (const config::Profile& p : app_.cfg.profiles) {
    sessions::DriveStatus st = sessions::StatusLocked(app_, p);
    auto busy = app_.busy.find(p.label);
    std::string host;
    // Only a label with a session has a host to ask for; otherwise the host stays empty.
    if (auto s = app_.sess.find(p.label); s != app_.sess.end() && links_.host) host = links_.host(s->second);
    std::string dir = links_.location_dir ? links_.location_dir(p.label) : "";
    // The mount check runs only for a Location whose folder is known, so a volume or a stopped
    // drive passes false here.
    const bool mounted = st.state == sessions::DriveState::kLocation && !dir.empty() && links_.location_mounted &&
                         links_.location_mounted(dir);
    DriveCard c;
    // A label without an entry in the busy table counts as not busy.
    c.row = MakeDriveRow(st, busy != app_.busy.end() && busy->second, host, dir, mounted, net, app_.cfg);
    c.picture = ProfileImage(icons_, c.row.profile, c.row.status, kCardPicture);
    cards.push_back(std::move(c));
  }
  return cards;
}

void Drives::Refresh() {
  // Cards has released the main lock by the time it returns, so the view is called without it.
  std::vector<DriveCard> cards = Cards();
  if (view_) view_->ShowDrives(cards);
}

void Drives::AddDemo() {
  config::Profile p = config::Default();
  p.label = "Demo Drive";
  Error saved;
  {
    std::unique_lock lk(app_.mu);
    for (const config::Profile& have : app_.cfg.profiles) {
      if (have.label == p.label) {
        // ShowError is called with the main lock released, here as after the save below.
        lk.unlock();
        app_.ShowError(Error::New("the demo drive already exists"));
        return;
      }
    }
    // The check above saw only app_.cfg; the config handed to this function is searched again
    // before the profile is added.
    saved = app_.SaveSettings([&](config::Config& c) {
      for (const config::Profile& have : c.profiles)
        if (have.label == p.label) return;  // another process added it meanwhile
      c.profiles.push_back(p);
      c.profiles_null = false;
    });
  }
  if (saved) app_.ShowError(saved);
  app_.RefreshDrives();
  app_.Go("start demo drive", [self = shared_from_this(), p] {
    if (self->links_.start_session) self->links_.start_session(p, false);
  });
}

void Drives::RemoveDrive(const config::Profile& p) {
  // The session is stopped before its remote and its profile go, so the drive is not left running
  // on deleted settings.
  if (links_.stop_session_by_label) links_.stop_session_by_label(p.label, true);
  // Only an rclone drive with a remote of its own loses it; a remote is left alone when the
  // profile names an account.
  if (p.backend == "rclone" && !p.remote.empty() && p.account.empty() && links_.delete_remote) {
    if (Error e = links_.delete_remote(app_.ctx, p.remote)) app_.log.Warn("remove remote", {{"err", e}});
  }
  // The label is copied because the posted function can run after p, a reference, is gone.
  app_.Post([self = shared_from_this(), label = p.label] {
    Error saved;
    {
      std::lock_guard lk(self->app_.mu);
      self->app_.last_err.erase(label);
      self->app_.retry_at.erase(label);
      self->app_.failures.erase(label);
      saved = self->app_.SaveSettings([&](config::Config& c) {
        std::erase_if(c.profiles, [&](const config::Profile& x) { return x.label == label; });
      });
    }
    if (saved) self->app_.ShowError(saved);
    self->app_.RefreshDrives();
    if (self->links_.refresh_accounts) self->links_.refresh_accounts();
  });
}

void Drives::Forget(const config::Profile& p) {
  app_.Go("remove drive", [self = shared_from_this(), p] { self->RemoveDrive(p); });
}

void Drives::Remount(const config::Profile& p) {
  // The profile is captured by value since ensure_provider_ready may call this much later; the
  // remount itself then runs in a task.
  auto go = [self = shared_from_this(), p] {
    self->app_.Go("remount", [self, p] {
      if (self->links_.remount) self->links_.remount(p, false);
    });
  };
  if (links_.ensure_provider_ready) links_.ensure_provider_ready(p, go);
  else go();
}

DriveEdit Drives::EditFor(const config::Profile& p) {
  DriveEdit e;
  e.profile = p;
  config::Config cfg = app_.Settings();
  if (auto a = cfg.Account(p.account)) e.details = a->Subtitle() + "\n";
  Result<std::string> mp = drives::MountPoint(p);
  e.details += SourceOf(p) + "\n" + (mp.ok() ? *mp : "");
  e.read_only_row = p.backend != "demo";
  e.locations = links_.use_provider && links_.use_provider();
  return e;
}

void Drives::OpenSettings(const config::Profile& p) {
  if (!view_) return;
  // The profile as opened is kept beside the edited one, because its label is what finds the
  // stored profile after a rename.
  view_->EditDrive(EditFor(p), [self = shared_from_this(), p](const config::Profile& edited,
                                                               std::shared_ptr<FormAnswer> dialog) {
    self->Save(p, edited, std::move(dialog));
  });
}

void Drives::Save(const config::Profile& old_p, const config::Profile& new_p, std::shared_ptr<FormAnswer> dialog) {
  Error bad;
  {
    std::lock_guard lk(app_.mu);
    bad = ValidateLabel(app_.cfg, new_p.label, old_p.label);
  }
  if (bad) {
    dialog->Problem("Name", bad.message());
    return;
  }
  dialog->Close();
  ApplySettings(old_p, new_p);
}

void Drives::ApplySettings(const config::Profile& old_p, const config::Profile& new_p) {
  bool live = false, hide_icons = false;
  Error saved;
  {
    std::lock_guard lk(app_.mu);
    // Read together with the save under one lock, before the restart task stops the session;
    // PlanApply needs the state from before the stop.
    live = app_.sess.count(old_p.label) > 0;
    hide_icons = app_.cfg.hide_finder_icons;
    // These tables are keyed by label, so a rename would leave the old name's error, retry time
    // and failure count behind.
    if (old_p.label != new_p.label) {
      app_.last_err.erase(old_p.label);
      app_.retry_at.erase(old_p.label);
      app_.failures.erase(old_p.label);
    }
    saved = app_.SaveSettings([&](config::Config& c) {
      for (config::Profile& p : c.profiles)
        if (p.label == old_p.label) p = new_p;
    });
  }
  if (saved) app_.ShowError(saved);
  app_.RefreshDrives();
  app_.SetTrayIcon(StatusFor(app_.HealthState()));
  // A renamed drive's old mount folder, made by Velmora under ~/Mounts, goes
  // once nothing is mounted there (rmdir refuses a folder in use or not empty).
  auto drop_old_folder = [old_p, new_p] {
    // A folder the user chose is never removed, nor one that the new profile now names as its own
    // mount folder.
    if (old_p.label == new_p.label || !old_p.mount_dir.empty()) return;
    if (auto dir = drives::MountPoint(old_p); dir && (new_p.mount_dir != *dir)) (void)::rmdir(dir->c_str());
  };
  ApplyPlan plan = PlanApply(old_p, new_p, live, hide_icons);
  if (!plan.restart) {
    drop_old_folder();
    return;
  }
  app_.Go("restart drive", [self = shared_from_this(), old_p, new_p, plan, drop_old_folder] {
    // The order matters: rmdir can only succeed once the old session has let go of the folder, and
    // the new mount comes last. Renaming a live "Team" to "Team 2" stops "Team" with forget set,
    // drops its folder, then mounts "Team 2" not quietly.
    if (self->links_.stop_session_by_label) self->links_.stop_session_by_label(old_p.label, plan.forget);
    drop_old_folder();
    if (self->links_.remount) self->links_.remount(new_p, plan.quiet);
  });
}

Error Drives::ChooseImage(const std::string& path) {
  // Without this a path that failed once would keep failing from the cache, even after the file
  // was repaired.
  icons_.Forget(path);
  if (icons_.Load(path)) return {};
  return Error::New(std::filesystem::path(path).filename().string() + " is not a usable .icns or .png image");
}

branding::Picture Drives::Picture(const config::Profile& p, Status s, int size) {
  return ProfileImage(icons_, p, s, size);
}

Result<std::string> Drives::Icns(const config::Profile& p) { return ProfileICNS(icons_, p); }

}  // namespace velmora::app
