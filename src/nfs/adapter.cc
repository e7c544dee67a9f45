#include "nfs/adapter.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "nfs/protocol.h"
#include "nfs/server.h"

namespace velmora::nfs {

namespace {

constexpr int64_t kFallbackBytes = int64_t{1} << 40;  // 1 TiB
constexpr uint64_t kFileSlots = uint64_t{1} << 24;
constexpr uint32_t kFsStatHint = 60;  // seconds

uint64_t Fnv1a(std::string_view a, std::string_view b) {
  uint64_t h = 14695981039346656037ull;
  for (std::string_view s : {a, b})
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  return h;
}

// Calls to the volume are not limited or cancelled: the client retries.
Context Unlimited() { return Context::Background(); }

IoResult Io(vfs::IoResult r) { return IoResult{r.n, std::move(r.err)}; }

}  // namespace

uint64_t fileID(std::string_view path, const vfs::Info& in) {
  if (!in.id.empty()) return Fnv1a("id:", in.id);
  return Fnv1a("path:", vfs::Clean(path));
}

// ---- adapterFile ----

adapterFile::~adapterFile() { Close(); }

IoResult adapterFile::Read(std::span<char> buf) {
  std::lock_guard lock(mu);
  auto r = Io(f->ReadAt(buf, pos));
  pos += static_cast<int64_t>(r.n);
  return r;
}

IoResult adapterFile::ReadAt(std::span<char> buf, int64_t off) { return Io(f->ReadAt(buf, off)); }

IoResult adapterFile::Write(std::span<const char> buf) {
  std::lock_guard lock(mu);
  auto r = Io(f->WriteAt(buf, pos));
  pos += static_cast<int64_t>(r.n);
  return r;
}

IoResult adapterFile::WriteAt(std::span<const char> buf, int64_t off) { return Io(f->WriteAt(buf, off)); }

Result<int64_t> adapterFile::Seek(int64_t offset, int whence) {
  std::lock_guard lock(mu);
  int64_t base;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = pos; break;
    case 2: {
      auto st = f->Stat();
      if (!st) return st.error();
      base = st->size;
      break;
    }
    default: return ErrInvalid;
  }
  int64_t next;
  if (__builtin_add_overflow(base, offset, &next) || next < 0) return ErrInvalid;
  pos = next;
  return pos;
}

Error adapterFile::Truncate(int64_t size) { return f->Truncate(size); }

Error adapterFile::Close() {
  std::lock_guard lock(mu);
  if (closed) return {};
  closed = true;
  return f->Close();
}

// ---- adapterFS ----

FileInfoPtr adapterFS::Record(std::string_view cleaned, vfs::Info in) const {
  SysAttr sys;
  sys.uid = uid;
  sys.gid = gid;
  sys.fileid = fileID(cleaned, in);
  return std::make_unique<fileInfo>(std::move(in), sys);
}

Result<FilePtr> adapterFS::Create(const std::string& path) {
  return OpenFile(path, vfs::kReadWrite | vfs::kCreate | vfs::kTruncate, 0666);
}

Result<FilePtr> adapterFS::Open(const std::string& path) { return OpenFile(path, vfs::kReadOnly, 0); }

Result<FilePtr> adapterFS::OpenFile(const std::string& path, int flags, uint32_t) {
  auto f = fs->OpenFile(Unlimited(), vfs::Clean(path), flags);
  if (!f) return f.error();
  return FilePtr(std::make_unique<adapterFile>(path, std::move(*f)));
}

Result<FileInfoPtr> adapterFS::Stat(const std::string& path) {
  std::string p = vfs::Clean(path);
  auto in = fs->Stat(Unlimited(), p);
  if (!in) return in.error();
  return Record(p, std::move(*in));
}

Result<FileInfoPtr> adapterFS::Lstat(const std::string& path) { return Stat(path); }

Result<Listing> adapterFS::ReadDir(const std::string& path) {
  std::string dir = vfs::Clean(path);
  auto entries = fs->ReadDir(Unlimited(), dir);
  if (!entries) return entries.error();
  // One block holds every record; the listing points into it.
  auto block = std::make_shared<std::vector<fileInfo>>();
  block->reserve(entries->size());
  for (auto& in : *entries) {
    SysAttr sys;
    sys.uid = uid;
    sys.gid = gid;
    sys.fileid = in.id.empty() ? fileID(dir.empty() ? in.name : dir + "/" + in.name, in) : fileID({}, in);
    block->emplace_back(std::move(in), sys);
  }
  Listing out;
  out.reserve(block->size());
  for (auto& fi : *block) out.emplace_back(block, &fi);
  return out;
}

Error adapterFS::MkdirAll(const std::string& path, uint32_t) {
  std::string p = vfs::Clean(path);
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    if (i == 0) continue;  // the root makes nothing
    Error err = fs->Mkdir(Unlimited(), std::string_view(p).substr(0, i));
    if (err && !Is(err, ErrExist)) return err;
  }
  return {};
}

Error adapterFS::Rename(const std::string& oldpath, const std::string& newpath) {
  return fs->Rename(Unlimited(), vfs::Clean(oldpath), vfs::Clean(newpath));
}

Error adapterFS::Remove(const std::string& path) { return fs->Remove(Unlimited(), vfs::Clean(path)); }

std::string adapterFS::Join(const std::vector<std::string_view>& elems) const {
  std::string joined;
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i) joined += '/';
    joined.append(elems[i]);
  }
  if (joined.empty()) return "";
  bool rooted = joined[0] == '/';
  std::string clean = vfs::Clean(joined);
  return rooted ? "/" + clean : (clean.empty() ? "." : clean);
}

Result<FilePtr> adapterFS::TempFile(const std::string&, const std::string&) { return ErrNotSupported; }
Error adapterFS::Symlink(const std::string&, const std::string&) { return ErrNotSupported; }
Result<std::string> adapterFS::Readlink(const std::string&) { return ErrNotSupported; }
Result<std::shared_ptr<FileSystem>> adapterFS::Chroot(const std::string&) { return ErrNotSupported; }

int64_t adapterFS::ErrorStatus(const Error& err) const {
  if (Is(err, ErrNotExist)) return kErrNoEnt;
  if (Is(err, ErrExist)) return kErrExist;
  if (Is(err, ErrPermission)) return kErrAccess;
  if (Is(err, ErrInvalid)) return kErrInval;
  if (Is(err, vfs::ErrNotDir)) return kErrNotDir;
  if (Is(err, vfs::ErrIsDir)) return kErrIsDir;
  if (Is(err, vfs::ErrNotEmpty)) return kErrNotEmpty;
  if (Is(err, vfs::ErrNoSpace)) return kErrNoSpc;
  if (Is(err, vfs::ErrOffline)) return kErrIO;
  return -1;  // the server's own mapping (anything unknown is NFS3ERR_IO)
}

// ---- handler stack ----

Error handler::FSStat(const Context& ctx, FileSystem&, FsStatInfo& out) {
  auto u = fs->Usage(ctx);
  vfs::Usage use;
  if (u && u->total >= 1) use = *u;
  else use = vfs::Usage{kFallbackBytes, 0, kFallbackBytes};
  out.total_bytes = static_cast<uint64_t>(use.total);
  out.free_bytes = out.avail_bytes = static_cast<uint64_t>(std::max<int64_t>(use.free, 0));
  out.total_files = out.free_files = out.avail_files = kFileSlots;
  out.invarsec = kFsStatHint;
  return {};
}

std::shared_ptr<handler> newHandler(std::shared_ptr<vfs::FS> fs) {
  auto adapter = std::make_shared<adapterFS>(fs, ::getuid(), ::getgid());
  auto noauth = std::make_shared<NullAuthHandler>(adapter);
  return std::make_shared<handler>(noauth, fs);
}

// ---- serve ----

Error Listener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  // Shutting the socket down wakes the accept loop; the descriptor is closed
  // when the last owner lets go, after the server has stopped using it.
  if (::shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) return Error::FromErrno(errno);
  return {};
}

Result<Serving> serve(std::shared_ptr<vfs::FS> fs) {
  auto fd = net::Listen("127.0.0.1:0");
  if (!fd) return fd.error();
  auto listener = std::make_shared<Listener>(std::move(*fd));
  listener->port_ = net::LocalPort(listener->fd());
  auto done = std::make_shared<std::promise<Error>>();
  Serving s{listener, done->get_future().share()};
  std::thread([fs = std::move(fs), listener, done] {
    Server server(newHandler(fs));
    done->set_value(server.Serve(listener->fd()));
  }).detach();
  return s;
}

}  // namespace velmora::nfs
