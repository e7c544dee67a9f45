// What the Drives page shows of each drive, made from the settings and the
// session tables: the state in words, the status dot, the account and source
// lines and which buttons the card has; and when edited settings restart a
// drive. The name rules are app/labels.h's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/labels.h"
#include "app/sessions/state.h"
#include "app/shell/status.h"
#include "base/error.h"
#include "config/config.h"
#include "health/health.h"

namespace velmora::app {

// The buttons of a drive card, left to right (the gear comes last on each).
enum class DriveButtons {
  kMounting,  // a disabled "Mounting…"
  kRemount,   // "Re-mount", "Forget"
  kUnmount,   // "Unmount"
};

struct DriveRow {
  config::Profile profile;   // the profile the card acts on
  std::string state;         // the state line's text
  Status status = Status::kUnknown;
  std::string account;       // the account's subtitle, "account signed out", or empty
  std::string source;        // SourceOf
  DriveButtons buttons = DriveButtons::kRemount;
};

// Where a drive's files come from: "graph", and "rclone" with an account:
// "<source> › /<path>"; "rclone" without one: "<remote>:<path> (rclone)";
// anything else "demo (in-memory)".
std::string SourceOf(const config::Profile& p);

// The account text of a card: the subtitle of the profile's account; when
// there is none but the profile names one or is a "graph" drive, "account
// signed out"; else empty.
std::string AccountText(const config::Config& cfg, const config::Profile& p);

// The card of one drive. `busy`: a mount is in progress; `host`: the host
// a live volume is served under (not shown: the sidebar names the drive by
// its label); `location_dir`: the folder of the
// drive's Location; `location_mounted`: whether something is mounted there (a
// Location is shown as live only then); `net`: the network's state.
DriveRow MakeDriveRow(const sessions::DriveStatus& st, bool busy, const std::string& host,
                      const std::string& location_dir, bool location_mounted, health::State net,
                      const config::Config& cfg);

// What storing edited settings does to a live drive.
struct ApplyPlan {
  bool restart = false;  // stop the old label, then mount the new profile
  bool forget = false;   // the stop forgets the Location (the label changed)
  bool quiet = false;    // the new mount shows no error dialog (the label is unchanged)
};
// No restart without a live session, nor when the label and the place
// (mount folder, read-only) are unchanged and the picture (icon, colour,
// image) is unchanged or Finder icons are hidden.
ApplyPlan PlanApply(const config::Profile& old_p, const config::Profile& new_p, bool live, bool hide_finder_icons);

}  // namespace velmora::app
