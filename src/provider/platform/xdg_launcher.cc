// Opening with xdg-open (Linux).
#include <thread>

#include "base/process.h"
#include "provider/platform/launcher.h"

namespace velmora::provider::platform {

XdgLauncher::XdgLauncher(std::string xdg_open, Duration wait) : xdg_open_(std::move(xdg_open)), wait_(wait) {}

Error XdgLauncher::Open(const std::string& target) {
  auto prog = process::LookPath(xdg_open_.empty() ? "xdg-open" : xdg_open_);
  if (!prog)
    return Error::WithCause(fmt::format("open {}: xdg-open is not installed (Debian package xdg-utils)", target),
                            prog.error());
  process::StartOptions opts;
  opts.new_session = true;
  opts.stdio = process::Stdio::Null;
  auto child = process::Child::Start({*prog, target}, opts);
  if (!child) return Errorf("open {}: {}", target, child.error());
  if (auto done = (*child)->WaitFor(wait_)) {
    if (*done) return Errorf("xdg-open: {}", *done);
    return {};
  }
  // Still running: let it finish on its own and reap it then.
  std::thread([c = std::move(*child)]() mutable { c->Wait(); }).detach();
  return {};
}

Error XdgLauncher::OpenExtensionSettings() {
  return Error::New("File Provider extension settings: no such settings pane on this system");
}

}  // namespace velmora::provider::platform
