// VelmoraProvider: the File Provider extension's program. With no File
// Provider service on Linux it also plays the system: it drives the
// extension for a domain of the domain registry, one command per run (see
// providerhost/cli.h), or with `present` shows every enabled Location as a
// folder through FUSE until it is stopped (providerhost/present.h); it
// writes the extension's log to ~/Library/Logs/Velmora/VelmoraProvider.log.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "config/config.h"
#include "extension/openlive.h"
#include "extension/rclone_backend.h"
#include "fileprovider/system.h"
#include "provider/shared_folder.h"
#include "provider/system.h"
#include "base/signals.h"
#include "providerhost/cli.h"
#include "providerhost/log_file.h"
#include "providerhost/present.h"

int main(int argc, char** argv) {
  using namespace velmora;
  std::vector<std::string> args(argv, argv + argc);

  // The unified log: the host's log file, else standard error.
  std::shared_ptr<log::Writer> writer = std::make_shared<log::FdWriter>(STDERR_FILENO);
  if (auto dir = config::LogDir()) {
    if (auto file = providerhost::LogFile::Open(files::JoinPath(*dir, "VelmoraProvider.log"))) writer = *file;
  }
  fileprovider::System sys = fileprovider::LinuxSystem(writer);
  sys.group_container = [](std::string_view) -> std::optional<std::string> {
    auto dir = provider::GroupPath();  // read only: the extension creates nothing there
    if (!dir) return std::nullopt;
    return *dir;
  };

  providerhost::HostOptions opts;
  opts.registry = std::make_shared<provider::platform::FileDomainRegistry>();
  opts.system = std::move(sys);
  if (const char* base = std::getenv("VELMORA_GRAPH_URL"); base && *base) opts.extension.graph_base = base;
  // Google Drive and S3 drives through the rclone daemon, and the "open live" action.
  opts.extension.rclone = [](const extension::Extension& ext, const extension::DriveConfig& cfg) {
    return extension::RcloneBackend::Make(ext, cfg);
  };
  opts.extension.actions[extension::kOpenLiveAction] = extension::OpenLiveAction(
      std::make_shared<extension::LinuxWorkspace>(fileprovider::SystemLog(writer, extension::kLogSubsystem,
                                                                          extension::kLogCategory)));
  // A reader that goes away (`| head`) makes writes fail instead of ending
  // the program, so a fetch still removes its download.
  ::signal(SIGPIPE, SIG_IGN);
  if (args.size() >= 2 && args[1] == "present") {
    // Until SIGINT or SIGTERM; then every folder is unmounted.
    providerhost::Host host(std::move(opts));
    auto ctx = NotifyContext(Context::Background(), {SIGINT, SIGTERM});
    if (!ctx) {
      fmt::print(stderr, "error: {}\n", ctx.error().message());
      return 1;
    }
    providerhost::PresentOptions po;
    if (auto lock = provider::PresenterLockPath()) po.lock_path = *lock;
    po.sidebar = std::make_shared<provider::platform::FileSidebar>();
    int status = providerhost::Present(ctx->first, host, po, STDOUT_FILENO, STDERR_FILENO);
    ctx->second();
    return status;
  }
  // One command: Ctrl-C or SIGTERM ends the extension's requests (a download
  // removes its partial file), and the command fails.
  auto ctx = NotifyContext(Context::Background(), {SIGINT, SIGTERM});
  if (ctx) opts.system.context = ctx->first;
  int status;
  {
    providerhost::Host host(std::move(opts));
    status = providerhost::RunCommand(args, host, STDOUT_FILENO, STDERR_FILENO);
  }
  if (ctx) ctx->second();
  return status;
}
