/*
 * Opens an NFS export and runs its basic per-object calls, turning server statuses into errno
 * values. Mount must come first: it fetches the root handle over a connection of its own, then
 * asks for the transfer sizes through the pool, and keeps both for later calls. The other NFS
 * calls share one shape: a lambda given to the pool fills the arguments, sends one request, and
 * decodes the reply in wire order into locals that become the result. Where a reply may omit
 * attributes the caller needs, a separate GETATTR supplies them.
 */
#include "attach/nfs_client.h"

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
  // A status outside this list becomes EIO, so a failed mount never yields errno 0.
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

// Only NFS3_OK gives 0; an unknown status gives EIO, so a failure cannot pass for success. Several
// statuses share an errno: NFS3ERR_BADHANDLE becomes ESTALE just like NFS3ERR_STALE, and
// NFS3ERR_JUKEBOX, the server's "try again later", becomes EAGAIN.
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

// The pool is already built when this body runs, but it holds a reference to cfg_, so it sees the
// corrected values. That also requires cfg_ to stay declared before pool_. With nfs_port 2049 and
// mount_port 0, MOUNT calls go to 2049.
Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.mount_port <= 0) cfg_.mount_port = cfg_.nfs_port;
  if (cfg_.connections < 1) cfg_.connections = 1;
}

Client::~Client() = default;

Error Client::Mount(const Cred& cred) {
  {
    Connection conn(cfg_);
    conn.SetCred(cred);
    // One deadline covers both the connect and the MNT exchange, so a slow connect leaves less
    // time for the reply.
    const auto deadline = Clock::now() + cfg_.timeout;
    if (Error e = conn.Connect(cfg_.mount_port, deadline)) {
      return Errorf("mount service: {}", e);
    }
    // The XDR routine wants the address of a mutable char pointer, hence the local copy; path and
    // dirpath must outlive the Exchange call that encodes them.
    std::string path = cfg_.export_path;
    char* dirpath = path.data();
    Call c;
    c.program = MOUNT_PROGRAM;
    c.version = MOUNT_V3;
    c.procedure = MOUNT3_MNT;
    c.size_hint = path.size();
    c.encode = [&](ZDR* z) { return zdr_dirpath(z, &dirpath) != 0; };
    c.take = [&](XdrReader& r) -> Error {
      const uint32_t status = r.U32("mount status");
      // Returning no error is right here: the fault left in the reader fails the call with EIO
      // anyway, and the status value must not be interpreted.
      if (!r.Ok()) return {};
      if (status != MNT3_OK) {
        int code = ErrnoOfMountStatus(static_cast<int>(status));
        return Error::FromErrno(code, fmt::format("export {}: {}", Quote(path), std::strerror(code)));
      }
      Handle root = ReadHandle(r);
      // root_ is replaced only once the handle has decoded properly, so a malformed reply leaves
      // the old value alone.
      if (r.Ok()) root_ = std::move(root);
      return {};
    };
    conn.Exchange({&c}, deadline);
    if (c.err) return Errorf("mount service: {}", c.err);
  }
  // Uses the root_ just stored, so this has to follow the MOUNT exchange. Asking for FSINFO
  // changes nothing on the server, which is why it may be retried.
  Error err = pool_.Run(cred, true, [&](Connection& conn) -> Error {
    FSINFO3args args{};
    args.fsroot = Fh(root_);
    return One(conn, NFS3_FSINFO, zdr_FSINFO3args, &args, [&](XdrReader& r) -> Error {
      // FSINFO carries the optional attributes on failure as well as success, so they are consumed
      // before the status is judged.
      const uint32_t status = ReadStatus(r);
      (void)ReadPostOpAttr(r);
      if (status != NFS3_OK) return r.Ok() ? StatusError(static_cast<int>(status), "fsinfo") : Error();
      // The fields are read in wire order; the multiples are read and dropped only to move the
      // reader on to the next field.
      const uint32_t rtmax = r.U32("rtmax"), rtpref = r.U32("rtpref");
      (void)r.U32("rtmult");
      const uint32_t wtmax = r.U32("wtmax"), wtpref = r.U32("wtpref");
      (void)r.U32("wtmult");
      const uint32_t dtpref = r.U32("dtpref");
      if (!r.Ok()) return {};
      // Prefers the maximum, then the preferred size, then 64 KiB when both are zero, and keeps
      // the result between 4096 and kMaxTransfer. For example, max 0 with pref 32768 gives 32768,
      // max 512 gives 4096, and max 4 MiB gives 1 MiB.
      auto pick = [](uint32_t max, uint32_t pref) {
        uint32_t v = max ? max : pref;
        return std::clamp<uint32_t>(v ? v : 64 * 1024, 4096, kMaxTransfer);
      };
      rsize_ = pick(rtmax, rtpref);
      wsize_ = pick(wtmax, wtpref);
      // Needs rsize_ set just above: listings use at least the read size, so dtpref 8192 with
      // rsize_ 1 MiB gives 1 MiB, while 4096 for both is raised to 8192.
      dsize_ = std::clamp<uint32_t>(std::max(dtpref, rsize_), 8192, kMaxTransfer);
      return {};
    });
  });
  if (err) return Errorf("nfs service: {}", err);
  pool_.ConnectAll();
  return {};
}

void Client::Unmount(const Cred& cred) {
  // The connection keeps a reference to its configuration, so this shortened copy must be declared
  // before conn and outlive it. It caps the whole attempt at two seconds, or less if the
  // configured timeout is shorter.
  ClientConfig quick = cfg_;
  quick.timeout = std::min<Duration>(cfg_.timeout, std::chrono::seconds(2));
  Connection conn(quick);
  conn.SetCred(cred);
  const auto deadline = Clock::now() + quick.timeout;
  if (conn.Connect(cfg_.mount_port, deadline)) return;
  std::string path = cfg_.export_path;
  char* dirpath = path.data();
  Call c;
  c.program = MOUNT_PROGRAM;
  c.version = MOUNT_V3;
  c.procedure = MOUNT3_UMNT;
  c.size_hint = path.size();
  c.encode = [&](ZDR* z) { return zdr_dirpath(z, &dirpath) != 0; };
  conn.Exchange({&c}, deadline);
}

// The result lives inside the lambda, so a retry starts from a cleared fattr3.
Result<fattr3> Client::GetAttr(const Cred& c, const Handle& fh) {
  return pool_.Run(c, true, [&](Connection& conn) -> Result<fattr3> {
    GETATTR3args args{};
    args.object = Fh(fh);
    fattr3 out{};
    Error e = One(conn, NFS3_GETATTR, zdr_GETATTR3args, &args, [&](XdrReader& r) -> Error {
      const uint32_t status = ReadStatus(r);
      if (status != NFS3_OK) return StatusError(static_cast<int>(status), "getattr");
      out = ReadAttr(r);
      return {};
    });
    if (e) return e;
    return out;
  });
}

// Absolute values are sent rather than differences, so repeating the call after a lost connection
// is acceptable. Fields the caller left unset stay zero in the arguments, which tells the server
// not to change them.
Result<fattr3> Client::SetAttrs(const Cred& c, const Handle& fh, const AttrChange& s) {
  auto r = pool_.Run(c, true, [&](Connection& conn) -> Result<std::optional<fattr3>> {
    SETATTR3args args{};
    args.object = Fh(fh);
    sattr3& a = args.new_attributes;
    // Keeps only permission, set-id and sticky bits; a full st_mode of 0100644 is sent as 0644.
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
    Error e = One(conn, NFS3_SETATTR, zdr_SETATTR3args, &args, [&](XdrReader& r) -> Error {
      const uint32_t status = ReadStatus(r);
      if (status != NFS3_OK) return StatusError(static_cast<int>(status), "setattr");
      after = ReadWcc(r);
      return {};
    });
    if (e) return e;
    return after;
  });
  if (!r) return r.error();
  // The outer check was for a failed call, this one for attributes missing from a successful
  // reply. In that case the change is already made, and the GETATTR that follows runs under a new
  // call limit of its own.
  if (*r) return **r;
  return GetAttr(c, fh);
}

Result<Entry> Client::Lookup(const Cred& c, const Handle& dir, const std::string& name) {
  auto r = pool_.Run(c, true, [&](Connection& conn) -> Result<std::pair<Handle, std::optional<fattr3>>> {
    LOOKUP3args args{};
    args.what = DirOp(dir, name);
    std::pair<Handle, std::optional<fattr3>> out;
    Error e = One(conn, NFS3_LOOKUP, zdr_LOOKUP3args, &args, [&](XdrReader& r) -> Error {
      const uint32_t status = ReadStatus(r);
      if (status != NFS3_OK) return StatusError(static_cast<int>(status), "lookup");
      // The object's attributes precede the folder's on the wire; swapping the two reads would
      // give the entry its parent's attributes.
      out.first = ReadHandle(r);
      out.second = ReadPostOpAttr(r);
      (void)ReadPostOpAttr(r);  // the folder's
      return {};
    }, name.size());
    if (e) return e;
    return out;
  });
  if (!r) return r.error();
  Entry out{r->first, {}};
  if (r->second) {
    out.attr = *r->second;
    return out;
  }
  // Entry has no way to say that attributes are missing, so they are fetched by handle, and a
  // failure here fails the whole lookup.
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
    Error e = One(conn, NFS3_ACCESS, zdr_ACCESS3args, &args, [&](XdrReader& r) -> Error {
      const uint32_t status = ReadStatus(r);
      if (status != NFS3_OK) return StatusError(static_cast<int>(status), "access");
      // The attributes come before the granted bits in the reply. When absent they stay empty,
      // with no extra GETATTR, since Granted can express that.
      got.attr = ReadPostOpAttr(r);
      got.bits = r.U32("access bits");
      return {};
    });
    if (e) return e;
    return got;
  });
}

Result<std::string> Client::Readlink(const Cred& c, const Handle& fh) {
  return pool_.Run(c, true, [&](Connection& conn) -> Result<std::string> {
    READLINK3args args{};
    args.symlink = Fh(fh);
    std::string out;
    Error e = One(conn, NFS3_READLINK, zdr_READLINK3args, &args, [&](XdrReader& r) -> Error {
      const uint32_t status = ReadStatus(r);
      if (status != NFS3_OK) return StatusError(static_cast<int>(status), "readlink");
      (void)ReadPostOpAttr(r);
      // The link's own attributes, read just before, are dropped; the target follows them and is
      // read with kMaxLinkTarget (4095 bytes) as its bound.
      out = r.String("link target", kMaxLinkTarget);
      return {};
    });
    if (e) return e;
    return out;
  });
}

}  // namespace velmora::attach
