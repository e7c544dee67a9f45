// The file system that the server serves: what NFS procedures ask of it, and
// nothing more. Paths are the server's handle paths: names joined by "/"
// without a leading "/", the root being "".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

// How OpenFile opens a file: read-only unless write; create makes a missing
// file, exclusive refuses an existing one (with create), truncate empties it
// (with write).
struct OpenMode {
  bool write = false;
  bool create = false;
  bool exclusive = false;
  bool truncate = false;
};

// An error that answers the client with a given NFS status.
const Error& StatusError(uint32_t status);

// The NFS status for an error: StatusError values, the platform's file errors
// and errno codes along its chain; anything else is NFS3ERR_IO.
uint32_t StatusOf(const Error& err);

// The NFS file id of an item: FNV-1a (64-bit) of "id:" and its identifier, or
// of "path:" and its path when it has no identifier.
uint64_t FileId(std::string_view path, std::string_view id);

// One file record.
struct FileRecord {
  std::string name;  // final path element; empty for the root
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits | kModeDir
  Time mod_time{};
  Time change_time{};  // zero: mod_time
  uint64_t file_id = 0;  // 0: the server derives one from the path
  uint32_t nlink = 1;
  uint32_t uid = 0;
  uint32_t gid = 0;

  bool IsDir() const { return (mode & kModeDir) != 0; }
};
using Listing = std::vector<FileRecord>;

struct IoResult {
  size_t n = 0;
  Error err;  // ErrEOF with a short read at the end of the file
};

// An open file. Its calls may come from several threads at once.
class File {
 public:
  virtual ~File() = default;
  virtual IoResult ReadAt(std::span<char> buf, int64_t off) = 0;
  virtual IoResult WriteAt(std::span<const char> buf, int64_t off) = 0;
  virtual Error Truncate(int64_t size) = 0;
  virtual Error Close() = 0;
  // A number that changes whenever the file's bytes or size change, through
  // this server or behind it; nullopt when the file system cannot tell. The
  // server reads a file ahead only while it has one.
  virtual std::optional<uint64_t> Version() { return std::nullopt; }
};
using FilePtr = std::unique_ptr<File>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<FilePtr> OpenFile(const std::string& path, OpenMode mode) = 0;
  virtual Result<FileRecord> Stat(const std::string& path) = 0;
  // A folder's entries, in the order the client is to see them.
  virtual Result<Listing> ReadDir(const std::string& path) = 0;
  // Makes the folder and any missing folder above it.
  virtual Error MkdirAll(const std::string& path) = 0;
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  virtual Error Remove(const std::string& path) = 0;
  // Attribute changes.
  virtual Error Chmod(const std::string& path, uint32_t mode) = 0;
  virtual Error Chown(const std::string& path, uint32_t uid, uint32_t gid) = 0;
  virtual Error Chtimes(const std::string& path, Time atime, Time mtime) = 0;
  // Whether it takes writes at all (NFS3ERR_ROFS when not).
  virtual bool Writable() const = 0;
};

}  // namespace velmora::nfs
