// The update marker: update.json beside the settings file, written when an
// update is handed over and read at the next start to tell whether it took
// effect.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace velmora::update {

struct Marker {
  std::string target;  // the version being installed
  std::string from;    // the bundle's version before; empty when unreadable
  SysTime started;     // when the hand-over was prepared
};

// update.json in the folder of the settings file.
Result<std::string> MarkerPath();

// Writes {"target","from","started"} as compact JSON, mode 0600, making the
// folder (0755) first.
Error WriteMarker(const std::string& from, const std::string& target, SysTime now);
Error WriteMarker(const std::string& from, const std::string& target);
// The marker; nullopt when missing, unreadable, undecodable or without a target.
std::optional<Marker> ReadMarker();
// Removes the marker; errors are ignored.
void ClearMarker();

// What became of the last update, told once at a start.
struct UpdateOutcome {
  std::string message;     // empty: nothing to tell
  bool succeeded = false;
  bool known = false;
};

// With a marker for the running version: "Updated to X on 5 Mar 2026." (the
// local date of `now`), succeeded; the marker is removed. With a marker for
// another version at least 120 s old: "The update to X did not complete; this
// is still Y. Try again from Settings.", the marker is removed. Otherwise
// nothing (a younger marker stays: the hand-over may still be under way).
UpdateOutcome Outcome(const std::string& current, SysTime now);
UpdateOutcome Outcome(const std::string& current);

}  // namespace velmora::update
