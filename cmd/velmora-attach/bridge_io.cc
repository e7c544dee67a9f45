// Reading and writing: opening and creating files, their data, and their
// last close.
#include <fcntl.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <vector>

#include "bridge_internal.h"

namespace velmora::attach {

void Bridge::Ops::Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const int acc = fi->flags & O_ACCMODE;
  const bool truncate = (fi->flags & O_TRUNC) != 0;
  const bool write = acc != O_RDONLY || truncate;
  if (write && RefuseWrite(req)) return;
  auto fh = Need(req, ino);
  if (!fh) return;
  Bridge& b = Self(req);
  Cred cred = b.CredOf(req);
  uint32_t want = AccessBits(acc != O_WRONLY, write, false, false);
  auto got = b.client_.Access(cred, *fh, want);
  if (!got) return ReplyErr(req, got.error());
  if (int err = Refusal(want, got->bits)) return (void)fuse_reply_err(req, err);
  if (truncate) {
    AttrChange empty;
    empty.size = 0;
    auto a = b.client_.SetAttrs(cred, *fh, empty);
    if (!a) return ReplyErr(req, a.error());
    b.DropCache(*fh);
    b.Changed(*fh);
    fi->keep_cache = 0;
  } else {
    // Close-to-open: the pages stay only while the file is unchanged since the last open.
    fi->keep_cache = got->attr && b.KeepCache(*fh, *got->attr);
    if (!got->attr) b.DropCache(*fh);
  }
  Reader* reader = nullptr;
  if (!write) {
    reader = b.NewReader(*fh, cred, got->attr);
    fi->fh = reinterpret_cast<uint64_t>(reader);
    // Nothing written through this open: its close needs no flush.
    fi->noflush = 1;
  }
  b.Opened(*fh);
  if (fuse_reply_open(req, fi) != 0) {
    if (reader) b.DropReader(reader);
    b.Unhide(b.Closed(*fh));
  }
}

void Bridge::Ops::Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  if (RefuseWrite(req)) return;
  auto dir = Need(req, parent);
  if (!dir) return;
  Bridge& b = Self(req);
  auto r = b.client_.Create(b.CredOf(req), *dir, name, mode, (fi->flags & O_EXCL) != 0, (fi->flags & O_TRUNC) != 0);
  if (!r) return ReplyErr(req, r.error());
  fuse_entry_param e = EntryOf(b, *r);
  fi->keep_cache = 0;
  b.DropCache(r->fh);
  b.Changed(r->fh);
  b.Opened(r->fh);
  Handle fh = r->fh;
  if (fuse_reply_create(req, &e, fi) != 0) {
    b.Unhide(b.Closed(fh));
    b.Forget(e.ino, 1);
  }
}

void Bridge::Ops::Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  if (auto* reader = reinterpret_cast<Reader*>(fi->fh)) {
    auto answer = [req](const std::vector<std::span<const char>>& pieces) {
      std::vector<iovec> iov;
      for (const auto& p : pieces) iov.push_back({const_cast<char*>(p.data()), p.size()});
      fuse_reply_iov(req, iov.data(), static_cast<int>(iov.size()));
    };
    auto gave_up = [req] { return fuse_req_interrupted(req) != 0; };
    if (reader->ahead->Read(static_cast<uint64_t>(off), size, answer, gave_up)) return;
  }
  auto fh = Need(req, ino);
  if (!fh) return;
  Bridge& b = Self(req);
  const Cred cred = b.CredOf(req);
  if (size <= b.client_.ReadSize()) {
    // One READ: FUSE sends the bytes straight from the reply.
    auto n = b.client_.ReadInPlace(cred, *fh, static_cast<uint64_t>(off), size,
                                   [req](std::span<const char> data) { fuse_reply_buf(req, data.data(), data.size()); });
    if (!n) ReplyErr(req, n.error());
    return;
  }
  // Several READs sent together land in this thread's buffer, which FUSE sends from.
  thread_local std::vector<char> buf;
  if (buf.size() < size) buf.resize(size);
  auto n = b.client_.Read(cred, *fh, static_cast<uint64_t>(off), {buf.data(), size});
  if (!n) return ReplyErr(req, n.error());
  fuse_reply_buf(req, buf.data(), *n);
}

void Bridge::Ops::Write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info*) {
  if (RefuseWrite(req)) return;
  auto fh = Need(req, ino);
  if (!fh) return;
  Bridge& b = Self(req);
  auto n = b.client_.Write(b.CredOf(req), *fh, static_cast<uint64_t>(off), {buf, size});
  b.Changed(*fh);
  if (!n) return ReplyErr(req, n.error());
  fuse_reply_write(req, *n);
}

// Writes are stable on the server (FILE_SYNC): nothing is left to flush.
void Bridge::Ops::Flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void Bridge::Ops::Fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

// The last close of a removed file removes its hidden name; a writer's
// close lets the next open read the file again.
void Bridge::Ops::Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Bridge& b = Self(req);
  if (auto* reader = reinterpret_cast<Reader*>(fi->fh)) b.DropReader(reader);
  if (auto fh = b.HandleOf(ino)) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) b.DropCache(*fh);
    b.Unhide(b.Closed(*fh));
  }
  fuse_reply_err(req, 0);
}

}  // namespace velmora::attach
