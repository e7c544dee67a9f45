// Names, links and special files: removing and renaming (an open file's name
// is hidden instead), hard and symbolic links, fifos, sockets and devices.
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <optional>
#include <string>

#include "bridge_internal.h"

namespace velmora::attach {

void Bridge::Ops::Readlink(fuse_req_t req, fuse_ino_t ino) {
  auto fh = Need(req, ino);
  if (!fh) return;
  Bridge& b = Self(req);
  auto r = b.client_.Readlink(b.CredOf(req), *fh);
  if (!r) return ReplyErr(req, r.error());
  fuse_reply_readlink(req, r->c_str());
}

// Regular files are made by CREATE; fifos, sockets and device nodes by
// MKNOD, where the server has them (one that has not answers EOPNOTSUPP).
void Bridge::Ops::Mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  if (RefuseWrite(req)) return;
  std::optional<ftype3> type;
  switch (mode & S_IFMT) {
    case S_IFREG: break;
    case S_IFIFO: type = NF3FIFO; break;
    case S_IFSOCK: type = NF3SOCK; break;
    case S_IFCHR: type = NF3CHR; break;
    case S_IFBLK: type = NF3BLK; break;
    default: return (void)fuse_reply_err(req, EINVAL);
  }
  auto dir = Need(req, parent);
  if (!dir) return;
  Bridge& b = Self(req);
  if (!type) return ReplyEntry(req, b.client_.Create(b.CredOf(req), *dir, name, mode, /*exclusive=*/true, false));
  ReplyEntry(req, b.client_.Mknod(b.CredOf(req), *dir, name, *type, mode, major(rdev), minor(rdev)));
}

// When `name` in `dir` is a file someone holds open, hides it; nullopt when
// it is not one (then the caller removes or replaces it as asked).
std::optional<Error> Bridge::Ops::HideIfOpen(Bridge& b, const Cred& cred, const Handle& dir, const std::string& name,
                                             const std::optional<Handle>& unless) {
  if (!b.AnyOpen()) return std::nullopt;
  auto there = b.client_.Lookup(cred, dir, name);
  if (!there || !b.IsOpen(there->fh) || there->fh == unless) return std::nullopt;
  return b.Hide(cred, dir, name, there->fh);
}

void Bridge::Ops::Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (RefuseWrite(req)) return;
  auto dir = Need(req, parent);
  if (!dir) return;
  Bridge& b = Self(req);
  Cred cred = b.CredOf(req);
  if (auto hidden = HideIfOpen(b, cred, *dir, name)) return ReplyErr(req, *hidden);
  ReplyErr(req, b.client_.Remove(cred, *dir, name));
}

void Bridge::Ops::Symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  if (RefuseWrite(req)) return;
  auto dir = Need(req, parent);
  if (!dir) return;
  Bridge& b = Self(req);
  ReplyEntry(req, b.client_.Symlink(b.CredOf(req), *dir, name, link));
}

void Bridge::Ops::Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                         const char* newname, unsigned int flags) {
  if (RefuseWrite(req)) return;
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return (void)fuse_reply_err(req, EINVAL);
  auto from = Need(req, parent);
  if (!from) return;
  auto to = Need(req, newparent);
  if (!to) return;
  Bridge& b = Self(req);
  Cred cred = b.CredOf(req);
  if (flags & RENAME_NOREPLACE) {
    auto there = b.client_.Lookup(cred, *to, newname);
    if (there) return (void)fuse_reply_err(req, EEXIST);
    if (there.error().Errno() != ENOENT) return ReplyErr(req, there.error());
  } else if (b.AnyOpen()) {
    // An open file about to be replaced is kept under a hidden name
    // (unless it is the very file being renamed, under another name).
    auto source = b.client_.Lookup(cred, *from, name);
    if (!source) return ReplyErr(req, source.error());
    if (auto hidden = HideIfOpen(b, cred, *to, newname, source->fh); hidden && *hidden) {
      return ReplyErr(req, *hidden);
    }
  }
  ReplyErr(req, b.client_.Rename(cred, *from, name, *to, newname));
}

void Bridge::Ops::Link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  if (RefuseWrite(req)) return;
  auto fh = Need(req, ino);
  if (!fh) return;
  auto dir = Need(req, newparent);
  if (!dir) return;
  Bridge& b = Self(req);
  auto a = b.client_.Link(b.CredOf(req), *fh, *dir, newname);
  if (!a) return ReplyErr(req, a.error());
  ReplyEntry(req, Entry{*fh, *a});
}

}  // namespace velmora::attach
