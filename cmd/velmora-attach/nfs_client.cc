/*
 * Carries out file operations as NFS version 3 calls through libnfs. Mount comes first: it gets
 * the export's root handle from the mount service over a connection of its own, then asks the NFS
 * service for its transfer sizes through the pool. The other calls, except Unmount, share one
 * pattern: fill the protocol's argument struct, hand pool_.Run a lambda that makes the call on the
 * connection it is given, and take the results out of the reply inside the callback. Where a reply
 * may leave out attributes and the caller needs them, GetAttr fetches them in a second call.
 */
#include "nfs_client.h"

#include <nfsc/libnfs-raw-mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "client_internal.h"

namespace velmora::attach {

namespace {

constexpr uint32_t kMaxTransfer = 1024 * 1024;  // libnfs refuses larger records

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
    // Covers the protocol's own I/O and server fault statuses as well as numbers it does not
    // define.
    default: return EIO;
  }
}

// The protocol's numbers cannot be passed on as they are: NFS3ERR_NOTEMPTY is 66, for example,
// while Linux's ENOTEMPTY is 39. Statuses with no Unix twin get the nearest errno, and an unknown
// one becomes EIO.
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
    // A handle the server cannot parse is as useless to the caller as one whose file is gone, so
    // both give ESTALE.
    case NFS3ERR_BADHANDLE: return ESTALE;
    case NFS3ERR_NOT_SYNC: return EIO;
    case NFS3ERR_BAD_COOKIE: return EINVAL;
    case NFS3ERR_NOTSUPP: return EOPNOTSUPP;
    case NFS3ERR_TOOSMALL: return EINVAL;
    case NFS3ERR_SERVERFAULT: return EIO;
    case NFS3ERR_BADTYPE: return EINVAL;
    // The server is asking for a later retry here, so this must stay distinct from the lasting
    // failures that give EIO.
    case NFS3ERR_JUKEBOX: return EAGAIN;
    default: return EIO;
  }
}

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)) {
  // With no mount port given, the mount service is expected on the NFS port; no port mapper is
  // asked.
  if (cfg_.mount_port <= 0) cfg_.mount_port = cfg_.nfs_port;
  if (cfg_.connections < 1) cfg_.connections = 1;
}

Client::~Client() = default;

// The inner block ends the mount service's connection before the first NFS call. Errors are
// prefixed with the service that failed, so a caller can tell a refused export from an NFS port
// that does not answer.
Error Client::Mount(const Cred& cred) {
  {
    Connection conn(cfg_);
    if (Error e = conn.Connect(cfg_.mount_port, MOUNT_PROGRAM, MOUNT_V3, cfg_.timeout)) {
      return Errorf("mount service: {}", e);
    }
    conn.SetCred(cred);
    // Both lambdas below hold this copy by reference, so it has to outlive Exchange.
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
    // Connecting had the full timeout already and the exchange gets a fresh one, so with 10 s this
    // step can take about 20 s. The outcome is read from c.err.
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
          // Takes the server's maximum, else its preference, else 64 KiB, and keeps the result
          // between 4 KiB and 1 MiB. A maximum of 0 with a preference of 32768 gives 32768, both 0
          // give 65536, and a maximum of 4 MiB is cut to 1 MiB.
          auto pick = [](uint32_t max, uint32_t pref) {
            uint32_t v = max ? max : pref;
            return std::clamp<uint32_t>(v ? v : 64 * 1024, 4096, kMaxTransfer);
          };
          rsize_ = pick(ok.rtmax, ok.rtpref);
          wsize_ = pick(ok.wtmax, ok.wtpref);
          // Folder replies may be at least as large as file reads: a preference of 4096 beside an
          // rsize_ of 1 MiB gives 1 MiB. The floor of 8192 matters only when both are smaller.
          dsize_ = std::clamp<uint32_t>(std::max(ok.dtpref, rsize_), 8192, kMaxTransfer);
          return {};
        },
        pool_.CallTimeout());
  });
  if (err) return Errorf("nfs service: {}", err);
  // Reached only after FSINFO has succeeded, so a server that fails it is reported before this
  // step.
  pool_.ConnectAll();
  return {};
}

// A courtesy to the server: failures are dropped, and connecting and the exchange are each given
// at most 2 s, so a dead server cannot hold up the exit for a full timeout.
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

// The attributes are copied by value inside the callback, so they do not depend on the reply once
// it is over.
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

// Fields the caller did not set stay zero from args{}, which the protocol reads as "leave
// unchanged". The guard stays zero too, so the server applies the change without comparing the
// file's ctime first.
Result<fattr3> Client::SetAttrs(const Cred& c, const Handle& fh, const AttrChange& s) {
  auto r = pool_.Run(c, true, [&](Connection& conn) -> Result<std::optional<fattr3>> {
    SETATTR3args args{};
    args.object = Fh(fh);
    sattr3& a = args.new_attributes;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 is
    // sent as 0644.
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
    // The protocol lets a server leave these out even when the change succeeded, so empty does not
    // mean failure.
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
  // The outer layer is the call's Result, the inner one the optional attributes; only when those
  // are missing does a GETATTR follow.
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
  // Made after Run has returned, not inside its lambda, so one Run is not nested in another. If it
  // fails, the whole lookup fails although the handle was found.
  auto a = GetAttr(c, out.fh);
  if (!a) return a.error();
  out.attr = *a;
  return out;
}

// The bits are the server's answer to `want`. Unlike in Lookup, missing attributes are passed on
// as missing, without a second call.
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
      // A std::string must not be built from a null pointer, so a reply without a target becomes
      // an empty string.
      out = res->READLINK3res_u.resok.data ? res->READLINK3res_u.resok.data : "";
      return {};
    }, pool_.CallTimeout());
    if (e) return e;
    return out;
  });
}

}  // namespace velmora::attach
