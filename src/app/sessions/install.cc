/*
 * Connects the drive sessions and the file manager setup to the application's start-up. The
 * wrapped on_app builds Sessions and FinderSetup and stores them on the App; the hooks then
 * forward to those stored objects, so they may run only after on_app has.
 */
#include "app/sessions/finder_setup.h"
#include "app/sessions/sessions.h"

namespace velmora::app::sessions {

void Install(RunOptions& opts, std::function<Ports(App&)> make_ports,
             std::function<std::shared_ptr<SetupDialogs>(App&)> make_dialogs) {
  // The earlier callback is kept and runs last, so it already finds both objects on the App.
  auto before = std::move(opts.on_app);
  opts.on_app = [before, make_ports, make_dialogs](App& app) {
    auto s = std::make_shared<Sessions>(app, make_ports(app));
    app.sessions = s;
    // Built after Sessions because it shares the Locations port that Sessions uses.
    app.finder_setup = std::make_shared<FinderSetup>(
        app, s->PortsInUse().locations, [&app] { return app.sessions->UseProvider(); }, make_dialogs(app));
    if (before) before(app);
  };
  Hooks& h = opts.hooks;
  h.watch_mounts = [](App& app) { app.sessions->WatchMounts(); };
  h.refresh_provider_tokens = [](App& app) { app.sessions->RefreshProviderTokens(); };
  h.auto_mount = [](App& app, const std::function<bool(const config::Profile&)>& which) {
    app.sessions->AutoMount(which);
  };
  h.use_provider = [](App& app) { return app.sessions->UseProvider(); };
  h.is_location = [](App& app, const config::Profile& p) { return app.sessions->IsLocation(p); };
  h.ensure_provider_ready = [](App& app, std::function<void()> then) {
    app.finder_setup->EnsureProviderReady(std::move(then));
  };
  h.stop_session = [](const Context& ctx, App& app, const Session& s) { app.sessions->StopSession(ctx, s, false); };
}

}  // namespace velmora::app::sessions
