// Open files: how many opens each has, the version of its cached pages, and
// the read-ahead windows of its readers.
#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "bridge_internal.h"

namespace velmora::attach {

// Counts one more open of the file; the first one creates its entry in open_. Each call needs a
// matching Closed, or IsOpen and AnyOpen go on reporting the file as open.
void Bridge::Opened(const Handle& fh) {
  std::lock_guard lk(mu_);
  open_[fh].count++;
}

// Undoes one Opened. Only the close that brings the count to zero removes the entry and hands over
// its hidden list: after two opens, the first close returns an empty list and the second the real
// one. An unknown handle also gives an empty list.
std::vector<Bridge::Hidden> Bridge::Closed(const Handle& fh) {
  std::lock_guard lk(mu_);
  auto it = open_.find(fh);
  if (it == open_.end() || --it->second.count > 0) return {};
  std::vector<Hidden> hidden = std::move(it->second.hidden);
  open_.erase(it);
  return hidden;
}

// Returns null when the kernel reads ahead itself, when the attributes are missing, or when this
// is not a regular file. Otherwise the reader stays registered until DropReader deletes it.
Bridge::Reader* Bridge::NewReader(const Handle& fh, const Cred& cred, const std::optional<fattr3>& attr) {
  if (kernel_read_ahead_ || !attr || attr->type != NF3REG) return nullptr;
  // READs ahead share the pool with every other call: one connection stays free for those.
  const int max_running = std::max(1, client_.Connections() - 1);
  // Captures copies of the handle and credentials, because the ReadAhead keeps calling this after
  // NewReader has returned.
  auto fetch = [this, fh, cred = cred.Kept()](uint64_t off, std::span<char> buf, const ReadAhead::GaveUp& gave_up) {
    Cred c = cred;
    c.interrupted = gave_up;
    return client_.Read(c, fh, off, buf);
  };
  auto* r = new Reader{fh, std::make_unique<ReadAhead>(fetch, attr->size, ahead_running_, max_running)};
  std::lock_guard lk(mu_);
  readers_.emplace(fh, r);
  return r;
}

// Takes the reader out of the map before deleting it, so that Changed, walking the map under the
// same lock, cannot reach a deleted one.
void Bridge::DropReader(Reader* r) {
  {
    std::lock_guard lk(mu_);
    auto [from, to] = readers_.equal_range(r->fh);
    for (auto it = from; it != to; ++it) {
      if (it->second == r) {
        readers_.erase(it);
        break;
      }
    }
  }
  delete r;
}

void Bridge::Changed(const Handle& fh) {
  std::lock_guard lk(mu_);
  auto [from, to] = readers_.equal_range(fh);
  for (auto it = from; it != to; ++it) it->second->ahead->Invalidate();
}

bool Bridge::IsOpen(const Handle& fh) {
  std::lock_guard lk(mu_);
  return open_.count(fh) != 0;
}

bool Bridge::AnyOpen() {
  std::lock_guard lk(mu_);
  return !open_.empty();
}

// True only if size, mtime and ctime all equal those of the previous call. The first call for a
// handle returns false, and every call records the version it was given.
bool Bridge::KeepCache(const Handle& fh, const fattr3& attr) {
  Version now{attr.size, attr.mtime, attr.ctime};
  std::lock_guard lk(mu_);
  auto [it, added] = cached_.try_emplace(fh, now);
  if (added) return false;
  bool same = it->second == now;
  it->second = now;
  return same;
}

void Bridge::DropCache(const Handle& fh) {
  std::lock_guard lk(mu_);
  cached_.erase(fh);
}

}  // namespace velmora::attach
