/*
 * Resolves cleaned paths to nodes of an in-memory tree and keeps `used` equal to the bytes of its
 * linked files. Assign, Resize and Write share one order: note the old length, ask Room, raise the
 * version, change the bytes, then let Account add the difference. Nothing here locks `mu`, so
 * holding it is the caller's job.
 */
#include "tree.h"

#include <limits>
#include <new>
#include <stdexcept>

namespace velmora::memvfs {

vfs::Info Node::Record() const {
  vfs::Info info;
  info.name = name;
  info.size = dir ? 0 : data.size();
  info.mode = dir ? (vfs::kModeDir | perm) : perm;
  info.mod_time = mod_time;
  info.change_time = change_time;
  info.id = id;
  return info;
}

// The node is not attached to a folder here; the caller puts it in a children map.
std::shared_ptr<Node> FS::Tree::Make(std::string name, bool dir) {
  auto n = std::make_shared<Node>();
  n->name = std::move(name);
  n->dir = dir;
  n->perm = dir ? 0755 : 0644;
  n->mod_time = n->change_time = std::chrono::system_clock::now();
  n->id = "mem-" + std::to_string(++next_id);
  return n;
}

// The empty path gives the root. For "a/b" the loop looks up "a" (i=0, j=1), then "b" (i=2, j=3),
// and stops at i=4.
Result<std::shared_ptr<Node>> FS::Tree::Lookup(std::string_view path) const {
  std::shared_ptr<Node> cur = root;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (!cur->dir) return vfs::ErrNotDir;
    auto it = cur->children.find(path.substr(i, j - i));
    if (it == cur->children.end()) return vfs::ErrNotExist;
    cur = it->second;
    i = j + 1;
  }
  return cur;
}

Result<FS::Tree::Parent> FS::Tree::ParentOf(std::string_view path) const {
  auto [dir, name] = vfs::Split(path);
  // Only the root has an empty final name, and it has no parent. Whether the final name exists is
  // not checked.
  if (name.empty()) return vfs::ErrInvalid;
  auto n = Lookup(dir);
  if (!n.ok()) return n.error();
  if (!(*n)->dir) return vfs::ErrNotDir;
  return Parent{n->get(), std::move(name)};
}

Error FS::Tree::Room(int64_t cur, int64_t size) const {
  if (size > total) return vfs::ErrTooLarge;  // no file of the tree can be that large
  // Comparing differences avoids overflow. With total 100 and used 60, growing from 10 to 50 fits,
  // to 51 does not.
  if (size > cur && size - cur > total - used) return vfs::ErrNoSpace;
  return {};
}

void FS::Tree::Account(const Node& file, int64_t before) {
  // A shrink from 10 to 4 adds -6. Unlinked files were already subtracted by Unlink.
  if (file.linked) used += file.data.size() - before;
}

Error FS::Tree::Assign(Node& file, std::string_view bytes) {
  const int64_t before = file.data.size();
  if (Error err = Room(before, static_cast<int64_t>(bytes.size()))) return err;
  ++file.version;
  // Built aside, so a failed copy leaves the old bytes and `used` as they were.
  Data fresh;
  if (!fresh.WriteAt(bytes, 0)) return vfs::ErrNoSpace;  // the machine cannot hold it after all
  file.data = std::move(fresh);
  Account(file, before);
  return {};
}

Error FS::Tree::Resize(Node& file, int64_t size) {
  const int64_t before = file.data.size();
  if (Error err = Room(before, size)) return err;
  ++file.version;
  file.data.Resize(size);  // growth is a hole: nothing to allocate
  Account(file, before);
  return {};
}

Error FS::Tree::Write(Node& file, std::string_view buf, int64_t off) {
  if (off > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(buf.size())) return vfs::ErrTooLarge;
  const int64_t before = file.data.size();
  if (Error err = Room(before, off + static_cast<int64_t>(buf.size()))) return err;
  ++file.version;  // a failed write may still have changed bytes before the old end
  if (!file.data.WriteAt(buf, off)) return vfs::ErrNoSpace;
  Account(file, before);
  return {};
}

void FS::Tree::Unlink(Node& n) {
  // Subtract before clearing `linked`; the flag keeps a second call from subtracting again.
  if (n.linked && !n.dir) used -= n.data.size();
  n.linked = false;
}

}  // namespace velmora::memvfs
