// Folders and listing: making and removing folders, and listings held from
// opendir to releasedir.
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "bridge_internal.h"

namespace velmora::attach {

// A listing held from opendir to releasedir; rewinding (offset 0) lists again.
struct DirHandle {
  std::mutex mu;
  bool loaded = false;
  std::vector<DirEntry> entries;  // "." and ".." first
};

namespace {

DirHandle* DirOf(const fuse_file_info* fi) { return reinterpret_cast<DirHandle*>(fi->fh); }

}  // namespace

void Bridge::Ops::Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  if (RefuseWrite(req)) return;
  auto dir = Need(req, parent);
  if (!dir) return;
  Bridge& b = Self(req);
  ReplyEntry(req, b.client_.Mkdir(b.CredOf(req), *dir, name, mode));
}

void Bridge::Ops::Rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (RefuseWrite(req)) return;
  auto dir = Need(req, parent);
  if (!dir) return;
  Bridge& b = Self(req);
  ReplyErr(req, b.client_.Rmdir(b.CredOf(req), *dir, name));
}

void Bridge::Ops::OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (!Self(req).HandleOf(ino)) return (void)fuse_reply_err(req, ESTALE);
  auto* d = new DirHandle;
  fi->fh = reinterpret_cast<uint64_t>(d);
  if (fuse_reply_open(req, fi) != 0) delete d;  // the kernel never saw it
}

void Bridge::Ops::ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete DirOf(fi);
  fuse_reply_err(req, 0);
}

// Lists the folder when the listing starts (offset 0) or was never made.
int Bridge::Ops::Load(Bridge& b, const Cred& cred, fuse_ino_t ino, DirHandle& d, off_t off) {
  if (d.loaded && off != 0) return 0;
  auto fh = b.HandleOf(ino);
  if (!fh) return ESTALE;
  uint64_t self_id = ino;
  auto list = b.client_.ReadDirPlus(cred, *fh, &self_id);
  if (!list) {
    if (Is(list.error(), ErrEndlessListing)) b.opts_.logger.Warn("a folder listing was cut short", {{"err", list.error()}});
    return ErrnoOf(list.error());
  }
  b.SkipHidden(cred, *fh, *list);
  d.entries.clear();
  d.entries.reserve(list->size() + 2);
  // The parent's id is not known here; any non-zero id keeps ".." listed.
  DirEntry dot{".", self_id, std::nullopt, std::nullopt}, dotdot{"..", 1, std::nullopt, std::nullopt};
  d.entries.push_back(std::move(dot));
  d.entries.push_back(std::move(dotdot));
  for (auto& e : *list) d.entries.push_back(std::move(e));
  d.loaded = true;
  return 0;
}

// Adds the entries from `off` on to `out`.
void Bridge::Ops::Fill(Bridge& b, const DirHandle& d, off_t off, bool plus, fuse::DirBuffer& out) {
  for (size_t i = static_cast<size_t>(off); i < d.entries.size(); i++) {
    const DirEntry& en = d.entries[i];
    const off_t next = static_cast<off_t>(i + 1);
    if (plus) {
      fuse_entry_param e{};
      if (i < 2) {
        e.attr.st_mode = S_IFDIR;
        e.attr.st_ino = en.fileid;
      } else if (en.fh && en.attr) {
        e.ino = b.Remember(*en.fh);
        e.attr = StatOf(*en.attr, b.client_.WriteSize());
        e.attr_timeout = b.opts_.attr_timeout;
        e.entry_timeout = b.opts_.entry_timeout;
      } else {
        e.attr.st_ino = en.fileid;  // no handle: the kernel looks the name up itself
      }
      if (!out.AddPlus(en.name.c_str(), e, next)) break;
    } else {
      struct stat st{};
      st.st_ino = en.fileid;
      st.st_mode = i < 2 ? S_IFDIR : (en.attr ? TypeBits(en.attr->type) : 0);
      if (!out.Add(en.name.c_str(), st, next)) break;
    }
  }
}

void Bridge::Ops::ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  Bridge& b = Self(req);
  Cred cred = b.CredOf(req);
  fuse::DirBuffer out(req, size, [&b](fuse_ino_t i) { b.Forget(i, 1); });
  int err = 0;
  {
    // Released before the answer: after it the kernel may release the
    // listing (and free it) on another thread.
    DirHandle& d = *DirOf(fi);
    std::lock_guard lk(d.mu);
    err = Load(b, cred, ino, d, off);
    if (!err) Fill(b, d, off, plus, out);
  }
  if (err) return (void)fuse_reply_err(req, err);
  out.Reply();
}

void Bridge::Ops::ReadDirPlain(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  ReadDir(req, ino, size, off, fi, false);
}
void Bridge::Ops::ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  ReadDir(req, ino, size, off, fi, true);
}

}  // namespace velmora::attach
