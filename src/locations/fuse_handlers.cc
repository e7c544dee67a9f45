// The handlers of the kernel's requests for a presented folder.
//
// Every handler answers its request exactly once, as its last step, and
// touches neither the request nor per-handle state after the answer: once
// the kernel has it, it may release the handle on another thread. While a
// handler waits for the extension, an interrupt from the kernel (the program
// was signalled) ends the wait.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <mutex>

#include "fuse_folder_internal.h"

namespace velmora::locations {

// Turns the kernel's requests for one mounted folder into calls on its Presenter and sends back
// the results; Ops hands these functions to libfuse, and Self finds the folder from the request.
// Calls that take a context go through Run or RunServing, so an interrupt or the end of the folder
// can stop them. Open and OpenDir store a heap handle in fi->fh and in the folder's sets; Read and
// ReadDir use it, Release and ReleaseDir free it, and DropHandles frees what remains when the loop
// ends. Look-ups give the kernel counted references to inodes, which come back through Forget.
// Requests that would change an item end in one of the Presenter's Refuse calls, whose error is
// the answer.
struct FuseFolder::Handlers {
  // Runs `f` with the request's context, which is gone before the caller answers.
  template <class F>
  static auto Run(fuse_req_t req, F f) {
    // The result of f is built before rc is destroyed, so it must not refer to the context.
    RequestContext rc(req, Self(req).ctx_);
    return f(rc.Ctx());
  }
  // The same for a read of a file already open, which a detached folder still serves.
  template <class F>
  static auto RunServing(fuse_req_t req, F f) {
    // serve_ctx_ outlives ctx_: Unmount cancels only ctx_, while this one ends with the loop or
    // when StopLoop cuts the serving off.
    RequestContext rc(req, Self(req).serve_ctx_);
    return f(rc.Ctx());
  }

  static void ReplyErr(fuse_req_t req, const Error& e) { fuse_reply_err(req, ErrnoOf(e)); }

  // The entry arrives with one look-up already counted for the kernel. If the answer cannot be
  // delivered, no FORGET will follow for it, so that count is given back here.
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
    // A capability is asked for only when the kernel offers it: libfuse refuses to start a session
    // that wants one the kernel lacks.
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    // Look-ups and listings of one folder go on side by side: each waits for
    // the extension, and is interrupted, on its own, instead of queueing
    // behind the kernel's lock of the folder, where a signal cannot reach it.
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    // With this the kernel drops a file's cached pages when refreshed attributes show a new size
    // or modification time.
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    // The splice capabilities serve Read, which answers with a file descriptor instead of a copied
    // buffer.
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
      // e.ino stays 0, which the kernel takes as a name known to be absent; a plain ENOENT error
      // would not be cached. No inode was referenced, so a failed answer needs no Forget.
      e.entry_timeout = f.opts_.entry_timeout;
      fuse_reply_entry(req, &e);
      return;
    }
    // Other errors are not cached, so the next use of the name asks again.
    ReplyErr(req, got.error());
  }

  // n is how many look-ups the kernel gives back at once, not always one. The request has no
  // answer; fuse_reply_none only frees it.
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
    // Takes no context, so unlike Lookup this cannot be interrupted.
    auto st = f.p_->GetAttr(ino);
    if (!st) return ReplyErr(req, st.error());
    fuse_reply_attr(req, &*st, f.opts_.attr_timeout);
  }

  static void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info*) {
    ReplyErr(req, Run(req, [&](const Context& ctx) { return Self(req).p_->RefuseModify(ctx, ino); }));
  }

  // Shared by all the requests that make a new name; only folder tells mkdir from the rest. A
  // symlink's target and a hard link's source are not passed on.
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
  // Refused before any handle is made, so fi stays untouched and no Release follows.
  static void CreateFile(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info*) {
    Create(req, parent, name, false);
  }

  static void Remove(fuse_req_t req, fuse_ino_t parent, const char* name) {
    ReplyErr(req, Run(req, [&](const Context& ctx) { return Self(req).p_->RefuseDelete(ctx, parent, name); }));
  }

  // A rename is refused as a change to the item being moved, so the old name is looked up first,
  // and a missing one fails with the look-up's own error. The new parent and name play no part.
  static void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t, const char*, unsigned int) {
    FuseFolder& f = Self(req);
    Error e = Run(req, [&](const Context& ctx) -> Error {
      auto en = f.p_->Lookup(ctx, parent, name);
      if (!en) return en.error();
      Error refused = f.p_->RefuseModify(ctx, en->ino);
      // Gives back the look-up taken above; the kernel never learns of it and would send no
      // FORGET.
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
    // Copied now because a Release on another thread may free the handle as soon as the open is
    // answered.
    const bool resized = file->direct_io;
    fi->fh = reinterpret_cast<uint64_t>(file);
    fi->keep_cache = file->keep_cache;
    fi->direct_io = file->direct_io;
    {
      // Registered before the answer. Inserted afterwards, a handle already released would stay in
      // the set, and DropHandles would delete it a second time.
      std::lock_guard lk(f.handles_mu_);
      f.files_.insert(file);
    }
    if (fuse_reply_open(req, fi) != 0) {  // the kernel never saw it
      std::lock_guard lk(f.handles_mu_);
      f.files_.erase(file);
      // No Release comes for an open the kernel did not receive, so the handle is freed here.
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
    // An empty optional means the answer is not known without waiting; only then is a request
    // context set up.
    Result<int64_t> n =
        now ? std::move(*now) : RunServing(req, [&](const Context& ctx) { return c.Readable(ctx, off, len); });
    if (!n) return ReplyErr(req, n.error());
    // Zero readable bytes is the end of the file, answered with an empty buffer.
    if (*n == 0) return (void)fuse_reply_buf(req, nullptr, 0);
    // The answer carries n bytes, which may be fewer than asked: if 4096 are wanted and n is 4, it
    // holds 4.
    fuse_bufvec buf = FUSE_BUFVEC_INIT(static_cast<size_t>(*n));
    // FD_SEEK makes libfuse read at pos, so parallel reads through the one descriptor do not
    // disturb each other's position.
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = c.Fd();
    buf.buf[0].pos = off;
    fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
  }

  // Sent at each close of a descriptor; with no writes to store there is nothing to do.
  static void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

  static void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    FuseFolder& f = Self(req);
    auto* file = reinterpret_cast<OpenFile*>(fi->fh);
    {
      std::lock_guard lk(f.handles_mu_);
      // Out of the set before the delete, so that DropHandles cannot free it again.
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
      // Registered before the answer for the same reason as in Open.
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
    // The callback gives back one look-up of an inode, as ReplyEntry does for an entry that was
    // not delivered.
    fuse::DirBuffer out(req, size, [p](fuse_ino_t i) { p->Forget(i, 1); });
    Error err;
    {
      // Released before the answer: after it the kernel may free the handle.
      DirHandle& d = *reinterpret_cast<DirHandle*>(fi->fh);
      std::lock_guard lk(d.mu);
      // The first read from offset 0 uses the listing OpenDir made; a later one lists again. If
      // that fails, the old listing stays in the handle and the error is the answer.
      if (off == 0 && d.read) {
        auto again = Run(req, [&](const Context& ctx) { return p->List(ctx, ino); });
        if (again) d.listing = std::move(*again);
        else err = again.error();
      }
      d.read = true;
      const auto& children = *d.listing;
      // Offsets are positions: 0 is ".", 1 is "..", and child k is at k + 2. With children a and
      // b, a is at 2 and carries next 3, so a request at offset 3 starts with b, and one at 4 adds
      // nothing, which ends the listing.
      for (size_t i = static_cast<size_t>(off); !err && i < children.size() + 2; i++) {
        const off_t next = static_cast<off_t>(i + 1);
        const char* name = i == 0 ? "." : i == 1 ? ".." : children[i - 2].name.c_str();
        if (plus) {
          // The two dot entries keep ino 0, so the kernel takes no reference to them.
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
          // When the buffer takes no more, the kernel continues from the last offset it received,
          // so the entry left out comes first next time.
          if (!out.AddPlus(name, e, next)) break;
        } else {
          struct stat st {};
          if (i < 2) {
            st.st_mode = S_IFDIR;
            st.st_ino = i == 0 ? ino : FUSE_ROOT_ID;
          } else {
            // A plain listing uses only the type bits and the inode number. It counts no look-up,
            // hence InoOf instead of Remember.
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

  // Block and file counts stay 0, so tools such as df show no capacity.
  static void StatFs(fuse_req_t req, fuse_ino_t) {
    struct statvfs v {};
    v.f_bsize = 128 * 1024;
    v.f_frsize = 4096;
    v.f_namemax = 255;
    fuse_reply_statfs(req, &v);
  }
};

// Built once, on first use, and shared by all sessions. libfuse itself answers operations left
// unset, write among them, with ENOSYS.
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

}  // namespace velmora::locations
