// Handlers: what the server asks about mounts, file handles and FSSTAT.
//
// A handler stack is built from the no-authentication handler (accepts every
// mount and serves one file system) wrapped in the caching handler (maps
// handles to paths with a bounded LRU table). A program may wrap the stack
// once more to answer FSSTAT itself.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "nfs/fs.h"

namespace velmora::nfs {

// A client's MOUNT call.
struct ClientMountRequest {
  std::string dirpath;  // the path the client asked for
  std::string peer;     // "host:port" of the client
};

struct ClientMountResponse {
  uint32_t status = 0;  // mountstat3
  std::shared_ptr<FileSystem> fs;
  std::vector<uint32_t> flavors;  // accepted RPC authentication flavours
};

struct FsStatInfo {
  uint64_t total_bytes = 0, free_bytes = 0, avail_bytes = 0;
  uint64_t total_files = 0, free_files = 0, avail_files = 0;
  uint32_t invarsec = 0;  // how long the client may keep the answer, seconds
};

// A path as handlers see it: names joined by "/", the root being "".
using HandlePath = std::string;

// A directory listing kept for paged reads, with the handles of its entries.
struct CachedListing {
  Listing entries;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual ClientMountResponse Mount(const Context& ctx, const ClientMountRequest& req) = 0;
  // The file system to apply attribute changes to, or null when it takes none.
  virtual FileSystem* Change(FileSystem& fs) = 0;
  virtual Error FsStat(const Context& ctx, FileSystem& fs, FsStatInfo& out) = 0;
  // The handle of path; a handle never exceeds 64 bytes.
  virtual Result<std::string> ToHandle(const std::shared_ptr<FileSystem>& fs, const HandlePath& path) = 0;
  // The file system and path of a handle; StatusError(NFS3ERR_STALE) or
  // StatusError(NFS3ERR_BADHANDLE) when it names nothing.
  virtual Result<std::pair<std::shared_ptr<FileSystem>, HandlePath>> FromHandle(std::string_view handle) = 0;
  virtual Error InvalidateHandle(FileSystem& fs, std::string_view handle) = 0;
  virtual size_t HandleLimit() const = 0;

  // Keeping handles true as the tree changes (no-ops for handlers without a table).
  virtual void Removed(FileSystem& fs, const HandlePath& path) {}
  virtual void Renamed(FileSystem& fs, const HandlePath& from, const HandlePath& to) {}

  // Directory listings for paged reads: a verifier for a fresh listing, and
  // the listing of a verifier (null when unknown or evicted).
  virtual uint64_t VerifierFor(const HandlePath& path, std::shared_ptr<const CachedListing> listing) { return 0; }
  virtual std::shared_ptr<const CachedListing> DataForVerifier(const HandlePath& path, uint64_t verifier) {
    return nullptr;
  }
};

// Accepts every mount and serves fs; its handles carry the path itself
// (paths longer than a handle fail with NFS3ERR_NAMETOOLONG).
class NullAuthHandler : public Handler {
 public:
  explicit NullAuthHandler(std::shared_ptr<FileSystem> fs) : fs_(std::move(fs)) {}
  ClientMountResponse Mount(const Context& ctx, const ClientMountRequest& req) override;
  FileSystem* Change(FileSystem& fs) override;
  Error FsStat(const Context& ctx, FileSystem& fs, FsStatInfo& out) override;
  Result<std::string> ToHandle(const std::shared_ptr<FileSystem>& fs, const HandlePath& path) override;
  Result<std::pair<std::shared_ptr<FileSystem>, HandlePath>> FromHandle(std::string_view handle) override;
  Error InvalidateHandle(FileSystem& fs, std::string_view handle) override;
  size_t HandleLimit() const override;

 private:
  std::shared_ptr<FileSystem> fs_;
};

// Maps 16-byte handles to paths and back in a table of at most handle_limit
// entries (least recently used evicted; the root is kept), and keeps up to
// verifier_limit directory listings (and a bounded number of their entries)
// for paged directory reads. Handles of another server instance are stale.
class CachingHandler : public Handler {
 public:
  CachingHandler(std::shared_ptr<Handler> inner, size_t handle_limit, size_t verifier_limit);

  ClientMountResponse Mount(const Context& ctx, const ClientMountRequest& req) override;
  FileSystem* Change(FileSystem& fs) override;
  Error FsStat(const Context& ctx, FileSystem& fs, FsStatInfo& out) override;
  Result<std::string> ToHandle(const std::shared_ptr<FileSystem>& fs, const HandlePath& path) override;
  Result<std::pair<std::shared_ptr<FileSystem>, HandlePath>> FromHandle(std::string_view handle) override;
  Error InvalidateHandle(FileSystem& fs, std::string_view handle) override;
  size_t HandleLimit() const override;
  void Removed(FileSystem& fs, const HandlePath& path) override;
  void Renamed(FileSystem& fs, const HandlePath& from, const HandlePath& to) override;
  uint64_t VerifierFor(const HandlePath& path, std::shared_ptr<const CachedListing> listing) override;
  std::shared_ptr<const CachedListing> DataForVerifier(const HandlePath& path, uint64_t verifier) override;

  // The most directory entries kept over all listings, and the most listings
  // kept of one folder (a client that starts over gets a new one; an older
  // verifier still works, by listing the folder again).
  static constexpr size_t kListingEntryLimit = 1 << 20;
  static constexpr size_t kListingsPerFolder = 4;

  size_t HandleCount() const;

 private:
  struct Entry {
    HandlePath path;
    std::shared_ptr<FileSystem> fs;
    std::list<uint64_t>::iterator lru;
  };
  struct Verifier {
    HandlePath path;
    std::shared_ptr<const CachedListing> listing;
    std::list<uint64_t>::iterator lru;
  };
  std::string Encode(uint64_t id) const;
  void Drop(uint64_t id);  // mu_ held
  void DropSubtree(const HandlePath& path);  // mu_ held

  std::shared_ptr<Handler> inner_;
  size_t handle_limit_, verifier_limit_;
  uint64_t instance_;

  mutable std::mutex mu_;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, Entry> by_id_;
  std::map<HandlePath, uint64_t, std::less<>> by_path_;
  std::list<uint64_t> lru_;  // front: most recently used

  std::mutex vmu_;
  uint64_t next_verifier_ = 1;
  std::unordered_map<uint64_t, Verifier> verifiers_;
  std::list<uint64_t> vlru_;
  std::unordered_map<HandlePath, std::vector<uint64_t>> by_dir_;  // a folder's verifiers, oldest first
  size_t listed_entries_ = 0;
  void DropVerifier(uint64_t v);  // vmu_ held
};

}  // namespace velmora::nfs
