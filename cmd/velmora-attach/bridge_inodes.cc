// The inode table: every inode the kernel knows and its NFS file handle, kept
// until the kernel forgets the inode.
#include <mutex>
#include <optional>

#include "bridge_internal.h"

namespace velmora::attach {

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

}  // namespace velmora::attach
