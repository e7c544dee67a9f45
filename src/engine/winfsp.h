// The mount layer the drive engine mounts through: a Windows (WinFsp) layer
// that on this platform is a stub refusing every mount. Tests give the
// engine a fake layer of their own.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"

namespace velmora::engine {

// "WinFsp mounts are Windows only": every mount of this platform's layer.
extern const Error ErrUnsupported;

// One mounted drive.
class Mount {
 public:
  virtual ~Mount() = default;
  virtual std::string Dir() const = 0;
  virtual Error Unmount(const Context& ctx) = 0;
};

// What to mount: the rclone connection string, the mount point, the drive,
// and whether every user of the machine may see it.
struct WinFspMountRequest {
  std::string remote;
  std::string mount_point;
  config::Profile profile;
  bool everyone = false;
};

class MountLayer {
 public:
  virtual ~MountLayer() = default;
  virtual Result<std::shared_ptr<Mount>> MountDrive(const Context& ctx, const WinFspMountRequest& req) = 0;
  // Whether a mount made by this layer is still in place.
  virtual bool Mounted(const Mount& m) = 0;
};

// This platform's layer: MountDrive always fails with ErrUnsupported.
std::shared_ptr<MountLayer> PlatformMountLayer();

}  // namespace velmora::engine
