// The pluggable file system that the server serves: a file-system interface,
// an open-file interface and a file-record interface. Paths are "/"-separated;
// the server builds them with Join from Root and the names clients send.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace velmora::nfs {

using Time = std::chrono::system_clock::time_point;

// Mode bits of a record: permission bits low, the directory flag in bit 31.
constexpr uint32_t kModeDir = 1u << 31;

// Open flags of OpenFile.
constexpr int kOpenReadOnly = 0x0;
constexpr int kOpenWriteOnly = 0x1;
constexpr int kOpenReadWrite = 0x2;
constexpr int kOpenAppend = 0x8;
constexpr int kOpenCreate = 0x200;
constexpr int kOpenTruncate = 0x400;
constexpr int kOpenExclusive = 0x800;

// Capabilities of a file system.
constexpr uint32_t kCapWrite = 1;
constexpr uint32_t kCapRead = 2;
constexpr uint32_t kCapReadAndWrite = 4;
constexpr uint32_t kCapSeek = 8;
constexpr uint32_t kCapTruncate = 16;
constexpr uint32_t kCapLock = 32;
constexpr uint32_t kCapAll = kCapWrite | kCapRead | kCapReadAndWrite | kCapSeek | kCapTruncate | kCapLock;

// The answer to operations a file system does not offer.
extern const Error ErrNotSupported;  // "not supported"

// An error that answers the client with a given NFS status.
const Error& StatusError(uint32_t status);

// The NFS attributes a record may carry beyond name, size, mode and time.
struct SysAttr {
  uint32_t nlink = 1;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t rdev_major = 0;
  uint32_t rdev_minor = 0;
  uint64_t fileid = 0;
};

class FileInfo {
 public:
  virtual ~FileInfo() = default;
  virtual std::string_view Name() const = 0;
  virtual int64_t Size() const = 0;
  virtual uint32_t Mode() const = 0;
  virtual Time ModTime() const = 0;
  virtual bool IsDir() const = 0;
  // The NFS attributes, or null (the server then derives a file id from the path).
  virtual const SysAttr* Sys() const = 0;
};
using FileInfoPtr = std::unique_ptr<FileInfo>;
// A folder's entries. The records may share one allocation (aliasing
// shared pointers), so a large folder costs one allocation, not one per entry.
using Listing = std::vector<std::shared_ptr<const FileInfo>>;

struct IoResult {
  size_t n = 0;
  Error err;  // ErrEOF with a short read at the end of the file
};

// An open file. ReadAt and WriteAt may be called from several threads at once.
class File {
 public:
  virtual ~File() = default;
  virtual std::string Name() const = 0;
  virtual IoResult Read(std::span<char> buf) = 0;
  virtual IoResult ReadAt(std::span<char> buf, int64_t off) = 0;
  virtual IoResult Write(std::span<const char> buf) = 0;
  virtual IoResult WriteAt(std::span<const char> buf, int64_t off) = 0;
  // whence: 0 start, 1 current, 2 end. The new position, or an error.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual Error Truncate(int64_t size) = 0;
  virtual Error Close() = 0;
  virtual Error Lock() = 0;
  virtual Error Unlock() = 0;
};
using FilePtr = std::unique_ptr<File>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<FilePtr> Create(const std::string& path) = 0;
  virtual Result<FilePtr> Open(const std::string& path) = 0;
  virtual Result<FilePtr> OpenFile(const std::string& path, int flags, uint32_t perm) = 0;
  virtual Result<FileInfoPtr> Stat(const std::string& path) = 0;
  virtual Result<FileInfoPtr> Lstat(const std::string& path) = 0;
  virtual Result<Listing> ReadDir(const std::string& path) = 0;
  virtual Error MkdirAll(const std::string& path, uint32_t perm) = 0;
  virtual Error Rename(const std::string& oldpath, const std::string& newpath) = 0;
  virtual Error Remove(const std::string& path) = 0;
  virtual std::string Join(const std::vector<std::string_view>& elems) const = 0;
  virtual std::string Root() const = 0;
  virtual Result<FilePtr> TempFile(const std::string& dir, const std::string& prefix) = 0;
  virtual Error Symlink(const std::string& target, const std::string& link) = 0;
  virtual Result<std::string> Readlink(const std::string& path) = 0;
  virtual Result<std::shared_ptr<FileSystem>> Chroot(const std::string& path) = 0;
  // Attribute changes.
  virtual Error Chmod(const std::string& path, uint32_t mode) = 0;
  virtual Error Chown(const std::string& path, uint32_t uid, uint32_t gid) = 0;
  virtual Error Lchown(const std::string& path, uint32_t uid, uint32_t gid) = 0;
  virtual Error Chtimes(const std::string& path, Time atime, Time mtime) = 0;
  virtual uint32_t Capabilities() const = 0;
  // The NFS status for an error of this file system, or -1 to let the server
  // map it (the platform's file errors and StatusError are known to it).
  virtual int64_t ErrorStatus(const Error& err) const { return -1; }
};

// The NFS status for an error: fs's own answer first, then the platform's
// file errors, StatusError values and errno codes; anything else is NFS3ERR_IO.
uint32_t StatusOf(const Error& err, const FileSystem* fs);

}  // namespace velmora::nfs
