#include "rclone/mount.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "internal.h"
#include "mount/mount.h"
#include "mount/mountinfo.h"

namespace velmora::rclone {

namespace {

// How long the start may go without rclone mounting or sending a byte.
constexpr auto kStartWait = std::chrono::seconds(15);
constexpr auto kPollPause = std::chrono::milliseconds(100);
// After the unmount, how long rclone may take to end on its own once it has
// nothing left to send.
constexpr auto kOwnEndLimit = std::chrono::seconds(8);
// How long the wait for uploads lasts without a byte sent or a file done.
constexpr auto kUploadStall = std::chrono::seconds(60);
constexpr auto kUploadPoll = std::chrono::milliseconds(500);
// One remote-control question to the mount.
constexpr auto kAskLimit = std::chrono::seconds(1);
// rclone's network calls bounded, so that an operation on a server that went
// away fails instead of hanging: connecting, a connection idle, the retries
// of one call.
const std::vector<std::string> kBoundFlags{"--contimeout", "10s", "--timeout", "30s", "--low-level-retries", "2"};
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

// A context that has already ended: a stop that waits for nothing.
Context Ended() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  return ctx;
}

// The transfers under way; nothing when the mount does not answer in time.
Transfers AskTransfers(const Context& parent, const RC* rc) {
  if (!rc) return {};
  auto [ctx, cancel] = WithTimeout(parent, kAskLimit);
  auto stats = rc->Call(ctx, "core/stats", json::Value::object(), kAskLimit);
  cancel();
  return stats ? ParseTransfers(*stats) : Transfers{};
}

// Where the mount's cache keeps its records ("diskCache.pathMeta" of
// vfs/stats); empty when the mount does not say.
// Where rclone's cache keeps its records of the cached files and the cached
// copies themselves; empty strings when it does not say.
std::pair<std::string, std::string> AskCacheDirs(const Context& parent, const RC* rc) {
  auto [ctx, cancel] = WithTimeout(parent, kAskLimit * 3);
  auto stats = rc->Call(ctx, "vfs/stats", json::Value::object(), kAskLimit * 3);
  cancel();
  if (!stats || !stats->is_object()) return {};
  auto cache = stats->find("diskCache");
  if (cache == stats->end() || !cache->is_object()) return {};
  return {json::GetString(*cache, "pathMeta").value_or(""), json::GetString(*cache, "path").value_or("")};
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

Uploads MountedRemote::Pending(const Context& ctx) const {
  Uploads u = DirtyFiles(meta_dir_, data_dir_);
  if (!child_->Alive()) return u;
  Transfers t = AskTransfers(ctx, rc_.get());
  if (meta_dir_.empty()) return Uploads{t.names, t.size, t.sent};  // what is under way, at least
  u.sent = std::min(t.sent, u.bytes);
  return u;
}

std::vector<std::string> MountedRemote::Interrupted() const {
  std::lock_guard lk(mu_);
  return interrupted_;
}

void MountedRemote::Report(const Uploads& u) const {
  if (progress_) progress_(u);
}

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
    // Unmounted, rclone ends by itself once its last writes are sent: it is
    // waited for while the uploads move and the caller lets it.
    if (!err) {
      auto moved = Clock::now();
      auto idle = Clock::now();
      std::pair<size_t, int64_t> last{SIZE_MAX, -1};  // files left, bytes sent
      bool told = false;
      while (child_->Alive() && !ctx.Done()) {
        Uploads u = Pending(ctx);
        Transfers t = AskTransfers(ctx, rc_.get());
        std::pair<size_t, int64_t> now{u.files.size(), t.bytes};
        if (now != last) moved = Clock::now();
        last = now;
        if (u.Empty()) {
          if (Clock::now() - idle > kOwnEndLimit) break;
        } else {
          idle = Clock::now();
          if (!told) log_.Info("waiting for uploads", {{"dir", dir_}, {"files", u.files.size()},
                                                       {"bytes", u.bytes}});
          told = true;
          Report(u);
          if (Clock::now() - moved > kUploadStall) {
            log_.Warn("uploads stalled", {{"dir", dir_}, {"files", u.files.size()}});
            break;
          }
        }
        if (child_->WaitExit(ctx, kUploadPoll)) break;
      }
    }
    Error stopped = child_->Stop();
    if (stopped && !err) err = Errorf("stop rclone: {}", stopped);
    mount::SealFolder(dir_, log_, *sys_);
    Uploads left = DirtyFiles(meta_dir_, data_dir_);
    if (!left.Empty()) {
      log_.Error("unmounted with files not uploaded", {{"dir", dir_}, {"files", fmt::format("{}", fmt::join(left.files, ", "))},
                                                        {"bytes", left.bytes}});
      err = Error::WithCause(err ? err.message() + "; " + LeftText(left) : LeftText(left), ErrUploadsLeft);
    } else if (!err) {
      log_.Info("unmounted", {{"dir", dir_}});
    }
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
  auto aside = mount::PrepareFolder(dir, log, *sys);
  if (!aside) return Errorf("mount: {}", aside.error());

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
  argv.insert(argv.end(), kBoundFlags.begin(), kBoundFlags.end());
  if (opts.read_only) argv.emplace_back("--read-only");
  // Remote control on loopback, so that what is still uploading can be asked.
  auto port = FreePort();
  if (!port) return port.error();
  auto pass = RandomPassword();
  if (!pass) return pass.error();
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  argv.insert(argv.end(), {"--rc", "--rc-addr", addr, "--rc-web-gui=false"});
  process::StartOptions so;
  so.env["RCLONE_RC_USER"] = std::string(kRCUser);
  so.env["RCLONE_RC_PASS"] = *pass;

  std::unique_ptr<MountedRemote> m(new MountedRemote(std::string(remote_path), dir, log, sys));
  m->moved_aside_ = *aside;
  m->progress_ = std::move(opts.progress);
  m->rc_ = ClientOf("http://" + addr, *pass);
  MountedRemote* r = m.get();
  auto line_out = [r](std::string line) {
    r->log_.Info("rclone", {{"msg", line}});
    if (auto name = QueuedName(line)) {
      std::lock_guard lk(r->mu_);
      // Queued before the folder is mounted: left by an earlier session.
      if (!r->mounted_) r->interrupted_.push_back(std::move(*name));
    }
    r->tail_->Add(std::move(line));
  };
  Error started = m->child_->Start(argv, so, LineReader(line_out));
  if (started) return Errorf("start rclone: {}", started);

  // rclone mounts once it has uploaded what an earlier session left: waited
  // for while bytes move.
  auto deadline = Clock::now() + kStartWait;
  int64_t sent = 0;
  size_t told = 0;
  auto last_ask = Clock::time_point();
  while (Clock::now() < deadline) {
    if (auto e = ctx.Err()) {
      (void)m->Unmount(Ended());
      return e;
    }
    if (auto result = m->child_->Exited()) {
      if (sys->IsMountPoint(dir)) (void)sys->ForceUnmount(dir);
      mount::SealFolder(dir, log, *sys);
      return Error::New(fmt::format("rclone exited: {}\n{}", *result ? result->message() : "exit status 0",
                                    m->tail_->Joined()));
    }
    if (MountedByRclone(dir) && m->child_->Alive()) {
      std::vector<std::string> interrupted;
      {
        std::lock_guard lk(m->mu_);
        m->mounted_ = true;
        interrupted = m->interrupted_;
      }
      std::tie(m->meta_dir_, m->data_dir_) = AskCacheDirs(ctx, m->rc_.get());
      if (m->meta_dir_.empty())
        log.Warn("rclone did not say where its cache keeps its records; only the uploads under way are followed",
                 {{"dir", dir}});
      log.Info("mounted", {{"label", opts.label}, {"dir", dir}, {"from", std::string(remote_path)}});
      if (!interrupted.empty())
        log.Warn("uploading files from an interrupted session",
                 {{"label", opts.label}, {"files", fmt::format("{}", fmt::join(interrupted, ", "))}});
      return m;
    }
    if (Clock::now() - last_ask >= kUploadPoll) {
      last_ask = Clock::now();
      Transfers t = AskTransfers(ctx, m->rc_.get());
      size_t queued = m->Interrupted().size();
      if (t.bytes > sent || queued > told) {
        sent = std::max(sent, t.bytes);
        told = queued;
        deadline = Clock::now() + kStartWait;
      }
      if (!t.names.empty()) {
        m->Report(Uploads{t.names, t.size, t.sent});
      }
    }
    (void)SleepFor(ctx, kPollPause);
  }
  std::string tail = m->tail_->Joined();
  (void)m->Unmount(Ended());
  return Error::New(fmt::format("rclone did not mount {} in time\n{}", dir, tail));
}

}  // namespace velmora::rclone
