/*
 * Attaches an NFS server on a local port to a folder and takes it off again. MountFS starts a new
 * server for each attempt, while MountPort uses one that is already running. Both check the label
 * and then run Attach, which clears leftovers, prepares the folder, probes the server, registers a
 * name and mounts. On success the resulting Mount holds the publishing processes and, for MountFS,
 * the listener, until Unmount gives them up. After a failed Attach the server is left to the
 * caller, which closes it if it started it.
 */
#include "mount/mount.h"

#include "base/files.h"
#include "base/text.h"
#include "internal.h"

namespace velmora::mount {

// The checks run from the plainest to the most general, so the message names the exact problem.
// Bytes are compared as unsigned to let UTF-8 names pass: the first byte of "ü", 0xC3, is negative
// in a signed char and would count as below 0x20.
Error CheckLabel(std::string_view label) {
  if (label.empty()) return Error::New("label is required");
  if (label.find_first_of("/:\\") != std::string_view::npos) {
    return Error::New(fmt::format("label {} may not contain / : or \\", Quote(label)));
  }
  // A folder name that lists, shows and types as a name: no line breaks or
  // other control characters, not blanks alone.
  for (char c : label)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Error::New(fmt::format("label {} may not contain a line break or control character", Quote(label)));
  if (TrimSpace(label).empty()) return Error::New(fmt::format("label {} is only blanks", Quote(label)));
  // The label names a folder under ~/Mounts: nothing that leaves it or that
  // the system cannot hold ("." and "..", NUL).
  if (Error e = files::CheckName(label)) return Errorf("label {} is not a folder name: {}", Quote(label), e);
  return {};
}

Error Validate(std::string_view label) {
  if (Error e = CheckLabel(label)) return Error::New("mount: " + e.message());
  return {};
}

Result<std::string> DefaultDir(std::string_view label) {
  auto home = files::HomeDir();
  if (!home) return home.error();
  return files::JoinPath(files::JoinPath(*home, "Mounts"), label);
}

bool IsMountPoint(const std::string& path) { return DefaultSystem()->IsMountPoint(path); }

// A folder that is not a mount point counts as success, so calling this twice does no harm. When
// forcing works, the error of the plain unmount is dropped; when both fail, both are reported.
Error UnmountDir(const Context& ctx, const std::string& dir, System& sys) {
  if (!sys.IsMountPoint(dir)) return {};
  Error first = sys.Unmount(ctx, dir);
  if (!first) return {};
  Error forced = sys.ForceUnmount(dir);
  if (!forced) return {};
  return Errorf("{}; {}", first, forced);
}

Error Cleanup(std::string_view label, const std::string& dir, std::optional<log::Logger> logger,
              std::shared_ptr<System> sys) {
  const log::Logger log = logger.value_or(log::Logger::Default());
  if (!sys) sys = DefaultSystem();
  // Must come before RegisterName: run later, it would match the label in the new registration's
  // command line and kill that too.
  if (int n = KillStaleBonjour(label); n > 0) {
    log.Info("removed stale Bonjour registration", {{"label", label}, {"processes", n}});
  }
  if (!dir.empty() && sys->IsMountPoint(dir)) {
    log.Warn("stale mount found, forcing unmount", {{"dir", dir}});
    if (Error e = sys->ForceUnmount(dir)) return Errorf("stale mount at {} could not be removed: {}", dir, e);
  }
  return {};
}

// Does not call Unmount, so dropping the last reference is no substitute for it.
Mount::~Mount() = default;

Error Mount::Wait(const Context& ctx) {
  if (Error e = sys_->WaitDetached(ctx, dir_)) return Errorf("the drive is no longer attached at {}: {}", dir_, e);
  return {};
}

Error Mount::Unmount(const Context& ctx) {
  Error result;
  // The first caller does the work. Others arriving meanwhile block until it is over, then return
  // their own, still empty, result.
  std::call_once(once_, [&] {
    // The folder is detached while the server still answers; the server is stopped only
    // afterwards.
    result = UnmountDir(ctx, dir_, *sys_);
    if (!result) SealFolder(dir_, log_, *sys_);
    StopBonjour(bonjour_);
    // Null for a mount made by MountPort: that server belongs to the caller and keeps running.
    if (listener_) {
      if (Error e = listener_->Close()) log_.Warn("stop nfs server", {{"dir", dir_}, {"err", e}});
      // Bounded, so a server slow to end cannot hold up the caller for good.
      serve_err_.wait_for(kServerStopWait);
    }
    if (!result) log_.Info("unmounted", {{"dir", dir_}});
  });
  return result;
}

// Attaches one server port to the mount point.
struct Attacher {
  // A reference, so an Attacher must not outlive the options it was made from; MountFS and
  // MountPort use theirs within one call.
  const Options& opts;
  log::Logger log;
  std::shared_ptr<System> sys;

  Result<std::shared_ptr<Mount>> Attach(const Context& ctx, int port, std::shared_ptr<nfs::Listener> listener,
                                        std::shared_future<Error> serve_err) {
    std::string dir = opts.dir;
    if (dir.empty()) {
      auto d = DefaultDir(opts.label);
      if (!d) return d.error();
      dir = *d;
    }
    if (Error e = files::MkdirAll(dir, 0755)) return Errorf("mount: create {}: {}", dir, e);
    // Has to precede PrepareFolder, which leaves a folder alone while something is mounted on it.
    if (Error e = Cleanup(opts.label, dir, log, sys)) return Errorf("mount: {}", e);
    auto aside = PrepareFolder(dir, log, *sys);
    if (!aside) return Errorf("mount: {}", aside.error());
    // Probing first means that a dead port is reported as such, before a name is published for it
    // or the mount's time limit is spent on it.
    if (Error e = NullRPC(port, kProbeTimeout)) {
      return Errorf("mount: nfs server on port {} is not answering: {}", port, e);
    }

    std::string host = "localhost";
    Publication bonjour;
    // The name is optional. If "Demo" is taken on the network, the next candidate may give the
    // host "Demo Drive.local"; if none can be registered, the mount goes ahead as "localhost".
    if (auto reg = RegisterName(opts.label, port, log, *sys); reg) {
      host = reg->host;
      bonjour = std::move(reg->processes);
    } else if (!Is(reg.error(), ErrNoBonjour) || sys->FirstWarning("bonjour")) {
      // A machine without a publisher is said once, not at every mount.
      log.Warn("bonjour registration failed; the file manager will show the entry as localhost", {{"err", reg.error()}});
    }

    const std::string source = host + ":/";
    const auto start = Clock::now();
    // Limits this one attempt; cancelling the caller's context still ends it sooner.
    auto [mctx, cancel] = WithTimeout(ctx, kMountTimeout);
    std::string output;
    Error err = sys->Mount(mctx, NfsMountRequest{host, port, opts.read_only, dir}, &output);
    cancel();
    const auto took = std::chrono::round<std::chrono::milliseconds>(Clock::now() - start);
    if (err) {
      // No Mount exists yet to own these processes, so they must be stopped here. A half-made
      // mount is then forced off before sealing, because SealFolder skips a mount point and
      // PrepareFolder had made the folder writable.
      StopBonjour(bonjour);
      if (sys->IsMountPoint(dir)) (void)sys->ForceUnmount(dir);  // the failure above is the one to report
      SealFolder(dir, log, *sys);
      return Errorf("mount {} (after {}): {}: {}", dir, FormatDuration(took), err, TrimSpace(output));
    }
    log.Info("mounted", {{"label", opts.label}, {"dir", dir}, {"from", source}, {"port", port}, {"took", took}});

    std::shared_ptr<Mount> m(new Mount());
    m->dir_ = dir;
    m->host_ = host;
    m->label_ = opts.label;
    // Empty when PrepareFolder had nothing to move.
    m->moved_aside_ = *aside;
    m->listener_ = std::move(listener);
    m->serve_err_ = std::move(serve_err);
    m->bonjour_ = std::move(bonjour);
    m->log_ = log;
    m->sys_ = sys;
    return m;
  }
};

namespace {

Attacher MakeAttacher(const Options& opts) {
  return Attacher{opts, opts.logger.value_or(log::Logger::Default()), opts.system ? opts.system : DefaultSystem()};
}

}  // namespace

Result<std::shared_ptr<Mount>> MountFS(const Context& ctx, std::shared_ptr<vfs::FS> fs, const Options& opts) {
  if (Error e = Validate(opts.label)) return e;
  Attacher a = MakeAttacher(opts);
  Error last;
  for (int attempt = 1; attempt <= kMountAttempts; attempt++) {
    auto s = nfs::Serve(fs);
    // Failing to start a server ends the whole call; only a failed attach is tried again.
    if (!s) return Errorf("mount: start nfs server: {}", s.error());
    auto m = a.Attach(ctx, s->listener->Port(), s->listener, s->done);
    if (m) return m;
    last = m.error();
    // Each attempt has its own server, so the failed one is closed here before the next starts on
    // another port.
    if (Error e = s->listener->Close()) a.log.Warn("stop nfs server", {{"err", e}});  // ends that server
    s->done.wait_for(kServerStopWait);
    // Leaves before the pause when no further attempt would follow it.
    if (ctx.Done() || attempt == kMountAttempts) break;
    a.log.Warn("mount attempt failed; retrying on a new port",
               {{"label", opts.label}, {"attempt", attempt}, {"err", last}});
    if (SleepFor(ctx, kRetryWait)) break;
  }
  return last;
}

Result<std::shared_ptr<Mount>> MountPort(const Context& ctx, int port, const Options& opts) {
  if (Error e = Validate(opts.label)) return e;
  Attacher a = MakeAttacher(opts);
  Error last;
  for (int attempt = 1; attempt <= kMountAttempts; attempt++) {
    // Without a listener, Unmount never touches the future passed here, which has no shared state
    // and must not be waited on.
    auto m = a.Attach(ctx, port, nullptr, {});
    if (m) return m;
    last = m.error();
    if (ctx.Done() || attempt == kMountAttempts) break;
    a.log.Warn("mount attempt failed; retrying", {{"label", opts.label}, {"attempt", attempt}, {"err", last}});
    if (SleepFor(ctx, kRetryWait)) break;
  }
  return last;
}

}  // namespace velmora::mount
