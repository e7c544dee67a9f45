// The mount folder while no drive is mounted on it: read-only, so nothing is
// written where the drive would hide it, and emptied before a mount.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "mount/mount.h"

namespace velmora::mount {

namespace {

constexpr mode_t kOpenMode = 0755;
constexpr mode_t kSealedMode = 0555;
// Past this many names the aside folder gets none more: something is wrong.
constexpr int kAsideTries = 100;

Error Chmod(const std::string& dir, mode_t mode) {
  if (::chmod(dir.c_str(), mode) != 0) return Error::FromErrno(errno, "chmod " + dir);
  return {};
}

}  // namespace

Result<std::string> PrepareFolder(const std::string& dir, const log::Logger& log, System& sys) {
  namespace fs = std::filesystem;
  if (Error e = files::MkdirAll(dir, kOpenMode)) return Errorf("create {}: {}", dir, e);
  if (sys.IsMountPoint(dir)) return std::string();
  // fusermount3 needs the user's write access to the folder it mounts on.
  if (Error e = Chmod(dir, kOpenMode)) return e;
  std::error_code ec;
  if (fs::is_empty(dir, ec) || ec) return std::string();
  // Written while no drive was mounted: moved beside the folder, not hidden.
  std::string aside;
  for (int i = 1; i <= kAsideTries && aside.empty(); i++) {
    std::string name = dir + " (not uploaded)" + (i > 1 ? " " + std::to_string(i) : "");
    if (::mkdir(name.c_str(), 0700) == 0) aside = name;
    else if (errno != EEXIST) return Error::FromErrno(errno, "create " + name);
  }
  if (aside.empty()) return Error::New("no free name beside " + dir + " for the files found in it");
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    fs::path to = fs::path(aside) / entry.path().filename();
    fs::rename(entry.path(), to, ec);
    if (ec) return Errorf("move {} to {}: {}", entry.path().string(), aside, Error::New(ec.message()));
  }
  if (ec) return Errorf("list {}: {}", dir, Error::New(ec.message()));
  log.Warn("files in the mount folder were written while no drive was mounted; moved aside",
           {{"dir", dir}, {"to", aside}});
  return aside;
}

void SealFolder(const std::string& dir, const log::Logger& log, System& sys) {
  if (dir.empty() || sys.IsMountPoint(dir) || !files::IsDir(dir)) return;
  if (Error e = Chmod(dir, kSealedMode)) log.Warn("make the mount folder read-only", {{"dir", dir}, {"err", e}});
}

}  // namespace velmora::mount
