// What the drive sessions reach outside the App through: attaching volumes,
// rclone, and the File Provider side (domains, the shared folder, the
// extension's state). Each port has the real implementation (real_ports.cc)
// and a fake in testing/.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/shell/app.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "mount/mount.h"
#include "provider/domains.h"
#include "provider/system.h"
#include "rclone/mount.h"
#include "rclone/token.h"
#include "vfs/vfs.h"

namespace velmora::app::sessions {

// Serving and attaching network volumes.
class Volumes {
 public:
  virtual ~Volumes() = default;
  // Serves `fs` on a loopback NFS server of our own and attaches it.
  virtual Result<std::shared_ptr<AttachedVolume>> MountFs(const Context& ctx, std::shared_ptr<vfs::FS> fs,
                                                          const mount::Options& opts) = 0;
  // Attaches the NFS server listening on 127.0.0.1:port.
  virtual Result<std::shared_ptr<AttachedVolume>> MountPort(const Context& ctx, int port,
                                                            const mount::Options& opts) = 0;
  // Whether something is mounted exactly on `dir`.
  virtual bool IsMountPoint(const std::string& dir) = 0;
  // Removes what a crashed run left for the label: stale name registrations
  // and a dead mount on `dir`.
  virtual Error Cleanup(const std::string& label, const std::string& dir, const log::Logger& log) = 0;
  // The drive's mount folder.
  virtual Result<std::string> MountPoint(const config::Profile& p) = 0;
};

// The rclone remote-control daemon as the extension reaches it.
struct RcEndpoint {
  std::string url;   // "http://127.0.0.1:PORT"
  std::string auth;  // padded standard Base64 of "user:password"
};

// The rclone program.
class RcloneTools {
 public:
  virtual ~RcloneTools() = default;
  // rclone::CheckRemote: the folder listed with short limits; error "rclone:
  // <explained output>" or the error of locating rclone.
  virtual Error Check(const Context& ctx, const std::string& remote_path) = 0;
  // How the rclone here makes a network volume: its NFS server, attached
  // like ours, or its own FUSE mount. Error: that of locating rclone.
  virtual Result<rclone::Road> Road(const Context& ctx) = 0;
  // `rclone mount` of the remote at the drive's folder (opts.dir, empty:
  // ~/Mounts/<label>), for an rclone without an NFS server.
  virtual Result<std::shared_ptr<AttachedVolume>> Mount(const Context& ctx, const std::string& remote_path,
                                                        const mount::Options& opts) = 0;
  // `rclone serve nfs` on a free loopback port (rclone 1.65 and later).
  virtual Result<std::shared_ptr<VolumeServer>> Serve(const Context& ctx, const std::string& remote_path,
                                                      bool read_only, const log::Logger& log) = 0;
  // The app's remote-control daemon, started when none runs. A failed start
  // is not kept: the next call starts again.
  virtual Result<RcEndpoint> Rc(const Context& ctx) = 0;
  // A token source of the remote: its own lock and cached token.
  virtual rclone::TokenFunc TokenSource(const std::string& remote) = 0;
  // The remote's token with more than 120 s left (rclone renews it otherwise).
  virtual Result<rclone::Token> FreshToken(const Context& ctx, const std::string& remote) = 0;
};

// The File Provider side: the extension, its shared folder and the domains.
class Locations {
 public:
  virtual ~Locations() = default;
  // Whether the domain helper tool lies beside the executable.
  virtual bool Available() = 0;
  virtual provider::ExtensionState ExtensionEnabled(const Context& ctx) = 0;
  virtual Error EnableExtension(const Context& ctx) = 0;
  // Writes and deletes a probe file in the shared folder.
  virtual Error ContainerAccess() = 0;
  // The domain of the label; a failed listing reads as not found.
  virtual std::optional<provider::Domain> Find(const Context& ctx, const std::string& label) = 0;
  virtual Error Add(const Context& ctx, const std::string& label) = 0;
  virtual Error Remove(const Context& ctx, const std::string& label) = 0;
  virtual Error Reimport(const Context& ctx, const std::string& label) = 0;
  // The drive descriptors; each gives whether the drive's source changed.
  virtual Result<bool> WriteDrive(const std::string& remote, const config::Profile& p) = 0;
  virtual Result<bool> WriteRcloneDrive(const std::string& fs, const RcEndpoint& rc, const config::Profile& p) = 0;
  virtual void RemoveDrive(const std::string& label) = 0;
  // tokens/<remote>.json.
  virtual Error WriteToken(const std::string& remote, const std::string& access_token, SysTime expiry) = 0;
  // The folder where the label's Location appears.
  virtual std::string Dir(const std::string& label) = 0;
  virtual Error OpenInFinder(const std::string& label) = 0;
  // The user's Enable of a Location, done here: what `VelmoraProvider enable
  // SLUG` does.
  virtual Error EnableLocation(const Context& ctx, const std::string& label) = 0;
  // Makes sure the registered, enabled Locations are shown at their folders:
  // on Linux the presenting host (VelmoraProvider present) is started when it
  // does not run.
  virtual Error Present() { return {}; }
};

// The command that enables the label's Location from a terminal.
std::string EnableCommand(const std::string& label);

}  // namespace velmora::app::sessions
