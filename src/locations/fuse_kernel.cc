// The presented folder through libfuse3's low-level API: mounting,
// detaching, draining; the request handlers are fuse_handlers.cc's.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/files.h"
#include "fuse/lowlevel.h"
#include "locations/kernel.h"
#include "mount/mountinfo.h"
#include "mount/system.h"

#include "fuse_folder_internal.h"

namespace velmora::locations {

namespace {

class MountedFuseFolder : public MountedFolder {
 public:
  explicit MountedFuseFolder(std::shared_ptr<FuseFolder> f) : f_(std::move(f)) {}
  ~MountedFuseFolder() override { f_->Close(); }
  const std::string& Dir() const override { return f_->Dir(); }
  void Invalidate(const Invalidation& inv) override { f_->Invalidate(inv); }
  Error Unmount() override { return f_->Unmount(); }
  bool Ended() override { return f_->Ended(); }

 private:
  std::shared_ptr<FuseFolder> f_;
};

}  // namespace

Error FuseFolder::Start() {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) return Error::FromErrno(errno, "eventfd");
  auto se = fuse::NewSession("VelmoraProvider", std::string("fsname=velmora,subtype=") + kSubtype + ",noatime", Ops(),
                             this);
  if (!se) return se.error();
  se_ = *se;
  if (Error e = fuse::Mount(se_, dir_)) {
    fuse_session_destroy(se_);
    se_ = nullptr;
    return e;
  }
  // Requests for one folder wait for the extension side by side, each
  // interrupted on its own.
  if (Error e = fuse::AllowParallelFolderRequests(se_)) {
    fuse_session_unmount(se_);
    fuse_session_destroy(se_);
    se_ = nullptr;
    return e;
  }
  // The kernel is told to forget from this thread: a notice can wait for a
  // request the kernel is making (it holds the folder's lock meanwhile).
  notifier_ = std::thread([self = shared_from_this()] {
    std::unique_lock lk(self->mu_);
    for (;;) {
      self->cv_.wait(lk, [&] {
        return self->notifier_stop_ || !self->stale_attrs_.empty() || !self->stale_.inodes.empty() ||
               !self->stale_.names.empty();
      });
      if (self->notifier_stop_) return;
      std::vector<Ino> attrs;
      Invalidation inv;
      attrs.swap(self->stale_attrs_);
      std::swap(inv, self->stale_);
      lk.unlock();
      // Names first (the kernel drops the dentries), then attributes and pages.
      for (const auto& [parent, name] : inv.names)
        fuse_lowlevel_notify_inval_entry(self->se_, parent, name.c_str(), name.size());
      for (Ino ino : inv.inodes) fuse_lowlevel_notify_inval_inode(self->se_, ino, 0, 0);
      for (Ino ino : attrs) fuse_lowlevel_notify_inval_inode(self->se_, ino, -1, 0);
      lk.lock();
    }
  });
  loop_ = std::thread([self = shared_from_this()] {
    // Ends when the kernel lets the session go: unmounted and no file open.
    fuse::LoopUntil(self->se_, static_cast<unsigned>(self->opts_.max_threads), self->stop_fd_);
    self->stop_serving_();
    self->DropHandles();
    std::unique_lock lk(self->mu_);
    self->loop_done_ = true;
    if (self->orphan_) {  // nobody joins this thread: it ends the session
      fuse_session_unmount(self->se_);
      fuse_session_destroy(self->se_);
      self->destroyed_ = true;
    }
    self->cv_.notify_all();
  });
  return {};
}

void FuseFolder::ForgetAttributes(Ino ino) {
  std::lock_guard lk(mu_);
  if (notifier_stop_) return;
  stale_attrs_.push_back(ino);
  cv_.notify_all();
}

void FuseFolder::Invalidate(const Invalidation& inv) {
  std::lock_guard lk(mu_);
  if (notifier_stop_ || loop_done_) return;
  stale_.names.insert(stale_.names.end(), inv.names.begin(), inv.names.end());
  stale_.inodes.insert(stale_.inodes.end(), inv.inodes.begin(), inv.inodes.end());
  cv_.notify_all();
}

Error FuseFolder::Unmount() {
  {
    std::lock_guard lk(mu_);
    if (unmounting_ || !se_) return {};
    unmounting_ = true;
  }
  cancel_();  // requests waiting for the extension end now
  bool done;
  {
    std::lock_guard lk(mu_);
    notifier_stop_ = true;
    cv_.notify_all();
    done = loop_done_;
  }
  if (notifier_.joinable()) notifier_.join();
  if (done) return {};  // someone else unmounted it
  // Detached lazily, with the session's device kept open: files still open
  // are served until closed, then the kernel ends the session (and the loop).
  Error err;
  if (::geteuid() == 0) {
    if (::umount2(dir_.c_str(), MNT_DETACH) != 0) err = files::PathError("unmount", dir_, errno);
  } else {
    mount::LinuxSystem sys(mount::LinuxSystem::Config{});
    err = sys.ForceUnmount(dir_);
  }
  if (err) {
    std::lock_guard lk(mu_);
    detach_failed_ = true;
    StopLoop();
  }
  return err;
}

void FuseFolder::DropHandles() {
  std::lock_guard lk(handles_mu_);
  for (OpenFile* f : files_) delete f;
  for (DirHandle* d : dirs_) delete d;
  files_.clear();
  dirs_.clear();
}

void FuseFolder::StopLoop() {
  stop_serving_();
  const uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
}

void FuseFolder::Drain(Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (cv_.wait_until(lk, deadline, [&] { return loop_done_; })) return;
  opts_.log.Error(fmt::format("stop serving {}: files were still open", dir_));
  StopLoop();
  cv_.wait(lk, [&] { return loop_done_ && (!orphan_ || destroyed_); });
}

void FuseFolder::Close() {
  if (Error e = Unmount()) opts_.log.Error(fmt::format("unmount {}: {}", dir_, e.message()));
  std::unique_lock lk(mu_);
  if (!loop_.joinable()) {
    if (se_) fuse_session_destroy(se_);
    se_ = nullptr;
    return;
  }
  if (loop_done_) {
    lk.unlock();
    loop_.join();
    fuse_session_unmount(se_);
    fuse_session_destroy(se_);
    se_ = nullptr;
    return;
  }
  // Still serving open files of the detached folder: the loop's thread ends
  // the session when they are closed.
  orphan_ = true;
  lk.unlock();
  loop_.detach();
}

namespace {

class Fuse : public Kernel {
 public:
  explicit Fuse(FuseOptions opts) : opts_(std::move(opts)) {}

  bool Available() override { return ::access("/dev/fuse", R_OK | W_OK) == 0; }

  Result<std::unique_ptr<MountedFolder>> Mount(const std::string& dir, std::shared_ptr<Presenter> p) override {
    auto f = std::make_shared<FuseFolder>(dir, std::move(p), opts_);
    if (auto e = f->Start()) return e;
    {
      std::lock_guard lk(mu_);
      std::erase_if(folders_, [](const std::weak_ptr<FuseFolder>& w) { return w.expired(); });
      folders_.push_back(f);
    }
    return std::unique_ptr<MountedFolder>(new MountedFuseFolder(std::move(f)));
  }

  void Drain(Duration limit) override {
    std::vector<std::shared_ptr<FuseFolder>> live;
    {
      std::lock_guard lk(mu_);
      for (const auto& w : folders_)
        if (auto f = w.lock()) live.push_back(std::move(f));
    }
    const auto deadline = Clock::now() + limit;
    for (const auto& f : live) f->Drain(deadline);
  }

  bool IsMountPoint(const std::string& dir) override { return mount::FindMount(dir).has_value(); }

  Error DetachStale(const std::string& dir) override {
    if (!mount::FindMount(dir)) return {};
    mount::LinuxSystem sys(mount::LinuxSystem::Config{});
    return sys.ForceUnmount(dir);
  }

 private:
  FuseOptions opts_;
  std::mutex mu_;
  std::vector<std::weak_ptr<FuseFolder>> folders_;  // alive while mounted or serving open files
};

}  // namespace

std::shared_ptr<Kernel> FuseKernel(FuseOptions opts) { return std::make_shared<Fuse>(std::move(opts)); }

}  // namespace velmora::locations
