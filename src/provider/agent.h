// The per-user background agent: a LaunchAgent property list
// (~/Library/LaunchAgents/one.quorvel.velmora.plist) that runs the main
// program with `tray` at login (KeepAlive). On Linux the property list is kept
// as written, and the agent itself is a systemd user service that restarts the
// app only when it fails, so Quit stops it until the next login
// (platform/agents.h).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace velmora::provider {

// The main app's bundle identifier: also the agent's label.
inline constexpr char kBundleID[] = "one.quorvel.velmora";

// The property list's path; fails only without a home folder.
Result<std::string> AgentPlist();
// The property list's text for the main executable at `executable`.
std::string AgentPlistText(const std::string& executable);
// Whether the property list exists.
bool ServiceInstalled();
// On: writes the property list (mode 0644; its folder 0755 when missing) and
// enables the agent; when the agent cannot be enabled the property list is
// removed again and that error returned. Off: stops and forgets the agent
// (an agent that stays installed is an error) and deletes the property list
// (a missing one is fine).
Error SetService(const Context& ctx, bool on);

}  // namespace velmora::provider
