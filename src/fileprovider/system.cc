/*
 * Writes log records as single lines and works out the Linux folders that a System hands to an
 * extension. LinuxSystem ties the pieces together: it stores the folder functions as callbacks, so
 * the environment and home folder are read at each call and not when the System is built. Failures
 * to find a folder come back as errors, except that the group callback reduces them to nullopt.
 */
#include "fileprovider/system.h"

#include <cstdlib>

#include "base/files.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace velmora::fileprovider {

void SystemLog::Write(std::string_view type, std::string_view message) const {
  if (!out_) return;
  auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  // Always three digits of milliseconds before the closing "Z".
  std::string rfc = FormatRFC3339(SysTime(now.time_since_epoch()));
  // Drops the closing "Z" so the fraction can be padded: 19 characters up to the seconds, a point
  // and three digits make 23, so ".12" becomes ".120".
  std::string time(std::string_view(rfc).substr(0, rfc.size() - 1));
  if (time.find('.') == std::string::npos) time += '.';
  while (time.size() < 23) time += '0';
  time += 'Z';
  std::string line = fmt::format("{} {} {} {}: ", time, type, subsystem_, category_);
  for (char c : message) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line += c;
  }
  line += '\n';
  out_->Write(line);
}

Result<std::string> AppGroupContainer(std::string_view group) {
  auto home = files::HomeDir();
  if (!home) return home.error();
  if (home->empty() || (*home)[0] != '/') return Error::New("home folder is not an absolute path: " + Quote(*home));
  return files::JoinPath(*home, "Library/Group Containers/" + std::string(group));
}

Result<std::string> DomainTemporaryDirectory(const Domain& d) {
  // Checked before the identifier becomes part of a path, so ".." cannot lead out of the cache
  // folder.
  if (auto why = files::CheckName(d.identifier))
    return Errorf("invalid domain identifier {}: {}", Quote(d.identifier), why);
  std::string cache;
  // A relative XDG_CACHE_HOME is ignored. With an absolute one the home folder is never looked up,
  // so an unknown home is no error then.
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && x[0] == '/') {
    cache = x;
  } else {
    auto home = files::HomeDir();
    if (!home) return home.error();
    if (home->empty() || (*home)[0] != '/') return Error::New("home folder is not an absolute path: " + Quote(*home));
    cache = files::JoinPath(*home, ".cache");
  }
  std::string dir = files::JoinPath(cache, "velmora/file-provider/" + d.identifier + "/tmp");
  if (auto e = files::MkdirAll(dir, 0700)) return e;
  return dir;
}

std::string ProcessTemporaryDirectory() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return t && t[0] ? std::string(t) : std::string("/tmp");
}

System LinuxSystem(std::shared_ptr<log::Writer> log) {
  System s;
  s.group_container = [](std::string_view group) -> std::optional<std::string> {
    auto dir = AppGroupContainer(group);
    if (!dir) return std::nullopt;
    return *dir;
  };
  s.temporary_directory = DomainTemporaryDirectory;
  s.process_temporary_directory = ProcessTemporaryDirectory;
  s.tasks = std::make_shared<TaskPool>();
  s.log = std::move(log);
  return s;
}

}  // namespace velmora::fileprovider
