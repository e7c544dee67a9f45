#include "rclone/mount.h"

#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "internal.h"
#include "mount/mount.h"
#include "mount/mountinfo.h"

namespace velmora::rclone {

namespace {

constexpr auto kStartWait = std::chrono::seconds(15);
constexpr auto kPollPause = std::chrono::milliseconds(100);
// After the unmount, how long rclone may take to finish and end on its own.
constexpr auto kOwnEndLimit = std::chrono::seconds(8);
// The file-system type of rclone's FUSE mounts in the mount table.
constexpr std::string_view kMountType = "fuse.rclone";

// Whether `rclone serve --help` lists the nfs protocol among its commands.
bool HelpListsNFS(std::string_view help) {
  bool in_commands = false;
  for (const auto& raw : SplitLines(help)) {
    std::string_view line = raw;
    if (HasPrefix(line, "Available Commands:")) {
      in_commands = true;
      continue;
    }
    if (!in_commands) continue;
    if (TrimSpace(line).empty()) break;
    std::string_view word = TrimSpace(line);
    word = word.substr(0, word.find_first_of(" \t"));
    if (word == "nfs") return true;
  }
  return false;
}

bool MountedByRclone(const std::string& dir) {
  auto m = mount::FindMount(dir);
  return m && m->fs_type == kMountType;
}

}  // namespace

std::string Found::Short() const {
  size_t first = version.find('.');
  if (first == std::string::npos) return version;
  size_t second = version.find_first_of(".-", first + 1);
  return version.substr(0, second);
}

std::string Found::Text() const {
  return fmt::format("rclone {}: network volumes through {}", Short(),
                     road == Road::kServeNFS ? "rclone serve nfs" : "rclone mount");
}

Result<Found> Examine(const Context& ctx) {
  if (auto p = Path(); !p) return p.error();
  Found found;
  process::Output help;
  (void)RunRclone(ctx, {"serve", "--help"}, &help);
  if (auto ce = ctx.Err()) return ce;
  found.road = HelpListsNFS(help.output) ? Road::kServeNFS : Road::kMount;
  process::Output version;
  if (!RunRclone(ctx, {"version"}, &version, StdoutApart())) {
    // "rclone v1.60.1-DEV"
    auto lines = SplitLines(version.output);
    if (!lines.empty()) {
      std::string_view first = TrimSpace(lines[0]);
      if (HasPrefix(first, "rclone ")) first = TrimSpace(first.substr(7));
      if (HasPrefix(first, "v")) first.remove_prefix(1);
      found.version = std::string(first);
    }
  }
  if (auto ce = ctx.Err()) return ce;
  return found;
}

MountedRemote::MountedRemote(std::string remote_path, std::string dir, log::Logger log,
                             std::shared_ptr<mount::System> sys)
    : remote_path_(std::move(remote_path)),
      dir_(std::move(dir)),
      log_(std::move(log)),
      sys_(std::move(sys)),
      tail_(std::make_unique<Tail>(5)),
      child_(std::make_unique<LongChild>()) {}

MountedRemote::~MountedRemote() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(15));
  (void)Unmount(ctx);
  cancel();
}

bool MountedRemote::Serving() const { return child_->Alive(); }

Error MountedRemote::Wait(const Context& ctx) {
  while (!ctx.Done()) {
    if (auto result = child_->WaitExit(ctx, std::chrono::hours(1))) {
      return Error::New(fmt::format("rclone mount ended: {}\n{}", *result ? result->message() : "exit status 0",
                                    tail_->Joined()));
    }
  }
  return {};
}

Error MountedRemote::Unmount(const Context& ctx) {
  std::call_once(once_, [&] {
    Error err;
    if (sys_->IsMountPoint(dir_)) {
      if (Error first = sys_->Unmount(ctx, dir_)) {
        // Busy (a program is in it) or dead: detach it now; the programs
        // still in it keep what they have open until they let go.
        if (Error lazy = sys_->ForceUnmount(dir_)) {
          err = Errorf("{}; {}", first, lazy);
        } else {
          log_.Warn("drive was busy; detached lazily", {{"dir", dir_}, {"err", first}});
        }
      }
    }
    // Unmounted, rclone ends by itself once its last writes are sent.
    Duration left = ctx.Remaining().value_or(kOwnEndLimit) - std::chrono::seconds(1);
    left = std::clamp<Duration>(left, Duration::zero(), kOwnEndLimit);
    if (!err) (void)child_->WaitExit(ctx, left);
    Error stopped = child_->Stop();
    if (stopped && !err) err = Errorf("stop rclone: {}", stopped);
    if (!err) log_.Info("unmounted", {{"dir", dir_}});
    unmounted_ = err;
  });
  return unmounted_;
}

Result<std::unique_ptr<MountedRemote>> Mount(const Context& ctx, std::string_view remote_path, MountOptions opts) {
  if (auto e = CheckRemotePath(remote_path)) return Errorf("rclone mount: {}", e);
  if (Error e = mount::Validate(opts.label)) return e;
  auto program = Path();
  if (!program) return program.error();
  log::Logger log = opts.logger ? *opts.logger : log::Logger::Default();
  std::shared_ptr<mount::System> sys = opts.system ? opts.system : mount::DefaultSystem();
  std::string dir = opts.dir;
  if (dir.empty()) {
    auto d = mount::DefaultDir(opts.label);
    if (!d) return d.error();
    dir = *d;
  }
  if (Error e = files::MkdirAll(dir, 0755)) return Errorf("mount: create {}: {}", dir, e);
  if (Error e = mount::Cleanup(opts.label, dir, log, sys)) return Errorf("mount: {}", e);

  std::vector<std::string> argv{*program,
                                "mount",
                                std::string(remote_path),
                                dir,
                                "--vfs-cache-mode",
                                "writes",
                                "--vfs-cache-max-age",
                                "2m",
                                "--dir-cache-time",
                                "30s",
                                "--vfs-write-back",
                                "0s",
                                "--volname",
                                opts.label,
                                "--devname",
                                opts.label,
                                "--log-level",
                                "INFO"};
  if (opts.read_only) argv.emplace_back("--read-only");
  std::unique_ptr<MountedRemote> m(new MountedRemote(std::string(remote_path), dir, log, sys));
  MountedRemote* r = m.get();
  auto line_out = [r](std::string line) {
    r->log_.Info("rclone", {{"msg", line}});
    r->tail_->Add(std::move(line));
  };
  Error started = m->child_->Start(argv, {}, LineReader(line_out));
  if (started) return Errorf("start rclone: {}", started);

  const auto deadline = Clock::now() + kStartWait;
  while (Clock::now() < deadline) {
    if (auto e = ctx.Err()) {
      (void)m->Unmount(Context::Background());
      return e;
    }
    if (auto result = m->child_->Exited()) {
      if (sys->IsMountPoint(dir)) (void)sys->ForceUnmount(dir);
      return Error::New(fmt::format("rclone exited: {}\n{}", *result ? result->message() : "exit status 0",
                                    m->tail_->Joined()));
    }
    if (MountedByRclone(dir) && m->child_->Alive()) {
      log.Info("mounted", {{"label", opts.label}, {"dir", dir}, {"from", std::string(remote_path)}});
      return m;
    }
    (void)SleepFor(ctx, kPollPause);
  }
  std::string tail = m->tail_->Joined();
  (void)m->Unmount(Context::Background());
  return Error::New(fmt::format("rclone did not mount {} in time\n{}", dir, tail));
}

}  // namespace velmora::rclone
