/*
 * Shares open files between calls through a map from path to slot, guarded by mu_. Get looks there
 * first, opens outside the lock on a miss, then looks again before inserting. drops_ links it to
 * Drop: if the count moved during the open, the file is handed out but not kept. Files leaving the
 * map are gathered in a local container that outlives the lock, so a slow close does not hold up
 * other calls.
 */
#include "nfs/open_files.h"

#include <vector>

namespace velmora::nfs {

Result<std::shared_ptr<KeptFile>> OpenFiles::Get(FileSystem& fs, const HandlePath& path, bool write) {
  uint64_t drops;
  {
    std::lock_guard lock(mu_);
    // A writable file also serves reads, but a read-only one cannot serve a write; the new
    // writable file then replaces it in Insert.
    if (auto it = slots_.find(path); it != slots_.end() && (!write || it->second.file->Writable())) {
      it->second.used = Clock::now();
      return it->second.file;
    }
    drops = drops_;
  }
  auto f = fs.OpenFile(path, OpenMode{.write = write});
  if (!f) return f.error();
  auto kept = std::make_shared<KeptFile>(std::move(*f), write);
  std::vector<std::shared_ptr<KeptFile>> gone;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(path); it != slots_.end() && (!write || it->second.file->Writable())) {
      // Another call opened it meanwhile: use that one, close ours.
      gone.push_back(std::move(kept));
      it->second.used = Clock::now();
      return it->second.file;
    }
    // A remove, rename or truncation meanwhile may have replaced what was
    // opened: it serves this call only.
    if (drops != drops_) return kept;
    Insert(path, kept, gone);
  }
  return kept;
}

void OpenFiles::Put(const HandlePath& path, FilePtr f, bool writable) {
  std::vector<std::shared_ptr<KeptFile>> gone;
  auto kept = std::make_shared<KeptFile>(std::move(f), writable);
  // Declared after gone, so the lock is released before gone is destroyed and closes its files.
  std::lock_guard lock(mu_);
  Insert(path, std::move(kept), gone);
}

// The caller must hold mu_ and destroy gone only after releasing it.
void OpenFiles::Insert(const HandlePath& path, std::shared_ptr<KeptFile> f,
                       std::vector<std::shared_ptr<KeptFile>>& gone) {
  auto& slot = slots_[path];
  if (slot.file) gone.push_back(std::move(slot.file));
  slot.file = std::move(f);
  slot.used = Clock::now();
  if (slots_.size() <= max_) return;
  // Too many: close the least recently used one.
  auto oldest = slots_.end();
  // The slot just filled is skipped, so the new file is never the one evicted, even with a limit
  // of 0. One eviction is enough, as a call adds at most one slot.
  for (auto it = slots_.begin(); it != slots_.end(); ++it)
    if (it->first != path && (oldest == slots_.end() || it->second.used < oldest->second.used)) oldest = it;
  if (oldest != slots_.end()) {
    gone.push_back(std::move(oldest->second.file));
    slots_.erase(oldest);
  }
}

void OpenFiles::Drop(const HandlePath& path) {
  std::vector<std::shared_ptr<KeptFile>> gone;
  std::lock_guard lock(mu_);
  // Counted even when no slot matches, because a file still being opened in Get has no slot yet.
  ++drops_;
  for (auto it = slots_.begin(); it != slots_.end();) {
    const auto& p = it->first;
    // Dropping "a" takes "a" and "a/b" but not "ab"; an empty path is the root and takes
    // everything.
    bool under = p == path || path.empty() ||
                 (p.size() > path.size() && p.starts_with(path) && p[path.size()] == '/');
    if (under) {
      gone.push_back(std::move(it->second.file));
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

void OpenFiles::Sweep() {
  std::vector<std::shared_ptr<KeptFile>> gone;
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  for (auto it = slots_.begin(); it != slots_.end();) {
    // Get and Insert renew the time of use, so only files not asked for during the whole idle time
    // go.
    if (now - it->second.used >= idle_) {
      gone.push_back(std::move(it->second.file));
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

void OpenFiles::Clear() {
  std::unordered_map<HandlePath, Slot> gone;
  std::lock_guard lock(mu_);
  gone.swap(slots_);
}

size_t OpenFiles::Size() {
  std::lock_guard lock(mu_);
  return slots_.size();
}

}  // namespace velmora::nfs
