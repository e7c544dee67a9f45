/*
 * Works out a card's text, dot and buttons from a drive's state, and decides whether edited
 * settings restart it. The functions take what they need as arguments and change nothing, so the
 * caller does the locking and acts on the result.
 */
#include "app/drives/rows.h"

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::app {

std::string SourceOf(const config::Profile& p) {
  if (p.backend == "graph" || (p.backend == "rclone" && !p.account.empty())) return p.source + " \u203a /" + p.path;
  if (p.backend == "rclone") return p.remote + ":" + p.path + " (rclone)";
  return "demo (in-memory)";
}

std::string AccountText(const config::Config& cfg, const config::Profile& p) {
  if (auto a = cfg.Account(p.account)) return a->Subtitle();
  // A "graph" drive needs an account even when its profile names none, so it is reported as signed
  // out too.
  if (!p.account.empty() || p.backend == "graph") return "account signed out";
  return "";
}

DriveRow MakeDriveRow(const sessions::DriveStatus& st, bool busy, const std::string& host,
                      const std::string& location_dir, bool location_mounted, health::State net,
                      const config::Config& cfg) {
  DriveRow r;
  r.profile = st.profile;
  r.account = AccountText(cfg, st.profile);
  r.source = SourceOf(st.profile);
  const bool live = st.Live();
  // A mount in progress outranks whatever the session tables say, including an old error.
  if (busy) {
    r.state = "Mounting\u2026";
    r.status = Status::kUnknown;
  } else if (st.state == sessions::DriveState::kLocation) {
    r.status = StatusFor(net);
    r.state = "Location in the file manager \u00b7 " + location_dir;
    // Checked before the mount, since a Location that is not enabled yet needs the user to act
    // first.
    if (st.NeedsEnable()) {
      r.state = "Enable this Location to finish setting it up";
      r.status = Status::kDegraded;
    } else if (!location_mounted) {
      // Registered and enabled, but nothing shows it at its folder (yet).
      r.state = "Location not shown \u00b7 nothing is mounted at " + location_dir;
      r.status = Status::kDegraded;
    }
  } else if (st.state == sessions::DriveState::kVolume) {
    r.status = StatusFor(net);
    // The file manager's sidebar names the drive by its label (its bookmark
    // and its folder), whatever host the volume is served under.
    r.state = "Mounted at " + st.dir;
  } else if (!st.last_err.empty()) {
    r.state = "Not mounted \u00b7 " + st.last_err;
    if (st.retry_at) r.state += " \u00b7 will retry";
    r.status = Status::kOffline;
  } else {
    r.state = "Not mounted";
    r.status = Status::kUnknown;
  }
  // Only a live drive gets the network's state added, and not while mounting; "Mounted at /x" then
  // ends in " · " and that state.
  if (!busy && live && net != health::State::kOnline) r.state += " \u00b7 " + health::String(net);
  r.buttons = busy ? DriveButtons::kMounting : live ? DriveButtons::kUnmount : DriveButtons::kRemount;
  return r;
}

ApplyPlan PlanApply(const config::Profile& o, const config::Profile& n, bool live, bool hide_finder_icons) {
  ApplyPlan plan;
  if (!live) return plan;
  const bool picture = o.icon != n.icon || o.colour != n.colour || o.icon_file != n.icon_file;
  const bool place = o.mount_dir != n.mount_dir || o.read_only != n.read_only;
  const bool label = o.label != n.label;
  // For a live drive with only a new colour, hidden Finder icons mean no restart; with icons shown
  // it restarts quietly. A new label always restarts, with forget true and quiet false.
  if (!label && !place && (!picture || hide_finder_icons)) return plan;
  plan.restart = true;
  plan.forget = label;
  plan.quiet = !label;
  return plan;
}

}  // namespace velmora::app
