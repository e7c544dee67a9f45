// A remote as a network volume where rclone has no NFS server: rclone's own
// FUSE mount (`rclone mount`), started and stopped like its NFS server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "mount/system.h"

namespace velmora::rclone {

class LongChild;
class Tail;

// How the rclone found here makes a remote a network volume.
enum class Road {
  kServeNFS,  // `rclone serve nfs`, attached like our own server (rclone 1.65 and later)
  kMount,     // `rclone mount`, rclone's own FUSE volume
};

// The rclone found here: its version ("1.60.1-DEV") and its road.
struct Found {
  std::string version;
  Road road = Road::kMount;

  // "1.60" of "1.60.1-DEV"; the whole version when it has no second dot.
  std::string Short() const;
  // "rclone 1.60: network volumes through rclone mount".
  std::string Text() const;
};

// Asks the rclone of Path for its version and whether `serve` has nfs.
// Error: ErrNotInstalled, or the context's.
Result<Found> Examine(const Context& ctx);

struct MountOptions {
  std::string label;  // the volume's name (required)
  std::string dir;    // the mount folder; empty: ~/Mounts/<label>
  bool read_only = false;
  std::optional<log::Logger> logger;        // unset: the process's default logger
  std::shared_ptr<mount::System> system;  // unmounting and the mount-point test; unset: the platform's
};

// One remote mounted by an rclone child. Destroying it unmounts it.
class MountedRemote {
 public:
  ~MountedRemote();
  MountedRemote(const MountedRemote&) = delete;
  MountedRemote& operator=(const MountedRemote&) = delete;

  const std::string& Dir() const { return dir_; }
  const std::string& RemotePath() const { return remote_path_; }
  // Whether rclone still runs (and so still serves the folder).
  bool Serving() const;
  // Blocks until `ctx` ends (no error) or rclone ends, which takes the
  // volume with it: "rclone mount ended: ...". Unmount clears what is left.
  Error Wait(const Context& ctx);
  // Unmounts the folder first (a busy one is detached lazily, and the log
  // says so: programs still in it keep what they have open), then ends
  // rclone: it gets the rest of `ctx` to finish on its own, then SIGTERM and,
  // 5 s later, SIGKILL. Done once; later calls give nothing.
  Error Unmount(const Context& ctx);

 private:
  friend Result<std::unique_ptr<MountedRemote>> Mount(const Context&, std::string_view, MountOptions);
  MountedRemote(std::string remote_path, std::string dir, log::Logger log, std::shared_ptr<mount::System> sys);

  const std::string remote_path_;
  const std::string dir_;
  log::Logger log_;
  std::shared_ptr<mount::System> sys_;
  std::unique_ptr<Tail> tail_;
  std::once_flag once_;
  Error unmounted_;
  std::unique_ptr<LongChild> child_;  // last: stopped, and its reader ended, before the rest goes
};

// `rclone mount REMOTE:PATH DIR` with the cache flags of our NFS road
// (writes cached, kept 2 min, folders cached 30 s), every closed file sent
// to the remote at once, the label as the volume's name, --read-only when
// asked. What a crash left at the folder (a dead mount) is detached first.
// Gives the volume once the folder is really mounted (at most 15 s).
// Errors: mount: label ..., mount: create DIR: ..., start rclone: %w,
// rclone exited: %v\n%s (the last five lines of rclone's standard error),
// rclone did not mount DIR in time\n%s, or the context's error; nothing is
// left running or mounted.
Result<std::unique_ptr<MountedRemote>> Mount(const Context& ctx, std::string_view remote_path, MountOptions opts);

}  // namespace velmora::rclone
