// GETATTR, SETATTR, LOOKUP and ACCESS.
#include <chrono>

#include "nfs/protocol.h"
#include "nfs3_internal.h"

namespace velmora::nfs::v3 {

// A failed reply carries the status alone, without attributes. The path comes from the handle
// itself, so GoneStatus turns a missing file into kErrStale.
bool GetAttr(Server::Impl& s, xdr::Reader& r, Reply& out) {
  auto fh = r.Opaque(kMaxHandle + 1);
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target t;
  if (uint32_t st = Resolve(s, fh, t)) return w.U32(st), true;
  auto fi = t.fs->Stat(t.path);
  if (!fi) {
    w.U32(GoneStatus(fi.error(), t));
    return true;
  }
  w.U32(kOK);
  PutFattr(w, *fi, t.path);
  return true;
}

bool SetAttr(Server::Impl& s, xdr::Reader& r, Reply& out) {
  auto fh = r.Opaque(kMaxHandle + 1);
  Sattr a;
  ReadSattr(r, a);
  bool check = r.Bool();
  Time guard{};
  // The guard time is on the wire only when check is true; reading it otherwise would run past the
  // arguments.
  if (check) guard = ReadTime(r);
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target t;
  if (uint32_t st = Resolve(s, fh, t)) return w.U32(st), PutWcc(w, nullptr), true;
  auto cur = t.fs->Stat(t.path);
  if (!cur) return w.U32(GoneStatus(cur.error(), t)), PutWcc(w, nullptr), true;
  uint32_t st = kOK;
  // Both times are brought to nanoseconds before comparing. A difference of a single one gives
  // kErrNotSync, and since each later step needs st to be kOK, nothing is changed.
  if (check && std::chrono::duration_cast<std::chrono::nanoseconds>(cur->mod_time.time_since_epoch()) !=
                   std::chrono::duration_cast<std::chrono::nanoseconds>(guard.time_since_epoch()))
    st = kErrNotSync;
  if (!st) st = MaySetAttrs(out.caller, *cur, a);
  if (!st && a.set_size) {
    if (cur->IsDir()) st = kErrIsDir;
    else if (!t.fs->Writable()) st = kErrRoFS;
    else st = Resize(s, t, a.size);
    // When the same call sets a mode, the set-id bits are left to that mode, which ApplyAttrs
    // handles next.
    if (!st && !a.set_mode) DropPrivileges(s, t, out.caller, *cur);
  }
  if (!st) st = ApplyAttrs(s, t, a, &*cur);
  w.U32(st);
  PutWcc(w, &t);
  return true;
}

bool Lookup(Server::Impl& s, xdr::Reader& r, Reply& out) {
  auto fh = r.Opaque(kMaxHandle + 1);
  auto name = r.Opaque(kMaxPath);
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target dir;
  if (uint32_t st = Resolve(s, fh, dir)) return w.U32(st), w.Bool(false), true;
  auto dfi = dir.fs->Stat(dir.path);
  if (!dfi) return w.U32(GoneStatus(dfi.error(), dir)), w.Bool(false), true;
  // From here on a failed reply carries the folder's attributes, taken from the Stat above.
  if (!dfi->IsDir()) return w.U32(kErrNotDir), PutPostOp(w, &*dfi, dir.path), true;
  if (!May(out.caller, *dfi, kMaySearch)) return w.U32(kErrAccess), PutPostOp(w, &*dfi, dir.path), true;
  Target child{dir.fs, {}};
  if (name == ".") {
    child.path = dir.path;
  } else if (name == "..") {
    // Parent gives "a" for "a/b" and an empty path for "a". The root's path is empty and its
    // parent is again empty, so ".." cannot climb above the root.
    child.path = Parent(dir.path);
  } else if (uint32_t st = CheckName(name)) {
    // A name that could not exist, such as an empty one or one with a slash, is simply not found;
    // only an overlong name keeps its own status.
    return w.U32(st == kErrNameTooLong ? st : kErrNoEnt), PutPostOp(w, &*dfi, dir.path), true;
  } else {
    child.path = Child(dir.path, name);
  }
  auto cfi = child.fs->Stat(child.path);
  // StatusOf and not GoneStatus: a missing child is an ordinary kErrNoEnt, while the folder's
  // handle is still good.
  if (!cfi) return w.U32(StatusOf(cfi.error())), PutPostOp(w, &*dfi, dir.path), true;
  auto h = s.handler->ToHandle(child.fs, child.path);
  if (!h) return w.U32(StatusOf(h.error())), PutPostOp(w, &*dfi, dir.path), true;
  w.U32(kOK);
  w.Opaque(*h);
  PutPostOp(w, &*cfi, child.path);
  PutPostOp(w, &*dfi, dir.path);
  return true;
}

// Lacking a permission is no error here: the reply is kOK with fewer bits.
bool Access(Server::Impl& s, xdr::Reader& r, Reply& out) {
  auto fh = r.Opaque(kMaxHandle + 1);
  uint32_t want = r.U32();
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target t;
  if (uint32_t st = Resolve(s, fh, t)) return w.U32(st), w.Bool(false), true;
  auto fi = t.fs->Stat(t.path);
  if (!fi) return w.U32(GoneStatus(fi.error(), t)), w.Bool(false), true;
  uint32_t perm = PermsOf(out.caller, *fi);
  uint32_t bits = 0;
  if (perm & kMayRead) bits |= kAccessRead;
  if ((perm & kMayWrite) && t.fs->Writable()) bits |= kAccessModify | kAccessExtend | kAccessDelete;
  if (fi->IsDir()) {
    // The same permission bit means lookup on a folder and execute on anything else.
    if (perm & kMaySearch) bits |= kAccessLookup;
  } else if (perm & kMaySearch) {
    bits |= kAccessExecute;
  }
  w.U32(kOK);
  PutPostOp(w, &*fi, t.path);
  // Only bits that were asked for are returned. For a caller other than root, asking for read and
  // modify on a file of mode 0444 gives kAccessRead alone.
  w.U32(want & bits);
  return true;
}

}  // namespace velmora::nfs::v3
