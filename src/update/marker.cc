#include "update/marker.h"

#include <time.h>

#include "base/files.h"
#include "base/json.h"
#include "config/config.h"
#include "update/version.h"

namespace velmora::update {

namespace {

SysTime Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// "5 Mar 2026": the local date of `t`.
std::string LocalDate(SysTime t) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  struct tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{} {} {}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
}

}  // namespace

Result<std::string> MarkerPath() {
  auto settings = config::Path();
  if (!settings) return settings.error();
  return files::JoinPath(files::Dir(*settings), "update.json");
}

Error WriteMarker(const std::string& from, const std::string& target, SysTime now) {
  auto path = MarkerPath();
  if (!path) return path.error();
  if (Error e = files::MkdirAll(files::Dir(*path), 0755)) return e;
  json::Value doc = json::Value::object();
  doc["target"] = target;
  doc["from"] = from;
  doc["started"] = FormatRFC3339(now);
  return files::WriteFileAtomic(*path, json::Marshal(doc), 0600);
}

Error WriteMarker(const std::string& from, const std::string& target) { return WriteMarker(from, target, Now()); }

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
  return Marker{*target, *from, *when};
}

void ClearMarker() {
  if (auto path = MarkerPath()) (void)files::RemoveAll(*path);
}

UpdateOutcome Outcome(const std::string& current, SysTime now) {
  auto m = ReadMarker();
  if (!m) return {};
  if (SameVersion(current, m->target)) {
    ClearMarker();
    return {fmt::format("Updated to {} on {}.", m->target, LocalDate(now)), true, true};
  }
  if (now - m->started >= std::chrono::seconds(120)) {
    ClearMarker();
    return {fmt::format("The update to {} did not complete; this is still {}. Try again from Settings.", m->target,
                        current),
            false, true};
  }
  return {};
}

UpdateOutcome Outcome(const std::string& current) { return Outcome(current, Now()); }

}  // namespace velmora::update
