// A complete, writable volume file system held in memory: the demo tree.
//
// One reader/writer lock guards the whole tree. Open files hold their node, not
// its path: after a rename or removal they still read and write the same node.
// The tree never grows past its nominal size: a write or truncation that would
// is refused with vfs::ErrNoSpace, or vfs::ErrTooLarge when the file alone
// would be larger than the whole tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "vfs/vfs.h"

namespace velmora::memvfs {

// The nominal size of a tree: 1 TiB.
constexpr int64_t kDefaultTotal = int64_t{1} << 40;

class FS : public vfs::FS {
 public:
  // An empty tree (root "mem-1") of `total` bytes; see New and Demo.
  explicit FS(int64_t total);
  ~FS() override;

  // Stores a file with a copy of `data`, making the missing folders on its path.
  Error WriteFile(std::string_view path, std::string_view data);

  // The volume operations; the context is accepted but nothing here waits.
  Result<vfs::Info> Stat(const Context& ctx, std::string_view path) override;
  Result<std::vector<vfs::Info>> ReadDir(const Context& ctx, std::string_view path) override;
  Result<std::unique_ptr<vfs::File>> OpenFile(const Context& ctx, std::string_view path, int flags) override;
  Error Mkdir(const Context& ctx, std::string_view path) override;
  Error Remove(const Context& ctx, std::string_view path) override;
  Error Rename(const Context& ctx, std::string_view oldpath, std::string_view newpath) override;
  Result<vfs::Usage> Usage(const Context& ctx) override;
  // Stores the time as given (to the nanosecond); a removed file keeps it too.
  Error SetModTime(const Context& ctx, std::string_view path, vfs::Time mod_time) override;
  // Keeps the nine permission bits and the set-user-id, set-group-id and
  // sticky bits; a new folder has 0755, a new file 0644. Every change of
  // bytes, mode, times or name sets the item's change time to now.
  Error SetMode(const Context& ctx, std::string_view path, uint32_t perm) override;

  struct Tree;  // shared with the open files

 private:
  std::shared_ptr<Tree> t_;
};

// An empty file system: a root folder (identifier "mem-1") and, unless given,
// a nominal size of 1 TiB.
std::shared_ptr<FS> New(int64_t total = kDefaultTotal);

// The demo tree: five small text files in six folders, 1 TiB nominal size.
std::shared_ptr<FS> Demo();

}  // namespace velmora::memvfs
