// `velmora open FILE`: a document on a Microsoft drive opened live in Office
// through its web address; a file on no drive, or one the server does not
// know, is opened from the local copy.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "commands.h"
#include "config/config.h"
#include "drives/drives.h"
#include "opener/opener.h"
#include "provider/system.h"
#include "rclone/token.h"

namespace velmora::cli {

namespace {

// Standard error is a terminal: the user started the command by hand.
bool Interactive() {
  struct stat st{};
  return ::fstat(STDERR_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

Error RunOpen(const std::vector<std::string>& args) {
  if (args.size() != 1) return Error::New("usage: velmora open FILE");
  const std::string& path = args[0];

  auto [logger, close_log] = FileLogger("opener.log", log::Level::kInfo);
  struct CloseLog {
    std::function<void()> f;
    ~CloseLog() { f(); }
  } closer{close_log};
  logger.Info("open", {{"path", path}, {"pid", static_cast<int>(::getpid())}});

  // Without a terminal the user sees the text in a dialog or a log: a short
  // explanation reads better there than the chain of causes.
  bool interactive = Interactive();
  auto fail = [&, &logger = logger](const Error& err) {
    logger.Error("open failed", {{"path", path}, {"err", err}});
    return interactive ? err : Error::New(opener::Explain(err));
  };

  auto settings = config::Load();
  if (!settings) return fail(settings.error());

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  std::map<std::string, rclone::TokenFunc> sources;  // one per remote, for this run
  opener::TokenFunc token = [&sources](const Context& c, const std::string& remote) -> Result<std::string> {
    auto it = sources.find(remote);
    if (it == sources.end()) it = sources.emplace(remote, rclone::TokenSourceFor(remote)).first;
    return it->second(c);
  };
  opener::Places places;
  places.mount_point = drives::MountPoint;
  places.location_dir = [](const std::string& label) { return provider::Dir(label); };

  desktop::XdgLauncher launcher(logger);
  auto target = opener::Resolve(ctx, *settings, token, path, places);
  cancel();
  if (!target) {
    const Error& err = target.error();
    if (Is(err, opener::ErrNotOnDrive)) {
      logger.Info("not on a drive; opening locally", {{"path", path}});
    } else if (opener::NotFound(err)) {
      logger.Warn("not found in SharePoint; opening the drive copy", {{"path", path}, {"err", err}});
    } else {
      return fail(err);
    }
    if (Error e = opener::LaunchLocal(launcher, path)) return fail(e);
    return {};
  }

  logger.Info("resolved", {{"url", target->url}, {"app", target->app}});
  // No application of its own: the desktop's handler of web addresses opens it.
  fmt::print(stdout, "Opening {}\n  in {}\n", target->url, target->app.empty() ? "your web browser" : target->app);
  std::fflush(stdout);
  if (Error e = opener::Launch(launcher, *target)) return fail(Errorf("launching {}: {}", target->app, e));
  logger.Info("launched", {{"app", target->app}});
  return {};
}

}  // namespace velmora::cli
