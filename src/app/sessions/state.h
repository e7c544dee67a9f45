// What the Drives page shows of each drive: its session state, read from the
// App's session tables in one holding of the main lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/shell/app.h"
#include "config/config.h"
#include "health/health.h"
#include "provider/domains.h"

namespace velmora::app::sessions {

// Where a drive stands.
enum class DriveState {
  kIdle,      // no session, no mount in progress (may carry an error and a retry time)
  kMounting,  // a mount is in progress
  kVolume,    // live as a network volume
  kLocation,  // live as a Location
};

// "idle", "mounting", "volume", "location".
std::string StateName(DriveState s);

// One drive as the Drives page draws it.
struct DriveStatus {
  config::Profile profile;  // the settings' profile; for a live drive the one it was mounted with
  DriveState state = DriveState::kIdle;
  std::string dir;          // a live volume's mount folder; empty otherwise
  std::string last_err;     // the text of the last mount error; empty after a success
  std::optional<health::Time> retry_at;    // the next automatic mount
  int failures = 0;                        // consecutive failed mounts
  std::optional<provider::Domain> domain;  // the Location's registration as last seen

  bool Live() const { return state == DriveState::kVolume || state == DriveState::kLocation; }
  // A Location that is registered but waits for the user's Enable.
  bool NeedsEnable() const { return domain && !domain->enabled; }
};

// The status of one profile. The caller holds app.mu.
DriveStatus StatusLocked(const App& app, const config::Profile& p) VELMORA_REQUIRES(app.mu);
// The status of every profile of the settings, in their order (takes app.mu).
std::vector<DriveStatus> Snapshot(App& app) VELMORA_EXCLUDES(app.mu);
// The status of the profile with this label; none when the settings have no
// such profile (takes app.mu).
std::optional<DriveStatus> StatusOf(App& app, const std::string& label) VELMORA_EXCLUDES(app.mu);

}  // namespace velmora::app::sessions
