// Serving a volume file system over loopback NFS: the adapter from the volume
// contract to the server's file-system interface, the handler stack with its
// own FSSTAT answer, and the task that runs one server on a fresh port.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "net/socket.h"
#include "nfs/fs.h"
#include "nfs/handler.h"
#include "vfs/vfs.h"

namespace velmora::nfs {

// Limits of the caching handler.
constexpr size_t handleLimit = 1 << 20;
constexpr size_t verifierLimit = 1 << 20;

// The NFS file id of a record: FNV-1a (64-bit) of "id:" and the record's ID,
// or of "path:" and the cleaned volume path when the record has no ID.
uint64_t fileID(std::string_view path, const vfs::Info& in);

// A file record handed to the server.
class fileInfo : public FileInfo {
 public:
  fileInfo(vfs::Info info, SysAttr attr) : in(std::move(info)), sys(attr) {}
  std::string_view Name() const override { return in.name; }
  int64_t Size() const override { return in.size; }
  uint32_t Mode() const override { return in.mode; }
  Time ModTime() const override { return in.mod_time; }
  bool IsDir() const override { return in.IsDir(); }
  const SysAttr* Sys() const override { return &sys; }

  vfs::Info in;
  SysAttr sys;
};

// An open file of the adapter. Read, Write and Seek share a position.
class adapterFile : public File {
 public:
  adapterFile(std::string n, std::unique_ptr<vfs::File> file) : name(std::move(n)), f(std::move(file)) {}
  ~adapterFile() override;
  std::string Name() const override { return name; }
  IoResult Read(std::span<char> buf) override;
  IoResult ReadAt(std::span<char> buf, int64_t off) override;
  IoResult Write(std::span<const char> buf) override;
  IoResult WriteAt(std::span<const char> buf, int64_t off) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Error Truncate(int64_t size) override;
  Error Close() override;
  Error Lock() override { return {}; }
  Error Unlock() override { return {}; }

  std::string name;  // the path as the server gave it
  std::unique_ptr<vfs::File> f;
  std::mutex mu;
  int64_t pos = 0;
  bool closed = false;
};

// The adapter: serves fs; records carry the process's user and group ids.
class adapterFS : public FileSystem {
 public:
  adapterFS(std::shared_ptr<vfs::FS> volume, uint32_t user, uint32_t group)
      : fs(std::move(volume)), uid(user), gid(group) {}

  Result<FilePtr> Create(const std::string& path) override;
  Result<FilePtr> Open(const std::string& path) override;
  Result<FilePtr> OpenFile(const std::string& path, int flags, uint32_t perm) override;
  Result<FileInfoPtr> Stat(const std::string& path) override;
  Result<FileInfoPtr> Lstat(const std::string& path) override;
  Result<Listing> ReadDir(const std::string& path) override;
  Error MkdirAll(const std::string& path, uint32_t perm) override;
  Error Rename(const std::string& oldpath, const std::string& newpath) override;
  Error Remove(const std::string& path) override;
  std::string Join(const std::vector<std::string_view>& elems) const override;
  std::string Root() const override { return "/"; }
  Result<FilePtr> TempFile(const std::string& dir, const std::string& prefix) override;
  Error Symlink(const std::string& target, const std::string& link) override;
  Result<std::string> Readlink(const std::string& path) override;
  Result<std::shared_ptr<FileSystem>> Chroot(const std::string& path) override;
  Error Chmod(const std::string& path, uint32_t mode) override { return {}; }
  Error Chown(const std::string& path, uint32_t uid, uint32_t gid) override { return {}; }
  Error Lchown(const std::string& path, uint32_t uid, uint32_t gid) override { return {}; }
  Error Chtimes(const std::string& path, Time atime, Time mtime) override { return {}; }
  uint32_t Capabilities() const override { return kCapAll; }
  int64_t ErrorStatus(const Error& err) const override;

  std::shared_ptr<vfs::FS> fs;
  uint32_t uid, gid;

 private:
  FileInfoPtr Record(std::string_view cleaned, vfs::Info in) const;
};

// The handler stack: the caching handler over the no-authentication handler
// over the adapter; FSSTAT is answered from the volume's Usage.
class handler : public CachingHandler {
 public:
  handler(std::shared_ptr<Handler> inner, std::shared_ptr<vfs::FS> volume)
      : CachingHandler(std::move(inner), handleLimit, verifierLimit), fs(std::move(volume)) {}
  Error FSStat(const Context& ctx, FileSystem& fs, FsStatInfo& out) override;

  std::shared_ptr<vfs::FS> fs;
};

std::shared_ptr<handler> newHandler(std::shared_ptr<vfs::FS> fs);

// The listening socket of a served volume. Close stops the server, which then
// reports on its completion future.
class Listener {
 public:
  explicit Listener(net::Fd fd) : fd_(std::move(fd)) {}
  int Port() const { return port_; }
  int fd() const { return fd_.get(); }
  Error Close();

 private:
  friend Result<struct Serving> serve(std::shared_ptr<vfs::FS> fs);
  std::mutex mu_;
  net::Fd fd_;
  int port_ = -1;
  bool closed_ = false;
};

struct Serving {
  std::shared_ptr<Listener> listener;  // its port is the NFS and MOUNT port
  std::shared_future<Error> done;      // the error serving ended with
};

// Listens on 127.0.0.1 with a port the system chooses and serves fs there
// from a task of its own until the listener is closed.
Result<Serving> serve(std::shared_ptr<vfs::FS> fs);

}  // namespace velmora::nfs
