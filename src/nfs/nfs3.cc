// NFS version 3 procedures (RFC 1813).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/context.h"
#include "nfs/protocol.h"
#include "server_internal.h"

namespace velmora::nfs {

namespace {

constexpr uint64_t kFsid = 0x766d6e66;  // one file system per server
constexpr uint32_t kDirPref = 64 * 1024;
// The longest symbolic link target, as on a local disk (PATH_MAX less its end byte).
constexpr size_t kMaxLinkTarget = 4095;

struct Target {
  std::shared_ptr<FileSystem> fs;
  HandlePath path;
};

HandlePath Child(const HandlePath& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p.append(dir).append("/").append(name);
  return p;
}

HandlePath Parent(const HandlePath& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? HandlePath() : path.substr(0, slash);
}

// Resolves a handle: kOK, or the status to answer.
uint32_t Resolve(Server::Impl& s, std::string_view fh, Target& t) {
  if (fh.empty() || fh.size() > kMaxHandle) return kErrBadHandle;
  auto r = s.handler->FromHandle(fh);
  if (!r) {
    uint32_t st = StatusOf(r.error());
    return st == kErrIO ? kErrStale : st;
  }
  t.fs = std::move(r->first);
  t.path = std::move(r->second);
  if (!t.fs) return kErrStale;
  return kOK;
}

// The status for a failed Stat of a handle's own path: a path that no longer
// exists makes the handle stale.
uint32_t GoneStatus(const Error& err, const Target& t) {
  uint32_t st = StatusOf(err);
  return st == kErrNoEnt ? kErrStale : st;
}

// A name a client wants to create, remove or rename: kOK or the status.
uint32_t CheckName(std::string_view name) {
  if (name.size() > kMaxName) return kErrNameTooLong;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return kErrInval;
  return kOK;
}

// ---- who may do what ----
//
// Every file carries an owner, a group and mode bits; a caller is the owner,
// a member of the group, or another user, and holds that class's bits. Root
// may read and write anything, search any folder and run a file that anyone
// may run. As on a local disk, only the owner (or root) changes a file's
// mode, times or group, and a folder's sticky bit keeps others' names.

constexpr uint32_t kMayRead = 4, kMayWrite = 2, kMaySearch = 1;
constexpr uint32_t kSetUid = 04000, kSetGid = 02000, kSticky = 01000;

// The rwx bits (kMayRead, kMayWrite, kMaySearch) the caller holds on fi.
uint32_t PermsOf(const Caller& c, const FileRecord& fi) {
  if (c.uid == 0) return kMayRead | kMayWrite | ((fi.IsDir() || (fi.mode & 0111)) ? kMaySearch : 0);
  if (c.uid == fi.uid) return (fi.mode >> 6) & 7;
  if (c.InGroup(fi.gid)) return (fi.mode >> 3) & 7;
  return fi.mode & 7;
}

bool May(const Caller& c, const FileRecord& fi, uint32_t want) { return (PermsOf(c, fi) & want) == want; }

bool Owns(const Caller& c, const FileRecord& fi) { return c.uid == 0 || c.uid == fi.uid; }

void PutTime(xdr::Writer& w, Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) ns = 0;
  w.U32(static_cast<uint32_t>(ns / 1000000000));
  w.U32(static_cast<uint32_t>(ns % 1000000000));
}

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

struct Sattr {
  bool set_mode = false, set_uid = false, set_gid = false, set_size = false;
  uint32_t mode = 0, uid = 0, gid = 0;
  uint64_t size = 0;
  uint32_t atime_how = 0, mtime_how = 0;  // 0 don't change, 1 server time, 2 client time
  Time atime{}, mtime{};
};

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
  if (!err && (a.set_uid || a.set_gid)) err = change->Chown(t.path, a.uid, a.gid);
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

// ---- procedures ----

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
  if (check) guard = ReadTime(r);
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target t;
  if (uint32_t st = Resolve(s, fh, t)) return w.U32(st), PutWcc(w, nullptr), true;
  auto cur = t.fs->Stat(t.path);
  if (!cur) return w.U32(GoneStatus(cur.error(), t)), PutWcc(w, nullptr), true;
  uint32_t st = kOK;
  if (check && std::chrono::duration_cast<std::chrono::nanoseconds>(cur->mod_time.time_since_epoch()) !=
                   std::chrono::duration_cast<std::chrono::nanoseconds>(guard.time_since_epoch()))
    st = kErrNotSync;
  if (!st) st = MaySetAttrs(out.caller, *cur, a);
  if (!st && a.set_size) {
    if (cur->IsDir()) st = kErrIsDir;
    else if (!t.fs->Writable()) st = kErrRoFS;
    else st = Resize(s, t, a.size);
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
  if (!dfi->IsDir()) return w.U32(kErrNotDir), PutPostOp(w, &*dfi, dir.path), true;
  if (!May(out.caller, *dfi, kMaySearch)) return w.U32(kErrAccess), PutPostOp(w, &*dfi, dir.path), true;
  Target child{dir.fs, {}};
  if (name == ".") {
    child.path = dir.path;
  } else if (name == "..") {
    child.path = Parent(dir.path);
  } else if (uint32_t st = CheckName(name)) {
    return w.U32(st == kErrNameTooLong ? st : kErrNoEnt), PutPostOp(w, &*dfi, dir.path), true;
  } else {
    child.path = Child(dir.path, name);
  }
  auto cfi = child.fs->Stat(child.path);
  if (!cfi) return w.U32(StatusOf(cfi.error())), PutPostOp(w, &*dfi, dir.path), true;
  auto h = s.handler->ToHandle(child.fs, child.path);
  if (!h) return w.U32(StatusOf(h.error())), PutPostOp(w, &*dfi, dir.path), true;
  w.U32(kOK);
  w.Opaque(*h);
  PutPostOp(w, &*cfi, child.path);
  PutPostOp(w, &*dfi, dir.path);
  return true;
}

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
    if (perm & kMaySearch) bits |= kAccessLookup;
  } else if (perm & kMaySearch) {
    bits |= kAccessExecute;
  }
  w.U32(kOK);
  PutPostOp(w, &*fi, t.path);
  w.U32(want & bits);
  return true;
}

bool Read(Server::Impl& s, xdr::Reader& r, Reply& out) {
  auto fh = r.Opaque(kMaxHandle + 1);
  uint64_t offset = r.U64();
  uint32_t count = r.U32();
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target t;
  if (uint32_t st = Resolve(s, fh, t)) return w.U32(st), w.Bool(false), true;
  if (offset > static_cast<uint64_t>(INT64_MAX)) return w.U32(kErrInval), w.Bool(false), true;
  if (out.caller.uid != 0) {
    // Reading takes read or run permission; the owner reads what it opened.
    auto fi = t.fs->Stat(t.path);
    if (!fi) return w.U32(GoneStatus(fi.error(), t)), w.Bool(false), true;
    if (!Owns(out.caller, *fi) && !(PermsOf(out.caller, *fi) & (kMayRead | kMaySearch)))
      return w.U32(kErrAccess), PutPostOp(w, &*fi, t.path), true;
  }
  count = std::min(count, kMaxTransfer);
  auto f = s.files.Get(*t.fs, t.path, false);
  if (!f) {
    uint32_t st = StatusOf(f.error());
    w.U32(st);
    PostOp(w, t);
    return true;
  }
  rpc::Bytes data;
  IoResult res;
  bool eof;
  ReadAhead::Taken ready;
  if (out.ahead && out.ahead->Take(*f, static_cast<int64_t>(offset), count, ready)) {
    data = std::move(ready.data);
    res.n = ready.n;
    eof = ready.eof;
  } else {
    data = rpc::NewBytes(count);
    res = (*f)->Handle().ReadAt({data.get(), count}, static_cast<int64_t>(offset));
    eof = Is(res.err, ErrEOF);
    if (res.err && !eof) {
      w.U32(StatusOf(res.err));
      PostOp(w, t);
      return true;
    }
  }
  w.U32(kOK);
  auto fi = PostOp(w, t);
  if (!eof && fi && offset + res.n >= static_cast<uint64_t>(fi->size)) eof = true;
  // The next range is read while this reply goes out.
  if (out.ahead && fi && !eof) out.ahead->Next(*f, static_cast<int64_t>(offset), res.n, count, fi->size);
  w.U32(static_cast<uint32_t>(res.n));
  w.Bool(eof);
  w.U32(static_cast<uint32_t>(res.n));
  out.bulk = std::move(data);
  out.bulk_len = res.n;
  return true;
}

bool Write(Server::Impl& s, xdr::Reader& r, Reply& out) {
  auto fh = r.Opaque(kMaxHandle + 1);
  uint64_t offset = r.U64();
  uint32_t count = r.U32();
  r.U32();  // stable_how: every write reaches the file system before the reply
  auto data = r.Opaque(kMaxTransfer);
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target t;
  if (uint32_t st = Resolve(s, fh, t)) return w.U32(st), PutWcc(w, nullptr), true;
  if (!t.fs->Writable()) return w.U32(kErrRoFS), PutWcc(w, &t), true;
  if (offset > static_cast<uint64_t>(INT64_MAX) - data.size()) return w.U32(kErrFBig), PutWcc(w, &t), true;
  std::optional<FileRecord> before;
  if (out.caller.uid != 0) {
    // Writing takes write permission; the owner writes what it opened.
    auto fi = t.fs->Stat(t.path);
    if (!fi) return w.U32(GoneStatus(fi.error(), t)), PutWcc(w, nullptr), true;
    if (!Owns(out.caller, *fi) && !May(out.caller, *fi, kMayWrite)) return w.U32(kErrAccess), PutWcc(w, &t), true;
    before = std::move(*fi);
  }
  data = data.substr(0, count);
  auto f = s.files.Get(*t.fs, t.path, true);
  if (!f) return w.U32(StatusOf(f.error())), PutWcc(w, &t), true;
  IoResult res = (*f)->Handle().WriteAt({data.data(), data.size()}, static_cast<int64_t>(offset));
  if (res.err && res.n == 0) return w.U32(StatusOf(res.err)), PutWcc(w, &t), true;
  if (before) DropPrivileges(s, t, out.caller, *before);
  w.U32(kOK);
  PutWcc(w, &t);
  w.U32(static_cast<uint32_t>(res.n));
  w.U32(kFileSync);
  w.U64(s.write_verifier);
  return true;
}

// The answer of CREATE and MKDIR: handle, attributes and the directory's wcc.
void PutCreated(Server::Impl& s, xdr::Writer& w, const Target& dir, const Target& obj) {
  auto fi = obj.fs->Stat(obj.path);
  auto h = s.handler->ToHandle(obj.fs, obj.path);
  w.U32(kOK);
  w.Bool(h.ok());
  if (h) w.Opaque(*h);
  PutPostOp(w, fi ? &*fi : nullptr, obj.path);
  PutWcc(w, &dir);
}

// Decodes diropargs3 and resolves the directory; kOK or the status.
uint32_t DirOp(Server::Impl& s, std::string_view fh, std::string_view name, Target& dir, Target& obj) {
  if (uint32_t st = Resolve(s, fh, dir)) return st;
  if (uint32_t st = CheckName(name)) return st;
  obj.fs = dir.fs;
  obj.path = Child(dir.path, name);
  return kOK;
}

// Whether the caller may add and remove names in dir (write and search
// permission on it): kOK or the status.
uint32_t MayChangeDir(const Caller& c, const Target& dir, std::optional<FileRecord>* record = nullptr) {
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

bool Create(Server::Impl& s, xdr::Reader& r, Reply& out) {
  auto fh = r.Opaque(kMaxHandle + 1);
  auto name = r.Opaque(kMaxPath);
  uint32_t how = r.U32();
  Sattr a;
  uint64_t verf = 0;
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
  if (st) return w.U32(st), PutWcc(w, dir.fs ? &dir : nullptr), true;
  OpenMode mode{.write = true, .create = true};
  mode.exclusive = how != kUnchecked;
  mode.truncate = how == kUnchecked && a.set_size && a.size == 0;
  s.files.Drop(obj.path);
  // An unchecked create of an existing file leaves its mode alone.
  const bool made = how != kUnchecked || !a.set_mode || !obj.fs->Stat(obj.path);
  auto f = obj.fs->OpenFile(obj.path, mode);
  if (!f) {
    bool retried = false;
    if (how == kExclusive && StatusOf(f.error()) == kErrExist) {
      std::lock_guard lock(s.excl_mu);
      auto it = s.exclusive.find(obj.path);
      retried = it != s.exclusive.end() && it->second == verf;
    }
    if (!retried) return w.U32(StatusOf(f.error())), PutWcc(w, &dir), true;
  } else {
    if (how == kUnchecked && a.set_size && a.size > 0) {
      if (Error e = (*f)->Truncate(static_cast<int64_t>(std::min<uint64_t>(a.size, INT64_MAX))))
        return w.U32(StatusOf(e)), PutWcc(w, &dir), true;
    }
    s.files.Put(obj.path, std::move(*f), true);
    if (made) InitialMode(s, obj, a);
    if (how == kExclusive) {
      std::lock_guard lock(s.excl_mu);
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
  if (obj.fs->Stat(obj.path)) return w.U32(kErrExist), PutWcc(w, &dir), true;
  if (Error e = obj.fs->MkdirAll(obj.path))
    return w.U32(StatusOf(e)), PutWcc(w, &dir), true;
  InitialMode(s, obj, a);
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
  if (st == kErrInval && rmdir && name == "..") st = kErrNotEmpty;
  if (!st && !dir.fs->Writable()) st = kErrRoFS;
  std::optional<FileRecord> dfi;
  if (!st) st = MayChangeDir(out.caller, dir, &dfi);
  if (st) return w.U32(st), PutWcc(w, dir.fs ? &dir : nullptr), true;
  auto fi = obj.fs->Stat(obj.path);
  if (!fi) return w.U32(StatusOf(fi.error())), PutWcc(w, &dir), true;
  if (StickyKeeps(out.caller, *dfi, *fi)) return w.U32(kErrPerm), PutWcc(w, &dir), true;
  if (rmdir && !fi->IsDir()) return w.U32(kErrNotDir), PutWcc(w, &dir), true;
  if (!rmdir && fi->IsDir()) return w.U32(kErrIsDir), PutWcc(w, &dir), true;
  s.files.Drop(obj.path);
  if (Error e = obj.fs->Remove(obj.path)) return w.U32(StatusOf(e)), PutWcc(w, &dir), true;
  s.handler->Removed(*obj.fs, obj.path);
  w.U32(kOK);
  PutWcc(w, &dir);
  return true;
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

bool Rename(Server::Impl& s, xdr::Reader& r, Reply& out) {
  auto ffh = r.Opaque(kMaxHandle + 1);
  auto fname = r.Opaque(kMaxPath);
  auto tfh = r.Opaque(kMaxHandle + 1);
  auto tname = r.Opaque(kMaxPath);
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target fdir, from, tdir, to;
  uint32_t st = DirOp(s, ffh, fname, fdir, from);
  if (!st) st = DirOp(s, tfh, tname, tdir, to);
  if (!st && !fdir.fs->Writable()) st = kErrRoFS;
  if (!st) st = MayRename(out.caller, fdir, from, tdir, to);
  if (!st && to.path.size() > from.path.size() && to.path.starts_with(from.path) && to.path[from.path.size()] == '/')
    st = kErrInval;  // a folder into itself
  if (!st && from.path != to.path) {
    s.files.Drop(from.path);
    s.files.Drop(to.path);
    if (Error e = from.fs->Rename(from.path, to.path)) st = StatusOf(e);
    else s.handler->Renamed(*from.fs, from.path, to.path);
    s.files.Drop(to.path);  // a file opened while the rename was under way is the replaced one
  }
  w.U32(st);
  PutWcc(w, fdir.fs ? &fdir : nullptr);
  PutWcc(w, tdir.fs ? &tdir : nullptr);
  return true;
}

// READDIR and READDIRPLUS.
bool ReadDir(Server::Impl& s, xdr::Reader& r, Reply& out, bool plus) {
  auto fh = r.Opaque(kMaxHandle + 1);
  uint64_t cookie = r.U64();
  uint64_t verf = r.U64();
  uint32_t dircount = plus ? r.U32() : 0;
  uint32_t maxcount = r.U32();
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target t;
  if (uint32_t st = Resolve(s, fh, t)) return w.U32(st), w.Bool(false), true;
  auto dfi = t.fs->Stat(t.path);
  if (!dfi) return w.U32(GoneStatus(dfi.error(), t)), w.Bool(false), true;
  if (!dfi->IsDir()) return w.U32(kErrNotDir), PutPostOp(w, &*dfi, t.path), true;
  if (!May(out.caller, *dfi, kMayRead)) return w.U32(kErrAccess), PutPostOp(w, &*dfi, t.path), true;

  std::shared_ptr<const CachedListing> listing;
  if (cookie != 0) listing = s.handler->DataForVerifier(t.path, verf);
  if (!listing) {
    // A first page, or a verifier that has been evicted: list again and go
    // on from the cookie's position.
    auto entries = t.fs->ReadDir(t.path);
    if (!entries) return w.U32(StatusOf(entries.error())), PutPostOp(w, &*dfi, t.path), true;
    auto l = std::make_shared<CachedListing>();
    l->entries = std::move(*entries);
    listing = l;
    verf = s.handler->VerifierFor(t.path, listing);
  }
  const auto& entries = listing->entries;
  if (cookie > entries.size()) return w.U32(kErrBadCookie), PutPostOp(w, &*dfi, t.path), true;

  maxcount = std::min<uint32_t>(maxcount, kMaxTransfer);
  size_t start = w.Size();
  w.U32(kOK);
  PutPostOp(w, &*dfi, t.path);
  w.U64(verf);
  size_t limit = start + maxcount - 8;  // room for the list end and eof
  size_t dirbytes = 0;
  size_t i = static_cast<size_t>(cookie);
  size_t sent = 0;
  for (; i < entries.size(); ++i) {
    const FileRecord& e = entries[i];
    std::string_view name = e.name;
    size_t mark = w.Size();
    HandlePath child = Child(t.path, name);
    w.Bool(true);
    w.U64(IdOf(e, child));
    w.Opaque(name);
    w.U64(i + 1);
    size_t entry_dir = 8 + 4 + name.size() + xdr::Pad(name.size()) + 8;
    if (plus) {
      PutPostOp(w, &e, child);
      auto h = s.handler->ToHandle(t.fs, child);
      w.Bool(h.ok());
      if (h) w.Opaque(*h);
    }
    if (w.Size() > limit || (plus && dircount && dirbytes + entry_dir > dircount && sent > 0)) {
      w.Truncate(mark);
      break;
    }
    dirbytes += entry_dir;
    ++sent;
  }
  if (sent == 0 && i < entries.size()) {
    w.Truncate(start);
    w.U32(kErrTooSmall);
    PutPostOp(w, &*dfi, t.path);
    return true;
  }
  w.Bool(false);
  w.Bool(i >= entries.size());
  return true;
}

// FSSTAT, FSINFO and PATHCONF: one handle in; a status and post_op_attr
// out, then body's fields on success.
template <class Body>
bool OnHandle(Server::Impl& s, xdr::Reader& r, Reply& out, Body body) {
  auto fh = r.Opaque(kMaxHandle + 1);
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target t;
  if (uint32_t st = Resolve(s, fh, t)) return w.U32(st), w.Bool(false), true;
  body(w, t);
  return true;
}

bool FsStat(Server::Impl& s, xdr::Reader& r, Reply& out) {
  return OnHandle(s, r, out, [&](xdr::Writer& w, const Target& t) {
    FsStatInfo info;
    Error e = s.handler->FsStat(Context::Background(), *t.fs, info);
    w.U32(StatusOf(e));
    PostOp(w, t);
    if (e) return;
    w.U64(info.total_bytes);
    w.U64(info.free_bytes);
    w.U64(info.avail_bytes);
    w.U64(info.total_files);
    w.U64(info.free_files);
    w.U64(info.avail_files);
    w.U32(info.invarsec);
  });
}

bool FsInfo(Server::Impl& s, xdr::Reader& r, Reply& out) {
  return OnHandle(s, r, out, [&](xdr::Writer& w, const Target& t) {
    w.U32(kOK);
    PostOp(w, t);
    w.U32(kMaxTransfer);  // rtmax
    w.U32(kMaxTransfer);  // rtpref
    w.U32(4096);          // rtmult
    w.U32(kMaxTransfer);  // wtmax
    w.U32(kMaxTransfer);  // wtpref
    w.U32(4096);          // wtmult
    w.U32(kDirPref);      // dtpref
    w.U64(INT64_MAX);     // maxfilesize
    w.U32(0);             // time_delta: 1 ns
    w.U32(1);
    w.U32(kFsfHomogeneous | kFsfCanSetTime);
  });
}

bool PathConf(Server::Impl& s, xdr::Reader& r, Reply& out) {
  return OnHandle(s, r, out, [&](xdr::Writer& w, const Target& t) {
    w.U32(kOK);
    PostOp(w, t);
    w.U32(1);         // linkmax
    w.U32(kMaxName);  // name_max
    w.Bool(true);     // no_trunc
    w.Bool(true);     // chown_restricted
    w.Bool(false);    // case_insensitive
    w.Bool(true);     // case_preserving
  });
}

bool Commit(Server::Impl& s, xdr::Reader& r, Reply& out) {
  auto fh = r.Opaque(kMaxHandle + 1);
  r.U64();
  r.U32();
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target t;
  if (uint32_t st = Resolve(s, fh, t)) return w.U32(st), PutWcc(w, nullptr), true;
  w.U32(kOK);
  PutWcc(w, &t);
  w.U64(s.write_verifier);
  return true;
}

}  // namespace

bool NfsCall(Server::Impl& s, uint32_t proc, xdr::Reader& r, Reply& out) {
  auto& w = out.w;
  switch (proc) {
    case kNull: return true;
    case kGetAttr: return GetAttr(s, r, out);
    case kSetAttr: return SetAttr(s, r, out);
    case kLookup: return Lookup(s, r, out);
    case kAccess: return Access(s, r, out);
    case kReadLink: return w.U32(kErrNotSupp), w.Bool(false), true;
    case kRead: return Read(s, r, out);
    case kWrite: return Write(s, r, out);
    case kCreate: return Create(s, r, out);
    case kMkdir: return Mkdir(s, r, out);
    case kSymlink: return Symlink(s, r, out);
    case kMknod: return NotSupportedCreate(w);
    case kRemove: return RemoveOrRmdir(s, r, out, false);
    case kRmdir: return RemoveOrRmdir(s, r, out, true);
    case kRename: return Rename(s, r, out);
    case kLink: return w.U32(kErrNotSupp), w.Bool(false), PutWcc(w, nullptr), true;
    case kReadDir: return ReadDir(s, r, out, false);
    case kReadDirPlus: return ReadDir(s, r, out, true);
    case kFsStat: return FsStat(s, r, out);
    case kFsInfo: return FsInfo(s, r, out);
    case kPathConf: return PathConf(s, r, out);
    case kCommit: return Commit(s, r, out);
  }
  return false;
}

}  // namespace velmora::nfs
