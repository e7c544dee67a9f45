// `velmora service`: the background drive engine in the foreground ("run");
// installing it as a system service is a Windows feature.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>

#include "base/files.h"
#include "base/flags.h"
#include "base/signals.h"
#include "base/text.h"
#include "commands.h"
#include "config/config.h"
#include "engine/engine.h"

namespace velmora::cli {

namespace {

// The user profile of the drives: the home folder and the Windows profile
// variables, in our own environment and so in every child's.
void SetHome(const std::string& home) {
  ::setenv("USERPROFILE", home.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("APPDATA", files::JoinPath(home, "AppData/Roaming").c_str(), 1);
  ::setenv("LOCALAPPDATA", files::JoinPath(home, "AppData/Local").c_str(), 1);
}

// Blocks until the engine ends or a signal cancels it. Settings problems and engine errors are
// returned to the caller as well as logged.
Error RunServiceEngine(const std::vector<std::string>& args) {
  flags::FlagSet set("service run");
  // These are references into the flag set: they hold the defaults until Parse fills them in.
  std::string& config_path = set.String("config", "", "settings file to use");
  std::string& rclone_config = set.String("rclone-config", "", "rclone config file to use");
  std::string& home = set.String("home", "", "user profile folder (mount folders live under it)");
  if (Error e = set.Parse(args)) return e;

  // Must come before the log is opened and the settings are loaded, because both are looked for
  // under the home folder set here. With -home /p the log lands in /p/Library/Logs/Velmora.
  if (!home.empty()) SetHome(home);
  if (!rclone_config.empty()) ::setenv("RCLONE_CONFIG", rclone_config.c_str(), 1);
  if (!config_path.empty()) config::SetPath(config_path);

  auto [logger, close_log] = FileLogger("service.log", log::Level::kInfo);
  // Closes the log on every return below.
  struct CloseLog {
    std::function<void()> f;
    ~CloseLog() { f(); }
  } closer{close_log};

  auto settings = config::Load();
  if (!settings) {
    logger.Error("load settings", {{"err", settings.error()}});
    return settings.error();
  }

  // Set up before "service starting" is logged, so whoever waits for that line can send SIGTERM
  // and get an orderly stop.
  auto notified = NotifyContext(Context::Background(), {SIGINT, SIGTERM});
  if (!notified) return notified.error();
  auto [ctx, stop] = *notified;

  fmt::print(stdout, "Running the drive engine in the foreground. Press Ctrl-C to stop.\n");
  // Into a pipe, standard output is buffered in full; without the flush the line would appear only
  // at exit.
  std::fflush(stdout);
  logger.Info("service starting",
              {{"drives", static_cast<int>(settings->profiles.size())}, {"version", std::string(kVersion)}});

  engine::Options opts;
  opts.logger = logger;
  opts.everyone = false;
  Error err = engine::Run(ctx, *settings, opts);
  logger.Info("service stopped", {{"err", err}});
  stop();
  // Cancellation is the normal end after Ctrl-C or SIGTERM and counts as success; the log line
  // above still records it as "context canceled".
  if (Is(err, ErrCanceled)) return {};
  return err;
}

}  // namespace

// Only `run` does real work here: it passes on the arguments after its own name. `status` prints a
// notice and succeeds, while the install commands fail.
Error RunService(const std::vector<std::string>& args) {
  if (args.empty()) return Error::New("usage: velmora service install|uninstall|status|run");
  const std::string& sub = args[0];
  if (sub == "status") {
    fmt::print(stdout, "not available on this platform\n");
    return {};
  }
  if (sub == "install" || sub == "uninstall")
    return Error::New("the background service is Windows only; on Linux use Settings › Run as a background service");
  if (sub == "run") return RunServiceEngine({args.begin() + 1, args.end()});
  return Errorf("unknown service command {}", Quote(sub));
}

}  // namespace velmora::cli
