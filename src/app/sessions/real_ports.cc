/*
 * Implements the session ports on top of the mount, rclone and provider libraries. The classes are
 * thin adapters: they pass the call on, hand back the library's error unchanged, and wrap a mount
 * or server that succeeded in a handle of the interface type, which then owns it. SystemPorts puts
 * one set together for an App. Apart from the mount system, the App reference and the wrapped
 * handles, the adapters keep no state of their own.
 */
#include "app/sessions/real_ports.h"

#include "drives/drives.h"
#include "provider/services.h"
#include "provider/shared_folder.h"
#include "rclone/listing.h"
#include "rclone/serve.h"

namespace velmora::app::sessions {

namespace {

// Shares ownership of the mount, so the mount object lives at least as long as this handle.
// Detaching is explicit through Unmount; the class adds no destructor that would do it.
class MountedVolume : public AttachedVolume {
 public:
  explicit MountedVolume(std::shared_ptr<mount::Mount> m) : m_(std::move(m)) {}
  const std::string& Dir() const override { return m_->Dir(); }
  std::string Host() const override { return m_->Host(); }
  Error Unmount(const Context& ctx) override { return m_->Unmount(ctx); }

 private:
  std::shared_ptr<mount::Mount> m_;
};

// Attaching, the mount point check and the cleanup all go through the one sys_, so a system passed
// to SystemVolumes replaces the platform for these together.
class SystemVolumesImpl : public Volumes {
 public:
  explicit SystemVolumesImpl(std::shared_ptr<mount::System> sys) : sys_(std::move(sys)) {}

  Result<std::shared_ptr<AttachedVolume>> MountFs(const Context& ctx, std::shared_ptr<vfs::FS> fs,
                                                  const mount::Options& opts) override {
    return Wrap(mount::MountFS(ctx, std::move(fs), WithSystem(opts)));
  }
  Result<std::shared_ptr<AttachedVolume>> MountPort(const Context& ctx, int port,
                                                    const mount::Options& opts) override {
    return Wrap(mount::MountPort(ctx, port, WithSystem(opts)));
  }
  bool IsMountPoint(const std::string& dir) override { return sys_->IsMountPoint(dir); }
  Error Cleanup(const std::string& label, const std::string& dir, const log::Logger& log) override {
    return mount::Cleanup(label, dir, log, sys_);
  }
  Result<std::string> MountPoint(const config::Profile& p) override { return drives::MountPoint(p); }

 private:
  // Works on a copy, so the caller's options stay untouched. A system already set in them is
  // overridden by sys_.
  mount::Options WithSystem(mount::Options o) const {
    o.system = sys_;
    return o;
  }
  // The error is returned before the result is dereferenced, so a failed mount never becomes a
  // handle. The explicit shared_ptr to the base class gives Result exactly the type it holds.
  static Result<std::shared_ptr<AttachedVolume>> Wrap(Result<std::shared_ptr<mount::Mount>> m) {
    if (!m.ok()) return m.error();
    return std::shared_ptr<AttachedVolume>(std::make_shared<MountedVolume>(std::move(*m)));
  }

  std::shared_ptr<mount::System> sys_;
};

// Owns the running rclone server alone; the port is read from it on each call and is what
// MountPort needs to attach the volume.
class RcloneServer : public VolumeServer {
 public:
  explicit RcloneServer(std::unique_ptr<rclone::Server> s) : s_(std::move(s)) {}
  int Port() const override { return s_->port; }
  Error Stop() override { return s_->Stop(); }

 private:
  std::unique_ptr<rclone::Server> s_;
};

// A remote mounted by rclone itself.
class RcloneMountedVolume : public AttachedVolume {
 public:
  RcloneMountedVolume(std::unique_ptr<rclone::MountedRemote> m, std::string label)
      : m_(std::move(m)), label_(std::move(label)) {}
  const std::string& Dir() const override { return m_->Dir(); }
  // Shown under its label: rclone names the volume so.
  std::string Host() const override { return label_; }
  Error Unmount(const Context& ctx) override { return m_->Unmount(ctx); }
  bool Serving() const override { return m_->Serving(); }

 private:
  std::unique_ptr<rclone::MountedRemote> m_;
  std::string label_;
};

// Keeps a reference to the App for the remote-control daemon, so it must not outlive the App. The
// other methods call the rclone library without it.
class SystemRcloneImpl : public RcloneTools {
 public:
  explicit SystemRcloneImpl(App& app) : app_(app) {}

  Error Check(const Context& ctx, const std::string& remote_path) override {
    return rclone::CheckRemote(ctx, remote_path);
  }
  Result<rclone::Road> Road(const Context& ctx) override {
    // Examines rclone on every call and keeps only the road; nothing is cached here.
    auto found = rclone::Examine(ctx);
    if (!found.ok()) return found.error();
    return found->road;
  }
  Result<std::shared_ptr<AttachedVolume>> Mount(const Context& ctx, const std::string& remote_path,
                                                const mount::Options& opts) override {
    // The options are copied field by field between two unrelated types, so a new field in
    // mount::Options has no effect on rclone mounts until it is copied here too. The system is the
    // caller's own, whereas SystemVolumesImpl puts in its own.
    rclone::MountOptions mo;
    mo.label = opts.label;
    mo.dir = opts.dir;
    mo.read_only = opts.read_only;
    mo.logger = opts.logger;
    mo.system = opts.system;
    auto m = rclone::Mount(ctx, remote_path, mo);
    if (!m.ok()) return m.error();
    return std::shared_ptr<AttachedVolume>(std::make_shared<RcloneMountedVolume>(std::move(*m), opts.label));
  }
  Result<std::shared_ptr<VolumeServer>> Serve(const Context& ctx, const std::string& remote_path, bool read_only,
                                              const log::Logger& log) override {
    rclone::ServeOptions so;
    so.read_only = read_only;
    so.logger = log;
    auto s = rclone::Serve(ctx, remote_path, so);
    if (!s.ok()) return s.error();
    return std::shared_ptr<VolumeServer>(std::make_shared<RcloneServer>(std::move(*s)));
  }
  Result<RcEndpoint> Rc(const Context& ctx) VELMORA_REQUIRES(app_.rc_mu) override {
    auto rc = app_.rc.Get(ctx);
    if (!rc.ok()) return rc.error();
    return RcEndpoint{(*rc)->url, (*rc)->Auth()};
  }
  rclone::TokenFunc TokenSource(const std::string& remote) override { return rclone::TokenSourceFor(remote); }
  Result<rclone::Token> FreshToken(const Context& ctx, const std::string& remote) override {
    auto t = rclone::FreshToken(ctx, remote);
    if (!t.ok()) return t.error();
    // Only the token itself is passed on; whatever else the library's result carries is dropped.
    return t->token;
  }

 private:
  App& app_;
};

class SystemLocationsImpl : public Locations {
 public:
  bool Available() override { return provider::Available(); }
  provider::ExtensionState ExtensionEnabled(const Context& ctx) override { return provider::ExtensionEnabled(ctx); }
  Error EnableExtension(const Context& ctx) override { return provider::EnableExtension(ctx); }
  Error ContainerAccess() override { return provider::ContainerAccess(); }
  std::optional<provider::Domain> Find(const Context& ctx, const std::string& label) override {
    return provider::Find(ctx, label);
  }
  Error Add(const Context& ctx, const std::string& label) override { return provider::Add(ctx, label); }
  Error Remove(const Context& ctx, const std::string& label) override { return provider::Remove(ctx, label); }
  Error Reimport(const Context& ctx, const std::string& label) override { return provider::Reimport(ctx, label); }
  Result<bool> WriteDrive(const std::string& remote, const config::Profile& p) override {
    return provider::WriteDrive(remote, p);
  }
  Result<bool> WriteRcloneDrive(const std::string& fs, const RcEndpoint& rc, const config::Profile& p) override {
    // The endpoint is taken apart here, so the provider library does not depend on RcEndpoint.
    return provider::WriteRcloneDrive(fs, rc.url, rc.auth, p);
  }
  void RemoveDrive(const std::string& label) override { provider::RemoveDrive(label); }
  Error WriteToken(const std::string& remote, const std::string& access_token, SysTime expiry) override {
    return provider::WriteToken(remote, access_token, expiry);
  }
  std::string Dir(const std::string& label) override { return provider::Dir(label); }
  Error Present() override { return provider::StartPresenter(); }
  Error OpenInFinder(const std::string& label) override { return provider::OpenInFinder(label); }
  // The registry is keyed by slug, not by label: "Team Files" is enabled as "team-files". The
  // context is unused, so cancelling it does not stop the change.
  Error EnableLocation(const Context&, const std::string& label) override {
    return provider::CurrentServices().registry->SetEnabled(provider::Slug(label), true);
  }
};

}  // namespace

// Uses the same Slug as EnableLocation, so the command shown to the user and the dialog's button
// act on the same entry.
std::string EnableCommand(const std::string& label) { return "VelmoraProvider enable " + provider::Slug(label); }

// A null system selects the platform's default one, so the adapter gets a usable system without
// checking for null later.
std::shared_ptr<Volumes> SystemVolumes(std::shared_ptr<mount::System> system) {
  return std::make_shared<SystemVolumesImpl>(system ? std::move(system) : mount::DefaultSystem());
}

std::shared_ptr<RcloneTools> SystemRclone(App& app) { return std::make_shared<SystemRcloneImpl>(app); }

std::shared_ptr<Locations> SystemLocations() { return std::make_shared<SystemLocationsImpl>(); }

// Has the shape Install expects of its make_ports argument. The rclone port refers to the App, so
// the ports must not be used after it is gone.
Ports SystemPorts(App& app) {
  Ports p;
  p.volumes = SystemVolumes();
  p.rclone = SystemRclone(app);
  p.locations = SystemLocations();
  p.sidebar = std::make_shared<provider::platform::FileSidebar>();
  return p;
}

}  // namespace velmora::app::sessions
