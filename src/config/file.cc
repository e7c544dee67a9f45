// Where the settings and the logs live, and reading and writing the settings file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "config/config.h"

namespace velmora::config {

namespace {

constexpr char kFolder[] = "Velmora";
constexpr char kLegacyFolder[] = "Tessaly";
constexpr char kFile[] = "config.json";
constexpr auto kLockWait = std::chrono::seconds(15);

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

// The whole settings file open at `fd`; a file past kMaxFileSize is refused
// before it is read.
Result<std::string> ReadSettings(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return files::PathError("stat", path, errno);
  auto too_big = [&] {
    return Errorf("{} is larger than {} MiB, more than any settings file holds: not read", path,
                  kMaxFileSize >> 20);
  };
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) return too_big();
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return files::PathError("read", path, errno);
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxFileSize) return too_big();  // it grew while being read
  }
}

// Makes the missing settings file whole at once (empty settings), so that no
// reader ever finds it empty: a temporary file linked in under the name,
// unless another process made it first.
void CreateSettings(const std::string& target) {
  std::string tmpl = files::JoinPath(files::Dir(target), "." + files::Base(target) + ".new-XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return;                            // the open that follows reports the folder's trouble
  bool written = !files::WriteAll(fd, Encode(Config{}), name.data());
  ::close(fd);
  if (written) (void)::link(name.data(), target.c_str());  // EEXIST: another process made it meanwhile
  ::unlink(name.data());
}

// Opens the settings file and holds its advisory lock, the one every save
// takes. A save replaces the file by renaming a new one over it, so a lock
// won on a file that is no longer at `target` is let go and taken again on
// the new one. Another process holding the lock past kLockWait is an error.
Result<int> LockSettings(const std::string& target) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);  // a file made read-only
    if (fd < 0 && errno == ENOENT) {
      CreateSettings(target);
      fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (fd < 0) return files::PathError("open", target, errno);
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
      int e = errno;
      if (e == EINTR) continue;
      if (e != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
        ::close(fd);
        if (e == EWOULDBLOCK)
          return Errorf("lock {}: another process has been saving the settings for over {} s", target,
                        std::chrono::duration_cast<std::chrono::seconds>(kLockWait).count());
        return files::PathError("lock", target, e);
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
    struct stat held{}, now{};
    if (::fstat(fd, &held) == 0 && ::stat(target.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino)
      return fd;
    ::close(fd);  // replaced while this process waited
    if (std::chrono::steady_clock::now() >= deadline)
      return Errorf("lock {}: the file kept being replaced for {} s", target,
                    std::chrono::duration_cast<std::chrono::seconds>(kLockWait).count());
  }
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
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Config{};
    return files::PathError("open", *path, errno);
  }
  auto data = ReadSettings(fd, *path);
  ::close(fd);
  if (!data) return data.error();
  auto decoded = Decode(*data);
  if (!decoded) return Errorf("{}: {}", *path, decoded.error());
  return decoded;
}

Result<Config> Update(const std::function<Error(Config&)>& change) {
  auto path = Path();
  if (!path) return path.error();
  if (Error e = files::MkdirAll(files::Dir(*path), 0700)) return e;
  std::string target = WriteTarget(*path);

  auto fd = LockSettings(target);
  if (!fd) return fd.error();
  auto data = ReadSettings(*fd, target);
  struct stat st{};
  mode_t mode = ::fstat(*fd, &st) == 0 ? st.st_mode & 07777 : 0600;
  Result<Config> saved = [&]() -> Result<Config> {
    if (!data) return data.error();
    Config c;
    if (!Blank(*data)) {
      // Settings that this program cannot read are the user's data all the
      // same: never replace them with what a process holds without having read them.
      auto decoded = Decode(*data);
      if (!decoded) return Errorf("{} does not decode, so it is kept as it is: {}", target, decoded.error());
      c = std::move(*decoded);
    }
    if (Error e = change(c)) return e;
    std::string out = Encode(c);
    if (out == *data) return c;
    if (Error e = files::WriteFileAtomic(target, out, mode)) return e;
    return c;
  }();
  ::close(*fd);  // ends the lock: the next process finds the new file in its place
  return saved;
}

Error Config::Save() const {
  auto saved = Update([this](Config& c) {
    c = *this;
    return Error{};
  });
  return saved ? Error{} : saved.error();
}

}  // namespace velmora::config
