// The bridge's constructor, its operation table and the answers its request
// handlers share; the handlers themselves are in bridge_*.cc by family.
#include "fuse_bridge.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "base/files.h"
#include "base/text.h"
#include "bridge_internal.h"

namespace velmora::attach {

namespace {

constexpr unsigned kLargeRequest = 1024 * 1024;
// Reads the kernel may queue for its read-ahead (its default is 12): with
// 12, a sequential reader waits on round trips a fast server could overlap;
// with 128 the FUSE threads always find the next read waiting (a first cat of
// 256 MiB went from 0.18 s to 0.09 s on loopback). The kernel caps it for
// users without the right to more (fs.fuse.max_user_bgreq).
constexpr unsigned kBackgroundRequests = 128;

}  // namespace

mode_t TypeBits(ftype3 t) {
  switch (t) {
    case NF3REG: return S_IFREG;
    case NF3DIR: return S_IFDIR;
    case NF3BLK: return S_IFBLK;
    case NF3CHR: return S_IFCHR;
    case NF3LNK: return S_IFLNK;
    case NF3SOCK: return S_IFSOCK;
    case NF3FIFO: return S_IFIFO;
  }
  return S_IFREG;
}

struct stat StatOf(const fattr3& a, uint32_t blksize) {
  struct stat st{};
  st.st_ino = a.fileid;
  st.st_mode = TypeBits(a.type) | (a.mode & 07777);
  st.st_nlink = a.nlink;
  st.st_uid = a.uid;
  st.st_gid = a.gid;
  st.st_size = static_cast<off_t>(a.size);
  st.st_blocks = static_cast<blkcnt_t>((a.used + 511) / 512);
  st.st_blksize = blksize;
  st.st_rdev = makedev(a.rdev.specdata1, a.rdev.specdata2);
  st.st_atim = {static_cast<time_t>(a.atime.seconds), static_cast<long>(a.atime.nseconds)};
  st.st_mtim = {static_cast<time_t>(a.mtime.seconds), static_cast<long>(a.mtime.nseconds)};
  st.st_ctim = {static_cast<time_t>(a.ctime.seconds), static_cast<long>(a.ctime.nseconds)};
  return st;
}

Error SetReadAhead(const std::string& mountpoint, unsigned kb) {
  // The mount's device numbers name its entry under /sys/class/bdi; a folder
  // not (or no longer) holding a FUSE mount would name another file system's.
  constexpr long kFuseMagic = 0x65735546;
  struct statfs fs{};
  if (::statfs(mountpoint.c_str(), &fs) != 0 || fs.f_type != kFuseMagic) return Errorf("{} is not mounted", mountpoint);
  struct stat st{};
  if (::stat(mountpoint.c_str(), &st) != 0) return Errorf("stat {}: {}", mountpoint, std::strerror(errno));
  const std::string device = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
  const std::string path = "/sys/class/bdi/" + device + "/read_ahead_kb";
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  const std::string value = std::to_string(kb);
  const bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  const int err = errno;
  ::close(fd);
  if (!ok) return Errorf("write {}: {}", path, std::strerror(err));
  return {};
}

Bridge::Bridge(Client& client, BridgeOptions opts) : client_(client), opts_(std::move(opts)) {
  nodes_[FUSE_ROOT_ID] = Node{client_.Root(), 1};
  by_handle_[client_.Root()] = FUSE_ROOT_ID;
  unsigned char bytes[kTokenChars / 2];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::random_device{}());
  }
  for (unsigned char b : bytes) token_ += fmt::format("{:02x}", b);
  known_.insert(token_);
  if (!opts_.hidden_record.empty()) {
    if (auto text = files::ReadFile(opts_.hidden_record)) {
      for (const std::string& line : SplitLines(*text)) {
        if (ParseHidden(fmt::format("{}{}-1-1", kHiddenPrefix, line))) known_.insert(line);
      }
    }
  }
}

std::optional<Handle> Bridge::Ops::Need(fuse_req_t req, fuse_ino_t ino) {
  auto fh = Self(req).HandleOf(ino);
  if (!fh) fuse_reply_err(req, ESTALE);
  return fh;
}

bool Bridge::Ops::RefuseWrite(fuse_req_t req) {
  if (!Self(req).opts_.read_only) return false;
  fuse_reply_err(req, EROFS);
  return true;
}

fuse_entry_param Bridge::Ops::EntryOf(Bridge& b, const Entry& en) {
  fuse_entry_param e{};
  e.ino = b.Remember(en.fh);
  e.attr = StatOf(en.attr, b.client_.WriteSize());
  e.attr_timeout = b.opts_.attr_timeout;
  e.entry_timeout = b.opts_.entry_timeout;
  return e;
}

void Bridge::Ops::ReplyEntry(fuse_req_t req, const Result<Entry>& r) {
  if (!r) {
    fuse_reply_err(req, ErrnoOf(r.error()));
    return;
  }
  Bridge& b = Self(req);
  fuse_entry_param e = EntryOf(b, *r);
  if (fuse_reply_entry(req, &e) != 0) b.Forget(e.ino, 1);  // interrupted: the kernel never saw it
}

void Bridge::Ops::ReplyErr(fuse_req_t req, const Error& e) { fuse_reply_err(req, e ? ErrnoOf(e) : 0); }

void Bridge::Ops::Init(void* userdata, fuse_conn_info* conn) {
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  // O_TRUNC comes with the open (Open truncates), not as a separate SETATTR.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // Cached pages are dropped when the attributes show a change on the server.
  if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
  // Large requests: one FUSE read or write becomes a train of NFS calls of
  // the server's preferred size, sent together.
  conn->max_write = std::max<unsigned>(conn->max_write, kLargeRequest);
  conn->max_readahead = std::max<unsigned>(conn->max_readahead, kLargeRequest);
  conn->max_background = kBackgroundRequests;
  conn->congestion_threshold = kBackgroundRequests * 3 / 4;
  // Locks stay local to this machine (the server has no lock service).
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS);
}

const fuse_lowlevel_ops& Bridge::Ops() {
  static const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops o{};
    o.init = Ops::Init;
    o.lookup = Ops::Lookup;
    o.forget = Ops::Forget;
    o.forget_multi = Ops::ForgetMulti;
    o.getattr = Ops::GetAttr;
    o.setattr = Ops::SetAttr;
    o.readlink = Ops::Readlink;
    o.mknod = Ops::Mknod;
    o.mkdir = Ops::Mkdir;
    o.unlink = Ops::Unlink;
    o.rmdir = Ops::Rmdir;
    o.symlink = Ops::Symlink;
    o.rename = Ops::Rename;
    o.link = Ops::Link;
    o.access = Ops::Access;
    o.open = Ops::Open;
    o.create = Ops::Create;
    o.read = Ops::Read;
    o.write = Ops::Write;
    o.flush = Ops::Flush;
    o.release = Ops::Release;
    o.fsync = Ops::Fsync;
    o.opendir = Ops::OpenDir;
    o.releasedir = Ops::ReleaseDir;
    o.readdir = Ops::ReadDirPlain;
    o.readdirplus = Ops::ReadDirPlus;
    o.statfs = Ops::StatFs;
    return o;
  }();
  return kOps;
}

}  // namespace velmora::attach
