#include "provider/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "base/processes.h"
#include "provider/platform/registry.h"
#include "provider/services.h"

namespace velmora::provider {

ExtensionState ExtensionEnabled(const Context& ctx) {
  auto on = CurrentServices().registry->ExtensionEnabled();
  if (!on) return {};
  return {*on, true};
}

Error EnableExtension(const Context& ctx) {
  if (auto e = CurrentServices().registry->SetExtensionEnabled(true)) return Errorf("enable extension: {}", e);
  return {};
}

Error OpenExtensionSettings() { return CurrentServices().settings->OpenExtensionSettings(); }

std::string DirName(std::string_view label) { return platform::FolderName(label); }

std::string Dir(std::string_view label) {
  auto home = HomeDir();
  if (!home) return {};
  return files::JoinPath(*home, "Library/CloudStorage/" + DirName(label));
}

Error OpenInFinder(std::string_view label) {
  std::string dir = Dir(label);
  if (dir.empty()) {
    auto home = HomeDir();
    return home.error();
  }
  Error e = CurrentServices().launcher->Open("", dir);
  if (Is(e, desktop::ErrNoOpener)) return Errorf("open {}: {}", dir, e);
  return e;
}

Result<std::string> PresenterLockPath() {
  auto state = files::UserStateDir();
  if (!state) return state.error();
  return files::JoinPath(*state, "velmora/file-provider-present.lock");
}

bool PresenterRunning() {
  auto path = PresenterLockPath();
  if (!path) return false;
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

pid_t PresenterPid() {
  auto path = PresenterLockPath();
  if (!path) return 0;
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  pid_t pid = 0;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) pid = static_cast<pid_t>(std::strtol(buf, nullptr, 10));
  }
  ::close(fd);
  return pid > 0 ? pid : 0;
}

Result<std::string> PresenterProgram() {
  auto exe = CurrentServices().executable();
  if (!exe) return exe.error();
  std::string program = files::JoinPath(files::Dir(*exe), "VelmoraProvider");
  if (std::string bundle = process::BundlePathOf(*exe); !bundle.empty() && !files::Exists(program))
    program = bundle + "/Contents/PlugIns/VelmoraProvider.appex/Contents/MacOS/VelmoraProvider";
  return program;
}

namespace {

// Whether process `pid` has the file at `path` open (another user's
// process: unknown, so no).
bool HoldsOpen(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fds.c_str());
  if (!d) return false;
  bool found = false;
  char buf[4096];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), buf, sizeof buf);
    if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == path) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The presenting host's process, when the lock's holder is one of ours. A
// host of an earlier version wrote no id into the lock: while the lock is
// held, the process of ours that runs `VelmoraProvider present` is it.
std::optional<process::Running> PresenterProcess() {
  if (pid_t pid = PresenterPid()) {
    auto p = process::FindRunning(pid);
    if (!p || p->uid != ::getuid()) return std::nullopt;
    return p;
  }
  auto lock = PresenterLockPath();
  if (!lock || !PresenterRunning()) return std::nullopt;
  char real[PATH_MAX];
  if (::realpath(lock->c_str(), real)) *lock = real;  // as the kernel names the open file
  for (auto& p : process::ListRunning())
    if (p.uid == ::getuid() && p.pid != ::getpid() && files::Base(p.exe) == "VelmoraProvider" &&
        p.args.size() >= 2 && p.args[1] == "present" && HoldsOpen(p.pid, *lock))
      return std::move(p);
  return std::nullopt;
}

// Whether `p` runs the very file at `program` (its path may have changed:
// the old app is renamed during an update).
bool Runs(const process::Running& p, const std::string& program) {
  struct stat a{}, b{};
  std::string exe = "/proc/" + std::to_string(p.pid) + "/exe";
  return !p.exe_deleted && ::stat(exe.c_str(), &a) == 0 && ::stat(program.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Error StopPresenter(const Context& ctx, bool until_gone) {
  auto p = PresenterProcess();
  if (!p) return {};
  // Let go: nobody holds the lock, or another host does (one of an earlier
  // version names none: it holds it until it ends).
  auto released = [&] {
    if (!PresenterRunning()) return true;
    pid_t now = PresenterPid();
    return now != 0 && now != p->pid;
  };
  auto done = [&] { return until_gone ? !process::FindRunning(p->pid) : released(); };
  (void)::kill(p->pid, SIGTERM);  // gone already: the wait below sees it
  while (!done() && !ctx.Done()) ctx.WaitFor(std::chrono::milliseconds(20));
  if (done()) return {};
  // Killed, the host leaves its folders to the kernel's clean-up of a dead
  // FUSE session; the next host mounts them again.
  if (!process::Terminate(Context::Background(), {*p}, Duration::zero()).empty())
    return Errorf("the Locations host (pid {}) did not stop", p->pid);
  return {};
}

Error StartPresenter() {
  auto program = PresenterProgram();
  if (!program) return Errorf("the Locations presenter is not available: {}", program.error());
  if (PresenterRunning()) {
    auto p = PresenterProcess();
    if (!p || Runs(*p, *program)) return {};
    // The host of another install (the old app after an update): it hands over.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kPresenterHandOver);
    Error e = StopPresenter(ctx, false);
    cancel();
    if (e) return Errorf("hand the Locations over to {}: {}", *program, e);
  }
  auto pid = process::StartDetached({*program, "present"});
  if (!pid) return Errorf("the Locations presenter is not available: {}: {}", *program, pid.error());
  return {};
}

std::string BundlePath() {
  auto exe = CurrentServices().executable();
  return exe ? process::BundlePathOf(*exe) : std::string();
}

}  // namespace velmora::provider
