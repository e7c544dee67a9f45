/*
 * Provides a stateless mount layer for a platform without WinFsp: each mount attempt returns the
 * same shared error, so no Mount object is created here.
 */
#include "engine/winfsp.h"

namespace velmora::engine {

const Error ErrUnsupported = Error::New("WinFsp mounts are Windows only");

namespace {

class StubLayer : public MountLayer {
 public:
  Result<std::shared_ptr<Mount>> MountDrive(const Context&, const WinFspMountRequest&) override { return ErrUnsupported; }
  bool Mounted(const Mount&) override { return false; }
};

}  // namespace

std::shared_ptr<MountLayer> PlatformMountLayer() { return std::make_shared<StubLayer>(); }

}  // namespace velmora::engine
