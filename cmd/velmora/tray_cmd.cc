// `velmora tray`: the menu-bar app (also without a command, or when the first
// argument begins with "-"). Its window lives in a program of its own beside
// this one, so that the other commands load no GUI library: the command hands
// over to it with the same arguments. Without it (a build without the GUI),
// the app runs here and ends as a platform without a tray does.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "app/sessions/real_ports.h"
#include "app/uninstall/leftovers.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/process.h"
#include "base/text.h"
#include "commands.h"
#include "tray.h"

namespace velmora::cli {

Result<TrayStart> PrepareTray(const std::vector<std::string>& args,
                              std::function<std::shared_ptr<app::sessions::SetupDialogs>(app::App&)> dialogs) {
  // The system adds "-psn_<number>" when the app is opened from the file manager.
  std::vector<std::string> rest;
  for (const auto& a : args)
    if (!HasPrefix(a, "-psn_")) rest.push_back(a);

  flags::FlagSet set("tray");
  std::string& show = set.String("show", "", "open the settings window on this page: drives, add, accounts, settings");
  bool& verbose = set.Bool("v", false, "verbose logging");
  if (Error e = set.Parse(rest)) return e;

  // What the home folder held before the app made anything there: what
  // uninstalling may remove. Written at the first start only.
  Error noted = app::NoteHomeAsFound(app::HomeAsFoundPath());

  // The log file stays open until the process ends.
  auto [logger, close_log] = FileLogger("app.log", verbose ? log::Level::kDebug : log::Level::kInfo);
  (void)close_log;

  if (noted) logger.Warn("note the home folder as found", {{"err", noted}});
  TrayStart t;
  t.opts.version = kVersion;
  t.opts.log = logger;
  t.opts.show = show;
  // One app per user: a later start hands its page to the running one. A
  // runtime folder that is not ours alone stops the start: whoever made it
  // could hold the lock or answer on the socket in the running app's place.
  Result<std::string> dir = app::RuntimeDir();
  if (!dir.ok()) return Errorf("the app's runtime folder: {}", dir.error());
  t.opts.instance = app::LinuxInstance(*dir);
  // The Settings page, the update loop and uninstalling.
  t.desktop = std::make_shared<app::Desktop>(app::DesktopOptions{});
  app::Desktop::Wire(t.desktop, t.opts);
  // The drive sessions: mounted at start, watched, stopped at shutdown. Their
  // Finder icons come from the Drives page's image cache once it exists.
  t.icns = std::make_shared<std::function<Result<std::string>(const config::Profile&)>>();
  app::sessions::Install(
      t.opts,
      [icns = t.icns](app::App& a) {
        app::sessions::Ports ports = app::sessions::SystemPorts(a);
        ports.icns = *icns;
        return ports;
      },
      std::move(dialogs));
  return t;
}

Error RunTray(const std::vector<std::string>& args) {
  auto self = process::Executable();
  if (!self) return Errorf("find the app: {}", self.error());
  const std::string program = files::JoinPath(files::Dir(*self), kTrayProgram);
  if (::access(program.c_str(), X_OK) == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return Error::New(fmt::format("start {}: {}", program, ::strerror(errno)));
  }
  // No window: Run ends before anything is shown.
  auto t = PrepareTray(args, [](app::App&) -> std::shared_ptr<app::sessions::SetupDialogs> { return nullptr; });
  if (!t) return t.error();
  return app::Run(std::move(t->opts), [](app::App&) -> Result<std::shared_ptr<app::Ui>> { return app::ErrNoTray; });
}

}  // namespace velmora::cli
