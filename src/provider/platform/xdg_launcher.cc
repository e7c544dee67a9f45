// Opening with xdg-open (Linux).
#include "base/desktop.h"
#include "provider/platform/launcher.h"

namespace velmora::provider::platform {

XdgLauncher::XdgLauncher(std::string xdg_open, Duration wait) : xdg_open_(std::move(xdg_open)), wait_(wait) {}

Error XdgLauncher::Open(const std::string& target) {
  Error e = desktop::Open(target, xdg_open_, wait_);
  // Only a missing opener gets the target put in front, so that the message names what could not
  // be opened. Success and other errors are returned as they came.
  if (Is(e, desktop::ErrNoOpener)) return Errorf("open {}: {}", target, e);
  return e;
}

Error XdgLauncher::OpenExtensionSettings() {
  return Error::New("File Provider extension settings: no such settings pane on this system");
}

}  // namespace velmora::provider::platform
