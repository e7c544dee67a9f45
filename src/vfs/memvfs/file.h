// An open file of the in-memory tree (internal): it holds its node, so it
// keeps reading and writing the same bytes after a rename or removal.
#pragma once

#include <memory>

#include "tree.h"

namespace velmora::memvfs {

class File : public vfs::File {
 public:
  File(std::shared_ptr<FS::Tree> t, std::shared_ptr<Node> n, bool write)
      : t_(std::move(t)), n_(std::move(n)), write_(write) {}

  vfs::IoResult ReadAt(std::span<char> buf, int64_t off) override;
  vfs::IoResult WriteAt(std::span<const char> buf, int64_t off) override;
  Error Truncate(int64_t size) override;
  Result<vfs::Info> Stat() override;
  Error Close() override { return {}; }
  // The node's version: every change through any open file or the tree raises it.
  std::optional<uint64_t> Version() override { return n_->version.load(); }

 private:
  std::shared_ptr<FS::Tree> t_;
  std::shared_ptr<Node> n_;
  bool write_;  // opened write-only or read-write
};

}  // namespace velmora::memvfs
