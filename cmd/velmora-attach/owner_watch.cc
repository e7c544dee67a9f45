/*
 * Ends the mount when the process that asked for it ends. Start opens a pidfd for the owner and a
 * stop pipe, then starts a thread that sleeps on both. The owner's end makes the thread detach the
 * folder and tell the FUSE session to exit; the destructor writes to the pipe to call the thread
 * off. The thread uses the session pointer, so the watch must be destroyed before the session.
 */
#include "owner_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/process.h"
#include "base/text.h"

namespace velmora::attach {

namespace {

constexpr Duration kDetachTimeout = std::chrono::seconds(10);

// A pidfd stays tied to this one process even if its id is reused, and polls readable when the
// process ends.
int PidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits until `fd` is readable or `limit` passes; true when readable.
bool Readable(int fd, int limit_ms) {
  // An interrupted poll starts over with the full limit, so signals can lengthen the wait.
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int n = ::poll(&p, 1, limit_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

// Root unmounts directly; other users, and root after an error other than EINVAL, go through
// fusermount3.
Error DetachLazily(const std::string& dir) {
  if (::geteuid() == 0) {
    if (::umount2(dir.c_str(), MNT_DETACH) == 0) return {};
    if (errno == EINVAL) return {};  // not mounted (any more)
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDetachTimeout);
  process::Output out;
  Error e = process::Run(ctx, {"fusermount3", "-uz", dir}, &out);
  cancel();
  if (e) return Errorf("fusermount3 -uz: {}: {}", e, TrimSpace(out.output));
  return {};
}

Result<std::unique_ptr<OwnerWatch>> OwnerWatch::Start(pid_t owner, std::string mountpoint, fuse_session* se,
                                                      log::Logger log) {
  std::unique_ptr<OwnerWatch> w(new OwnerWatch());
  w->owner_ = owner;
  w->pidfd_ = PidFd(owner);
  if (w->pidfd_ < 0) {
    return Error::FromErrno(errno, fmt::format("owner process {}: {}", owner, std::strerror(errno)));
  }
  if (::pipe2(w->stop_, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  w->mountpoint_ = std::move(mountpoint);
  w->se_ = se;
  w->log_ = std::move(log);
  // Started last, because Run reads the fields above without a lock.
  w->thread_ = std::thread([p = w.get()] { p->Run(); });
  return w;
}

OwnerWatch::~OwnerWatch() {
  if (stop_[1] >= 0) {
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
  }
  // The descriptors are closed only after the join, since the thread may still be polling them.
  if (thread_.joinable()) thread_.join();
  for (int fd : {pidfd_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void OwnerWatch::Run() {
  struct pollfd p[2] = {{pidfd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Stop is tested first: if both are ready, the folder is left to the session's own unmount.
    if (n < 0 || (p[1].revents & POLLIN)) return;
    if (p[0].revents) break;
  }
  log_.Warn("the process that started the mount ended; detaching", {{"owner", owner_}, {"dir", mountpoint_}});
  if (Error e = DetachLazily(mountpoint_)) log_.Error("detach failed", {{"dir", mountpoint_}, {"err", e}});
  // Also done when the detach failed, so that the session is told to end either way.
  fuse_session_exit(se_);
  // Files still open keep the detached folder, and so the session, alive:
  // they get no more answers once the grace period is over.
  if (Readable(stop_[0], static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kOwnerGoneGrace).count()))) {
    return;
  }
  log_.Warn("files were still open on the detached folder; exiting", {{"dir", mountpoint_}});
  // Ends every thread at once and skips destructors, so the server is not sent the unmount call on
  // this path.
  std::_Exit(0);
}

}  // namespace velmora::attach
