// The kernel's side of a presented Location: a folder mounted through FUSE
// whose requests the presenter answers. FuseKernel is the Linux one
// (libfuse3, low-level API); FakeKernel (testing/) only records.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "locations/presenter.h"

namespace velmora::locations {

// One mounted folder.
class MountedFolder {
 public:
  virtual ~MountedFolder() = default;
  virtual const std::string& Dir() const = 0;
  // Makes the kernel forget what it cached of the folder's items (soon after; never waits).
  virtual void Invalidate(const Invalidation& inv) = 0;
  // Detaches the folder lazily: it leaves the file tree at once, requests
  // still waiting for the extension end (EINTR), and files still open are
  // served (read to their end, closed without error) until the last one is
  // closed, also after the folder is dropped. Once only.
  virtual Error Unmount() = 0;
  // Whether the folder stopped being served without Unmount (someone else unmounted it).
  virtual bool Ended() = 0;
};

class Kernel {
 public:
  virtual ~Kernel() = default;
  // Whether folders can be mounted here at all (/dev/fuse).
  virtual bool Available() = 0;
  // Mounts `dir` (an existing empty folder) and serves it from `presenter`.
  virtual Result<std::unique_ptr<MountedFolder>> Mount(const std::string& dir, std::shared_ptr<Presenter> presenter) = 0;
  // Whether something is mounted exactly on `dir`.
  virtual bool IsMountPoint(const std::string& dir) = 0;
  // Detaches the mount an earlier run left on `dir` (its process is gone).
  virtual Error DetachStale(const std::string& dir) = 0;
  // Waits until no folder detached earlier is still serving open files, at
  // most `limit`; then stops serving them (a file still open fails from then
  // on, ENOTCONN). For a program that is stopping.
  virtual void Drain(Duration limit) = 0;
};

struct FuseOptions {
  double attr_timeout = 1.0;   // seconds the kernel may keep attributes
  double entry_timeout = 1.0;  // seconds the kernel may keep a name's inode (or its absence)
  int max_threads = 32;        // requests served at once per folder
  fileprovider::SystemLog log;
};

// Folders mounted with libfuse3; the mount table shows them as
// "fuse.velmora-location". Unmounting detaches lazily.
std::shared_ptr<Kernel> FuseKernel(FuseOptions opts = {});

}  // namespace velmora::locations
