/*
 * Turns a drive profile into a live session and back. StartSession claims the label in app_.busy,
 * MountProfile picks a road and builds the session, Keep enters it into app_.sess, and StopSession
 * undoes it. AutoMount and WatchTick reach that path through Remount, in tasks of their own. The
 * App's tables are used under app_.mu, which is released before a drive is mounted, checked or
 * stopped, so that work runs on copies. Token sources sit under app_.tok_mu and the daemon under
 * app_.rc_mu, and neither lock is taken here while mu is held.
 */
#include "app/sessions/sessions.h"

#include <set>
#include <vector>

#include "app/sessions/finder_setup.h"
#include "base/text.h"
#include "branding/branding.h"
#include "finder/icns.h"
#include "finder/volume_icon.h"
#include "graphfs/graphfs.h"
#include "rclone/program.h"
#include "vfs/memvfs/memvfs.h"

namespace velmora::app::sessions {

namespace {

// The Finder icon's side in pixels, before the ICNS sizes are made from it.
constexpr int kIconSide = 512;

}  // namespace

// Both errors arrive wrapped: PreflightRclone gives ErrAccountRemoved as the cause of a longer
// text and puts a failed check inside "... is not reachable". The match therefore depends on those
// wrappers keeping the cause.
bool Lasting(const Error& err) { return Is(err, rclone::ErrNotInstalled) || Is(err, ErrAccountRemoved); }

Error MountError(const std::string& label, const Error& err) { return Errorf("mount {}: {}", Quote(label), err); }

Result<std::string> ProfileIcns(const config::Profile& p) {
  if (!p.icon_file.empty()) {
    // The load error is dropped on purpose of the fallback: an image that cannot be read costs the
    // drive its custom look, and the glyph below is drawn instead.
    if (auto loaded = finder::LoadIconFile(p.icon_file); loaded.ok()) return std::move(loaded->icns);
  }
  branding::Picture pic = branding::Image(p.icon, branding::Colour(p.colour), branding::Status::kNone, kIconSide);
  return finder::ICNS(pic.Straight());
}

// ports_ is declared before graph_url_ in the class, so the address is read from the member after
// the move and not from the emptied argument.
Sessions::Sessions(App& app, Ports ports)
    : app_(app),
      ports_(std::move(ports)),
      graph_url_(ports_.graph_url.empty() ? graph::DefaultBaseURL() : ports_.graph_url),
      http_(std::make_shared<net::HttpClient>()) {}

// Once the app has stopped, f is dropped without running, so it must not be the only place that
// finishes some work. The closures passed here hold the App by reference and the rest by copy.
void Sessions::Post(std::function<void()> f) {
  if (app_.Stopped()) return;
  app_.Post(std::move(f));
}

void Sessions::PostRefresh() {
  Post([&app = app_] { app.RefreshDrives(); });
}

bool Sessions::UseProvider() {
  std::string integration;
  {
    std::lock_guard lk(app_.mu);
    integration = app_.cfg.integration;
  }
  // The tool's presence is asked only when the settings leave the choice open.
  config::Config c;
  // A throwaway Config carrying just this setting lets the config's own rule decide the open case,
  // after mu has been released.
  c.integration = integration;
  if (integration == "nfs") return false;
  if (integration == "provider") return true;
  return c.UseProvider(ports_.locations->Available());
}

bool LocationBackend(const config::Profile& p) { return p.backend == "graph" || p.backend == "rclone"; }

// The backend is tested first, so a demo drive never causes the helper tool to be looked for.
bool Sessions::IsLocation(const config::Profile& p) { return LocationBackend(p) && UseProvider(); }

void Sessions::StartSession(const config::Profile& p, bool quiet) {
  const std::string label = p.label;
  {
    std::lock_guard lk(app_.mu);
    // The test and the claim share one lock, so of two callers racing for the same label one
    // returns here and the other mounts.
    if (app_.sess.count(label) || app_.busy[label]) return;
    app_.busy[label] = true;
  }
  PostRefresh();
  Error err = MountProfile(p);
  {
    std::lock_guard lk(app_.mu);
    // The claim ends under the same lock that records the outcome, so the watchdog cannot find the
    // label idle with the previous attempt's retry time.
    app_.busy.erase(label);
    if (err) {
      app_.last_err[label] = err.message();
      // The count rises before the wait is chosen: a first failure gives n = 1 and 10 s, a third
      // gives n = 3 and 60 s. A lasting failure, or a drive remounted by hand, leaves last_err
      // alone as the record.
      if (p.AutoRemount() && !Lasting(err)) {
        int n = ++app_.failures[label];
        app_.retry_at[label] = app_.clock->Now() + Backoff(n);
      }
    } else {
      app_.last_err.erase(label);
      app_.retry_at.erase(label);
      app_.failures.erase(label);
    }
  }
  if (err) {
    app_.log.Error("mount failed", {{"label", label}, {"quiet", quiet}, {"err", err}});
    if (!quiet) {
      Error shown = MountError(label, err);
      Post([&app = app_, shown] { app.ShowError(shown); });
    }
  }
  PostRefresh();
}

mount::Options Sessions::MountOptions(const config::Profile& p) const {
  mount::Options o;
  o.label = p.label;
  o.dir = p.mount_dir;
  o.read_only = p.read_only;
  o.logger = app_.log;
  return o;
}

// The Gate wraps the drive's tree and the icon overlay goes over the Gate, so the icon files are
// layered on top and not part of what the Gate guards.
Result<std::shared_ptr<AttachedVolume>> Sessions::MountOwn(std::shared_ptr<vfs::FS> fs, const config::Profile& p) {
  auto gate = std::make_shared<vfs::Gate>();
  gate->fs = std::move(fs);
  // The monitor is looked up on each call, not captured at mount time. Without one the empty Error
  // means ready.
  gate->ready = [&app = app_]() -> Error { return app.mon ? app.mon->Ready() : Error(); };
  gate->allow_metadata = true;
  return ports_.volumes->MountFs(app_.ctx, WithFinderIcon(gate, p), MountOptions(p));
}

Error Sessions::MountProfile(const config::Profile& p) {
  Session s;
  s.profile = p;
  // Asked before the backends, because graph and rclone profiles fit both this road and the volume
  // roads below.
  if (IsLocation(p)) {
    if (Error e = RegisterLocation(p)) return e;
    s.location = true;
  } else if (p.backend == "graph") {
    if (Error e = Preflight(p)) return e;
    rclone::TokenFunc token = TokenFor(p.account);
    auto fs = graphfs::New(token, p.drive_id, p.path, app_.log, graph_url_);
    auto m = MountOwn(fs, p);
    if (!m.ok()) return m.error();
    s.mount = std::move(*m);
  } else if (p.backend == "rclone") {
    if (Error e = PreflightRclone(p)) return e;
    auto road = ports_.rclone->Road(app_.ctx);
    if (!road.ok()) return road.error();
    if (*road == rclone::Road::kMount) {
      // No NFS server in this rclone: its own FUSE mount, a volume like the others.
      auto m = ports_.rclone->Mount(app_.ctx, p.RemotePath(), MountOptions(p));
      if (!m.ok()) return m.error();
      s.mount = std::move(*m);
    } else {
      auto server = ports_.rclone->Serve(app_.ctx, p.RemotePath(), p.read_only, app_.log);
      if (!server.ok()) return server.error();
      auto m = ports_.volumes->MountPort(app_.ctx, (*server)->Port(), MountOptions(p));
      if (!m.ok()) {
        // The server already runs when the attach fails and s does not own it yet, so nobody else
        // would stop it. A failed stop is only logged, and the caller gets the attach error.
        if (Error e = (*server)->Stop()) app_.log.Warn("stop rclone", {{"label", p.label}, {"err", e}});
        return m.error();
      }
      s.server = std::move(*server);
      s.mount = std::move(*m);
    }
  } else {
    auto m = MountOwn(ports_.demo ? ports_.demo() : memvfs::Demo(), p);
    if (!m.ok()) return m.error();
    s.mount = std::move(*m);
  }
  // A Location's folder exists only once the host shows it ("Enable here"):
  // the host keeps its bookmark, exactly while it is there.
  const std::string place = s.location ? std::string() : s.Dir();
  // Keep takes s by move, which is why the folder was copied out first. The bookmark is added only
  // after Keep accepts the session, so a drive stopped because of a quit gets none.
  if (Error e = Keep(std::move(s))) return e;
  if (ports_.sidebar && !place.empty())
    if (Error e = ports_.sidebar->Add(place, p.label)) app_.log.Warn("sidebar", {{"label", p.label}, {"err", e}});
  return {};
}

Error Sessions::Keep(Session s) {
  {
    std::lock_guard lk(app_.mu);
    // The session is moved only on this branch, so s is still whole for the log line and the stop
    // below.
    if (!app_.Stopped()) {
      app_.sess[s.profile.label] = std::move(s);
      return {};
    }
  }
  // The app quit while the drive was mounting: its shutdown did not see it.
  app_.log.Info("app quit while the drive was mounting; stopping it", {{"label", s.profile.label}});
  // A background context gives the stop its full 15 s even when app_.ctx has already ended.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStopLimit);
  StopSession(ctx, s, false);
  cancel();
  return Error::New("the app quit while the drive was mounting");
}

Result<graph::Client> Sessions::GraphClient(const std::string& token) const {
  graph::Client c;
  c.token = token;
  c.base = graph_url_;
  c.http = http_;
  c.timeout = kGraphHttpLimit;
  return c;
}

// Each else-if runs its step only when the one before succeeded, and the token declared in one
// condition stays in scope for the drive request in the next. All outcomes meet at the single
// cancel.
Error Sessions::Preflight(const config::Profile& p) {
  auto [ctx, cancel] = WithTimeout(app_.ctx, kPreflightLimit);
  std::string remote;
  {
    std::lock_guard lk(app_.mu);
    remote = app_.cfg.RemoteFor(p.account);
  }
  Error err;
  if (remote.empty()) {
    err = Error::New("its Microsoft account is signed out");
  } else if (auto token = TokenFor(p.account)(ctx); !token.ok()) {
    err = Errorf("sign-in: {}", token.error());
  } else if (auto drive = GraphClient(*token)->GetDrive(ctx, p.drive_id); !drive.ok()) {
    err = Errorf("Microsoft 365 is not reachable: {}", drive.error());
  }
  cancel();
  return err;
}

// An account id that the settings no longer know ends the check before rclone is asked anything.
// An empty id passes, and the port's Check alone decides.
Error Sessions::PreflightRclone(const config::Profile& p) {
  std::optional<config::Account> account;
  {
    std::lock_guard lk(app_.mu);
    account = app_.cfg.Account(p.account);
  }
  // The removed account's kind is recorded nowhere any more: both kinds of
  // an rclone drive are named.
  if (!p.account.empty() && !account)
    return Error::WithCause(
        fmt::format("its {} or {} account was removed", config::KindName("google"), config::KindName("s3")),
        ErrAccountRemoved);
  std::string kind = account ? account->KindOf() : "microsoft";
  auto [ctx, cancel] = WithTimeout(app_.ctx, kRcloneCheckLimit);
  Error e = ports_.rclone->Check(ctx, p.RemotePath());
  cancel();
  if (e) return Errorf("{} is not reachable: {}", config::KindName(kind), e);
  return {};
}

std::shared_ptr<vfs::FS> Sessions::WithFinderIcon(std::shared_ptr<vfs::FS> fs, const config::Profile& p) {
  {
    std::lock_guard lk(app_.mu);
    if (app_.cfg.hide_finder_icons) return fs;
  }
  auto icns = ports_.icns ? ports_.icns(p) : ProfileIcns(p);
  // An icon that cannot be made is no reason to fail the mount: the drive is served without one.
  if (!icns.ok()) {
    app_.log.Warn("drive icon", {{"label", p.label}, {"err", icns.error()}});
    return fs;
  }
  return vfs::NewOverlay(std::move(fs), finder::VolumeIconFiles(std::move(*icns)));
}

Result<RcEndpoint> Sessions::EnsureRc(const Context& ctx) {
  // Held while the daemon starts, so a second Location registering at the same moment waits and
  // then asks again, instead of starting another daemon.
  std::lock_guard lk(app_.rc_mu);
  auto rc = ports_.rclone->Rc(ctx);
  if (!rc.ok()) return Errorf("rclone rc server: {}", rc.error());
  return rc;
}

Error Sessions::PublishToken(const Context& ctx, const std::string& remote) {
  // FreshToken gives the expiry along with the token, and the token file needs both. The sources
  // from TokenFor yield only the token text.
  auto token = ports_.rclone->FreshToken(ctx, remote);
  if (!token.ok()) return token.error();
  return ports_.locations->WriteToken(remote, token->access_token, token->expiry);
}

Error Sessions::RegisterLocation(const config::Profile& p) {
  auto [ctx, cancel] = WithTimeout(app_.ctx, kRegisterLimit);
  struct Release {
    // Calls the cancel function on every way out, including the many early returns below.
    CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  Locations& loc = *ports_.locations;
  bool changed = false;
  if (p.backend == "rclone") {
    // The check takes its own limit from app_.ctx, not from ctx, but the 90 s of the registration
    // are already running meanwhile.
    if (Error e = PreflightRclone(p)) return e;
    auto rc = EnsureRc(ctx);
    if (!rc.ok()) return rc.error();
    auto written = loc.WriteRcloneDrive(p.RemotePath(), *rc, p);
    if (!written.ok()) return written.error();
    changed = *written;
  } else {
    if (Error e = Preflight(p)) return e;
    std::string remote;
    {
      std::lock_guard lk(app_.mu);
      remote = app_.cfg.RemoteFor(p.account);
    }
    // The token file exists before the descriptor that names it.
    if (Error e = PublishToken(ctx, remote)) return Errorf("publish token: {}", e);
    auto written = loc.WriteDrive(remote, p);
    if (!written.ok()) return written.error();
    changed = *written;
  }
  std::optional<provider::Domain> domain = loc.Find(ctx, p.label);
  if (!domain) {
    if (Error e = loc.Add(ctx, p.label)) return e;
    // Add reports only an error, so the domain is looked up again to learn whether it is enabled.
    // If it is still not found, nothing is recorded in app_.domains and the Enable prompt is
    // posted all the same.
    domain = loc.Find(ctx, p.label);
    app_.log.Info("location registered", {{"label", p.label}, {"dir", loc.Dir(p.label)}});
  } else if (changed) {
    // The domain stays registered when the re-import fails, so that is logged and the registration
    // still succeeds.
    if (Error e = loc.Reimport(ctx, p.label))
      app_.log.Warn("re-import location", {{"label", p.label}, {"err", e}});
    else
      app_.log.Info("location re-imported after source change", {{"label", p.label}});
  }
  if (domain) {
    std::lock_guard lk(app_.mu);
    app_.domains[p.label] = *domain;
  }
  if (Error e = loc.Present()) app_.log.Warn("show locations", {{"label", p.label}, {"err", e}});
  if (!domain || !domain->enabled) {
    app_.log.Info("location needs Enable in Finder", {{"label", p.label}});
    Post([&app = app_, p] {
      if (app.finder_setup) app.finder_setup->PromptEnableLocation(p);
    });
  }
  return {};
}

void Sessions::PublishTokens() {
  // A set, so two live drives of one account lead to one publication per tick.
  std::set<std::string> remotes;
  {
    std::lock_guard lk(app_.mu);
    for (const auto& [label, s] : app_.sess)
      if (s.location && s.profile.backend == "graph") remotes.insert(app_.cfg.RemoteFor(s.profile.account));
  }
  for (const std::string& remote : remotes) {
    if (remote.empty()) continue;
    // Each remote gets its own 30 s, so one that hangs cannot use up the time of the next.
    auto [ctx, cancel] = WithTimeout(app_.ctx, kPublishLimit);
    Error e = PublishToken(ctx, remote);
    cancel();
    if (e) app_.log.Warn("token refresh for Locations", {{"remote", remote}, {"err", e}});
  }
}

void Sessions::RefreshProviderTokens() {
  while (true) {
    // Sleeping first is enough because RegisterLocation has already published the token. The
    // context is tested after the sleep, so no tick starts once the app is ending.
    app_.clock->Sleep(app_.ctx, kTokenPeriod);
    if (app_.ctx.Done()) return;
    PublishTokens();
  }
}

void Sessions::WatchTick(health::Time now) {
  std::vector<Session> lost;
  std::vector<config::Profile> due;
  {
    std::lock_guard lk(app_.mu);
    for (auto it = app_.sess.begin(); it != app_.sess.end();) {
      std::string dir = it->second.Dir();
      // A Location has an empty folder here and is not watched. A volume stays only while its
      // folder is a mount point and its mount still serves.
      if (dir.empty() || (ports_.volumes->IsMountPoint(dir) && it->second.mount->Serving())) {
        ++it;
        continue;
      }
      // Set ahead of the second loop, which runs in this same tick: now is earlier than now + 5 s,
      // so the drive is not due before a later tick.
      if (it->second.profile.AutoRemount()) app_.retry_at[it->first] = now + kLostRetry;
      lost.push_back(std::move(it->second));
      it = app_.sess.erase(it);
    }
    for (const config::Profile& p : app_.cfg.profiles) {
      if (!p.AutoRemount() || app_.busy[p.label] || app_.sess.count(p.label)) continue;
      // A drive of an account that is gone (or has no sign-in) waits for the user.
      if (!p.account.empty()) {
        auto account = app_.cfg.Account(p.account);
        // The retry time is left in place, so the drive becomes due by itself once the account has
        // a sign-in again.
        if (!account || app_.cfg.RemoteFor(p.account).empty()) continue;
      }
      auto at = app_.retry_at.find(p.label);
      // A retry time equal to now counts as due.
      if (at == app_.retry_at.end() || now < at->second) continue;
      // Erased before the task starts, so the next tick does not launch a second one. A failed
      // attempt sets a new time.
      app_.retry_at.erase(at);
      due.push_back(p);
    }
  }
  for (const Session& s : lost) {
    app_.log.Info("drive disappeared", {{"label", s.profile.label}, {"auto_remount", s.profile.AutoRemount()}});
    auto [ctx, cancel] = WithTimeout(Context::Background(), kLostStopLimit);
    StopSession(ctx, s, false);
    cancel();
  }
  if (!lost.empty()) PostRefresh();
  for (const config::Profile& p : due) {
    app_.log.Info("re-mounting automatically", {{"label", p.label}});
    // The task holds a shared pointer to this object, which keeps it alive until the re-mount has
    // ended.
    app_.Go("re-mount " + p.label, [self = shared_from_this(), p] { self->Remount(p, true); });
  }
}

void Sessions::WatchMounts() {
  while (true) {
    app_.clock->Sleep(app_.ctx, kWatchPeriod);
    if (app_.ctx.Done()) return;
    WatchTick(app_.clock->Now());
  }
}

void Sessions::AutoMount(const std::function<bool(const config::Profile&)>& which) {
  std::vector<config::Profile> profiles;
  {
    std::lock_guard lk(app_.mu);
    profiles = app_.cfg.profiles;
  }
  // Each drive in a task of its own: one slow to start holds up no other.
  for (const config::Profile& p : profiles) {
    if (app_.ctx.Done()) return;
    if (p.auto_mount && (!which || which(p)))
      app_.Go("mount " + p.label, [self = shared_from_this(), p] { self->Remount(p, true); });
  }
}

void Sessions::Remount(const config::Profile& p, bool quiet) {
  // Must come first, since StartSession ignores a label that is still in sess. An unknown mount
  // point or a failed cleanup does not end the attempt, and StartSession records how the mount
  // itself goes.
  StopSessionByLabel(p.label, false);
  std::string dir;
  if (auto mp = ports_.volumes->MountPoint(p); mp.ok()) dir = *mp;
  if (Error e = ports_.volumes->Cleanup(p.label, dir, app_.log))
    app_.log.Warn("cleanup before re-mount", {{"label", p.label}, {"err", e}});
  StartSession(p, quiet);
}

void Sessions::StopSessionByLabel(const std::string& label, bool forget) {
  std::optional<Session> s;
  {
    std::lock_guard lk(app_.mu);
    if (auto it = app_.sess.find(label); it != app_.sess.end()) {
      // Taken out of sess under the lock, so when two stops race only one of them gets the
      // session.
      s = std::move(it->second);
      app_.sess.erase(it);
    }
  }
  if (!s) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStopLimit);
  StopSession(ctx, *s, forget);
  cancel();
  PostRefresh();
}

void Sessions::StopSessionsFor(const std::string& account_id) {
  // The labels are collected first because StopSessionByLabel takes mu itself and erases from the
  // map this loop walks.
  std::vector<std::string> labels;
  {
    std::lock_guard lk(app_.mu);
    for (const auto& [label, s] : app_.sess)
      if (s.profile.account == account_id) labels.push_back(label);
  }
  for (const std::string& label : labels) StopSessionByLabel(label, true);
}

// Takes app_.mu for a forgotten Location, so callers must not hold it. The volume is unmounted
// before its server stops, because the server answers for the volume until then.
void Sessions::StopSession(const Context& ctx, const Session& s, bool forget) {
  const std::string& label = s.profile.label;
  // A Location the host keeps showing keeps its bookmark; a forgotten one
  // goes (the host drops it too as it unmounts the folder).
  const std::string place = s.location ? (forget ? ports_.locations->Dir(label) : std::string()) : s.Dir();
  if (ports_.sidebar && !place.empty())
    if (Error e = ports_.sidebar->Remove(place)) app_.log.Warn("sidebar", {{"label", label}, {"err", e}});
  if (s.location && forget) {
    if (Error e = ports_.locations->Remove(ctx, label))
      app_.log.Warn("remove location", {{"label", label}, {"err", e}});
    else
      app_.log.Info("location removed", {{"label", label}});
    ports_.locations->RemoveDrive(label);
    std::lock_guard lk(app_.mu);
    app_.domains.erase(label);
  }
  if (s.mount) {
    if (Error e = s.mount->Unmount(ctx)) app_.log.Warn("unmount", {{"label", label}, {"err", e}});
  }
  if (s.server) {
    if (Error e = s.server->Stop()) app_.log.Warn("stop rclone", {{"label", label}, {"err", e}});
  }
}

void Sessions::ForgetState(const std::string& label) {
  std::lock_guard lk(app_.mu);
  app_.last_err.erase(label);
  app_.retry_at.erase(label);
  app_.failures.erase(label);
}

// The two locks are taken one after the other, never nested. Sources are cached by remote, not by
// account id, so accounts with the same remote share one.
rclone::TokenFunc Sessions::TokenFor(const std::string& account_id) {
  std::string remote;
  {
    std::lock_guard lk(app_.mu);
    remote = app_.cfg.RemoteFor(account_id);
  }
  std::lock_guard lk(app_.tok_mu);
  auto it = app_.tokens.find(remote);
  if (it != app_.tokens.end()) return it->second;
  rclone::TokenFunc f = ports_.rclone->TokenSource(remote);
  app_.tokens[remote] = f;
  return f;
}

// Drops only the cached entry: the next TokenFor makes a new source, while a copy handed to a
// mounted tree stays with it.
void Sessions::ForgetToken(const std::string& remote) {
  std::lock_guard lk(app_.tok_mu);
  app_.tokens.erase(remote);
}

Result<graph::Client> Sessions::ClientFor(const std::string& account_id) {
  // The client carries this one token as plain text and does not renew it, so ask for a new client
  // instead of keeping one for long.
  auto token = TokenFor(account_id)(app_.ctx);
  if (!token.ok()) return token.error();
  return GraphClient(*token);
}

}  // namespace velmora::app::sessions
