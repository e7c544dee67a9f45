// Look-up and attributes: names to inodes, the inodes' attributes, access
// checks and the file system's figures.
#include <unistd.h>

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "bridge_internal.h"

namespace velmora::attach {

void Bridge::Ops::Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto dir = Need(req, parent);
  if (!dir) return;
  Bridge& b = Self(req);
  auto r = b.client_.Lookup(b.CredOf(req), *dir, name);
  if (!r && ErrnoOf(r.error()) == ENOENT) {
    // The kernel keeps the missing name for the attribute time, asking nobody.
    fuse_entry_param e{};
    e.entry_timeout = b.opts_.attr_timeout;
    fuse_reply_entry(req, &e);
    return;
  }
  ReplyEntry(req, r);
}

void Bridge::Ops::Forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  Self(req).Forget(ino, nlookup);
  fuse_reply_none(req);
}

void Bridge::Ops::ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  Bridge& b = Self(req);
  for (size_t i = 0; i < count; i++) b.Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void Bridge::Ops::GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  auto fh = Need(req, ino);
  if (!fh) return;
  Bridge& b = Self(req);
  auto a = b.client_.GetAttr(b.CredOf(req), *fh);
  if (!a) return ReplyErr(req, a.error());
  struct stat st = StatOf(*a, b.client_.WriteSize());
  fuse_reply_attr(req, &st, b.opts_.attr_timeout);
}

// A time for SETATTR; false when NFS version 3 cannot carry it (unsigned
// 32-bit seconds since 1970).
bool Bridge::Ops::TimeOf(int set, int now, const timespec& ts, AttrChange::TimeHow* how, nfstime3* value) {
  if (set & now) {
    *how = AttrChange::TimeHow::kServerNow;  // "touch": the server's clock
  } else if (set) {
    if (ts.tv_sec < 0 || ts.tv_sec > std::numeric_limits<uint32_t>::max()) return false;
    *how = AttrChange::TimeHow::kClient;
    *value = {static_cast<u_int>(ts.tv_sec), static_cast<u_int>(ts.tv_nsec)};
  }
  return true;
}

// Before a write by a user other than the owner, the kernel takes a file's
// set-id bits away with a SETATTR of the mode alone, sent as the writer. A
// server that lets only the owner change a mode refuses it, and the write
// failed with the bits still set. Whoever may write the file may take them
// away, as a write on a local disk does: when the server grants the caller
// MODIFY and the change only clears set-id bits, it is made as the file's
// owner. Anything else keeps the server's refusal (`refused`).
Result<fattr3> Bridge::Ops::DropSetIdAsOwner(Bridge& b, const Cred& cred, const Handle& fh, const AttrChange& s,
                                             const Error& refused) {
  const int code = ErrnoOf(refused);
  if (cred.uid == 0 || (code != EPERM && code != EACCES) || !s.mode || s.uid || s.gid || s.size ||
      s.atime != AttrChange::TimeHow::kKeep || s.mtime != AttrChange::TimeHow::kKeep)
    return refused;
  auto cur = b.client_.GetAttr(cred, fh);
  if (!cur) return refused;
  constexpr uint32_t kSetId = S_ISUID | S_ISGID;
  const uint32_t have = cur->mode & 07777, want = *s.mode & 07777;
  if (cur->type != NF3REG || cur->uid == cred.uid || (want & ~have) || (want & ~kSetId) != (have & ~kSetId) ||
      want == have)
    return refused;
  auto granted = b.client_.Access(cred, fh, ACCESS3_MODIFY);
  if (!granted || !(granted->bits & ACCESS3_MODIFY)) return refused;
  auto done = b.client_.SetAttrs(Cred{cur->uid, cur->gid, {}}, fh, s);
  if (!done) {
    b.opts_.logger.Warn("cannot take the set-id bits away before another user's write",
                        {{"uid", cred.uid}, {"owner", cur->uid}, {"err", done.error()}});
    return refused;
  }
  return done;
}

void Bridge::Ops::SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  if (RefuseWrite(req)) return;
  auto fh = Need(req, ino);
  if (!fh) return;
  AttrChange s;
  if (to_set & FUSE_SET_ATTR_MODE) s.mode = attr->st_mode & 07777;
  if (to_set & FUSE_SET_ATTR_UID) s.uid = attr->st_uid;
  if (to_set & FUSE_SET_ATTR_GID) s.gid = attr->st_gid;
  if (to_set & FUSE_SET_ATTR_SIZE) s.size = static_cast<uint64_t>(attr->st_size);
  if (!TimeOf(to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW), FUSE_SET_ATTR_ATIME_NOW, attr->st_atim,
              &s.atime, &s.atime_value) ||
      !TimeOf(to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW), FUSE_SET_ATTR_MTIME_NOW, attr->st_mtim,
              &s.mtime, &s.mtime_value)) {
    return (void)fuse_reply_err(req, EOVERFLOW);
  }
  Bridge& b = Self(req);
  const Cred cred = b.CredOf(req);
  auto a = b.client_.SetAttrs(cred, *fh, s);
  if (!a) a = DropSetIdAsOwner(b, cred, *fh, s, a.error());
  if (!a) return ReplyErr(req, a.error());
  if (s.size) {
    b.DropCache(*fh);
    b.Changed(*fh);
  }
  struct stat st = StatOf(*a, b.client_.WriteSize());
  fuse_reply_attr(req, &st, b.opts_.attr_timeout);
}

// The ACCESS3 bits that an access(2) mask or an open mode needs.
uint32_t Bridge::Ops::AccessBits(bool read, bool write, bool exec, bool dir) {
  uint32_t want = 0;
  if (read) want |= ACCESS3_READ;
  if (write) want |= dir ? (ACCESS3_MODIFY | ACCESS3_EXTEND | ACCESS3_DELETE) : (ACCESS3_MODIFY | ACCESS3_EXTEND);
  if (exec) want |= dir ? ACCESS3_LOOKUP : ACCESS3_EXECUTE;
  return want;
}

// 0 when the server granted what `want` needs, else EACCES.
int Bridge::Ops::Refusal(uint32_t want, uint32_t granted) {
  // A writer may be refused MODIFY or EXTEND alone; either suffices for an open.
  uint32_t missing = want & ~granted;
  if (missing == ACCESS3_EXTEND || missing == ACCESS3_MODIFY) missing = 0;
  return missing ? EACCES : 0;
}

void Bridge::Ops::Access(fuse_req_t req, fuse_ino_t ino, int mask) {
  if ((mask & W_OK) && Self(req).opts_.read_only) return (void)fuse_reply_err(req, EROFS);
  if (mask == F_OK) return (void)fuse_reply_err(req, 0);
  auto fh = Need(req, ino);
  if (!fh) return;
  Bridge& b = Self(req);
  Cred cred = b.CredOf(req);
  auto attr = b.client_.GetAttr(cred, *fh);
  if (!attr) return ReplyErr(req, attr.error());
  uint32_t want = AccessBits(mask & R_OK, mask & W_OK, mask & X_OK, attr->type == NF3DIR);
  auto got = b.client_.Access(cred, *fh, want);
  if (!got) return ReplyErr(req, got.error());
  fuse_reply_err(req, Refusal(want, got->bits));
}

void Bridge::Ops::StatFs(fuse_req_t req, fuse_ino_t) {
  Bridge& b = Self(req);
  auto s = b.client_.Stat(b.CredOf(req), b.client_.Root());
  if (!s) return ReplyErr(req, s.error());
  constexpr unsigned long kBlock = 4096;
  struct statvfs v{};
  v.f_bsize = b.client_.WriteSize();
  v.f_frsize = kBlock;
  v.f_blocks = s->total_bytes / kBlock;
  v.f_bfree = s->free_bytes / kBlock;
  v.f_bavail = s->avail_bytes / kBlock;
  v.f_files = s->total_files;
  v.f_ffree = s->free_files;
  v.f_favail = s->avail_files;
  v.f_namemax = 255;
  fuse_reply_statfs(req, &v);
}

}  // namespace velmora::attach
