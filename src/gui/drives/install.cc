/*
 * Connects the drives logic to the running app and to the window. Install hooks into the creation
 * of the App and fills `drives` and `app_`; the page factory given out by AddPage reads both when
 * it runs, so the App has to exist by then for the page's buttons to work. SessionLinks turns the
 * logic's requests into calls on the App's sessions, the mount table and rclone. Install and
 * AddPage call shared_from_this, so the feature must already be owned by a shared_ptr.
 */
#include "gui/drives/install.h"

#include "app/sessions/sessions.h"
#include "gui/pictures.h"
#include "mount/mountinfo.h"
#include "rclone/remotes.h"

namespace velmora::gui {

DrivesFeature::DrivesFeature(std::function<void()> refresh_accounts)
    : refresh_accounts_(std::move(refresh_accounts)) {}

// The links keep a plain pointer to the App, so the App must outlive them. `sessions` is looked up
// on each call, not once here; while it is null, starting, remounting and stopping do nothing and
// `use_provider` answers false.
app::DriveLinks SessionLinks(app::App& app) {
  app::App* a = &app;
  app::DriveLinks l;
  l.start_session = [a](const config::Profile& p, bool quiet) {
    if (a->sessions) a->sessions->StartSession(p, quiet);
  };
  l.remount = [a](const config::Profile& p, bool quiet) {
    if (a->sessions) a->sessions->Remount(p, quiet);
  };
  l.stop_session_by_label = [a](const std::string& label, bool forget) {
    if (a->sessions) a->sessions->StopSessionByLabel(label, forget);
  };
  l.use_provider = [a] { return a->sessions && a->sessions->UseProvider(); };
  l.ensure_provider_ready = [a](const config::Profile& p, std::function<void()> then) {
    a->WhenReadyFor(p, std::move(then));
  };
  l.host = [](const app::Session& s) { return s.mount ? s.mount->Host() : std::string(); };
  l.location_dir = [a](const std::string& label) {
    return a->sessions && a->sessions->PortsInUse().locations ? a->sessions->PortsInUse().locations->Dir(label) : "";
  };
  l.location_mounted = [](const std::string& dir) { return mount::FindMount(dir).has_value(); };
  l.delete_remote = [](const Context& ctx, const std::string& remote) { return rclone::DeleteRemote(ctx, remote); };
  return l;
}

void DrivesFeature::Install(app::RunOptions& opts) {
  auto self = shared_from_this();
  // The earlier hook is taken out before `on_app` is overwritten, and the new one calls it first;
  // otherwise it would be lost.
  auto before = std::move(opts.on_app);
  opts.on_app = [self, before](app::App& a) {
    if (before) before(a);
    app::DriveLinks links = SessionLinks(a);
    links.refresh_accounts = self->refresh_accounts_;
    self->drives = std::make_shared<app::Drives>(a, std::move(links));
    self->app_ = &a;
  };
}

std::function<Result<std::string>(const config::Profile&)> DrivesFeature::Icns() {
  // Held weakly, so the returned function does not keep the feature alive.
  return [weak = weak_from_this()](const config::Profile& p) -> Result<std::string> {
    auto self = weak.lock();
    if (self && self->drives) return self->drives->Icns(p);
    return app::sessions::ProfileIcns(p);
  };
}

void DrivesFeature::AddPage(QtUi& ui) {
  auto self = shared_from_this();
  ui.SetPage(app::kPageDrives, [self]() -> QWidget* {
    // The button actions hold the logic weakly and do nothing, or return an empty value, once it
    // is gone.
    std::weak_ptr<app::Drives> weak = self->drives;
    DrivesActions actions;
    app::App* a = self->app_;
    actions.add_drive = [a] {
      if (a) a->Navigate(app::kPageAdd);
    };
    actions.add_demo = [weak] {
      if (auto d = weak.lock()) d->AddDemo();
    };
    actions.remount = [weak](const config::Profile& p) {
      if (auto d = weak.lock()) d->Remount(p);
    };
    actions.forget = [weak](const config::Profile& p) {
      if (auto d = weak.lock()) d->Forget(p);
    };
    actions.settings = [weak](const config::Profile& p) {
      if (auto d = weak.lock()) d->OpenSettings(p);
    };
    actions.picture = [weak](const config::Profile& p, int size) {
      auto d = weak.lock();
      return d ? ToQImage(d->Picture(p, app::Status::kNone, size)) : QImage();
    };
    actions.choose_image = [weak](const std::string& path) {
      auto d = weak.lock();
      return d ? d->ChooseImage(path) : Error();
    };
    actions.show_error = [a](const Error& e) {
      if (a) a->ShowError(e);
    };
    self->page = new DrivesPage(std::move(actions));
    if (self->drives) self->drives->SetView(self->page);
    return self->page;
  });
  // Unlike the page's actions, this looks up `drives` at each call, so it can be registered before
  // the App is made.
  ui.OnRefreshDrives([self] {
    if (self->drives) self->drives->Refresh();
  });
  ui.OnDriveSettings([self](const config::Profile& p) {
    if (self->drives) self->drives->OpenSettings(p);
  });
}

}  // namespace velmora::gui
