#include "provider/system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/files.h"
#include "base/process.h"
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

Error StartPresenter() {
  if (PresenterRunning()) return {};
  auto exe = CurrentServices().executable();
  if (!exe) return Errorf("the Locations presenter is not available: {}", exe.error());
  std::string program = files::JoinPath(files::Dir(*exe), "VelmoraProvider");
  if (std::string bundle = process::BundlePathOf(*exe); !bundle.empty() && !files::Exists(program))
    program = bundle + "/Contents/PlugIns/VelmoraProvider.appex/Contents/MacOS/VelmoraProvider";
  auto pid = process::StartDetached({program, "present"});
  if (!pid) return Errorf("the Locations presenter is not available: {}: {}", program, pid.error());
  return {};
}

std::string BundlePath() {
  auto exe = CurrentServices().executable();
  return exe ? process::BundlePathOf(*exe) : std::string();
}

}  // namespace velmora::provider
