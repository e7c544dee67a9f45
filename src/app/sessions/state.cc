/*
 * Builds drive statuses from the App's session tables. Snapshot and StatusOf take app.mu once and
 * hand matching profiles to StatusLocked, so what they return shows one moment. StatusLocked
 * starts from the defaults and fills in what the tables hold under the profile's label.
 */
#include "app/sessions/state.h"

namespace velmora::app::sessions {

std::string StateName(DriveState s) {
  switch (s) {
    case DriveState::kIdle:
      return "idle";
    case DriveState::kMounting:
      return "mounting";
    case DriveState::kVolume:
      return "volume";
    case DriveState::kLocation:
      return "location";
  }
  // Reached only by a value outside the enum.
  return "idle";
}

DriveStatus StatusLocked(const App& app, const config::Profile& p) {
  DriveStatus st;
  st.profile = p;
  const std::string& label = p.label;
  // A session wins over the busy flag, so a live drive stays live while busy is set. Without a
  // session, a busy entry holding false still means idle.
  if (auto it = app.sess.find(label); it != app.sess.end()) {
    st.profile = it->second.profile;
    st.state = it->second.location ? DriveState::kLocation : DriveState::kVolume;
    st.dir = it->second.Dir();
  } else if (auto b = app.busy.find(label); b != app.busy.end() && b->second) {
    st.state = DriveState::kMounting;
  }
  if (auto it = app.last_err.find(label); it != app.last_err.end()) st.last_err = it->second;
  if (auto it = app.retry_at.find(label); it != app.retry_at.end()) st.retry_at = it->second;
  if (auto it = app.failures.find(label); it != app.failures.end()) st.failures = it->second;
  if (auto it = app.domains.find(label); it != app.domains.end()) st.domain = it->second;
  return st;
}

std::vector<DriveStatus> Snapshot(App& app) {
  std::lock_guard lk(app.mu);
  std::vector<DriveStatus> out;
  out.reserve(app.cfg.profiles.size());
  for (const config::Profile& p : app.cfg.profiles) out.push_back(StatusLocked(app, p));
  return out;
}

std::optional<DriveStatus> StatusOf(App& app, const std::string& label) {
  std::lock_guard lk(app.mu);
  for (const config::Profile& p : app.cfg.profiles)
    if (p.label == label) return StatusLocked(app, p);
  return std::nullopt;
}

}  // namespace velmora::app::sessions
