// Attaching a loopback NFS volume to a folder of the user's home, and taking
// it down again.
//
// A volume is either one of ours (MountFS starts a server for it, see
// nfs::Serve) or an NFS server already listening on a loopback port
// (MountPort: rclone's). Before mounting, the server must answer an RPC NULL
// call, and what a crashed earlier run may have left is cleared: a dead mount
// on the mount point and a Bonjour registration of the same label. When
// `dns-sd` is available the volume is registered under its label so it is
// shown by name rather than as "localhost".
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/process.h"
#include "base/result.h"
#include "mount/system.h"
#include "nfs/serve.h"
#include "vfs/vfs.h"

namespace velmora::mount {

// One mount request.
struct Options {
  std::string label;                  // the volume's name (required)
  std::string dir;                    // mount point; empty: DefaultDir(label)
  bool read_only = false;
  std::optional<log::Logger> logger;  // unset: log::Logger::Default()
  std::shared_ptr<System> system;     // unset: DefaultSystem()
};

constexpr int kMountAttempts = 2;
constexpr Duration kProbeTimeout = std::chrono::seconds(3);      // the NULL probe
constexpr Duration kMountTimeout = std::chrono::seconds(30);      // the mount tool
constexpr Duration kBonjourWait = std::chrono::seconds(5);        // until the name resolves
constexpr Duration kBonjourPoll = std::chrono::milliseconds(200);
constexpr Duration kInUseLookup = std::chrono::seconds(2);        // each in-use lookup
constexpr Duration kServerStopWait = std::chrono::seconds(3);     // own server after its listener closed
constexpr Duration kRetryWait = std::chrono::seconds(1);          // between the attempts

// The label names a folder under ~/Mounts: refuses an empty one, "." and
// "..", one of blanks only, and one holding "/", ":", a backslash, a line
// break or another control character. MountFS and MountPort check it first;
// callers may check it before they start anything else. Errors: "mount: "
// and CheckLabel's.
Error Validate(std::string_view label);
// The same rule, its error without the "mount: " prefix (label "X" may not
// contain a line break or control character, label "X" is only blanks, ...).
Error CheckLabel(std::string_view label);

// ~/Mounts/<label>.
Result<std::string> DefaultDir(std::string_view label);

// One attached volume.
class Mount {
 public:
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  const std::string& Dir() const { return dir_; }
  // The host the volume was mounted from: the registered Bonjour name
  // ("<name>.local") or "localhost".
  const std::string& Host() const { return host_; }
  // Where the files found in the mount folder before the mount were moved
  // (PrepareFolder); empty when it was empty.
  const std::string& MovedAside() const { return moved_aside_; }

  // Blocks until `ctx` ends (no error) or the volume stops being attached on
  // its own because the program serving the folder ended: "the drive is no
  // longer attached at DIR: ...". Either way the caller then calls Unmount,
  // which clears the dead mount.
  Error Wait(const Context& ctx);

  // Unmounts the folder, ends the Bonjour registration and the own server.
  // Done once: a later call does nothing and gives no error; a call made
  // while the first runs waits for it.
  Error Unmount(const Context& ctx);

 private:
  friend struct Attacher;
  Mount() = default;

  std::string dir_;
  std::string host_;
  std::string label_;
  std::string moved_aside_;
  std::shared_ptr<nfs::Listener> listener_;  // own server, or none
  std::shared_future<Error> serve_err_;
  std::vector<std::unique_ptr<process::Child>> bonjour_;
  log::Logger log_;
  std::shared_ptr<System> sys_;
  std::once_flag once_;
};

// Serves `fs` on a new loopback server and mounts it (two attempts, the
// second on a new server and port).
Result<std::shared_ptr<Mount>> MountFS(const Context& ctx, std::shared_ptr<vfs::FS> fs, const Options& opts);
// Mounts the NFS server listening on 127.0.0.1:port (two attempts).
Result<std::shared_ptr<Mount>> MountPort(const Context& ctx, int port, const Options& opts);

// Removes stale Bonjour registrations of the label and a stale mount on `dir`.
Error Cleanup(std::string_view label, const std::string& dir, std::optional<log::Logger> logger = std::nullopt,
              std::shared_ptr<System> sys = nullptr);

// Readies the mount folder `dir` (made when missing) to be mounted on: made
// writable for the mount, and what a program wrote into it while no drive was
// mounted there, which the drive would hide, is moved into a new folder
// beside it, "DIR (not uploaded)" (" 2", " 3", ... when taken), and logged.
// Gives that folder, or "" when nothing was moved. Nothing is done on a
// folder that is mounted on.
Result<std::string> PrepareFolder(const std::string& dir, const log::Logger& log, System& sys);
// Makes the mount folder read-only (0555) once no drive is mounted on it, so
// that a program writing there while the drive is away fails instead of
// writing where the next mount would hide it. A failure is logged.
void SealFolder(const std::string& dir, const log::Logger& log, System& sys);

// Whether something is mounted exactly on `path`.
bool IsMountPoint(const std::string& path);

}  // namespace velmora::mount
