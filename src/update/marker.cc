/*
 * Keeps two small JSON files beside the settings: a marker for an update under way and a record of
 * a release that failed. WriteMarker notes the target version, and a later call of Outcome
 * compares it with the running version to report success, failure or nothing yet. Success clears
 * both files; failure turns the marker into a held record, which Held then matches against a
 * release on offer.
 */
#include "update/marker.h"

#include <time.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "update/version.h"

namespace velmora::update {

namespace {

// The cast is needed because the system clock's own tick differs between standard libraries.
SysTime Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// "5 Mar 2026": the local date of `t`.
std::string LocalDate(SysTime t) {
  // A fixed table keeps the month names in English whatever the locale.
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  struct tm tm{};
  localtime_r(&secs, &tm);
  // The month counts from 0 and the year from 1900, so tm_mon 2 and tm_year 126 give "Mar" and
  // 2026.
  return fmt::format("{} {} {}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
}

}  // namespace

Result<std::string> MarkerPath() {
  auto settings = config::Path();
  if (!settings) return settings.error();
  return files::JoinPath(files::Dir(*settings), "update.json");
}

std::string MarkerText(const Marker& m) {
  json::Value doc = json::Value::object();
  doc["target"] = m.target;
  doc["from"] = m.from;
  doc["started"] = FormatRFC3339(m.started);
  // Empty optional fields are left out; ReadMarker gives an empty string for a missing one, so the
  // marker survives the round trip.
  if (!m.sha256.empty()) doc["sha256"] = m.sha256;
  if (!m.url.empty()) doc["url"] = m.url;
  if (!m.failed.empty()) doc["failed"] = m.failed;
  return json::Marshal(doc);
}

Error WriteMarker(const Marker& m) {
  auto path = MarkerPath();
  if (!path) return path.error();
  // The settings folder may not exist yet, and the atomic write needs it for its file.
  if (Error e = files::MkdirAll(files::Dir(*path), 0700)) return e;
  return files::WriteFileAtomic(*path, MarkerText(m), 0600);
}

Error WriteMarker(const std::string& from, const std::string& target, SysTime now) {
  return WriteMarker(Marker{.target = target, .from = from, .started = now});
}

Error WriteMarker(const std::string& from, const std::string& target) { return WriteMarker(from, target, Now()); }

// A marker that is missing, malformed or lacks a required field counts as no marker, so Outcome
// then reports nothing. An empty "from" is accepted, an empty "target" is not.
std::optional<Marker> ReadMarker() {
  auto path = MarkerPath();
  if (!path) return std::nullopt;
  auto text = files::ReadFile(*path);
  if (!text) return std::nullopt;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto target = json::GetString(*doc, "target");
  auto from = json::GetString(*doc, "from");
  auto started = json::GetString(*doc, "started");
  if (!target || !from || !started || target->empty()) return std::nullopt;
  auto when = ParseRFC3339(*started);
  if (!when) return std::nullopt;
  // Optional fields are lenient: a value of the wrong type reads as empty and does not reject the
  // marker.
  auto field = [&](std::string_view key) {
    const auto* v = json::Find(*doc, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  return Marker{*target, *from, *when, field("sha256"), field("url"), field("failed")};
}

void ClearMarker() {
  if (auto path = MarkerPath()) (void)files::RemoveAll(*path);
}

UpdateOutcome Outcome(const std::string& current, SysTime now) {
  auto m = ReadMarker();
  if (!m) return {};
  // Tested before failure and age, so a program that already runs the target version counts as
  // updated even if the marker is old or carries a failure note.
  if (SameVersion(current, m->target)) {
    // Removing the marker makes the message appear once: the next call finds none and returns an
    // empty outcome.
    ClearMarker();
    ClearHeld();
    return {fmt::format("Updated to {} on {}.", m->target, LocalDate(now)), true, true};
  }
  // A recorded failure ends the wait at once. Without one, a marker started at 10:00:00 gives no
  // outcome at 10:01:59 and is given up at 10:02:00.
  if (!m->failed.empty() || now - m->started >= std::chrono::seconds(120)) {
    ClearMarker();
    // With "disk full" recorded the message has "did not complete: disk full"; without a note the
    // colon goes too. The held record below gets size 0 and no date, since Hold stores neither.
    std::string why = m->failed.empty() ? "" : ": " + m->failed;
    (void)Hold(Release{m->target, "", Asset{m->url, m->sha256, 0}}, m->failed.empty() ? "did not complete" : m->failed);
    return {fmt::format("The update to {} did not complete{}; this is still {}. Try again from Settings.", m->target,
                        why, current),
            false, true};
  }
  // The update may still be running, so the marker stays for a later call to settle.
  return {};
}

UpdateOutcome Outcome(const std::string& current) { return Outcome(current, Now()); }

}  // namespace velmora::update

namespace velmora::update {

namespace {

Result<std::string> HeldPath() {
  auto marker = MarkerPath();
  if (!marker) return marker.error();
  return files::JoinPath(files::Dir(*marker), "update-held.json");
}

}  // namespace

// There is one held record, and a new one replaces it. The checksum is stored in lower case, as
// Held compares it.
Error Hold(const Release& r, std::string_view why) {
  auto path = HeldPath();
  if (!path) return path.error();
  if (Error e = files::MkdirAll(files::Dir(*path), 0700)) return e;
  json::Value doc = json::Value::object();
  doc["version"] = r.version;
  doc["sha256"] = ToLower(r.asset.sha256);
  doc["url"] = r.asset.url;
  doc["reason"] = std::string(why);
  return files::WriteFileAtomic(*path, json::Marshal(doc), 0600);
}

// Version, checksum and address must all match, so the same version published again with another
// checksum is not held. A record that is missing or cannot be read holds nothing back.
bool Held(const Release& r) {
  auto path = HeldPath();
  if (!path) return false;
  auto text = files::ReadFile(*path);
  if (!text) return false;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return false;
  auto field = [&](std::string_view key) {
    const auto* v = json::Find(*doc, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  return field("version") == r.version && field("sha256") == ToLower(r.asset.sha256) && field("url") == r.asset.url;
}

void ClearHeld() {
  if (auto path = HeldPath()) (void)files::RemoveAll(*path);
}

}  // namespace velmora::update
