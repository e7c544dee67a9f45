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
#include "rclone/listing.h"
#include "rclone/mount.h"
#include "rclone/serve.h"
#include "rclone/token.h"
#include "vfs/memvfs/memvfs.h"

namespace velmora::cli {

namespace {

constexpr Duration kUnmountTimeout = std::chrono::seconds(15);

}  // namespace

std::shared_ptr<vfs::FS> WithIcon(std::shared_ptr<vfs::FS> fsys, const std::string& icon_file,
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

namespace {

// The flags of `mount`.
struct MountFlags {
  std::string label, dir, rclone, drive, drive_path, icon, sidecar;
  bool read_only = false, verbose = false;
};

Result<MountFlags> ParseMountFlags(const std::vector<std::string>& args) {
  MountFlags f;
  flags::FlagSet set("mount");
  std::string& label = set.String("label", "", "volume label shown in the file manager (required)");
  std::string& dir = set.String("dir", "", "mount point (default ~/Mounts/<label>)");
  bool& read_only = set.Bool("ro", false, "mount read-only");
  std::string& rclone = set.String("rclone", "", "serve this rclone REMOTE:PATH instead of the demo tree");
  std::string& drive = set.String("drive", "", "serve this Graph drive id (read-only, live) instead of the demo tree");
  std::string& drive_path = set.String("path", "", "folder within the Graph drive (with -drive)");
  std::string& icon = set.String("icon", "", "serve this .icns/.png as the volume icon");
  std::string& sidecar =
      set.String("sidecar", "", "debug: serve this file as the root folder-info sidecar instead of the generated one");
  bool& verbose = set.Bool("v", false, "debug logging");
  if (Error e = set.Parse(args)) return e;
  if (label.empty()) return Error::New("-label is required");
  return MountFlags{label, dir, rclone, drive, drive_path, icon, sidecar, read_only, verbose};
}

// The signal watch and the health monitor's task, ended together: the
// context ends at the first SIGINT or SIGTERM; later ones are absorbed until
// the watch ends, so they cannot cut the unmount short.
class Watch {
 public:
  static Result<std::unique_ptr<Watch>> Start(const log::Logger& logger) {
    auto [now, stop_now] = WithCancel(Context::Background());
    auto notified = NotifyContext(Context::Background(), {SIGINT, SIGTERM}, stop_now);
    if (!notified) return notified.error();
    std::unique_ptr<Watch> w(new Watch(notified->first, notified->second));
    w->now_ = now;
    w->stop_now_ = stop_now;
    health::Config hc;
    hc.logger = logger;
    w->monitor_ = health::New(hc);
    w->task_ = std::thread([m = w->monitor_, c = w->ctx_] { m->Run(c); });
    return w;
  }
  ~Watch() {
    stop_();
    stop_now_();
    if (task_.joinable()) task_.join();
  }

  const Context& Ctx() const { return ctx_; }
  // Ends at the second SIGINT or SIGTERM: stop at once, without what is
  // still being uploaded.
  const Context& Now() const { return now_; }
  const std::shared_ptr<health::Monitor>& Monitor() const { return monitor_; }

 private:
  Watch(Context ctx, CancelFunc stop) : ctx_(std::move(ctx)), stop_(std::move(stop)) {}
  Context ctx_;
  CancelFunc stop_;
  Context now_ = Context::Background();
  CancelFunc stop_now_;
  std::shared_ptr<health::Monitor> monitor_;
  std::thread task_;
};

// The volume being served: a file system of ours, or rclone's own NFS
// server, which is stopped with this.
class Volume {
 public:
  static Result<std::unique_ptr<Volume>> Start(const MountFlags& f, const Watch& watch, const log::Logger& logger) {
    std::unique_ptr<Volume> v(new Volume());
    // The form: a Graph drive (-drive wins), an rclone remote served by
    // rclone itself, or the demo tree.
    if (f.drive.empty() && !f.rclone.empty()) {
      // rclone serves the volume itself: no gate and no icon overlay.
      rclone::ServeOptions so;
      so.read_only = f.read_only;
      so.logger = logger;
      auto started = rclone::Serve(watch.Ctx(), f.rclone, so);
      if (!started) return started.error();
      v->server_ = std::move(*started);
      return v;
    }
    auto gate = std::make_shared<vfs::Gate>();
    if (!f.drive.empty()) {
      // Signed in through the legacy remote; nothing is checked over the
      // network before the volume's first operation.
      gate->fs = graphfs::New(rclone::TokenSource(), f.drive, f.drive_path, logger);
    } else {
      gate->fs = memvfs::Demo();
    }
    gate->ready = [monitor = watch.Monitor()] { return monitor->Ready(); };
    gate->allow_metadata = true;
    v->fs_ = WithIcon(gate, f.icon, f.sidecar);
    return v;
  }
  ~Volume() {
    if (server_) (void)server_->Stop();
  }

  // Serves (our own file system) and attaches the volume.
  Result<std::shared_ptr<mount::Mount>> Attach(const Context& ctx, const mount::Options& opts) const {
    if (server_) return mount::MountPort(ctx, server_->port, opts);
    return mount::MountFS(ctx, fs_, opts);
  }

 private:
  Volume() = default;
  std::unique_ptr<rclone::Server> server_;
  std::shared_ptr<vfs::FS> fs_;
};

// The attached volume; unmounted with this, at most 15 s.
class Attached {
 public:
  explicit Attached(std::shared_ptr<mount::Mount> m) : m_(std::move(m)) {}
  ~Attached() { (void)Unmount(); }

  mount::Mount& operator*() const { return *m_; }
  mount::Mount* operator->() const { return m_.get(); }

  // Done once; later calls give no error.
  Error Unmount() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kUnmountTimeout);
    Error err = m_->Unmount(ctx);
    cancel();
    return err;
  }

 private:
  std::shared_ptr<mount::Mount> m_;
};

// Files found in the mount folder were written while no drive was mounted
// there: said, with where they went.
void TellMovedAside(const std::string& dir, const std::string& aside) {
  if (aside.empty()) return;
  fmt::print(stdout, "Files found in {} were written while the drive was not mounted; moved to {}.\n", dir, aside);
  std::fflush(stdout);
}

// The progress of rclone's uploads on standard output: a line when it
// changes, at most one a second.
class UploadLines {
 public:
  void Show(const rclone::Uploads& u) {
    auto now = Clock::now();
    int percent = u.bytes > 0 ? static_cast<int>(u.sent * 100 / u.bytes) : 0;
    std::string line = fmt::format("{} {}% sent", rclone::UploadingText(u), percent);
    if (line == last_ || now - shown_ < std::chrono::seconds(1)) return;
    last_ = line;
    shown_ = now;
    if (!hinted_ && stopping_) line += " (Ctrl-C again stops without them)";
    hinted_ = hinted_ || stopping_;
    fmt::print(stdout, "{}\n", line);
    std::fflush(stdout);
  }
  void Stopping() { stopping_ = true; }

 private:
  std::string last_;
  Clock::time_point shown_;
  bool stopping_ = false, hinted_ = false;
};

// The rclone form where rclone has no NFS server: rclone mounts the remote
// itself, once the remote answers; Ctrl-C unmounts it, waits for rclone to
// send what was written (a second Ctrl-C stops without it, naming the files
// left), then ends rclone.
Error MountByRclone(const MountFlags& f, const Watch& watch, const log::Logger& logger) {
  if (Error e = rclone::CheckRemote(watch.Ctx(), f.rclone)) return Errorf("check {}: {}", f.rclone, e);
  UploadLines lines;
  rclone::MountOptions mo;
  mo.label = f.label;
  mo.dir = f.dir;
  mo.read_only = f.read_only;
  mo.logger = logger;
  mo.progress = [&lines](const rclone::Uploads& u) { lines.Show(u); };
  auto m = rclone::Mount(watch.Ctx(), f.rclone, mo);
  if (!m) return m.error();
  TellMovedAside((*m)->Dir(), (*m)->MovedAside());
  fmt::print(stdout, "Mounted {} at {} (from {}, rclone mount). Press Ctrl-C to unmount.\n", Quote(f.label),
             (*m)->Dir(), f.rclone);
  std::fflush(stdout);
  Error lost = (*m)->Wait(watch.Ctx());
  if (lost) {
    logger.Error("drive lost", {{"label", f.label}, {"err", lost}});
  } else {
    fmt::print(stdout, "\nUnmounting...\n");
    std::fflush(stdout);
  }
  lines.Stopping();
  Error err = (*m)->Unmount(watch.Now());  // clears a dead mount too
  if (err) logger.Error("unmount", {{"label", f.label}, {"err", err}});
  return lost ? (err ? Errorf("{}; {}", lost, err) : lost) : err;
}

}  // namespace

Error RunMount(const std::vector<std::string>& args) {
  auto f = ParseMountFlags(args);
  if (!f) return f.error();

  auto [logger, close_log] = FileLogger("app.log", f->verbose ? log::Level::kDebug : log::Level::kInfo);
  struct CloseLog {
    std::function<void()> f;
    ~CloseLog() { f(); }
  } closer{close_log};

  // Refused before anything starts: a label that cannot name the mount folder.
  if (Error e = mount::Validate(f->label)) return e;

  // Declared in this order, so they end in the other: unmount, stop rclone,
  // end the signal watch.
  auto watch = Watch::Start(logger);
  if (!watch) return watch.error();
  if (f->drive.empty() && !f->rclone.empty()) {
    auto found = rclone::Examine((*watch)->Ctx());
    if (!found) return found.error();
    if (found->road == rclone::Road::kMount) return MountByRclone(*f, **watch, logger);
  }
  auto volume = Volume::Start(*f, **watch, logger);
  if (!volume) return volume.error();
  mount::Options opts;
  opts.label = f->label;
  opts.dir = f->dir;
  opts.read_only = f->read_only;
  opts.logger = logger;
  auto m = (*volume)->Attach((*watch)->Ctx(), opts);
  if (!m) return m.error();
  Attached attached(std::move(*m));

  TellMovedAside(attached->Dir(), attached->MovedAside());
  fmt::print(stdout, "Mounted {} at {} (from {}:/). Press Ctrl-C to unmount.\n", Quote(f->label), attached->Dir(),
             attached->Host());
  std::fflush(stdout);
  if (Error lost = attached->Wait((*watch)->Ctx())) {
    logger.Error("drive lost", {{"label", f->label}, {"err", lost}});
    return lost;  // the dead mount is cleared on the way out
  }
  fmt::print(stdout, "\nUnmounting...\n");
  std::fflush(stdout);
  return attached.Unmount();
}

}  // namespace velmora::cli
