// The ports of the drive sessions on this machine: our NFS server and the
// system's attach (mount::System), the rclone program and the app's
// remote-control daemon, and the File Provider side of the provider package.
#pragma once

#include <memory>

#include "app/sessions/ports.h"
#include "app/sessions/sessions.h"
#include "mount/system.h"

namespace velmora::app::sessions {

// `system` unset: mount::DefaultSystem().
std::shared_ptr<Volumes> SystemVolumes(std::shared_ptr<mount::System> system = nullptr);
// The daemon is the App's (app.rc, under rc_mu while started).
std::shared_ptr<RcloneTools> SystemRclone(App& app);
std::shared_ptr<Locations> SystemLocations();

// All three, with the default Graph address, demo tree and icons.
Ports SystemPorts(App& app);

}  // namespace velmora::app::sessions
