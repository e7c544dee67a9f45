// The volume file-system contract between backends (the demo tree, the Graph
// drive) and the layers that present a volume (the NFS server).
//
// Volume paths are "/"-separated, relative to the volume root, without a
// leading "/"; the root is the empty path. Callers clean paths with Clean;
// implementations clean them again. Every operation takes a context and stops
// waiting when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace velmora::vfs {

using Time = std::chrono::system_clock::time_point;

// Mode bits: the nine permission bits, and the directory flag in bit 31.
constexpr uint32_t kModeDir = 1u << 31;
constexpr uint32_t kModePerm = 0777;
// The set-user-id, set-group-id and sticky bits, kept by volumes that can.
constexpr uint32_t kModeSpecial = 07000;

// Open flags: this contract's own numbers (not <fcntl.h>'s).
constexpr int kReadOnly = 0x0;
constexpr int kWriteOnly = 0x1;
constexpr int kReadWrite = 0x2;
constexpr int kAccessMask = 0x3;
constexpr int kAppend = 0x8;
constexpr int kCreate = 0x200;
constexpr int kTruncate = 0x400;
constexpr int kExclusive = 0x800;

// One file record.
struct Info {
  std::string name;   // final path element; empty for the root
  int64_t size = 0;   // bytes; 0 for folders
  uint32_t mode = 0;  // permission bits | kModeDir
  Time mod_time{};
  // The last change of the item's bytes, mode, times or name; zero on a
  // volume that keeps none (then it reads as mod_time).
  Time change_time{};
  std::string id;    // the backend's stable identifier (may be empty)
  std::string etag;  // the backend's version tag (may be empty)

  bool IsDir() const { return (mode & kModeDir) != 0; }
};

struct Usage {
  int64_t total = 0;
  int64_t used = 0;
  int64_t free = 0;
};

// The platform's file errors (the very values that file operations report).
using velmora::ErrExist;
using velmora::ErrInvalid;
using velmora::ErrNotExist;
using velmora::ErrPermission;
// The errno codes let a failed system call answer Is() like the backend's value.
inline const Error ErrNotDir = Error::FromErrno(ENOTDIR, "not a directory");
inline const Error ErrIsDir = Error::FromErrno(EISDIR, "is a directory");
inline const Error ErrNotEmpty = Error::FromErrno(ENOTEMPTY, "directory not empty");
inline const Error ErrOffline = Error::New("drive is offline");
// A write or truncation that the volume has no room for (ENOSPC).
inline const Error ErrNoSpace = Error::FromErrno(ENOSPC, "no space left on device");
// A file size past what the volume can ever hold (EFBIG): larger than the
// whole volume.
inline const Error ErrTooLarge = Error::FromErrno(EFBIG, "file too large");
// An operation that the volume cannot do at all (EOPNOTSUPP).
inline const Error ErrNotSupported = Error::FromErrno(EOPNOTSUPP, "operation not supported");

// The outcome of a read or write: bytes moved and an error. A read that
// returns fewer bytes than asked comes with ErrEOF at the end of the file.
struct IoResult {
  size_t n = 0;
  Error err;
};

class File {
 public:
  virtual ~File() = default;
  virtual IoResult ReadAt(std::span<char> buf, int64_t off) = 0;
  virtual IoResult WriteAt(std::span<const char> buf, int64_t off) = 0;
  virtual Error Truncate(int64_t size) = 0;
  virtual Result<Info> Stat() = 0;
  virtual Error Close() = 0;
  // A number that changes whenever the file's bytes or size change, whoever
  // changes them; nullopt when the volume cannot tell (a cloud drive's bytes
  // change behind it). Bytes read under one version are still the file's
  // bytes while Version() gives the same number. A wrapper forwards it.
  virtual std::optional<uint64_t> Version() { return std::nullopt; }
};

class FS {
 public:
  virtual ~FS() = default;
  virtual Result<Info> Stat(const Context& ctx, std::string_view path) = 0;
  virtual Result<std::vector<Info>> ReadDir(const Context& ctx, std::string_view path) = 0;
  virtual Result<std::unique_ptr<File>> OpenFile(const Context& ctx, std::string_view path, int flags) = 0;
  virtual Error Mkdir(const Context& ctx, std::string_view path) = 0;
  virtual Error Remove(const Context& ctx, std::string_view path) = 0;
  virtual Error Rename(const Context& ctx, std::string_view oldpath, std::string_view newpath) = 0;
  virtual Result<vfs::Usage> Usage(const Context& ctx) = 0;
  // Sets the modification time of a file or folder (what `touch -d`, `cp -p`,
  // `rsync -a` and `make` rely on). A volume that cannot keep the time it is
  // given refuses; this default refuses with ErrNotSupported.
  virtual Error SetModTime(const Context& /*ctx*/, std::string_view /*path*/, Time /*mod_time*/) {
    return ErrNotSupported;
  }
  // Sets the permission bits (kModePerm) of a file or folder: what chmod,
  // `tar -x`, `cp -p`, `rsync -a` and a linker's executable bit rely on.
  // A volume keeps the bits of kModeSpecial too, or refuses a mode that
  // holds them with ErrNotSupported (never drops them silently). The default
  // refuses with ErrNotSupported.
  virtual Error SetMode(const Context& /*ctx*/, std::string_view /*path*/, uint32_t /*perm*/) {
    return ErrNotSupported;
  }
};

// Lexical cleaning: "" "/" "." ".." "a/.." give the root (""); "a//b/./c/" gives "a/b/c"; "../x" gives "x".
std::string Clean(std::string_view path);
// The directory and the final name of a cleaned path; the root gives ("", "").
std::pair<std::string, std::string> Split(std::string_view path);
// The elements joined with "/" and cleaned.
std::string Join(std::initializer_list<std::string_view> elems);

// The health gate: guards an FS with a readiness test.
class Gate : public FS {
 public:
  std::shared_ptr<FS> fs;
  std::function<Error()> ready;   // unset: always ready
  bool allow_metadata = false;    // Stat, ReadDir and Usage pass while not ready
  Duration metadata_timeout{0};   // limit on those calls while not ready; <= 0 means 3 s

  Result<Info> Stat(const Context& ctx, std::string_view path) override;
  Result<std::vector<Info>> ReadDir(const Context& ctx, std::string_view path) override;
  Result<std::unique_ptr<File>> OpenFile(const Context& ctx, std::string_view path, int flags) override;
  Error Mkdir(const Context& ctx, std::string_view path) override;
  Error Remove(const Context& ctx, std::string_view path) override;
  Error Rename(const Context& ctx, std::string_view oldpath, std::string_view newpath) override;
  Result<vfs::Usage> Usage(const Context& ctx) override;
  Error SetModTime(const Context& ctx, std::string_view path, Time mod_time) override;
  Error SetMode(const Context& ctx, std::string_view path, uint32_t perm) override;
};

// Read-only synthetic files at the root of another FS (the volume icon files).
// A synthetic name hides a real root entry of the same name; it cannot be
// written, truncated, removed, renamed onto or away, or given a time or a
// mode (ErrPermission). Mkdir and Usage are the inner FS's.
class Overlay : public FS {
 public:
  // `files` maps root-level names to their bytes; `mod` is every synthetic file's ModTime.
  Overlay(std::shared_ptr<FS> fs, std::vector<std::pair<std::string, std::string>> files, Time mod);

  std::shared_ptr<FS> fs;

  Result<Info> Stat(const Context& ctx, std::string_view path) override;
  Result<std::vector<Info>> ReadDir(const Context& ctx, std::string_view path) override;
  Result<std::unique_ptr<File>> OpenFile(const Context& ctx, std::string_view path, int flags) override;
  Error Mkdir(const Context& ctx, std::string_view path) override;
  Error Remove(const Context& ctx, std::string_view path) override;
  Error Rename(const Context& ctx, std::string_view oldpath, std::string_view newpath) override;
  Result<vfs::Usage> Usage(const Context& ctx) override;
  Error SetModTime(const Context& ctx, std::string_view path, Time mod_time) override;
  Error SetMode(const Context& ctx, std::string_view path, uint32_t perm) override;

 private:
  using Bytes = std::shared_ptr<const std::string>;
  // The synthetic file at `path`, or nullptr.
  const Bytes* Synthetic(std::string_view path) const;
  Info Record(const std::string& name, const Bytes& data) const;

  std::map<std::string, Bytes, std::less<>> files_;  // fixed once made
  Time mod_;
};

// An Overlay whose synthetic files carry the current time.
std::shared_ptr<Overlay> NewOverlay(std::shared_ptr<FS> fs, std::vector<std::pair<std::string, std::string>> files);

}  // namespace velmora::vfs
