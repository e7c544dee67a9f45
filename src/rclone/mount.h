// A remote as a network volume where rclone has no NFS server: rclone's own
// FUSE mount (`rclone mount`), started and stopped like its NFS server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "mount/system.h"

namespace velmora::rclone {

class LongChild;
class RC;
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

// What an rclone mount still has to send to the remote: the files written
// through it that rclone's cache marks as not uploaded yet.
struct Uploads {
  std::vector<std::string> files;  // their paths within the drive, sorted
  int64_t bytes = 0;               // their sizes together
  int64_t sent = 0;                // of that, sent so far by the uploads under way
  bool Empty() const { return files.empty(); }
};

// "Uploading 1 file (1.0 GB)…"; empty when nothing is left to send.
std::string UploadingText(const Uploads& u);
// "2 files not uploaded (12.0 MB): a.txt, b/c.txt; rclone sends them at the
// next mount of the drive" (at most ten names); empty when nothing is left.
std::string LeftText(const Uploads& u);
// "512 bytes", "1.0 KB", "1.1 GB" (powers of 1000, one decimal).
std::string SizeText(int64_t bytes);

// The stop of a drive that ended rclone while written files were not on the
// remote yet (they stay in rclone's cache).
inline const Error ErrUploadsLeft = Error::New("files not uploaded");

struct MountOptions {
  std::string label;  // the volume's name (required)
  std::string dir;    // the mount folder; empty: ~/Mounts/<label>
  bool read_only = false;
  std::optional<log::Logger> logger;        // unset: the process's default logger
  std::shared_ptr<mount::System> system;  // unmounting and the mount-point test; unset: the platform's
  // Told, about twice a second, what is still being sent while the mount
  // waits for rclone's uploads: the files of an interrupted session before
  // the folder is mounted, the files written before an unmount. Called on
  // the thread that mounts or unmounts.
  std::function<void(const Uploads&)> progress;
};

// One remote mounted by an rclone child. Destroying it unmounts it.
class MountedRemote {
 public:
  ~MountedRemote();
  MountedRemote(const MountedRemote&) = delete;
  MountedRemote& operator=(const MountedRemote&) = delete;

  const std::string& Dir() const { return dir_; }
  const std::string& RemotePath() const { return remote_path_; }
  // Where the files found in the mount folder before the mount were moved
  // (mount::PrepareFolder); empty when it was empty.
  const std::string& MovedAside() const { return moved_aside_; }
  // Whether rclone still runs (and so still serves the folder).
  bool Serving() const;
  // What rclone has still to send: the files its cache marks as not
  // uploaded, and how far the uploads under way are (asked of the mount's
  // remote-control server, at most 1 s).
  Uploads Pending(const Context& ctx) const;
  // The files that an earlier session wrote and did not upload (it was
  // killed or its machine stopped), which this one uploads: a file cut off
  // mid-write is sent as it was left.
  std::vector<std::string> Interrupted() const;
  // Blocks until `ctx` ends (no error) or rclone ends, which takes the
  // volume with it: "rclone mount ended: ...". Unmount clears what is left.
  Error Wait(const Context& ctx);
  // Unmounts the folder first (a busy one is detached lazily, and the log
  // says so: programs still in it keep what they have open), then waits for
  // rclone to send what was written and end on its own, telling the progress
  // to MountOptions::progress, while `ctx` lasts and the uploads move (at
  // most 60 s without a byte sent); then SIGTERM and, 5 s later, SIGKILL.
  // Files still unsent then give ErrUploadsLeft with LeftText (they stay in
  // rclone's cache). Done once; later calls give the same.
  Error Unmount(const Context& ctx);

 private:
  friend Result<std::unique_ptr<MountedRemote>> Mount(const Context&, std::string_view, MountOptions);
  MountedRemote(std::string remote_path, std::string dir, log::Logger log, std::shared_ptr<mount::System> sys);
  void Report(const Uploads& u) const;

  const std::string remote_path_;
  const std::string dir_;
  log::Logger log_;
  std::shared_ptr<mount::System> sys_;
  std::unique_ptr<Tail> tail_;
  std::string moved_aside_;
  std::function<void(const Uploads&)> progress_;
  std::shared_ptr<RC> rc_;  // the mount's remote-control server
  std::string meta_dir_;    // rclone's records of the cached files
  std::string data_dir_;    // the cached copies themselves
  mutable std::mutex mu_;
  std::vector<std::string> interrupted_;  // guarded by mu_
  bool mounted_ = false;                  // guarded by mu_
  std::once_flag once_;
  Error unmounted_;
  std::unique_ptr<LongChild> child_;  // last: stopped, and its reader ended, before the rest goes
};

// `rclone mount REMOTE:PATH DIR` with the cache flags of our NFS road
// (writes cached, kept 2 min, folders cached 30 s), every closed file sent
// to the remote at once, the label as the volume's name, --read-only when
// asked. What a crash left at the folder (a dead mount) is detached first.
// rclone answers remote control on a loopback port (its password in its
// environment only), so what it still uploads can be asked. Network calls are
// bounded (connect 10 s, idle 30 s, two low-level retries), so an operation
// on a server that went away fails instead of hanging. Gives the volume once
// the folder is really mounted: rclone first uploads what an interrupted
// session left in its cache, which is waited for while it moves (15 s
// without progress at most); the files are logged ("uploading files from an
// interrupted session").
// Errors: mount: label ..., mount: create DIR: ..., start rclone: %w,
// rclone exited: %v\n%s (the last five lines of rclone's standard error),
// rclone did not mount DIR in time\n%s, or the context's error; nothing is
// left running or mounted.
Result<std::unique_ptr<MountedRemote>> Mount(const Context& ctx, std::string_view remote_path, MountOptions opts);

}  // namespace velmora::rclone
