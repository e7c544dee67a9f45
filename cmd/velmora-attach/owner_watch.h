// The end of the attach program's owner: the process that started the mount
// (the owner of the server it attaches). When the owner ends, the folder is
// detached lazily (programs that hold files in it keep them until they close
// them; new lookups no longer reach it) and the FUSE session is ended, so
// the program exits instead of answering for a server that is gone.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse3/fuse_lowlevel.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/result.h"

namespace velmora::attach {

// How long the session may go on serving files still open after the lazy
// detach before the program exits anyway.
constexpr Duration kOwnerGoneGrace = std::chrono::seconds(5);

class OwnerWatch {
 public:
  // Watches `owner`; fails when it does not run.
  static Result<std::unique_ptr<OwnerWatch>> Start(pid_t owner, std::string mountpoint, fuse_session* se,
                                                   log::Logger log);
  // Stops watching (the session has ended).
  ~OwnerWatch();
  OwnerWatch(const OwnerWatch&) = delete;
  OwnerWatch& operator=(const OwnerWatch&) = delete;

 private:
  OwnerWatch() = default;
  void Run();

  pid_t owner_ = 0;
  int pidfd_ = -1;
  int stop_[2] = {-1, -1};  // written by the destructor
  std::string mountpoint_;
  fuse_session* se_ = nullptr;
  log::Logger log_;
  std::thread thread_;
};

// Detaches `dir` lazily: umount2(MNT_DETACH) as root, else fusermount3 -uz.
Error DetachLazily(const std::string& dir);

}  // namespace velmora::attach
