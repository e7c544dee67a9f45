// CREATE, MKDIR, SYMLINK, MKNOD, REMOVE, RMDIR and RENAME: names made,
// removed and moved.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

#include "nfs/protocol.h"
#include "nfs3_internal.h"

namespace velmora::nfs::v3 {

namespace {

// The longest symbolic link target, as on a local disk (PATH_MAX less its end byte).
constexpr size_t kMaxLinkTarget = 4095;

// The answer of CREATE and MKDIR: handle, attributes and the directory's wcc.
void PutCreated(Server::Impl& s, xdr::Writer& w, const Target& dir, const Target& obj) {
  // The object exists by now, so a failed Stat or ToHandle does not fail the call; that field is
  // sent as absent and the client can look the name up.
  auto fi = obj.fs->Stat(obj.path);
  auto h = s.handler->ToHandle(obj.fs, obj.path);
  w.U32(kOK);
  w.Bool(h.ok());
  if (h) w.Opaque(*h);
  PutPostOp(w, fi ? &*fi : nullptr, obj.path);
  PutWcc(w, &dir);
}

}  // namespace

// Unchecked accepts a file that is already there, while guarded and exclusive open with the
// exclusive flag and fail on one. The checks all run before OpenFile, which may create or empty
// the file.
bool Create(Server::Impl& s, xdr::Reader& r, Reply& out) {
  auto fh = r.Opaque(kMaxHandle + 1);
  auto name = r.Opaque(kMaxPath);
  uint32_t how = r.U32();
  Sattr a;
  uint64_t verf = 0;
  // An exclusive create carries a verifier in place of attributes. An unknown mode fails the
  // decoding, as what follows it cannot be read.
  if (how == kExclusive) verf = r.U64();
  else if (how == kUnchecked || how == kGuarded) ReadSattr(r, a);
  else r.Fail();
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target dir, obj;
  uint32_t st = DirOp(s, fh, name, dir, obj);
  if (!st && !dir.fs->Writable()) st = kErrRoFS;
  if (!st) st = MayChangeDir(out.caller, dir);
  if (!st && how == kUnchecked && a.set_size) {
    // Emptying a file that is there takes the right to write it.
    if (auto there = obj.fs->Stat(obj.path); there && !there->IsDir() && !Owns(out.caller, *there) &&
                                               !May(out.caller, *there, kMayWrite))
      st = kErrAccess;
  }
  // dir.fs is null only when the handle did not resolve; after a bad name or a refused permission
  // the folder is known and its attributes can be sent.
  if (st) return w.U32(st), PutWcc(w, dir.fs ? &dir : nullptr), true;
  OpenMode mode{.write = true, .create = true};
  mode.exclusive = how != kUnchecked;
  // Only a size of 0 is done by the open itself; a larger size needs the Truncate after it.
  mode.truncate = how == kUnchecked && a.set_size && a.size == 0;
  // Besides letting go of the kept file, this stops a Get that is opening the path right now from
  // keeping what it opened before the create.
  s.files.Drop(obj.path);
  // An unchecked create of an existing file leaves its mode alone.
  const bool made = how != kUnchecked || !a.set_mode || !obj.fs->Stat(obj.path);
  auto f = obj.fs->OpenFile(obj.path, mode);
  if (!f) {
    bool retried = false;
    // A client that lost the reply sends the same exclusive create again and finds its own file. A
    // matching verifier makes that a success; any other answers kErrExist.
    if (how == kExclusive && StatusOf(f.error()) == kErrExist) {
      std::lock_guard lock(s.excl_mu);
      auto it = s.exclusive.find(obj.path);
      retried = it != s.exclusive.end() && it->second == verf;
    }
    if (!retried) return w.U32(StatusOf(f.error())), PutWcc(w, &dir), true;
  } else {
    if (how == kUnchecked && a.set_size && a.size > 0) {
      // The size is capped at INT64_MAX so that the cast cannot make it negative.
      if (Error e = (*f)->Truncate(static_cast<int64_t>(std::min<uint64_t>(a.size, INT64_MAX))))
        return w.U32(StatusOf(e)), PutWcc(w, &dir), true;
    }
    // Put takes over the open file, so f must not be used after this. A WRITE that follows can get
    // it from OpenFiles without another open.
    s.files.Put(obj.path, std::move(*f), true);
    if (made) {
      InitialMode(s, obj, a);
      InitialOwner(s, obj, out.caller);
    }
    if (how == kExclusive) {
      std::lock_guard lock(s.excl_mu);
      // Keeps the map at 1024 entries at most. The one dropped is whichever comes first in the
      // map, and a retry of that create then gets kErrExist.
      if (s.exclusive.size() >= 1024) s.exclusive.erase(s.exclusive.begin());
      s.exclusive[obj.path] = verf;
    }
  }
  PutCreated(s, w, dir, obj);
  return true;
}

bool Mkdir(Server::Impl& s, xdr::Reader& r, Reply& out) {
  auto fh = r.Opaque(kMaxHandle + 1);
  auto name = r.Opaque(kMaxPath);
  Sattr a;
  ReadSattr(r, a);
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target dir, obj;
  uint32_t st = DirOp(s, fh, name, dir, obj);
  if (!st && !dir.fs->Writable()) st = kErrRoFS;
  if (!st) st = MayChangeDir(out.caller, dir);
  if (st) return w.U32(st), PutWcc(w, dir.fs ? &dir : nullptr), true;
  // Anything already under the name ends the call here, before MkdirAll, so its mode and owner are
  // not touched.
  if (obj.fs->Stat(obj.path)) return w.U32(kErrExist), PutWcc(w, &dir), true;
  if (Error e = obj.fs->MkdirAll(obj.path))
    return w.U32(StatusOf(e)), PutWcc(w, &dir), true;
  InitialMode(s, obj, a);
  InitialOwner(s, obj, out.caller);
  PutCreated(s, w, dir, obj);
  return true;
}

bool NotSupportedCreate(xdr::Writer& w) {
  w.U32(kErrNotSupp);
  PutWcc(w, nullptr);
  return true;
}

// SYMLINK: the volumes keep no links, but a name or target too long for any
// file system here is answered as such, as a local disk does.
bool Symlink(Server::Impl& s, xdr::Reader& r, Reply& out) {
  auto fh = r.Opaque(kMaxHandle + 1);
  auto name = r.Opaque(kMaxPath);
  Sattr a;
  ReadSattr(r, a);
  // The decoding limit is kMaxTransfer and not kMaxLinkTarget, so that a target just over 4095
  // bytes is answered with kErrNameTooLong.
  auto target = r.Opaque(kMaxTransfer);
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target dir, obj;
  uint32_t st = DirOp(s, fh, name, dir, obj);
  if (!st && target.size() > kMaxLinkTarget) st = kErrNameTooLong;
  w.U32(st ? st : kErrNotSupp);
  PutWcc(w, dir.fs ? &dir : nullptr);
  return true;
}

bool RemoveOrRmdir(Server::Impl& s, xdr::Reader& r, Reply& out, bool rmdir) {
  auto fh = r.Opaque(kMaxHandle + 1);
  auto name = r.Opaque(kMaxPath);
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target dir, obj;
  uint32_t st = DirOp(s, fh, name, dir, obj);
  // CheckName refuses both "." and ".." with kErrInval; for RMDIR the parent is reported as not
  // empty, while "." keeps kErrInval.
  if (st == kErrInval && rmdir && name == "..") st = kErrNotEmpty;
  if (!st && !dir.fs->Writable()) st = kErrRoFS;
  std::optional<FileRecord> dfi;
  // dfi is filled only when the result is kOK, which the return below ensures before StickyKeeps
  // reads it.
  if (!st) st = MayChangeDir(out.caller, dir, &dfi);
  if (st) return w.U32(st), PutWcc(w, dir.fs ? &dir : nullptr), true;
  auto fi = obj.fs->Stat(obj.path);
  if (!fi) return w.U32(StatusOf(fi.error())), PutWcc(w, &dir), true;
  if (StickyKeeps(out.caller, *dfi, *fi)) return w.U32(kErrPerm), PutWcc(w, &dir), true;
  if (rmdir && !fi->IsDir()) return w.U32(kErrNotDir), PutWcc(w, &dir), true;
  if (!rmdir && fi->IsDir()) return w.U32(kErrIsDir), PutWcc(w, &dir), true;
  // Without this a kept file would go on serving the path after the name is gone.
  s.files.Drop(obj.path);
  if (Error e = obj.fs->Remove(obj.path)) return w.U32(StatusOf(e)), PutWcc(w, &dir), true;
  // The handler is told only after the removal succeeded, since a failed one leaves the name in
  // place.
  s.handler->Removed(*obj.fs, obj.path);
  w.U32(kOK);
  PutWcc(w, &dir);
  return true;
}

bool Rename(Server::Impl& s, xdr::Reader& r, Reply& out) {
  auto ffh = r.Opaque(kMaxHandle + 1);
  auto fname = r.Opaque(kMaxPath);
  auto tfh = r.Opaque(kMaxHandle + 1);
  auto tname = r.Opaque(kMaxPath);
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target fdir, from, tdir, to;
  uint32_t st = DirOp(s, ffh, fname, fdir, from);
  // If the first name fails, the second is not resolved and tdir.fs stays null, which the end of
  // the reply allows for.
  if (!st) st = DirOp(s, tfh, tname, tdir, to);
  if (!st && !fdir.fs->Writable()) st = kErrRoFS;
  if (!st) st = MayRename(out.caller, fdir, from, tdir, to);
  // Moving "a" to "a/b" is refused: the longer path starts with "a" and has a slash at index 1.
  // Moving "a" to "ab" passes, as index 1 holds a "b".
  if (!st && to.path.size() > from.path.size() && to.path.starts_with(from.path) && to.path[from.path.size()] == '/')
    st = kErrInval;  // a folder into itself
  // Renaming a name to itself succeeds without touching the file system or the kept files.
  if (!st && from.path != to.path) {
    s.files.Drop(from.path);
    s.files.Drop(to.path);
    if (Error e = from.fs->Rename(from.path, to.path)) st = StatusOf(e);
    else s.handler->Renamed(*from.fs, from.path, to.path);
    s.files.Drop(to.path);  // a file opened while the rename was under way is the replaced one
  }
  // Success and failure have the same shape: the status, then the data for both folders.
  w.U32(st);
  PutWcc(w, fdir.fs ? &fdir : nullptr);
  PutWcc(w, tdir.fs ? &tdir : nullptr);
  return true;
}

}  // namespace velmora::nfs::v3
