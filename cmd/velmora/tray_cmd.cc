// `velmora tray`: the menu-bar app. The app itself is not part of this build yet.
#include "base/flags.h"
#include "base/text.h"
#include "commands.h"

namespace velmora::cli {

Error RunTray(const std::vector<std::string>& args) {
  // The system adds "-psn_<number>" when the app is opened from the file manager.
  std::vector<std::string> rest;
  for (const auto& a : args)
    if (!HasPrefix(a, "-psn_")) rest.push_back(a);

  flags::FlagSet set("tray");
  set.String("show", "", "open the settings window on this page: drives, add, accounts, settings");
  bool& verbose = set.Bool("v", false, "verbose logging");
  if (Error e = set.Parse(rest)) return e;

  auto [logger, close_log] = FileLogger("app.log", verbose ? log::Level::Debug : log::Level::Info);
  close_log();
  return Error::New("tray: not available in this build yet");
}

}  // namespace velmora::cli
