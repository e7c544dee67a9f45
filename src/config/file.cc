// Where the settings and the logs live, and reading and writing the settings file.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "config/config.h"

namespace velmora::config {

namespace {

constexpr char kFolder[] = "Velmora";
constexpr char kLegacyFolder[] = "Tessaly";
constexpr char kFile[] = "config.json";

std::mutex path_mu;
std::string& PathOverride() {
  static std::string* p = new std::string;
  return *p;
}

// The file that a write to `path` lands in: the target of a symbolic link,
// so that replacing the file keeps the link.
std::string WriteTarget(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

bool Blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

}  // namespace

void SetPath(std::string path) {
  std::lock_guard lk(path_mu);
  PathOverride() = std::move(path);
}

Result<std::string> Path() {
  {
    std::lock_guard lk(path_mu);
    if (!PathOverride().empty()) return PathOverride();
  }
  auto base = files::UserConfigDir();
  if (!base) return base.error();
  std::string dir = files::JoinPath(*base, kFolder);
  std::string legacy = files::JoinPath(*base, kLegacyFolder);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT && ::stat(legacy.c_str(), &st) == 0) {
    (void)::rename(legacy.c_str(), dir.c_str());  // on failure the settings start afresh in the new folder
  }
  return files::JoinPath(dir, kFile);
}

Result<std::string> LogDir() {
  auto home = files::HomeDir();
  if (!home) return home.error();
  std::string dir = files::JoinPath(*home, "Library/Logs/Velmora");
  if (Error e = files::MkdirAll(dir, 0700)) return e;
  (void)::chmod(dir.c_str(), 0700);  // Velmora's own: a folder an older version made 0755 is made private
  return dir;
}

Result<Config> Load() {
  auto path = Path();
  if (!path) return path.error();
  auto data = files::ReadFile(*path);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return Config{};
    return data.error();
  }
  return Decode(*data);
}

Error Config::Save() const {
  auto path = Path();
  if (!path) return path.error();
  if (Error e = files::MkdirAll(files::Dir(*path), 0700)) return e;
  std::string target = WriteTarget(*path);

  mode_t mode = 0600;
  if (auto old = files::ReadFile(target)) {
    // Settings that this program cannot read are the user's data all the same:
    // never replace them with what a process holds without having read them.
    if (!Blank(*old)) {
      if (auto decoded = Decode(*old); !decoded)
        return Errorf("{} does not decode, so it is kept as it is: {}", target, decoded.error());
    }
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  } else if (!Is(old.error(), ErrNotExist)) {
    return old.error();
  }
  return files::WriteFileAtomic(target, Encode(*this), mode);
}

}  // namespace velmora::config
