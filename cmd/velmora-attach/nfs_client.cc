#include "nfs_client.h"

#include <nfsc/libnfs-raw-mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "base/text.h"

namespace velmora::attach {

namespace {

constexpr uint32_t kMaxTransfer = 1024 * 1024;  // libnfs refuses larger records

nfs_fh3 Fh(const Handle& h) {
  nfs_fh3 f{};
  f.data.data_len = static_cast<u_int>(h.size());
  f.data.data_val = const_cast<char*>(h.data());
  return f;
}

Handle HandleOf(const nfs_fh3& f) { return Handle(f.data.data_val, f.data.data_len); }

std::optional<fattr3> AttrOf(const post_op_attr& a) {
  if (!a.attributes_follow) return std::nullopt;
  return a.post_op_attr_u.attributes;
}

std::optional<Handle> HandleOf(const post_op_fh3& h) {
  if (!h.handle_follows) return std::nullopt;
  return HandleOf(h.post_op_fh3_u.handle);
}

diropargs3 DirOp(const Handle& dir, const std::string& name) {
  diropargs3 d{};
  d.dir = Fh(dir);
  d.name = const_cast<char*>(name.c_str());
  return d;
}

}  // namespace

// MOUNT statuses are numbered like the classic Unix errors, but not all like
// Linux's (MNT3ERR_NAMETOOLONG is 63, Linux's ENAMETOOLONG 36).
int ErrnoOfMountStatus(int status) {
  switch (status) {
    case MNT3ERR_PERM: return EPERM;
    case MNT3ERR_NOENT: return ENOENT;
    case MNT3ERR_ACCES: return EACCES;
    case MNT3ERR_NOTDIR: return ENOTDIR;
    case MNT3ERR_INVAL: return EINVAL;
    case MNT3ERR_NAMETOOLONG: return ENAMETOOLONG;
    case MNT3ERR_NOTSUPP: return EOPNOTSUPP;
    default: return EIO;
  }
}

namespace {

Error StatusError(int status, std::string_view op) {
  return Error::FromErrno(ErrnoOfStatus(status), fmt::format("{}: {}", op, nfsstat3_to_str(status)));
}


}  // namespace

int ErrnoOfStatus(int s) {
  switch (s) {
    case NFS3_OK: return 0;
    case NFS3ERR_PERM: return EPERM;
    case NFS3ERR_NOENT: return ENOENT;
    case NFS3ERR_IO: return EIO;
    case NFS3ERR_NXIO: return ENXIO;
    case NFS3ERR_ACCES: return EACCES;
    case NFS3ERR_EXIST: return EEXIST;
    case NFS3ERR_XDEV: return EXDEV;
    case NFS3ERR_NODEV: return ENODEV;
    case NFS3ERR_NOTDIR: return ENOTDIR;
    case NFS3ERR_ISDIR: return EISDIR;
    case NFS3ERR_INVAL: return EINVAL;
    case NFS3ERR_FBIG: return EFBIG;
    case NFS3ERR_NOSPC: return ENOSPC;
    case NFS3ERR_ROFS: return EROFS;
    case NFS3ERR_MLINK: return EMLINK;
    case NFS3ERR_NAMETOOLONG: return ENAMETOOLONG;
    case NFS3ERR_NOTEMPTY: return ENOTEMPTY;
    case NFS3ERR_DQUOT: return EDQUOT;
    case NFS3ERR_STALE: return ESTALE;
    case NFS3ERR_REMOTE: return EREMOTE;
    case NFS3ERR_BADHANDLE: return ESTALE;
    case NFS3ERR_NOT_SYNC: return EIO;
    case NFS3ERR_BAD_COOKIE: return EINVAL;
    case NFS3ERR_NOTSUPP: return EOPNOTSUPP;
    case NFS3ERR_TOOSMALL: return EINVAL;
    case NFS3ERR_SERVERFAULT: return EIO;
    case NFS3ERR_BADTYPE: return EINVAL;
    case NFS3ERR_JUKEBOX: return EAGAIN;
    default: return EIO;
  }
}

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.mount_port <= 0) cfg_.mount_port = cfg_.nfs_port;
  if (cfg_.connections < 1) cfg_.connections = 1;
}

Client::~Client() = default;

namespace {

// A reply check for calls whose reply carries nothing but the status.
template <class Res>
std::function<Error(Res*)> StatusOnly(const char* op) {
  return [op](Res* res) { return res->status != NFS3_OK ? StatusError(res->status, op) : Error(); };
}

// The bytes a train of pieces moved: the pieces in order up to the first
// short one; a failure counts only when nothing came before it.
template <class Piece>
Result<size_t> Moved(const std::vector<Piece>& pieces) {
  size_t total = 0;
  for (const Piece& p : pieces) {
    if (p.call.err) {
      if (total == 0) return p.call.err;
      break;
    }
    total += p.got;
    if (p.eof || p.got < p.want) break;
  }
  return total;
}

}  // namespace

Error Client::Mount(const Cred& cred) {
  {
    Connection conn(cfg_);
    if (Error e = conn.Connect(cfg_.mount_port, MOUNT_PROGRAM, MOUNT_V3, cfg_.timeout)) {
      return Errorf("mount service: {}", e);
    }
    conn.SetCred(cred);
    std::string path = cfg_.export_path;
    Call c;
    c.send = [&](rpc_context* rpc, rpc_cb cb, void* p) { return rpc_mount3_mnt_async(rpc, cb, path.data(), p); };
    c.take = [&](void* data) -> Error {
      auto* res = static_cast<mountres3*>(data);
      if (res->fhs_status != MNT3_OK) {
        int code = ErrnoOfMountStatus(res->fhs_status);
        return Error::FromErrno(code, fmt::format("export {}: {}", Quote(path), std::strerror(code)));
      }
      const auto& fh = res->mountres3_u.mountinfo.fhandle;
      root_ = Handle(fh.fhandle3_val, fh.fhandle3_len);
      return {};
    };
    conn.Exchange({&c}, Clock::now() + cfg_.timeout);
    if (c.err) return Errorf("mount service: {}", c.err);
  }
  Error err = pool_.Run(cred, true, [&](Connection& conn) -> Error {
    FSINFO3args args{};
    args.fsroot = Fh(root_);
    return One<FSINFO3res>(
        conn, rpc_nfs3_fsinfo_async, &args,
        [&](FSINFO3res* res) -> Error {
          if (res->status != NFS3_OK) return StatusError(res->status, "fsinfo");
          const auto& ok = res->FSINFO3res_u.resok;
          auto pick = [](uint32_t max, uint32_t pref) {
            uint32_t v = max ? max : pref;
            return std::clamp<uint32_t>(v ? v : 64 * 1024, 4096, kMaxTransfer);
          };
          rsize_ = pick(ok.rtmax, ok.rtpref);
          wsize_ = pick(ok.wtmax, ok.wtpref);
          dsize_ = std::clamp<uint32_t>(std::max(ok.dtpref, rsize_), 8192, kMaxTransfer);
          return {};
        },
        pool_.CallTimeout());
  });
  if (err) return Errorf("nfs service: {}", err);
  return {};
}

void Client::Unmount(const Cred& cred) {
  ClientConfig quick = cfg_;
  quick.timeout = std::min<Duration>(cfg_.timeout, std::chrono::seconds(2));
  Connection conn(quick);
  if (conn.Connect(cfg_.mount_port, MOUNT_PROGRAM, MOUNT_V3, quick.timeout)) return;
  conn.SetCred(cred);
  std::string path = cfg_.export_path;
  Call c;
  c.send = [&](rpc_context* rpc, rpc_cb cb, void* p) { return rpc_mount3_umnt_async(rpc, cb, path.data(), p); };
  c.take = [](void*) { return Error(); };
  conn.Exchange({&c}, Clock::now() + quick.timeout);
}

Result<fattr3> Client::GetAttr(const Cred& c, const Handle& fh) {
  return pool_.Run(c, true, [&](Connection& conn) -> Result<fattr3> {
    GETATTR3args args{};
    args.object = Fh(fh);
    fattr3 out{};
    Error e = One<GETATTR3res>(conn, rpc_nfs3_getattr_async, &args, [&](GETATTR3res* res) -> Error {
      if (res->status != NFS3_OK) return StatusError(res->status, "getattr");
      out = res->GETATTR3res_u.resok.obj_attributes;
      return {};
    }, pool_.CallTimeout());
    if (e) return e;
    return out;
  });
}

Result<fattr3> Client::SetAttrs(const Cred& c, const Handle& fh, const AttrChange& s) {
  auto r = pool_.Run(c, true, [&](Connection& conn) -> Result<std::optional<fattr3>> {
    SETATTR3args args{};
    args.object = Fh(fh);
    sattr3& a = args.new_attributes;
    if (s.mode) a.mode.set_it = 1, a.mode.set_mode3_u.mode = *s.mode & 07777;
    if (s.uid) a.uid.set_it = 1, a.uid.set_uid3_u.uid = *s.uid;
    if (s.gid) a.gid.set_it = 1, a.gid.set_gid3_u.gid = *s.gid;
    if (s.size) a.size.set_it = 1, a.size.set_size3_u.size = *s.size;
    auto how = [](AttrChange::TimeHow h) {
      return h == AttrChange::TimeHow::kServerNow ? SET_TO_SERVER_TIME
             : h == AttrChange::TimeHow::kClient  ? SET_TO_CLIENT_TIME
                                              : DONT_CHANGE;
    };
    a.atime.set_it = how(s.atime);
    if (s.atime == AttrChange::TimeHow::kClient) a.atime.set_atime_u.atime = s.atime_value;
    a.mtime.set_it = how(s.mtime);
    if (s.mtime == AttrChange::TimeHow::kClient) a.mtime.set_mtime_u.mtime = s.mtime_value;
    std::optional<fattr3> after;
    Error e = One<SETATTR3res>(conn, rpc_nfs3_setattr_async, &args, [&](SETATTR3res* res) -> Error {
      if (res->status != NFS3_OK) return StatusError(res->status, "setattr");
      after = AttrOf(res->SETATTR3res_u.resok.obj_wcc.after);
      return {};
    }, pool_.CallTimeout());
    if (e) return e;
    return after;
  });
  if (!r) return r.error();
  if (*r) return **r;
  return GetAttr(c, fh);
}

Result<Entry> Client::Lookup(const Cred& c, const Handle& dir, const std::string& name) {
  auto r = pool_.Run(c, true, [&](Connection& conn) -> Result<std::pair<Handle, std::optional<fattr3>>> {
    LOOKUP3args args{};
    args.what = DirOp(dir, name);
    std::pair<Handle, std::optional<fattr3>> out;
    Error e = One<LOOKUP3res>(conn, rpc_nfs3_lookup_async, &args, [&](LOOKUP3res* res) -> Error {
      if (res->status != NFS3_OK) return StatusError(res->status, "lookup");
      out.first = HandleOf(res->LOOKUP3res_u.resok.object);
      out.second = AttrOf(res->LOOKUP3res_u.resok.obj_attributes);
      return {};
    }, pool_.CallTimeout());
    if (e) return e;
    return out;
  });
  if (!r) return r.error();
  Entry out{r->first, {}};
  if (r->second) {
    out.attr = *r->second;
    return out;
  }
  auto a = GetAttr(c, out.fh);
  if (!a) return a.error();
  out.attr = *a;
  return out;
}

Result<Client::Granted> Client::Access(const Cred& c, const Handle& fh, uint32_t want) {
  return pool_.Run(c, true, [&](Connection& conn) -> Result<Granted> {
    ACCESS3args args{};
    args.object = Fh(fh);
    args.access = want;
    Granted got;
    Error e = One<ACCESS3res>(conn, rpc_nfs3_access_async, &args, [&](ACCESS3res* res) -> Error {
      if (res->status != NFS3_OK) return StatusError(res->status, "access");
      got.bits = res->ACCESS3res_u.resok.access;
      got.attr = AttrOf(res->ACCESS3res_u.resok.obj_attributes);
      return {};
    }, pool_.CallTimeout());
    if (e) return e;
    return got;
  });
}

Result<std::string> Client::Readlink(const Cred& c, const Handle& fh) {
  return pool_.Run(c, true, [&](Connection& conn) -> Result<std::string> {
    READLINK3args args{};
    args.symlink = Fh(fh);
    std::string out;
    Error e = One<READLINK3res>(conn, rpc_nfs3_readlink_async, &args, [&](READLINK3res* res) -> Error {
      if (res->status != NFS3_OK) return StatusError(res->status, "readlink");
      out = res->READLINK3res_u.resok.data ? res->READLINK3res_u.resok.data : "";
      return {};
    }, pool_.CallTimeout());
    if (e) return e;
    return out;
  });
}

Result<size_t> Client::Read(const Cred& c, const Handle& fh, uint64_t off, std::span<char> buf) {
  return pool_.Run(c, true, [&](Connection& conn) -> Result<size_t> {
    struct Piece {
      READ3args args{};
      Call call;
      size_t at = 0, want = 0, got = 0;
      bool eof = false;
    };
    std::vector<Piece> pieces((buf.size() + rsize_ - 1) / rsize_);
    std::vector<Call*> calls;
    for (size_t i = 0; i < pieces.size(); i++) {
      Piece& p = pieces[i];
      p.at = i * rsize_;
      p.want = std::min<size_t>(rsize_, buf.size() - p.at);
      p.args.file = Fh(fh);
      p.args.offset = off + p.at;
      p.args.count = static_cast<count3>(p.want);
      p.call.send = [&p](rpc_context* rpc, rpc_cb cb, void* d) { return rpc_nfs3_read_async(rpc, cb, &p.args, d); };
      p.call.take = [&p, &buf](void* data) -> Error {
        auto* res = static_cast<READ3res*>(data);
        if (res->status != NFS3_OK) return StatusError(res->status, "read");
        const auto& ok = res->READ3res_u.resok;
        p.got = std::min<size_t>({ok.count, ok.data.data_len, p.want});
        std::memcpy(buf.data() + p.at, ok.data.data_val, p.got);
        p.eof = ok.eof;
        return {};
      };
      calls.push_back(&p.call);
    }
    conn.Exchange(calls, Clock::now() + pool_.CallTimeout());
    return Moved(pieces);
  });
}

Result<size_t> Client::Write(const Cred& c, const Handle& fh, uint64_t off, std::span<const char> buf) {
  return pool_.Run(c, true, [&](Connection& conn) -> Result<size_t> {
    struct Piece {
      WRITE3args args{};
      Call call;
      size_t want = 0, got = 0;
      bool eof = false;  // a write never ends early
    };
    std::vector<Piece> pieces((buf.size() + wsize_ - 1) / wsize_);
    std::vector<Call*> calls;
    for (size_t i = 0; i < pieces.size(); i++) {
      Piece& p = pieces[i];
      size_t at = i * wsize_;
      p.want = std::min<size_t>(wsize_, buf.size() - at);
      p.args.file = Fh(fh);
      p.args.offset = off + at;
      p.args.count = static_cast<count3>(p.want);
      p.args.stable = FILE_SYNC;
      p.args.data.data_len = static_cast<u_int>(p.want);
      p.args.data.data_val = const_cast<char*>(buf.data() + at);
      p.call.send = [&p](rpc_context* rpc, rpc_cb cb, void* d) { return rpc_nfs3_write_async(rpc, cb, &p.args, d); };
      p.call.take = [&p](void* data) -> Error {
        auto* res = static_cast<WRITE3res*>(data);
        if (res->status != NFS3_OK) return StatusError(res->status, "write");
        p.got = std::min<size_t>(res->WRITE3res_u.resok.count, p.want);
        return {};
      };
      calls.push_back(&p.call);
    }
    conn.Exchange(calls, Clock::now() + pool_.CallTimeout());
    return Moved(pieces);
  });
}

Result<Entry> Client::Complete(const Cred& c, Result<Made> made, const Handle& dir, const std::string& name) {
  if (!made) return made.error();
  if (!made->fh) return Lookup(c, dir, name);
  Entry out{*made->fh, {}};
  if (made->attr) {
    out.attr = *made->attr;
    return out;
  }
  auto a = GetAttr(c, out.fh);
  if (!a) return a.error();
  out.attr = *a;
  return out;
}

Result<Entry> Client::Create(const Cred& c, const Handle& dir, const std::string& name, uint32_t mode, bool exclusive,
                             bool truncate) {
  auto r = pool_.Run(c, false, [&](Connection& conn) -> Result<Made> {
    CREATE3args args{};
    args.where = DirOp(dir, name);
    args.how.mode = exclusive ? GUARDED : UNCHECKED;
    sattr3& a = args.how.createhow3_u.obj_attributes;
    a.mode.set_it = 1;
    a.mode.set_mode3_u.mode = mode & 07777;
    if (truncate) a.size.set_it = 1, a.size.set_size3_u.size = 0;
    Made m;
    Error e = One<CREATE3res>(conn, rpc_nfs3_create_async, &args, [&](CREATE3res* res) -> Error {
      if (res->status != NFS3_OK) return StatusError(res->status, "create");
      m.fh = HandleOf(res->CREATE3res_u.resok.obj);
      m.attr = AttrOf(res->CREATE3res_u.resok.obj_attributes);
      return {};
    }, pool_.CallTimeout());
    if (e) return e;
    return m;
  });
  return Complete(c, std::move(r), dir, name);
}

Result<Entry> Client::Mkdir(const Cred& c, const Handle& dir, const std::string& name, uint32_t mode) {
  auto r = pool_.Run(c, false, [&](Connection& conn) -> Result<Made> {
    MKDIR3args args{};
    args.where = DirOp(dir, name);
    args.attributes.mode.set_it = 1;
    args.attributes.mode.set_mode3_u.mode = mode & 07777;
    Made m;
    Error e = One<MKDIR3res>(conn, rpc_nfs3_mkdir_async, &args, [&](MKDIR3res* res) -> Error {
      if (res->status != NFS3_OK) return StatusError(res->status, "mkdir");
      m.fh = HandleOf(res->MKDIR3res_u.resok.obj);
      m.attr = AttrOf(res->MKDIR3res_u.resok.obj_attributes);
      return {};
    }, pool_.CallTimeout());
    if (e) return e;
    return m;
  });
  return Complete(c, std::move(r), dir, name);
}

Result<Entry> Client::Symlink(const Cred& c, const Handle& dir, const std::string& name, const std::string& target) {
  if (target.size() > kMaxLinkTarget) {
    return Error::FromErrno(ENAMETOOLONG, fmt::format("symlink: a target of {} bytes", target.size()));
  }
  // Sent with our own encoding: libnfs cannot carry a target of some 4,000 bytes.
  auto r = pool_.Run(c, false, [&](Connection& conn) -> Result<Made> {
    SYMLINK3args args{};
    args.where = DirOp(dir, name);
    args.symlink.symlink_attributes.mode.set_it = 1;
    args.symlink.symlink_attributes.mode.set_mode3_u.mode = 0777;
    args.symlink.symlink_data = const_cast<char*>(target.c_str());
    Made m;
    const size_t args_bytes = 128 + dir.size() + name.size() + target.size();
    Error e = conn.LargeCall(
        NFS_PROGRAM, NFS_V3, NFS3_SYMLINK, args_bytes, [&](ZDR* z) { return zdr_SYMLINK3args(z, &args) != 0; },
        [&](ZDR* z) -> Error {
          SYMLINK3res res{};
          if (!zdr_SYMLINK3res(z, &res)) return Error::FromErrno(EIO, "symlink: the reply does not decode");
          if (res.status != NFS3_OK) return StatusError(res.status, "symlink");
          m.fh = HandleOf(res.SYMLINK3res_u.resok.obj);
          m.attr = AttrOf(res.SYMLINK3res_u.resok.obj_attributes);
          return {};
        },
        Clock::now() + pool_.CallTimeout());
    if (e) return e;
    return m;
  });
  return Complete(c, std::move(r), dir, name);
}

Result<Entry> Client::Mknod(const Cred& c, const Handle& dir, const std::string& name, ftype3 type, uint32_t mode,
                            uint32_t major, uint32_t minor) {
  auto r = pool_.Run(c, false, [&](Connection& conn) -> Result<Made> {
    MKNOD3args args{};
    args.where = DirOp(dir, name);
    args.what.type = type;
    sattr3* attrs = nullptr;
    switch (type) {
      case NF3CHR:
      case NF3BLK: {
        devicedata3& dev = type == NF3CHR ? args.what.mknoddata3_u.chr_device : args.what.mknoddata3_u.blk_device;
        dev.spec.specdata1 = major;
        dev.spec.specdata2 = minor;
        attrs = &dev.dev_attributes;
        break;
      }
      case NF3SOCK: attrs = &args.what.mknoddata3_u.sock_attributes; break;
      case NF3FIFO: attrs = &args.what.mknoddata3_u.pipe_attributes; break;
      default: return Error::FromErrno(EINVAL, "mknod: not a special file");
    }
    attrs->mode.set_it = 1;
    attrs->mode.set_mode3_u.mode = mode & 07777;
    Made m;
    Error e = One<MKNOD3res>(conn, rpc_nfs3_mknod_async, &args, [&](MKNOD3res* res) -> Error {
      if (res->status != NFS3_OK) return StatusError(res->status, "mknod");
      m.fh = HandleOf(res->MKNOD3res_u.resok.obj);
      m.attr = AttrOf(res->MKNOD3res_u.resok.obj_attributes);
      return {};
    }, pool_.CallTimeout());
    if (e) return e;
    return m;
  });
  return Complete(c, std::move(r), dir, name);
}

Result<fattr3> Client::Link(const Cred& c, const Handle& fh, const Handle& dir, const std::string& name) {
  auto r = pool_.Run(c, false, [&](Connection& conn) -> Result<std::optional<fattr3>> {
    LINK3args args{};
    args.file = Fh(fh);
    args.link = DirOp(dir, name);
    std::optional<fattr3> attr;
    Error e = One<LINK3res>(conn, rpc_nfs3_link_async, &args, [&](LINK3res* res) -> Error {
      if (res->status != NFS3_OK) return StatusError(res->status, "link");
      attr = AttrOf(res->LINK3res_u.resok.file_attributes);
      return {};
    }, pool_.CallTimeout());
    if (e) return e;
    return attr;
  });
  if (!r) return r.error();
  if (*r) return **r;
  return GetAttr(c, fh);
}

Error Client::Remove(const Cred& c, const Handle& dir, const std::string& name) {
  return pool_.Run(c, false, [&](Connection& conn) -> Error {
    REMOVE3args args{};
    args.object = DirOp(dir, name);
    return One<REMOVE3res>(conn, rpc_nfs3_remove_async, &args, StatusOnly<REMOVE3res>("remove"), pool_.CallTimeout());
  });
}

Error Client::Rmdir(const Cred& c, const Handle& dir, const std::string& name) {
  return pool_.Run(c, false, [&](Connection& conn) -> Error {
    RMDIR3args args{};
    args.object = DirOp(dir, name);
    return One<RMDIR3res>(conn, rpc_nfs3_rmdir_async, &args, StatusOnly<RMDIR3res>("rmdir"), pool_.CallTimeout());
  });
}

Error Client::Rename(const Cred& c, const Handle& from_dir, const std::string& from, const Handle& to_dir,
                     const std::string& to) {
  return pool_.Run(c, false, [&](Connection& conn) -> Error {
    RENAME3args args{};
    args.from = DirOp(from_dir, from);
    args.to = DirOp(to_dir, to);
    return One<RENAME3res>(conn, rpc_nfs3_rename_async, &args, StatusOnly<RENAME3res>("rename"), pool_.CallTimeout());
  });
}

const Error ErrEndlessListing = Error::FromErrno(EIO, "the folder listing does not end");

Result<std::vector<DirEntry>> Client::ReadDirPlus(const Cred& c, const Handle& dir, uint64_t* dir_fileid) {
  return pool_.Run(c, true, [&](Connection& conn) -> Result<std::vector<DirEntry>> {
    std::vector<DirEntry> out;
    std::unordered_set<uint64_t> asked;  // the cookie of every page asked for
    READDIRPLUS3args args{};
    args.dir = Fh(dir);
    args.dircount = dsize_;
    args.maxcount = dsize_;
    bool restarted = false;
    for (bool eof = false; !eof;) {
      if (!asked.insert(args.cookie).second)
        return Errorf("readdirplus: page {} asked for again after {} entries: {}", args.cookie, out.size(),
                      ErrEndlessListing);
      bool bad_cookie = false;
      Error e = One<READDIRPLUS3res>(conn, rpc_nfs3_readdirplus_async, &args, [&](READDIRPLUS3res* res) -> Error {
        if (res->status == NFS3ERR_BAD_COOKIE && !restarted) {
          bad_cookie = true;
          return {};
        }
        if (res->status != NFS3_OK) return StatusError(res->status, "readdirplus");
        const auto& ok = res->READDIRPLUS3res_u.resok;
        std::memcpy(args.cookieverf, ok.cookieverf, sizeof args.cookieverf);
        if (auto a = AttrOf(ok.dir_attributes); a && dir_fileid) *dir_fileid = a->fileid;
        // libnfs may place entries at addresses that are not 8-byte aligned:
        // copy each one out before reading it.
        bool any = false;
        for (const void* p = ok.reply.entries; p;) {
          entryplus3 en;
          std::memcpy(&en, p, sizeof en);
          p = en.nextentry;
          any = true;
          args.cookie = en.cookie;
          std::string name = en.name ? en.name : "";
          if (name.empty() || name == "." || name == "..") continue;
          if (out.size() >= cfg_.max_folder_entries) {
            return Errorf("readdirplus: more than {} entries: {}", cfg_.max_folder_entries, ErrEndlessListing);
          }
          DirEntry d;
          d.name = std::move(name);
          d.fileid = en.fileid;
          d.fh = HandleOf(en.name_handle);
          d.attr = AttrOf(en.name_attributes);
          out.push_back(std::move(d));
        }
        eof = ok.reply.eof || !any;
        return {};
      }, pool_.CallTimeout());
      if (e) return e;
      if (bad_cookie) {
        // The folder changed under the listing: start again once.
        restarted = true;
        out.clear();
        asked.clear();
        args.cookie = 0;
        std::memset(args.cookieverf, 0, sizeof args.cookieverf);
      }
    }
    return out;
  });
}

Result<FsStat> Client::Stat(const Cred& c, const Handle& fh) {
  return pool_.Run(c, true, [&](Connection& conn) -> Result<FsStat> {
    FSSTAT3args args{};
    args.fsroot = Fh(fh);
    FsStat out;
    Error e = One<FSSTAT3res>(conn, rpc_nfs3_fsstat_async, &args, [&](FSSTAT3res* res) -> Error {
      if (res->status != NFS3_OK) return StatusError(res->status, "fsstat");
      const auto& ok = res->FSSTAT3res_u.resok;
      out = {ok.tbytes, ok.fbytes, ok.abytes, ok.tfiles, ok.ffiles, ok.afiles};
      return {};
    }, pool_.CallTimeout());
    if (e) return e;
    return out;
  });
}

}  // namespace velmora::attach
