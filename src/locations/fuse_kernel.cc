// The presented folder through libfuse3's low-level API.
//
// Every handler answers its request exactly once, as its last step, and
// touches neither the request nor per-handle state after the answer: once
// the kernel has it, it may release the handle on another thread. While a
// handler waits for the extension, an interrupt from the kernel (the program
// was signalled) ends the wait.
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

namespace velmora::locations {

namespace {

constexpr char kSubtype[] = "velmora-location";
constexpr unsigned kReadahead = 1024 * 1024;

// A listing held from OPENDIR to RELEASEDIR; a rewind (offset 0 after a read) lists again.
struct DirHandle {
  std::mutex mu;
  Listing listing;
  bool read = false;
};

// The session of one mounted folder. The loop's thread holds it too, so a
// folder detached while files are still open is served until they close.
class FuseFolder : public std::enable_shared_from_this<FuseFolder> {
 public:
  FuseFolder(std::string dir, std::shared_ptr<Presenter> p, const FuseOptions& opts)
      : dir_(std::move(dir)), p_(std::move(p)), opts_(opts) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    std::tie(serve_ctx_, stop_serving_) = WithCancel(Context::Background());
  }
  ~FuseFolder() {
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  Error Start();
  const std::string& Dir() const { return dir_; }
  void Invalidate(const Invalidation& inv);
  Error Unmount();
  bool Ended() {
    std::lock_guard lk(mu_);
    return loop_done_ && !unmounting_;
  }
  // Unmounts; the session ends with its loop, now or when the last open file is closed.
  void Close();
  // Waits until the loop has ended, at most until `deadline`; then makes it
  // end (files still open fail from then on) and waits for that.
  void Drain(Clock::time_point deadline);
  // Makes the kernel ask for the inode's attributes again, from a thread of
  // its own (never from a handler: the kernel may hold locks for the request).
  void ForgetAttributes(Ino ino);

  static const fuse_lowlevel_ops& Ops();

 private:
  struct Handlers;
  void StopLoop();

  const std::string dir_;
  std::shared_ptr<Presenter> p_;
  FuseOptions opts_;
  Context ctx_ = Context::Background();  // ends at Unmount: requests waiting for the extension end
  CancelFunc cancel_;
  // Ends when the serving does: reads of files still open wait for their
  // contents' bytes until then, also after Unmount.
  Context serve_ctx_ = Context::Background();
  CancelFunc stop_serving_;
  fuse_session* se_ = nullptr;
  int stop_fd_ = -1;  // ends the loop when written
  std::thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool loop_done_ = false, unmounting_ = false, orphan_ = false, destroyed_ = false;
  bool detach_failed_ = false;  // the folder may still be attached: the session's unmount ends it
  std::thread notifier_;
  std::vector<Ino> stale_attrs_;  // for the notifier, under mu_: attributes only
  Invalidation stale_;            // and what a refresh forgets
  bool notifier_stop_ = false;
  // Handles the kernel holds; those it never released when the serving was
  // cut off are dropped when the loop ends.
  std::mutex handles_mu_;
  std::unordered_set<OpenFile*> files_;
  std::unordered_set<DirHandle*> dirs_;
  void DropHandles();
};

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

FuseFolder& Self(fuse_req_t req) { return *static_cast<FuseFolder*>(fuse_req_userdata(req)); }

// The context of one request: ends with the folder, or when the kernel
// interrupts the request. Unregistered before the answer is sent.
class RequestContext {
 public:
  RequestContext(fuse_req_t req, const Context& parent) : req_(req) {
    std::tie(ctx_, cancel_) = WithCancel(parent);
    fuse_req_interrupt_func(req_, &RequestContext::Interrupted, this);
  }
  ~RequestContext() {
    fuse_req_interrupt_func(req_, nullptr, nullptr);  // waits for a callback under way
    cancel_();
  }
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;
  const Context& Ctx() const { return ctx_; }

 private:
  static void Interrupted(fuse_req_t, void* data) { static_cast<RequestContext*>(data)->cancel_(); }
  fuse_req_t req_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
};

}  // namespace

struct FuseFolder::Handlers {
  // Runs `f` with the request's context, which is gone before the caller answers.
  template <class F>
  static auto Run(fuse_req_t req, F f) {
    RequestContext rc(req, Self(req).ctx_);
    return f(rc.Ctx());
  }
  // The same for a read of a file already open, which a detached folder still serves.
  template <class F>
  static auto RunServing(fuse_req_t req, F f) {
    RequestContext rc(req, Self(req).serve_ctx_);
    return f(rc.Ctx());
  }

  static void ReplyErr(fuse_req_t req, const Error& e) { fuse_reply_err(req, ErrnoOf(e)); }

  static void ReplyEntry(fuse_req_t req, const Entry& en) {
    FuseFolder& f = Self(req);
    fuse_entry_param e{};
    e.ino = en.ino;
    e.attr = en.attr;
    e.attr_timeout = f.opts_.attr_timeout;
    e.entry_timeout = f.opts_.entry_timeout;
    std::shared_ptr<Presenter> p = f.p_;
    if (fuse_reply_entry(req, &e) != 0) p->Forget(en.ino, 1);  // the kernel never saw it
  }

  static void Init(void*, fuse_conn_info* conn) {
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
    if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
    conn->max_readahead = std::max(conn->max_readahead, kReadahead);
    // Locks stay on this machine: the extension has no lock service.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS);
  }

  static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    FuseFolder& f = Self(req);
    auto got = Run(req, [&](const Context& ctx) { return f.p_->Lookup(ctx, parent, name); });
    if (got) return ReplyEntry(req, *got);
    if (ErrnoOf(got.error()) == ENOENT) {
      // The name's absence is kept as long as a name would be.
      fuse_entry_param e{};
      e.entry_timeout = f.opts_.entry_timeout;
      fuse_reply_entry(req, &e);
      return;
    }
    ReplyErr(req, got.error());
  }

  static void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t n) {
    Self(req).p_->Forget(ino, n);
    fuse_reply_none(req);
  }

  static void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    auto& p = *Self(req).p_;
    for (size_t i = 0; i < count; i++) p.Forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
  }

  static void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    FuseFolder& f = Self(req);
    auto st = f.p_->GetAttr(ino);
    if (!st) return ReplyErr(req, st.error());
    fuse_reply_attr(req, &*st, f.opts_.attr_timeout);
  }

  static void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info*) {
    ReplyErr(req, Run(req, [&](const Context& ctx) { return Self(req).p_->RefuseModify(ctx, ino); }));
  }

  static void Create(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder) {
    ReplyErr(req,
             Run(req, [&](const Context& ctx) { return Self(req).p_->RefuseCreate(ctx, parent, name, folder); }));
  }
  static void Mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, dev_t) {
    Create(req, parent, name, false);
  }
  static void Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) { Create(req, parent, name, true); }
  static void Symlink(fuse_req_t req, const char*, fuse_ino_t parent, const char* name) {
    Create(req, parent, name, false);
  }
  static void Link(fuse_req_t req, fuse_ino_t, fuse_ino_t parent, const char* name) {
    Create(req, parent, name, false);
  }
  static void CreateFile(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info*) {
    Create(req, parent, name, false);
  }

  static void Remove(fuse_req_t req, fuse_ino_t parent, const char* name) {
    ReplyErr(req, Run(req, [&](const Context& ctx) { return Self(req).p_->RefuseDelete(ctx, parent, name); }));
  }

  static void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t, const char*, unsigned int) {
    FuseFolder& f = Self(req);
    Error e = Run(req, [&](const Context& ctx) -> Error {
      auto en = f.p_->Lookup(ctx, parent, name);
      if (!en) return en.error();
      Error refused = f.p_->RefuseModify(ctx, en->ino);
      f.p_->Forget(en->ino, 1);
      return refused;
    });
    ReplyErr(req, e);
  }

  static void Access(fuse_req_t req, fuse_ino_t ino, int mask) { ReplyErr(req, Self(req).p_->Access(ino, mask)); }

  static void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    FuseFolder& f = Self(req);
    auto got = Run(req, [&](const Context& ctx) { return f.p_->Open(ctx, ino, fi->flags); });
    if (!got) return ReplyErr(req, got.error());
    auto* file = new OpenFile(std::move(*got));
    const bool resized = file->direct_io;
    fi->fh = reinterpret_cast<uint64_t>(file);
    fi->keep_cache = file->keep_cache;
    fi->direct_io = file->direct_io;
    {
      std::lock_guard lk(f.handles_mu_);
      f.files_.insert(file);
    }
    if (fuse_reply_open(req, fi) != 0) {  // the kernel never saw it
      std::lock_guard lk(f.handles_mu_);
      f.files_.erase(file);
      delete file;
    }
    // The kernel still holds the size of another version.
    else if (resized) f.ForgetAttributes(ino);
  }

  static void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    Contents& c = *reinterpret_cast<const OpenFile*>(fi->fh)->contents;
    const auto len = static_cast<int64_t>(size);
    // Contents still being fetched make a reader past their written part wait.
    auto now = c.ReadableNow(off, len);
    Result<int64_t> n =
        now ? std::move(*now) : RunServing(req, [&](const Context& ctx) { return c.Readable(ctx, off, len); });
    if (!n) return ReplyErr(req, n.error());
    if (*n == 0) return (void)fuse_reply_buf(req, nullptr, 0);
    fuse_bufvec buf = FUSE_BUFVEC_INIT(static_cast<size_t>(*n));
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = c.Fd();
    buf.buf[0].pos = off;
    fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
  }

  static void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

  static void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    FuseFolder& f = Self(req);
    auto* file = reinterpret_cast<OpenFile*>(fi->fh);
    {
      std::lock_guard lk(f.handles_mu_);
      f.files_.erase(file);
    }
    delete file;
    fuse_reply_err(req, 0);
  }

  static void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    FuseFolder& f = Self(req);
    auto got = Run(req, [&](const Context& ctx) { return f.p_->List(ctx, ino); });
    if (!got) return ReplyErr(req, got.error());
    auto* d = new DirHandle;
    d->listing = std::move(*got);
    fi->fh = reinterpret_cast<uint64_t>(d);
    {
      std::lock_guard lk(f.handles_mu_);
      f.dirs_.insert(d);
    }
    if (fuse_reply_open(req, fi) != 0) {
      std::lock_guard lk(f.handles_mu_);
      f.dirs_.erase(d);
      delete d;
    }
  }

  static void ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    FuseFolder& f = Self(req);
    auto* d = reinterpret_cast<DirHandle*>(fi->fh);
    {
      std::lock_guard lk(f.handles_mu_);
      f.dirs_.erase(d);
    }
    delete d;
    fuse_reply_err(req, 0);
  }

  static void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus) {
    FuseFolder& f = Self(req);
    std::shared_ptr<Presenter> p = f.p_;
    fuse::DirBuffer out(req, size, [p](fuse_ino_t i) { p->Forget(i, 1); });
    Error err;
    {
      // Released before the answer: after it the kernel may free the handle.
      DirHandle& d = *reinterpret_cast<DirHandle*>(fi->fh);
      std::lock_guard lk(d.mu);
      if (off == 0 && d.read) {
        auto again = Run(req, [&](const Context& ctx) { return p->List(ctx, ino); });
        if (again) d.listing = std::move(*again);
        else err = again.error();
      }
      d.read = true;
      const auto& children = *d.listing;
      for (size_t i = static_cast<size_t>(off); !err && i < children.size() + 2; i++) {
        const off_t next = static_cast<off_t>(i + 1);
        const char* name = i == 0 ? "." : i == 1 ? ".." : children[i - 2].name.c_str();
        if (plus) {
          fuse_entry_param e{};
          if (i < 2) {
            e.attr.st_mode = S_IFDIR;
            e.attr.st_ino = i == 0 ? ino : FUSE_ROOT_ID;
          } else {
            Entry en = p->Remember(ino, children[i - 2]);
            e.ino = en.ino;
            e.attr = en.attr;
            e.attr_timeout = f.opts_.attr_timeout;
            e.entry_timeout = f.opts_.entry_timeout;
          }
          if (!out.AddPlus(name, e, next)) break;
        } else {
          struct stat st {};
          if (i < 2) {
            st.st_mode = S_IFDIR;
            st.st_ino = i == 0 ? ino : FUSE_ROOT_ID;
          } else {
            st.st_mode = children[i - 2].item->IsFolder() ? S_IFDIR : S_IFREG;
            st.st_ino = p->InoOf(children[i - 2]);
          }
          if (!out.Add(name, st, next)) break;
        }
      }
    }
    if (err) return ReplyErr(req, err);
    out.Reply();
  }
  static void ReadDirPlain(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    ReadDir(req, ino, size, off, fi, false);
  }
  static void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    ReadDir(req, ino, size, off, fi, true);
  }

  static void StatFs(fuse_req_t req, fuse_ino_t) {
    struct statvfs v {};
    v.f_bsize = 128 * 1024;
    v.f_frsize = 4096;
    v.f_namemax = 255;
    fuse_reply_statfs(req, &v);
  }
};

const fuse_lowlevel_ops& FuseFolder::Ops() {
  static const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops o{};
    o.init = Handlers::Init;
    o.lookup = Handlers::Lookup;
    o.forget = Handlers::Forget;
    o.forget_multi = Handlers::ForgetMulti;
    o.getattr = Handlers::GetAttr;
    o.setattr = Handlers::SetAttr;
    o.mknod = Handlers::Mknod;
    o.mkdir = Handlers::Mkdir;
    o.unlink = Handlers::Remove;
    o.rmdir = Handlers::Remove;
    o.symlink = Handlers::Symlink;
    o.rename = Handlers::Rename;
    o.link = Handlers::Link;
    o.access = Handlers::Access;
    o.open = Handlers::Open;
    o.create = Handlers::CreateFile;
    o.read = Handlers::Read;
    o.flush = Handlers::Flush;
    o.release = Handlers::Release;
    o.opendir = Handlers::OpenDir;
    o.releasedir = Handlers::ReleaseDir;
    o.readdir = Handlers::ReadDirPlain;
    o.readdirplus = Handlers::ReadDirPlus;
    o.statfs = Handlers::StatFs;
    return o;
  }();
  return kOps;
}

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
  Unmount();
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
