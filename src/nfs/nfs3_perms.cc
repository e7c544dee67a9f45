// Who may do what: the caller's class bits on a file, and the rules for
// changing attributes and the names in a folder.
#include <optional>

#include "nfs/protocol.h"
#include "nfs3_internal.h"

namespace velmora::nfs::v3 {

// The rwx bits (kMayRead, kMayWrite, kMaySearch) the caller holds on fi.
uint32_t PermsOf(const Caller& c, const FileRecord& fi) {
  if (c.uid == 0) return kMayRead | kMayWrite | ((fi.IsDir() || (fi.mode & 0111)) ? kMaySearch : 0);
  if (c.uid == fi.uid) return (fi.mode >> 6) & 7;
  if (c.InGroup(fi.gid)) return (fi.mode >> 3) & 7;
  return fi.mode & 7;
}

bool May(const Caller& c, const FileRecord& fi, uint32_t want) { return (PermsOf(c, fi) & want) == want; }

bool Owns(const Caller& c, const FileRecord& fi) { return c.uid == 0 || c.uid == fi.uid; }

// Whether the caller may make the attribute changes of a: kOK or the status.
// The owner may resize a file it cannot write (the client checked at open).
// Taking only the set-id bits away is what a write does, so whoever may
// write the file may (a FUSE client sends it before a write).
uint32_t MaySetAttrs(const Caller& c, const FileRecord& cur, const Sattr& a) {
  const bool owner = Owns(c, cur);
  const uint32_t setid = kSetUid | kSetGid;
  const bool drops_setid =
      (cur.mode & setid) && (a.mode & 07777) == (cur.mode & 07777 & ~setid) && May(c, cur, kMayWrite);
  if (a.set_mode && !owner && !drops_setid) return kErrPerm;
  if (a.set_uid && a.uid != cur.uid && c.uid != 0) return kErrPerm;
  if (a.set_gid && a.gid != cur.gid && !(owner && (c.uid == 0 || c.InGroup(a.gid)))) return kErrPerm;
  if ((a.atime_how == 2 || a.mtime_how == 2) && !owner) return kErrPerm;
  if ((a.atime_how == 1 || a.mtime_how == 1 || a.set_size) && !owner && !May(c, cur, kMayWrite)) return kErrAccess;
  return kOK;
}

// Whether the caller may add and remove names in dir (write and search
// permission on it): kOK or the status.
uint32_t MayChangeDir(const Caller& c, const Target& dir, std::optional<FileRecord>* record) {
  auto fi = dir.fs->Stat(dir.path);
  if (!fi) return GoneStatus(fi.error(), dir);
  if (!fi->IsDir()) return kErrNotDir;
  if (!May(c, *fi, kMayWrite | kMaySearch)) return kErrAccess;
  if (record) *record = std::move(*fi);
  return kOK;
}

// In a folder with the sticky bit, only the owner of a name, of the folder,
// or root removes or replaces it.
bool StickyKeeps(const Caller& c, const FileRecord& dir, const FileRecord& obj) {
  return (dir.mode & kSticky) && c.uid != 0 && c.uid != dir.uid && c.uid != obj.uid;
}

// Whether the caller may move `from` (in fdir) to `to` (in tdir): both
// folders changeable, neither name kept by a sticky folder, and a folder
// moved to another parent writable itself (its ".." changes).
uint32_t MayRename(const Caller& c, const Target& fdir, const Target& from, const Target& tdir, const Target& to) {
  std::optional<FileRecord> fd, td;
  if (uint32_t st = MayChangeDir(c, fdir, &fd)) return st;
  if (uint32_t st = MayChangeDir(c, tdir, &td)) return st;
  if (c.uid == 0) return kOK;
  auto src = from.fs->Stat(from.path);
  if (!src) return StatusOf(src.error());
  if (StickyKeeps(c, *fd, *src)) return kErrPerm;
  if (auto dst = to.fs->Stat(to.path); dst && StickyKeeps(c, *td, *dst)) return kErrPerm;
  if (src->IsDir() && fdir.path != tdir.path && !May(c, *src, kMayWrite)) return kErrAccess;
  return kOK;
}

}  // namespace velmora::nfs::v3
