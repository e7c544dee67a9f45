// What the programs serving a folder through libfuse3's low-level API share:
// starting a session, its multi-threaded loop, and the answer to a folder
// listing.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace velmora::fuse {

// A new session answering with `ops`, whose requests carry `userdata`;
// `options` is its "-o" list (fsname=..., subtype=...), `program` the name
// libfuse gives in its own messages. Not mounted yet (fuse_session_mount).
// Error: "fuse: cannot start a session".
Result<fuse_session*> NewSession(const std::string& program, const std::string& options,
                                 const fuse_lowlevel_ops& ops, void* userdata);

// Mounts the session on `dir`, an existing folder.
// Error: "fuse: cannot mount on DIR".
Error Mount(fuse_session* se, const std::string& dir);

// Lets the kernel send look-ups and listings of one folder side by side, for
// a file system that takes them so (its init asks for
// FUSE_CAP_PARALLEL_DIROPS): libfuse 3.14 never passes that on, and the
// kernel then holds every request of a folder behind one lock, where a
// waiting program cannot be interrupted. The session's answers go through a
// writer that adds the flag to its first answer, the one to the kernel's
// INIT. Call after Mount, before the loop.
// Error: "fuse: cannot take over the session's writes".
Error AllowParallelFolderRequests(fuse_session* se);

// Serves the session's requests on up to `max_threads` threads until it is
// unmounted or ended (fuse_session_exit); false when the loop failed.
bool Loop(fuse_session* se, unsigned max_threads);

// Like Loop with handlers on up to `threads` threads, which also ends when
// `stop_fd` (an eventfd of the caller's) becomes readable. One thread reads
// the device and never waits for a handler: the kernel's interrupts and
// forgets are taken at once however many handlers wait, and a request
// queued for want of a free thread is handed to a thread of its own when it
// is interrupted. A session detached lazily is served until the kernel lets
// it go (its last open file was closed); the stop is for ending it sooner.
// False when the loop failed.
bool LoopUntil(fuse_session* se, unsigned threads, int stop_fd);

// The answer to a READDIR or READDIRPLUS request, filled entry by entry up to
// the size the kernel asked for. An inode handed over with READDIRPLUS counts
// one lookup: `forget` gives it back when its entry does not fit, and for
// every entry when the answer does not reach the kernel (interrupted).
class DirBuffer {
 public:
  DirBuffer(fuse_req_t req, size_t size, std::function<void(fuse_ino_t)> forget);

  // Adds a READDIR entry (only st.st_ino and the type bits of st.st_mode are
  // sent) whose next entry is at offset `next`; false, adding nothing, when
  // it does not fit.
  bool Add(const char* name, const struct stat& st, off_t next);

  // Adds a READDIRPLUS entry; e.ino, when not 0, is handed to the kernel.
  // False, adding nothing and forgetting e.ino, when it does not fit.
  bool AddPlus(const char* name, const fuse_entry_param& e, off_t next);

  // Answers the request with the entries added. Once only.
  void Reply();

 private:
  fuse_req_t req_;
  size_t size_;
  size_t used_ = 0;
  std::unique_ptr<char[]> buf_;
  std::function<void(fuse_ino_t)> forget_;
  std::vector<fuse_ino_t> given_;
};

}  // namespace velmora::fuse
