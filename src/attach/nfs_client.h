// A synchronous NFS version 3 client: the MOUNT and NFS procedures the
// attach program uses, each run on a connection of a ConnectionPool (see
// connection.h for the deadlines and retries).
//
// Errors carry the errno a program expects for the NFS status (ENOENT,
// EEXIST, ENOTEMPTY, ESTALE...), so err.Errno() is the reply for FUSE.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "attach/connection.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace velmora::attach {

// A folder listing that does not end: the server repeated a cookie, or sent
// more than ClientConfig::max_folder_entries entries (EIO).
extern const Error ErrEndlessListing;

// The longest symbolic link target, as on a local disk (PATH_MAX less its
// end byte); a longer one fails with ENAMETOOLONG without asking the server,
// which may allow less (NFS3ERR_NAMETOOLONG, ENAMETOOLONG too).
constexpr size_t kMaxLinkTarget = 4095;

// An NFS file handle (opaque bytes).
using Handle = std::string;

// An object found or made in a folder: its handle and attributes.
struct Entry {
  Handle fh;
  fattr3 attr{};
};

// One folder entry of READDIRPLUS; handle and attributes when the server sent them.
struct DirEntry {
  std::string name;
  uint64_t fileid = 0;
  std::optional<Handle> fh;
  std::optional<fattr3> attr;
};

// Attribute changes of SETATTR.
struct AttrChange {
  std::optional<uint32_t> mode, uid, gid;
  std::optional<uint64_t> size;
  enum class TimeHow { kKeep, kServerNow, kClient };
  TimeHow atime = TimeHow::kKeep, mtime = TimeHow::kKeep;
  nfstime3 atime_value{}, mtime_value{};
};

struct FsStat {
  uint64_t total_bytes = 0, free_bytes = 0, avail_bytes = 0;
  uint64_t total_files = 0, free_files = 0, avail_files = 0;
};

// The errno for an NFS status (NFS3ERR_NOENT → ENOENT ...).
int ErrnoOfStatus(int nfsstat3);
// The errno for a MOUNT status (MNT3ERR_NAMETOOLONG → ENAMETOOLONG ...).
int ErrnoOfMountStatus(int mountstat3);

class Client {
 public:
  explicit Client(ClientConfig cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Asks the MOUNT service for the export's root handle, then the root's
  // FSINFO for the transfer sizes. Must succeed before any other call.
  Error Mount(const Cred& cred);
  // Tells the MOUNT service that the export is no longer used (best effort).
  void Unmount(const Cred& cred);

  const Handle& Root() const { return root_; }
  uint32_t ReadSize() const { return rsize_; }
  uint32_t WriteSize() const { return wsize_; }
  // The limit of one call.
  Duration Timeout() const { return cfg_.timeout; }
  // How many connections calls use at most.
  int Connections() const { return cfg_.connections; }

  Result<fattr3> GetAttr(const Cred& c, const Handle& fh);
  Result<fattr3> SetAttrs(const Cred& c, const Handle& fh, const AttrChange& s);
  Result<Entry> Lookup(const Cred& c, const Handle& dir, const std::string& name);
  // The ACCESS3 bits granted out of `want`, with the attributes when the server sent them.
  struct Granted {
    uint32_t bits = 0;
    std::optional<fattr3> attr;
  };
  Result<Granted> Access(const Cred& c, const Handle& fh, uint32_t want);
  Result<std::string> Readlink(const Cred& c, const Handle& fh);

  // Reads up to buf.size() bytes at `off` in pieces of at most ReadSize(),
  // sent together, each reply taken straight into its place in buf; stops
  // early at the end of the file.
  Result<size_t> Read(const Cred& c, const Handle& fh, uint64_t off, std::span<char> buf);
  // Reads up to `size` bytes at `off` in one READ (size at most ReadSize())
  // and gives them to `use` while the reply still holds them, so they are
  // never copied. `use` runs once, only on success, and not again when the
  // call is retried; fewer bytes only at the end of the file.
  using Use = std::function<void(std::span<const char>)>;
  Result<size_t> ReadInPlace(const Cred& c, const Handle& fh, uint64_t off, size_t size, const Use& use);
  // Writes all of buf at `off` (FILE_SYNC) in pieces of at most WriteSize().
  Result<size_t> Write(const Cred& c, const Handle& fh, uint64_t off, std::span<const char> buf);

  Result<Entry> Create(const Cred& c, const Handle& dir, const std::string& name, uint32_t mode,
                       bool exclusive, bool truncate);
  Result<Entry> Mkdir(const Cred& c, const Handle& dir, const std::string& name, uint32_t mode);
  Result<Entry> Symlink(const Cred& c, const Handle& dir, const std::string& name, const std::string& target);
  // A special file: a fifo (NF3FIFO), socket (NF3SOCK) or device node
  // (NF3CHR, NF3BLK with its major and minor numbers).
  Result<Entry> Mknod(const Cred& c, const Handle& dir, const std::string& name, ftype3 type, uint32_t mode,
                      uint32_t major = 0, uint32_t minor = 0);
  Result<fattr3> Link(const Cred& c, const Handle& fh, const Handle& dir, const std::string& name);
  Error Remove(const Cred& c, const Handle& dir, const std::string& name);
  Error Rmdir(const Cred& c, const Handle& dir, const std::string& name);
  Error Rename(const Cred& c, const Handle& from_dir, const std::string& from, const Handle& to_dir,
               const std::string& to);

  // The whole folder, every page of READDIRPLUS; "." and ".." are left out.
  // A server that asks for a page it already sent, or sends more than
  // cfg.max_folder_entries entries, fails it with ErrEndlessListing.
  // `dir_fileid` (optional) receives the folder's own file id when the server sends it.
  Result<std::vector<DirEntry>> ReadDirPlus(const Cred& c, const Handle& dir, uint64_t* dir_fileid = nullptr);
  Result<FsStat> Stat(const Cred& c, const Handle& fh);

 private:
  // The handle and attributes of a new object as the reply gave them.
  struct Made {
    std::optional<Handle> fh;
    std::optional<fattr3> attr;
  };
  // Fills what the reply left out with LOOKUP and GETATTR.
  Result<Entry> Complete(const Cred& c, Result<Made> made, const Handle& dir, const std::string& name);

  ClientConfig cfg_;
  ConnectionPool pool_{cfg_};
  Handle root_;
  uint32_t rsize_ = 64 * 1024;
  uint32_t wsize_ = 64 * 1024;
  uint32_t dsize_ = 64 * 1024;
};

}  // namespace velmora::attach
