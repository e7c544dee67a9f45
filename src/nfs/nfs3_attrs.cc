// Attributes on the wire (fattr3, post_op_attr, wcc_data, sattr3) and the
// attribute changes a call makes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "nfs/protocol.h"
#include "nfs3_internal.h"

namespace velmora::nfs::v3 {

namespace {

constexpr uint64_t kFsid = 0x766d6e66;  // one file system per server

void PutTime(xdr::Writer& w, Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) ns = 0;
  w.U32(static_cast<uint32_t>(ns / 1000000000));
  w.U32(static_cast<uint32_t>(ns % 1000000000));
}

}  // namespace

// The file id of a record at path.
uint64_t IdOf(const FileRecord& fi, const HandlePath& path) { return fi.file_id ? fi.file_id : FileId(path, {}); }

void PutFattr(xdr::Writer& w, const FileRecord& fi, const HandlePath& path) {
  bool dir = fi.IsDir();
  uint64_t size = dir ? 4096 : static_cast<uint64_t>(std::max<int64_t>(fi.size, 0));
  w.U32(dir ? kTypeDir : kTypeReg);
  w.U32(fi.mode & 07777);
  w.U32(fi.nlink);
  w.U32(fi.uid);
  w.U32(fi.gid);
  w.U64(size);
  w.U64(size);  // used
  w.U32(0);     // rdev
  w.U32(0);
  w.U64(kFsid);
  w.U64(IdOf(fi, path));
  Time m = fi.mod_time;
  PutTime(w, m);  // atime
  PutTime(w, m);  // mtime
  PutTime(w, fi.change_time == Time{} ? m : fi.change_time);
}

void PutPostOp(xdr::Writer& w, const FileRecord* fi, const HandlePath& path) {
  w.Bool(fi != nullptr);
  if (fi) PutFattr(w, *fi, path);
}

// Stats t and writes post_op_attr; the record, or none.
std::optional<FileRecord> PostOp(xdr::Writer& w, const Target& t) {
  auto st = t.fs->Stat(t.path);
  if (!st) {
    PutPostOp(w, nullptr, t.path);
    return std::nullopt;
  }
  PutPostOp(w, &*st, t.path);
  return std::move(*st);
}

// wcc_data without before-attributes: the after-attributes of t.
void PutWcc(xdr::Writer& w, const Target* t) {
  w.Bool(false);
  if (t) {
    PostOp(w, *t);
  } else {
    w.Bool(false);
  }
}

Time ReadTime(xdr::Reader& r) {
  uint64_t sec = r.U32();
  uint64_t nsec = r.U32();
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

void ReadSattr(xdr::Reader& r, Sattr& a) {
  if ((a.set_mode = r.Bool())) a.mode = r.U32();
  if ((a.set_uid = r.Bool())) a.uid = r.U32();
  if ((a.set_gid = r.Bool())) a.gid = r.U32();
  if ((a.set_size = r.Bool())) a.size = r.U64();
  a.atime_how = r.U32();
  if (a.atime_how == 2) a.atime = ReadTime(r);
  a.mtime_how = r.U32();
  if (a.mtime_how == 2) a.mtime = ReadTime(r);
  if (a.atime_how > 2 || a.mtime_how > 2) r.Fail();
}

// A change of a file's bytes by anyone but root drops its set-user-id bit,
// and its set-group-id bit when the group may run it, as a local disk does.
void DropPrivileges(Server::Impl& s, const Target& t, const Caller& c, const FileRecord& fi) {
  uint32_t mode = fi.mode & 07777;
  uint32_t drop = kSetUid | ((mode & 0010) ? kSetGid : 0);
  if (c.uid == 0 || fi.IsDir() || !(mode & drop)) return;
  if (FileSystem* change = s.handler->Change(*t.fs)) (void)change->Chmod(t.path, mode & ~drop);
}

// Applies mode, owner and times (size is the caller's).
uint32_t ApplyAttrs(Server::Impl& s, const Target& t, const Sattr& a, const FileRecord* current) {
  FileSystem* change = s.handler->Change(*t.fs);
  if (!change) return (a.set_mode || a.set_uid || a.set_gid || a.atime_how || a.mtime_how) ? kErrNotSupp : kOK;
  Error err;
  if (a.set_mode) err = change->Chmod(t.path, a.mode & 07777);
  if (!err && (a.set_uid || a.set_gid)) {
    std::optional<FileRecord> now;
    if (!current && !(a.set_uid && a.set_gid)) {
      if (auto fi = t.fs->Stat(t.path)) now = std::move(*fi);
      else err = fi.error();
    }
    const FileRecord* cur = current ? current : now ? &*now : nullptr;
    if (!err) err = change->Chown(t.path, a.set_uid ? a.uid : cur->uid, a.set_gid ? a.gid : cur->gid);
  }
  if (!err && (a.atime_how || a.mtime_how)) {
    Time now = std::chrono::system_clock::now();
    Time keep = current ? current->mod_time : now;
    Time at = a.atime_how == 1 ? now : a.atime_how == 2 ? a.atime : keep;
    Time mt = a.mtime_how == 1 ? now : a.mtime_how == 2 ? a.mtime : keep;
    err = change->Chtimes(t.path, at, mt);
  }
  return StatusOf(err);
}

// Gives a new object the mode its creator asked for. A volume that cannot
// keep it leaves its own, as open(2) with a mode does on such file systems:
// the object is made either way.
void InitialMode(Server::Impl& s, const Target& t, const Sattr& a) {
  if (!a.set_mode) return;
  if (FileSystem* change = s.handler->Change(*t.fs)) (void)change->Chmod(t.path, a.mode & 07777);
}

// Gives a new object to the user who made it, as a local disk does: a file
// another user makes on a drive shared through -allow-other is theirs to
// write and to remove from a sticky folder. Root's objects stay the
// serving user's. A volume that cannot keep the owner leaves its own.
void InitialOwner(Server::Impl& s, const Target& t, const Caller& c) {
  if (c.uid == 0) return;
  FileSystem* change = s.handler->Change(*t.fs);
  auto fi = t.fs->Stat(t.path);
  if (!change || !fi || (fi->uid == c.uid && fi->gid == c.gid)) return;
  (void)change->Chown(t.path, c.uid, c.gid);  // the object is made either way
}

// Truncates through the server: the kept file goes first.
uint32_t Resize(Server::Impl& s, const Target& t, uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) return kErrFBig;
  s.files.Drop(t.path);
  auto f = t.fs->OpenFile(t.path, OpenMode{.write = true});
  if (!f) return StatusOf(f.error());
  Error err = (*f)->Truncate(static_cast<int64_t>(size));
  Error cerr = (*f)->Close();
  return StatusOf(err ? err : cerr);
}

}  // namespace velmora::nfs::v3
