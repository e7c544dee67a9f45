// The per-user background agent that runs the main program with `tray` from
// the start of the desktop session: on Linux a systemd user service that
// restarts the app only when it fails, so Quit stops it until the next
// session (platform/agents.h). No LaunchAgent property list is written.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace velmora::provider {

// The main app's bundle identifier: also the agent's label.
inline constexpr char kBundleID[] = "one.quorvel.velmora";

// Whether the agent is installed (its systemd unit exists).
bool ServiceInstalled();
// On: enables the agent for the running executable; Off: stops and forgets
// it (an agent that stays installed is an error).
Error SetService(const Context& ctx, bool on);

}  // namespace velmora::provider
