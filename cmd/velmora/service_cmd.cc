// `velmora service`: the background drive engine in the foreground ("run");
// the rest of the service is a Windows feature. The engine is not part of this
// build yet.
#include <cstdio>

#include "base/flags.h"
#include "base/text.h"
#include "commands.h"

namespace velmora::cli {

namespace {

Error RunServiceEngine(const std::vector<std::string>& args) {
  flags::FlagSet set("service run");
  set.String("config", "", "settings file to use");
  set.String("rclone-config", "", "rclone config file to use");
  set.String("home", "", "user profile folder (mount folders live under it)");
  if (Error e = set.Parse(args)) return e;
  return Error::New("service run: not available in this build yet");
}

}  // namespace

Error RunService(const std::vector<std::string>& args) {
  if (args.empty()) return Error::New("usage: velmora service install|uninstall|status|run");
  const std::string& sub = args[0];
  if (sub == "status") {
    fmt::print(stdout, "not available on this platform\n");
    return {};
  }
  if (sub == "install" || sub == "uninstall")
    return Error::New("the background service is Windows only; on macOS use Settings › Run as a background service");
  if (sub == "run") return RunServiceEngine({args.begin() + 1, args.end()});
  return Errorf("unknown service command {}", Quote(sub));
}

}  // namespace velmora::cli
