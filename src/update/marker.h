// The update marker: update.json beside the settings file, written when an
// update is handed over and read at the next start to tell whether it took
// effect.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"
#include "update/feed.h"

namespace velmora::update {

struct Marker {
  std::string target;  // the version being installed
  std::string from;    // the bundle's version before; empty when unreadable
  SysTime started;     // when the hand-over was prepared
  std::string sha256, url;  // the release's archive, to tell a changed feed
  std::string failed;  // set by the hand-over when it undid the update: why
};

// update.json in the folder of the settings file.
Result<std::string> MarkerPath();

// The marker as compact JSON: {"target","from","started"}, then "sha256" and
// "url" when known and "failed" when set.
std::string MarkerText(const Marker& m);
// Writes the marker, mode 0600, making the folder (0755) first.
Error WriteMarker(const Marker& m);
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
// another version that the hand-over marked failed: "The update to X did not
// complete: WHY; this is still Y. Try again from Settings." at once; one
// without that mark but at least 120 s old: the same without ": WHY". Both
// remove the marker and hold the release (Hold). Otherwise nothing (a younger
// marker stays: the hand-over may still be under way).
UpdateOutcome Outcome(const std::string& current, SysTime now);
UpdateOutcome Outcome(const std::string& current);

// The release whose install failed or was refused last, in update-held.json
// beside the marker (mode 0600): automatic installs leave it alone until the
// feed names another version or another archive. Hold's errors are returned.
Error Hold(const Release& r, std::string_view why);
// Whether `r` is the held release (same version, checksum and address).
bool Held(const Release& r);
// Forgets the held release; errors are ignored.
void ClearHeld();

}  // namespace velmora::update
