// Opening with xdg-open (Linux).
#include "base/desktop.h"
#include "opener/launcher.h"

namespace velmora::opener {

XdgLauncher::XdgLauncher(log::Logger log, std::string program, Duration wait)
    : log_(std::move(log)), program_(std::move(program)), wait_(wait) {}

Error XdgLauncher::Open(const std::string& app, const std::string& target) {
  // The requested app is only logged; the target goes to the default handler whatever app was
  // asked for.
  if (!app.empty())
    log_.Info("no Office app on this system; using the default handler", {{"app", app}, {"target", target}});
  Error e = desktop::Open(target, program_, wait_);
  // Only a missing opener gets this wording, with the cause kept at its end; other results pass
  // through as they are.
  if (Is(e, desktop::ErrNoOpener)) return Errorf("no program to open files and addresses with: {}", e);
  return e;
}

}  // namespace velmora::opener
