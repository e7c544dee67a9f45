// The volume operations of the in-memory tree.
#include "vfs/memvfs/memvfs.h"

#include <mutex>

#include "file.h"
#include "tree.h"

namespace velmora::memvfs {

namespace {
vfs::Time Now() { return std::chrono::system_clock::now(); }
// The access mode is a value inside the flags, so it is masked out and compared whole rather than
// tested bit by bit.
bool Writable(int flags) {
  int mode = flags & vfs::kAccessMask;
  return mode == vfs::kWriteOnly || mode == vfs::kReadWrite;
}
}  // namespace

FS::FS(int64_t total) : t_(std::make_shared<Tree>()) {
  t_->total = total;
  // The root is made before any other node, which is why it carries the first identifier, mem-1.
  t_->root = t_->Make("", true);
}

FS::~FS() = default;

std::shared_ptr<FS> New(int64_t total) { return std::make_shared<FS>(total); }

Error FS::WriteFile(std::string_view path, std::string_view data) {
  auto [dir, name] = vfs::Split(path);
  if (name.empty()) return vfs::ErrInvalid;
  std::unique_lock lk(t_->mu);
  Node* cur = t_->root.get();
  size_t i = 0;
  // For dir "a/b" the first round takes "a" (i = 0, j = 1) and the second takes "b" (i = 2, j =
  // 3); then i = 4 ends the loop.
  while (i < dir.size()) {  // make the missing folders; their parents keep their times
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    std::string elem = dir.substr(i, j - i);
    auto it = cur->children.find(elem);
    if (it == cur->children.end()) it = cur->children.emplace(elem, t_->Make(elem, true)).first;
    if (!it->second->dir) return vfs::ErrNotDir;
    cur = it->second.get();
    i = j + 1;
  }
  auto it = cur->children.find(name);
  if (it != cur->children.end() && it->second->dir) return vfs::ErrIsDir;
  if (it == cur->children.end()) {
    // Room is asked for before the entry is inserted, so a new file that does not fit leaves no
    // empty file behind.
    if (Error err = t_->Room(0, static_cast<int64_t>(data.size()))) return err;
    it = cur->children.emplace(name, t_->Make(name, false)).first;
  }
  Node& file = *it->second;
  if (Error err = t_->Assign(file, data)) return err;
  file.mod_time = file.change_time = Now();
  return {};
}

Result<vfs::Info> FS::Stat(const Context&, std::string_view path) {
  std::shared_lock lk(t_->mu);
  auto n = t_->Lookup(vfs::Clean(path));
  if (!n.ok()) return n.error();
  return (*n)->Record();
}

Result<std::vector<vfs::Info>> FS::ReadDir(const Context&, std::string_view path) {
  std::shared_lock lk(t_->mu);
  auto n = t_->Lookup(vfs::Clean(path));
  if (!n.ok()) return n.error();
  if (!(*n)->dir) return vfs::ErrNotDir;
  std::vector<vfs::Info> out;
  out.reserve((*n)->children.size());
  for (const auto& [name, child] : (*n)->children) out.push_back(child->Record());  // byte order of name
  return out;
}

Result<std::unique_ptr<vfs::File>> FS::OpenFile(const Context&, std::string_view path, int flags) {
  const std::string p = vfs::Clean(path);
  // Even a plain open takes the exclusive lock, because it may create or truncate. Lookup and
  // insertion share one lock, so two creators cannot both find the name missing.
  std::unique_lock lk(t_->mu);
  auto n = t_->Lookup(p);
  if (!n.ok()) {
    // Only a missing item may lead to creation; other errors, such as a file in the middle of the
    // path, go back as they are.
    if (!Is(n.error(), vfs::ErrNotExist) || !(flags & vfs::kCreate)) return n.error();
    auto parent = t_->ParentOf(p);
    if (!parent.ok()) return parent.error();
    n = parent->dir->children.emplace(parent->name, t_->Make(parent->name, false)).first->second;
    parent->dir->mod_time = parent->dir->change_time = Now();
  } else if ((*n)->dir) {
    return vfs::ErrIsDir;
  } else if ((flags & vfs::kCreate) && (flags & vfs::kExclusive)) {
    return vfs::ErrExist;
  }
  const bool write = Writable(flags);
  if (write && (flags & vfs::kTruncate)) {
    (void)t_->Resize(**n, 0);  // shrinking cannot fail
    (*n)->mod_time = (*n)->change_time = Now();
  }
  // The handle shares ownership of both tree and node, so it works on after a removal and after
  // the FS itself is gone.
  return std::unique_ptr<vfs::File>(std::make_unique<File>(t_, *n, write));
}

Error FS::Mkdir(const Context&, std::string_view path) {
  const std::string p = vfs::Clean(path);
  // The root has no parent entry to look up, so it is answered here as already existing.
  if (p.empty()) return vfs::ErrExist;
  std::unique_lock lk(t_->mu);
  auto parent = t_->ParentOf(p);
  if (!parent.ok()) return parent.error();
  if (parent->dir->children.contains(parent->name)) return vfs::ErrExist;
  parent->dir->children.emplace(parent->name, t_->Make(parent->name, true));
  parent->dir->mod_time = parent->dir->change_time = Now();
  return {};
}

Error FS::Remove(const Context&, std::string_view path) {
  std::unique_lock lk(t_->mu);
  auto parent = t_->ParentOf(vfs::Clean(path));
  if (!parent.ok()) return parent.error();
  auto it = parent->dir->children.find(parent->name);
  if (it == parent->dir->children.end()) return vfs::ErrNotExist;
  if (it->second->dir && !it->second->children.empty()) return vfs::ErrNotEmpty;
  // Unlink needs the node alive, so it runs before the erase, which may drop the last reference.
  t_->Unlink(*it->second);
  parent->dir->children.erase(it);
  parent->dir->mod_time = parent->dir->change_time = Now();
  return {};
}

Error FS::Rename(const Context&, std::string_view oldpath, std::string_view newpath) {
  const std::string from = vfs::Clean(oldpath);
  const std::string to = vfs::Clean(newpath);
  std::unique_lock lk(t_->mu);
  auto src = t_->ParentOf(from);
  if (!src.ok()) return src.error();
  auto it = src->dir->children.find(src->name);
  if (it == src->dir->children.end()) return vfs::ErrNotExist;
  // This extra reference keeps the node alive between its erase from the old folder and its
  // insertion into the new one.
  std::shared_ptr<Node> node = it->second;
  // The added slashes make whole names compare: "Empty2/" does not start with "Empty/", but
  // "Marketing/Brand/x/" does start with "Marketing/".
  if (node->dir && (to + "/").starts_with(from + "/")) return vfs::ErrInvalid;  // onto or into itself
  auto dst = t_->ParentOf(to);
  if (!dst.ok()) return dst.error();
  auto taken = dst->dir->children.find(dst->name);
  // A file renamed onto itself finds its own node here and must not be unlinked as if it were
  // replaced.
  if (taken != dst->dir->children.end() && taken->second != node) {
    const Node& existing = *taken->second;
    if (existing.dir != node->dir) return existing.dir ? vfs::ErrIsDir : vfs::ErrNotDir;
    if (existing.dir && !existing.children.empty()) return vfs::ErrNotEmpty;
    t_->Unlink(*taken->second);  // an existing file or empty folder is replaced
  }
  // The old entry goes first: when both paths are the same, erasing after the insertion would
  // remove the entry just stored.
  src->dir->children.erase(it);
  node->name = dst->name;
  dst->dir->children.insert_or_assign(dst->name, node);
  const vfs::Time now = Now();
  src->dir->mod_time = src->dir->change_time = now;
  dst->dir->mod_time = dst->dir->change_time = now;
  // Only the change time moves, since a rename leaves the node's bytes, and so its modification
  // time, alone.
  node->change_time = now;
  return {};
}

Error FS::SetModTime(const Context&, std::string_view path, vfs::Time mod_time) {
  std::unique_lock lk(t_->mu);
  auto n = t_->Lookup(vfs::Clean(path));
  if (!n.ok()) return n.error();
  (*n)->mod_time = mod_time;
  (*n)->change_time = Now();
  return {};
}

Error FS::SetMode(const Context&, std::string_view path, uint32_t perm) {
  // The mask drops bits outside the permission and special sets, so a caller cannot alter the
  // item's kind: 017700 on a folder is kept as 07700.
  std::unique_lock lk(t_->mu);
  auto n = t_->Lookup(vfs::Clean(path));
  if (!n.ok()) return n.error();
  (*n)->perm = perm & (vfs::kModePerm | vfs::kModeSpecial);
  (*n)->change_time = Now();
  return {};
}

Result<vfs::Usage> FS::Usage(const Context&) {
  // All three numbers are read under one lock, so free always matches the total and used returned
  // with it.
  std::shared_lock lk(t_->mu);
  return vfs::Usage{t_->total, t_->used, t_->total - t_->used};
}

}  // namespace velmora::memvfs
