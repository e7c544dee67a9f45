// `velmora mount`: one drive served as a loopback NFS volume in the
// foreground until Ctrl-C (SIGINT) or SIGTERM unmounts it.
#include "mount_cmd.h"

#include <signal.h>

#include <thread>

#include "base/files.h"
#include "base/flags.h"
#include "base/signals.h"
#include "base/text.h"
#include "commands.h"
#include "finder/volume_icon.h"
#include "graphfs/graphfs.h"
#include "health/health.h"
#include "mount/mount.h"
#include "rclone/serve.h"
#include "rclone/token.h"
#include "vfs/memvfs/memvfs.h"

namespace velmora::cli {

namespace {

constexpr Duration kUnmountTimeout = std::chrono::seconds(15);

}  // namespace

std::shared_ptr<vfs::FS> withIcon(std::shared_ptr<vfs::FS> fsys, const std::string& icon_file,
                                  const std::string& sidecar, std::FILE* warn) {
  if (icon_file.empty()) return fsys;
  auto icon = finder::LoadIconFile(icon_file);
  if (!icon) {
    fmt::print(warn, "icon: {}\n", icon.error().message());
    std::fflush(warn);
    return fsys;
  }
  finder::RootFiles table = finder::VolumeIconFiles(std::move(icon->icns));
  if (!sidecar.empty()) {
    if (auto bytes = files::ReadFile(sidecar)) {
      for (auto& [name, data] : table) {
        if (name == finder::kAppleDoubleRootName) data = std::move(*bytes);
      }
    }
  }
  // Outside the gate: the icon files are served even while the drive is offline.
  return vfs::NewOverlay(std::move(fsys), std::move(table));
}

Error RunMount(const std::vector<std::string>& args) {
  flags::FlagSet set("mount");
  std::string& label = set.String("label", "", "volume label shown in Finder (required)");
  std::string& dir = set.String("dir", "", "mount point (default ~/Mounts/<label>)");
  bool& read_only = set.Bool("ro", false, "mount read-only");
  std::string& rclone = set.String("rclone", "", "serve this rclone REMOTE:PATH instead of the demo tree");
  std::string& drive = set.String("drive", "", "serve this Graph drive id (read-only, live) instead of the demo tree");
  std::string& drive_path = set.String("path", "", "folder within the Graph drive (with -drive)");
  std::string& icon = set.String("icon", "", "serve this .icns/.png as the Finder volume icon");
  std::string& sidecar =
      set.String("sidecar", "", "debug: serve this file as the root Finder-info sidecar instead of the generated one");
  bool& verbose = set.Bool("v", false, "debug logging");
  if (Error e = set.Parse(args)) return e;
  if (label.empty()) return Error::New("-label is required");

  auto [logger, close_log] = FileLogger("app.log", verbose ? log::Level::Debug : log::Level::Info);
  struct CloseLog {
    std::function<void()> f;
    ~CloseLog() { f(); }
  } closer{close_log};

  // Refused before anything starts: a label that cannot name the mount folder.
  if (Error e = mount::validate(label)) return e;

  // The first SIGINT or SIGTERM ends the context; later ones are absorbed
  // until `stop`, so they cannot cut the unmount short.
  auto notified = NotifyContext(Context::Background(), {SIGINT, SIGTERM});
  if (!notified) return notified.error();
  auto [ctx, stop] = *notified;

  health::Config hc;
  hc.logger = logger;
  std::shared_ptr<health::Monitor> monitor = health::New(hc);
  std::thread health_task([monitor, c = ctx] { monitor->Run(c); });
  // Ends the signal watch (and with it the context the monitor runs under).
  auto release = [&, stop = stop] {
    stop();
    if (health_task.joinable()) health_task.join();
  };

  mount::Options opts;
  opts.label = label;
  opts.dir = dir;
  opts.read_only = read_only;
  opts.logger = logger;

  // The form: a Graph drive (-drive wins), an rclone remote served by rclone
  // itself, or the demo tree.
  std::unique_ptr<rclone::Server> server;
  Result<std::shared_ptr<mount::Mount>> m = Error::New("mount: not attempted");
  if (drive.empty() && !rclone.empty()) {
    // rclone serves the volume itself: no gate and no icon overlay.
    rclone::ServeOptions so;
    so.ReadOnly = read_only;
    so.Logger = logger;
    auto started = rclone::Serve(ctx, rclone, so);
    if (!started) {
      release();
      return started.error();
    }
    server = std::move(*started);
    m = mount::MountPort(ctx, server->Port, opts);
    if (!m) {
      (void)server->Stop();
      release();
      return m.error();
    }
  } else {
    auto gate = std::make_shared<vfs::Gate>();
    if (!drive.empty()) {
      // Signed in through the legacy remote; nothing is checked over the
      // network before the volume's first operation.
      gate->fs = graphfs::New(rclone::TokenSource(), drive, drive_path, logger);
    } else {
      gate->fs = memvfs::Demo();
    }
    gate->ready = [monitor] { return monitor->Ready(); };
    gate->allow_metadata = true;
    m = mount::MountFS(ctx, withIcon(gate, icon, sidecar), opts);
    if (!m) {
      release();
      return m.error();
    }
  }

  fmt::print(stdout, "Mounted {} at {} (from {}:/). Press Ctrl-C to unmount.\n", Quote(label), (*m)->Dir(),
             (*m)->Host());
  std::fflush(stdout);
  ctx.Wait();
  fmt::print(stdout, "\nUnmounting...\n");
  std::fflush(stdout);

  auto [uctx, ucancel] = WithTimeout(Context::Background(), kUnmountTimeout);
  Error err = (*m)->Unmount(uctx);
  ucancel();
  // rclone goes after the unmount, whether or not that worked.
  if (server) (void)server->Stop();
  release();
  return err;
}

}  // namespace velmora::cli
