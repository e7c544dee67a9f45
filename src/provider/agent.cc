/*
 * Turns the background agent on or off through the agents object of the current services, looking
 * up the executable's path only when turning it on.
 */
#include "provider/agent.h"

#include "provider/services.h"

namespace velmora::provider {

bool ServiceInstalled() { return CurrentServices().agents->Installed(kBundleID); }

Error SetService(const Context& ctx, bool on) {
  Services sys = CurrentServices();
  if (!on) return sys.agents->Bootout(ctx, kBundleID);
  auto exe = sys.executable();
  if (!exe) return Error::New("cannot find executable path");
  return sys.agents->Enable(ctx, kBundleID, {*exe, "tray"});
}

}  // namespace velmora::provider
