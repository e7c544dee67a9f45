#include "fuse_bridge.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <signal.h>
#include <memory>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace velmora::attach {

namespace {

constexpr int kMaxCallerGroups = 32;
constexpr unsigned kLargeRequest = 1024 * 1024;
// Reads the kernel may queue for its read-ahead (its default is 12): with
// 12, a sequential reader waits on round trips a fast server could overlap;
// with 128 the FUSE threads always find the next read waiting (a first cat of
// 256 MiB went from 0.18 s to 0.09 s on loopback). The kernel caps it for
// users without the right to more (fs.fuse.max_user_bgreq).
constexpr unsigned kBackgroundRequests = 128;
constexpr size_t kMaxCachedProcesses = 4096;  // caller groups kept at most
constexpr size_t kTokenChars = 16;  // hex digits of a run's token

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

Bridge& Self(fuse_req_t req) { return *static_cast<Bridge*>(fuse_req_userdata(req)); }

int ErrnoOf(const Error& e) {
  int code = e.Errno();
  return code > 0 ? code : EIO;
}

// A listing held from opendir to releasedir; rewinding (offset 0) lists again.
struct DirHandle {
  std::mutex mu;
  bool loaded = false;
  std::vector<DirEntry> entries;  // "." and ".." first
};

DirHandle* DirOf(const fuse_file_info* fi) { return reinterpret_cast<DirHandle*>(fi->fh); }

// Whether a process runs (a pid of 0 or less names none).
bool Running(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

}  // namespace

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
  auto info = files::ReadFile("/proc/self/mountinfo");
  if (!info) return info.error();
  // Mount points are written with space, tab, newline and backslash as octal escapes.
  std::string escaped;
  for (char ch : mountpoint) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\\') {
      escaped += fmt::format("\\{:03o}", static_cast<unsigned char>(ch));
    } else {
      escaped += ch;
    }
  }
  std::string device;  // the last mount at that place is the one on top
  for (const auto& line : SplitLines(*info)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, at;
    if (fields >> id >> parent >> dev >> root >> at && at == escaped) device = dev;
  }
  if (device.empty()) return Errorf("{} is not mounted", mountpoint);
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

std::optional<HiddenName> ParseHidden(std::string_view name) {
  if (name.substr(0, kHiddenPrefix.size()) != kHiddenPrefix) return std::nullopt;
  name.remove_prefix(kHiddenPrefix.size());
  HiddenName h;
  if (name.size() < kTokenChars + 1 || name[kTokenChars] != '-') return std::nullopt;
  h.token = std::string(name.substr(0, kTokenChars));
  if (!std::all_of(h.token.begin(), h.token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  name.remove_prefix(kTokenChars + 1);
  size_t i = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && h.pid < (1 << 24); i++) h.pid = h.pid * 10 + (name[i] - '0');
  if (i == 0 || i == name.size() || name[i] != '-') return std::nullopt;
  return h;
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

void Bridge::RecordToken() {
  if (opts_.hidden_record.empty()) return;
  std::call_once(token_recorded_, [this] { WriteRecord(); });
}

void Bridge::WriteRecord() {
  std::vector<std::string> lines;
  if (auto text = files::ReadFile(opts_.hidden_record)) {
    for (const std::string& line : SplitLines(*text))
      if (!line.empty()) lines.push_back(line);
  }
  lines.push_back(token_);
  if (lines.size() > kHiddenRecordTokens) lines.erase(lines.begin(), lines.end() - kHiddenRecordTokens);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  Error e = files::MkdirAll(files::Dir(opts_.hidden_record), 0700);
  if (!e) e = files::WriteFileAtomic(opts_.hidden_record, text, 0600);
  if (e) opts_.logger.Warn("cannot record the token of hidden files", {{"err", e}});
}

fuse_ino_t Bridge::Remember(const Handle& fh) {
  std::lock_guard lk(mu_);
  auto it = by_handle_.find(fh);
  fuse_ino_t ino;
  if (it != by_handle_.end()) {
    ino = it->second;
  } else {
    ino = next_++;
    by_handle_[fh] = ino;
    nodes_[ino] = Node{fh, 0};
  }
  nodes_[ino].nlookup++;
  return ino;
}

void Bridge::Forget(fuse_ino_t ino, uint64_t n) {
  if (ino == FUSE_ROOT_ID) return;
  std::lock_guard lk(mu_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return;
  it->second.nlookup = n >= it->second.nlookup ? 0 : it->second.nlookup - n;
  if (it->second.nlookup == 0) {
    by_handle_.erase(it->second.fh);
    cached_.erase(it->second.fh);
    nodes_.erase(it);
  }
}

std::optional<Handle> Bridge::HandleOf(fuse_ino_t ino) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.fh;
}

size_t Bridge::InodeCount() {
  std::lock_guard lk(mu_);
  return nodes_.size();
}

Cred Bridge::CredOf(fuse_req_t req) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  Cred c{ctx->uid, ctx->gid, {}};
  const auto now = Clock::now();
  {
    std::lock_guard lk(groups_mu_);
    auto it = groups_.find(ctx->pid);
    if (it != groups_.end() && it->second.uid == c.uid && it->second.gid == c.gid && now < it->second.until) {
      c.groups = it->second.list;
      return c;
    }
  }
  // Read from /proc/PID/status: too slow for every request.
  gid_t groups[kMaxCallerGroups];
  int n = fuse_req_getgroups(req, kMaxCallerGroups, groups);
  for (int i = 0; i < n && i < kMaxCallerGroups; i++) {
    if (groups[i] != ctx->gid) c.groups.push_back(groups[i]);
  }
  std::lock_guard lk(groups_mu_);
  if (groups_.size() >= kMaxCachedProcesses) std::erase_if(groups_, [&](const auto& g) { return now >= g.second.until; });
  if (groups_.size() < kMaxCachedProcesses) groups_[ctx->pid] = Groups{c.uid, c.gid, c.groups, now + opts_.groups_ttl};
  return c;
}

void Bridge::Opened(const Handle& fh) {
  std::lock_guard lk(mu_);
  open_[fh].count++;
}

std::vector<Bridge::Hidden> Bridge::Closed(const Handle& fh) {
  std::lock_guard lk(mu_);
  auto it = open_.find(fh);
  if (it == open_.end() || --it->second.count > 0) return {};
  std::vector<Hidden> hidden = std::move(it->second.hidden);
  open_.erase(it);
  return hidden;
}

Bridge::Reader* Bridge::NewReader(const Handle& fh, const Cred& cred, const std::optional<fattr3>& attr) {
  if (kernel_read_ahead_ || !attr || attr->type != NF3REG) return nullptr;
  // READs ahead share the pool with every other call: one connection stays free for those.
  const int max_running = std::max(1, client_.Connections() - 1);
  auto fetch = [this, fh, cred](uint64_t off, std::span<char> buf) { return client_.Read(cred, fh, off, buf); };
  auto* r = new Reader{fh, std::make_unique<ReadAhead>(fetch, attr->size, ahead_running_, max_running)};
  std::lock_guard lk(mu_);
  readers_.emplace(fh, r);
  return r;
}

void Bridge::DropReader(Reader* r) {
  {
    std::lock_guard lk(mu_);
    auto [from, to] = readers_.equal_range(r->fh);
    for (auto it = from; it != to; ++it) {
      if (it->second == r) {
        readers_.erase(it);
        break;
      }
    }
  }
  delete r;
}

void Bridge::Changed(const Handle& fh) {
  std::lock_guard lk(mu_);
  auto [from, to] = readers_.equal_range(fh);
  for (auto it = from; it != to; ++it) it->second->ahead->Invalidate();
}

bool Bridge::IsOpen(const Handle& fh) {
  std::lock_guard lk(mu_);
  return open_.count(fh) != 0;
}

bool Bridge::AnyOpen() {
  std::lock_guard lk(mu_);
  return !open_.empty();
}

Error Bridge::Hide(const Cred& cred, const Handle& dir, const std::string& name, const Handle& fh) {
  std::string hidden;
  RecordToken();
  {
    std::lock_guard lk(mu_);
    hidden = fmt::format("{}{}-{}-{}", kHiddenPrefix, token_, ::getpid(), ++hidden_count_);
  }
  if (Error e = client_.Rename(cred, dir, name, dir, hidden)) return e;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(fh);
    if (it != open_.end()) {
      it->second.hidden.push_back(Hidden{dir, hidden, cred});
      return {};
    }
  }
  // Closed meanwhile: nobody holds it any more.
  if (Error e = client_.Remove(cred, dir, hidden)) {
    opts_.logger.Warn("cannot remove a hidden file", {{"name", hidden}, {"err", e}});
  }
  return {};
}

void Bridge::Unhide(const std::vector<Hidden>& hidden) {
  for (const Hidden& h : hidden) {
    if (Error e = client_.Remove(h.cred, h.dir, h.name)) {
      opts_.logger.Warn("cannot remove a hidden file", {{"name", h.name}, {"err", e}});
    }
  }
}

bool Bridge::KeepCache(const Handle& fh, const fattr3& attr) {
  Version now{attr.size, attr.mtime, attr.ctime};
  std::lock_guard lk(mu_);
  auto [it, added] = cached_.try_emplace(fh, now);
  if (added) return false;
  bool same = it->second == now;
  it->second = now;
  return same;
}

void Bridge::DropCache(const Handle& fh) {
  std::lock_guard lk(mu_);
  cached_.erase(fh);
}

void Bridge::SkipHidden(const Cred& cred, const Handle& dir, std::vector<DirEntry>& entries) {
  const pid_t self = ::getpid();
  std::erase_if(entries, [&](const DirEntry& e) {
    auto hidden = ParseHidden(e.name);
    if (!hidden) return false;
    {
      std::lock_guard lk(mu_);
      if (!known_.contains(hidden->token)) return false;  // not ours: the user's file
    }
    if (hidden->token != token_ && hidden->pid != self && !Running(hidden->pid)) {
      if (Error err = client_.Remove(cred, dir, e.name)) {
        opts_.logger.Warn("cannot remove a hidden file left by an earlier run", {{"name", e.name}, {"err", err}});
      } else {
        opts_.logger.Info("removed a hidden file left by an earlier run", {{"name", e.name}});
      }
    }
    return true;
  });
}

void Bridge::CleanRoot(const Cred& cred) {
  auto list = client_.ReadDirPlus(cred, client_.Root());
  if (list) SkipHidden(cred, client_.Root(), *list);
}

// The request handlers. Each answers exactly once, as its last step.
struct Bridge::Ops {
  // The handle of an inode, or an ESTALE reply.
  static std::optional<Handle> Need(fuse_req_t req, fuse_ino_t ino) {
    auto fh = Self(req).HandleOf(ino);
    if (!fh) fuse_reply_err(req, ESTALE);
    return fh;
  }

  static bool RefuseWrite(fuse_req_t req) {
    if (!Self(req).opts_.read_only) return false;
    fuse_reply_err(req, EROFS);
    return true;
  }

  static fuse_entry_param EntryOf(Bridge& b, const Entry& en) {
    fuse_entry_param e{};
    e.ino = b.Remember(en.fh);
    e.attr = StatOf(en.attr, b.client_.WriteSize());
    e.attr_timeout = b.opts_.attr_timeout;
    e.entry_timeout = b.opts_.entry_timeout;
    return e;
  }

  static void ReplyEntry(fuse_req_t req, const Result<Entry>& r) {
    if (!r) {
      fuse_reply_err(req, ErrnoOf(r.error()));
      return;
    }
    Bridge& b = Self(req);
    fuse_entry_param e = EntryOf(b, *r);
    if (fuse_reply_entry(req, &e) != 0) b.Forget(e.ino, 1);  // interrupted: the kernel never saw it
  }

  static void ReplyErr(fuse_req_t req, const Error& e) { fuse_reply_err(req, e ? ErrnoOf(e) : 0); }

  static void Init(void* userdata, fuse_conn_info* conn) {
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

  static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto dir = Need(req, parent);
    if (!dir) return;
    Bridge& b = Self(req);
    auto r = b.client_.Lookup(b.CredOf(req), *dir, name);
    if (!r && ErrnoOf(r.error()) == ENOENT) {
      // The kernel keeps the missing name for the attribute time, asking nobody.
      fuse_entry_param e{};
      e.entry_timeout = b.opts_.attr_timeout;
      fuse_reply_entry(req, &e);
      return;
    }
    ReplyEntry(req, r);
  }

  static void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    Self(req).Forget(ino, nlookup);
    fuse_reply_none(req);
  }

  static void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    Bridge& b = Self(req);
    for (size_t i = 0; i < count; i++) b.Forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
  }

  static void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto fh = Need(req, ino);
    if (!fh) return;
    Bridge& b = Self(req);
    auto a = b.client_.GetAttr(b.CredOf(req), *fh);
    if (!a) return ReplyErr(req, a.error());
    struct stat st = StatOf(*a, b.client_.WriteSize());
    fuse_reply_attr(req, &st, b.opts_.attr_timeout);
  }

  // A time for SETATTR; false when NFS version 3 cannot carry it (unsigned
  // 32-bit seconds since 1970).
  static bool TimeOf(int set, int now, const timespec& ts, AttrChange::TimeHow* how, nfstime3* value) {
    if (set & now) {
      *how = AttrChange::TimeHow::kServerNow;  // "touch": the server's clock
    } else if (set) {
      if (ts.tv_sec < 0 || ts.tv_sec > std::numeric_limits<uint32_t>::max()) return false;
      *how = AttrChange::TimeHow::kClient;
      *value = {static_cast<u_int>(ts.tv_sec), static_cast<u_int>(ts.tv_nsec)};
    }
    return true;
  }

  static void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
    if (RefuseWrite(req)) return;
    auto fh = Need(req, ino);
    if (!fh) return;
    AttrChange s;
    if (to_set & FUSE_SET_ATTR_MODE) s.mode = attr->st_mode & 07777;
    if (to_set & FUSE_SET_ATTR_UID) s.uid = attr->st_uid;
    if (to_set & FUSE_SET_ATTR_GID) s.gid = attr->st_gid;
    if (to_set & FUSE_SET_ATTR_SIZE) s.size = static_cast<uint64_t>(attr->st_size);
    if (!TimeOf(to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW), FUSE_SET_ATTR_ATIME_NOW, attr->st_atim,
                &s.atime, &s.atime_value) ||
        !TimeOf(to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW), FUSE_SET_ATTR_MTIME_NOW, attr->st_mtim,
                &s.mtime, &s.mtime_value)) {
      return (void)fuse_reply_err(req, EOVERFLOW);
    }
    Bridge& b = Self(req);
    auto a = b.client_.SetAttrs(b.CredOf(req), *fh, s);
    if (!a) return ReplyErr(req, a.error());
    if (s.size) {
      b.DropCache(*fh);
      b.Changed(*fh);
    }
    struct stat st = StatOf(*a, b.client_.WriteSize());
    fuse_reply_attr(req, &st, b.opts_.attr_timeout);
  }

  static void Readlink(fuse_req_t req, fuse_ino_t ino) {
    auto fh = Need(req, ino);
    if (!fh) return;
    Bridge& b = Self(req);
    auto r = b.client_.Readlink(b.CredOf(req), *fh);
    if (!r) return ReplyErr(req, r.error());
    fuse_reply_readlink(req, r->c_str());
  }

  // Regular files are made by CREATE; fifos, sockets and device nodes by
  // MKNOD, where the server has them (one that has not answers EOPNOTSUPP).
  static void Mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
    if (RefuseWrite(req)) return;
    std::optional<ftype3> type;
    switch (mode & S_IFMT) {
      case S_IFREG: break;
      case S_IFIFO: type = NF3FIFO; break;
      case S_IFSOCK: type = NF3SOCK; break;
      case S_IFCHR: type = NF3CHR; break;
      case S_IFBLK: type = NF3BLK; break;
      default: return (void)fuse_reply_err(req, EINVAL);
    }
    auto dir = Need(req, parent);
    if (!dir) return;
    Bridge& b = Self(req);
    if (!type) return ReplyEntry(req, b.client_.Create(b.CredOf(req), *dir, name, mode, /*exclusive=*/true, false));
    ReplyEntry(req, b.client_.Mknod(b.CredOf(req), *dir, name, *type, mode, major(rdev), minor(rdev)));
  }

  static void Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    if (RefuseWrite(req)) return;
    auto dir = Need(req, parent);
    if (!dir) return;
    Bridge& b = Self(req);
    ReplyEntry(req, b.client_.Mkdir(b.CredOf(req), *dir, name, mode));
  }

  // When `name` in `dir` is a file someone holds open, hides it; nullopt when
  // it is not one (then the caller removes or replaces it as asked).
  static std::optional<Error> HideIfOpen(Bridge& b, const Cred& cred, const Handle& dir, const std::string& name,
                                         const std::optional<Handle>& unless = std::nullopt) {
    if (!b.AnyOpen()) return std::nullopt;
    auto there = b.client_.Lookup(cred, dir, name);
    if (!there || !b.IsOpen(there->fh) || there->fh == unless) return std::nullopt;
    return b.Hide(cred, dir, name, there->fh);
  }

  static void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (RefuseWrite(req)) return;
    auto dir = Need(req, parent);
    if (!dir) return;
    Bridge& b = Self(req);
    Cred cred = b.CredOf(req);
    if (auto hidden = HideIfOpen(b, cred, *dir, name)) return ReplyErr(req, *hidden);
    ReplyErr(req, b.client_.Remove(cred, *dir, name));
  }

  static void Rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (RefuseWrite(req)) return;
    auto dir = Need(req, parent);
    if (!dir) return;
    Bridge& b = Self(req);
    ReplyErr(req, b.client_.Rmdir(b.CredOf(req), *dir, name));
  }

  static void Symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    if (RefuseWrite(req)) return;
    auto dir = Need(req, parent);
    if (!dir) return;
    Bridge& b = Self(req);
    ReplyEntry(req, b.client_.Symlink(b.CredOf(req), *dir, name, link));
  }

  static void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
                     unsigned int flags) {
    if (RefuseWrite(req)) return;
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return (void)fuse_reply_err(req, EINVAL);
    auto from = Need(req, parent);
    if (!from) return;
    auto to = Need(req, newparent);
    if (!to) return;
    Bridge& b = Self(req);
    Cred cred = b.CredOf(req);
    if (flags & RENAME_NOREPLACE) {
      auto there = b.client_.Lookup(cred, *to, newname);
      if (there) return (void)fuse_reply_err(req, EEXIST);
      if (there.error().Errno() != ENOENT) return ReplyErr(req, there.error());
    } else if (b.AnyOpen()) {
      // An open file about to be replaced is kept under a hidden name
      // (unless it is the very file being renamed, under another name).
      auto source = b.client_.Lookup(cred, *from, name);
      if (!source) return ReplyErr(req, source.error());
      if (auto hidden = HideIfOpen(b, cred, *to, newname, source->fh); hidden && *hidden) {
        return ReplyErr(req, *hidden);
      }
    }
    ReplyErr(req, b.client_.Rename(cred, *from, name, *to, newname));
  }

  static void Link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
    if (RefuseWrite(req)) return;
    auto fh = Need(req, ino);
    if (!fh) return;
    auto dir = Need(req, newparent);
    if (!dir) return;
    Bridge& b = Self(req);
    auto a = b.client_.Link(b.CredOf(req), *fh, *dir, newname);
    if (!a) return ReplyErr(req, a.error());
    ReplyEntry(req, Entry{*fh, *a});
  }

  // The ACCESS3 bits that an access(2) mask or an open mode needs.
  static uint32_t AccessBits(bool read, bool write, bool exec, bool dir) {
    uint32_t want = 0;
    if (read) want |= ACCESS3_READ;
    if (write) want |= dir ? (ACCESS3_MODIFY | ACCESS3_EXTEND | ACCESS3_DELETE) : (ACCESS3_MODIFY | ACCESS3_EXTEND);
    if (exec) want |= dir ? ACCESS3_LOOKUP : ACCESS3_EXECUTE;
    return want;
  }

  // 0 when the server granted what `want` needs, else EACCES.
  static int Refusal(uint32_t want, uint32_t granted) {
    // A writer may be refused MODIFY or EXTEND alone; either suffices for an open.
    uint32_t missing = want & ~granted;
    if (missing == ACCESS3_EXTEND || missing == ACCESS3_MODIFY) missing = 0;
    return missing ? EACCES : 0;
  }

  static void Access(fuse_req_t req, fuse_ino_t ino, int mask) {
    if ((mask & W_OK) && Self(req).opts_.read_only) return (void)fuse_reply_err(req, EROFS);
    if (mask == F_OK) return (void)fuse_reply_err(req, 0);
    auto fh = Need(req, ino);
    if (!fh) return;
    Bridge& b = Self(req);
    Cred cred = b.CredOf(req);
    auto attr = b.client_.GetAttr(cred, *fh);
    if (!attr) return ReplyErr(req, attr.error());
    uint32_t want = AccessBits(mask & R_OK, mask & W_OK, mask & X_OK, attr->type == NF3DIR);
    auto got = b.client_.Access(cred, *fh, want);
    if (!got) return ReplyErr(req, got.error());
    fuse_reply_err(req, Refusal(want, got->bits));
  }

  static void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    const int acc = fi->flags & O_ACCMODE;
    const bool truncate = (fi->flags & O_TRUNC) != 0;
    const bool write = acc != O_RDONLY || truncate;
    if (write && RefuseWrite(req)) return;
    auto fh = Need(req, ino);
    if (!fh) return;
    Bridge& b = Self(req);
    Cred cred = b.CredOf(req);
    uint32_t want = AccessBits(acc != O_WRONLY, write, false, false);
    auto got = b.client_.Access(cred, *fh, want);
    if (!got) return ReplyErr(req, got.error());
    if (int err = Refusal(want, got->bits)) return (void)fuse_reply_err(req, err);
    if (truncate) {
      AttrChange empty;
      empty.size = 0;
      auto a = b.client_.SetAttrs(cred, *fh, empty);
      if (!a) return ReplyErr(req, a.error());
      b.DropCache(*fh);
      b.Changed(*fh);
      fi->keep_cache = 0;
    } else {
      // Close-to-open: the pages stay only while the file is unchanged since the last open.
      fi->keep_cache = got->attr && b.KeepCache(*fh, *got->attr);
      if (!got->attr) b.DropCache(*fh);
    }
    Reader* reader = nullptr;
    if (!write) {
      reader = b.NewReader(*fh, cred, got->attr);
      fi->fh = reinterpret_cast<uint64_t>(reader);
      // Nothing written through this open: its close needs no flush.
      fi->noflush = 1;
    }
    b.Opened(*fh);
    if (fuse_reply_open(req, fi) != 0) {
      if (reader) b.DropReader(reader);
      b.Unhide(b.Closed(*fh));
    }
  }

  static void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    if (RefuseWrite(req)) return;
    auto dir = Need(req, parent);
    if (!dir) return;
    Bridge& b = Self(req);
    auto r = b.client_.Create(b.CredOf(req), *dir, name, mode, (fi->flags & O_EXCL) != 0, (fi->flags & O_TRUNC) != 0);
    if (!r) return ReplyErr(req, r.error());
    fuse_entry_param e = EntryOf(b, *r);
    fi->keep_cache = 0;
    b.DropCache(r->fh);
    b.Changed(r->fh);
    b.Opened(r->fh);
    Handle fh = r->fh;
    if (fuse_reply_create(req, &e, fi) != 0) {
      b.Unhide(b.Closed(fh));
      b.Forget(e.ino, 1);
    }
  }

  static void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    if (auto* reader = reinterpret_cast<Reader*>(fi->fh)) {
      auto answer = [req](const std::vector<std::span<const char>>& pieces) {
        std::vector<iovec> iov;
        for (const auto& p : pieces) iov.push_back({const_cast<char*>(p.data()), p.size()});
        fuse_reply_iov(req, iov.data(), static_cast<int>(iov.size()));
      };
      if (reader->ahead->Read(static_cast<uint64_t>(off), size, answer)) return;
    }
    auto fh = Need(req, ino);
    if (!fh) return;
    Bridge& b = Self(req);
    // The reply lands in this thread's buffer, which FUSE sends from.
    thread_local std::vector<char> buf;
    if (buf.size() < size) buf.resize(size);
    auto n = b.client_.Read(b.CredOf(req), *fh, static_cast<uint64_t>(off), {buf.data(), size});
    if (!n) return ReplyErr(req, n.error());
    fuse_reply_buf(req, buf.data(), *n);
  }

  static void Write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info*) {
    if (RefuseWrite(req)) return;
    auto fh = Need(req, ino);
    if (!fh) return;
    Bridge& b = Self(req);
    auto n = b.client_.Write(b.CredOf(req), *fh, static_cast<uint64_t>(off), {buf, size});
    b.Changed(*fh);
    if (!n) return ReplyErr(req, n.error());
    fuse_reply_write(req, *n);
  }

  // Writes are stable on the server (FILE_SYNC): nothing is left to flush.
  static void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
  static void Fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

  // The last close of a removed file removes its hidden name; a writer's
  // close lets the next open read the file again.
  static void Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Bridge& b = Self(req);
    if (auto* reader = reinterpret_cast<Reader*>(fi->fh)) b.DropReader(reader);
    if (auto fh = b.HandleOf(ino)) {
      if ((fi->flags & O_ACCMODE) != O_RDONLY) b.DropCache(*fh);
      b.Unhide(b.Closed(*fh));
    }
    fuse_reply_err(req, 0);
  }

  static void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (!Self(req).HandleOf(ino)) return (void)fuse_reply_err(req, ESTALE);
    auto* d = new DirHandle;
    fi->fh = reinterpret_cast<uint64_t>(d);
    if (fuse_reply_open(req, fi) != 0) delete d;  // the kernel never saw it
  }

  static void ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete DirOf(fi);
    fuse_reply_err(req, 0);
  }

  // Lists the folder when the listing starts (offset 0) or was never made.
  static int Load(Bridge& b, const Cred& cred, fuse_ino_t ino, DirHandle& d, off_t off) {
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
  static void Fill(Bridge& b, const DirHandle& d, off_t off, bool plus, fuse::DirBuffer& out) {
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

  static void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus) {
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

  static void ReadDirPlain(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    ReadDir(req, ino, size, off, fi, false);
  }
  static void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    ReadDir(req, ino, size, off, fi, true);
  }

  static void StatFs(fuse_req_t req, fuse_ino_t) {
    Bridge& b = Self(req);
    auto s = b.client_.Stat(b.CredOf(req), b.client_.Root());
    if (!s) return ReplyErr(req, s.error());
    constexpr unsigned long kBlock = 4096;
    struct statvfs v{};
    v.f_bsize = b.client_.WriteSize();
    v.f_frsize = kBlock;
    v.f_blocks = s->total_bytes / kBlock;
    v.f_bfree = s->free_bytes / kBlock;
    v.f_bavail = s->avail_bytes / kBlock;
    v.f_files = s->total_files;
    v.f_ffree = s->free_files;
    v.f_favail = s->avail_files;
    v.f_namemax = 255;
    fuse_reply_statfs(req, &v);
  }
};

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
