/*
 * Implements two handlers: one whose handles spell out the path, and one that wraps another
 * handler and issues table-backed handles instead. The wrapper forwards mounts, attribute targets
 * and FSSTAT to the inner handler but answers handle calls from its own table. Handles live in an
 * id map, a path map and a recency list that must change together under mu_. Directory listings
 * have a similar set under vmu_, and the two locks are never held together.
 */
#include "nfs/handler.h"

#include <sys/random.h>

#include <cstring>

#include "nfs/protocol.h"
#include "nfs/rpc.h"

namespace velmora::nfs {

namespace {

constexpr uint32_t kMountOK = 0;

// Strictly below dir: "a/b" is under "a", but neither "a" itself nor "ab" is.
bool IsUnder(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// Falls back to the clock when the random source doesn't fill all eight bytes, so a restarted
// server still gets a different instance value.
uint64_t RandomInstance() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != sizeof v) v = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  return v;
}

}  // namespace

// ---- NullAuthHandler ----

ClientMountResponse NullAuthHandler::Mount(const Context&, const ClientMountRequest&) {
  return ClientMountResponse{kMountOK, fs_, {rpc::kAuthNone, rpc::kAuthSys}};
}

FileSystem* NullAuthHandler::Change(FileSystem& fs) { return &fs; }

Error NullAuthHandler::FsStat(const Context&, FileSystem&, FsStatInfo& out) {
  out = FsStatInfo{};
  return {};
}

Result<std::string> NullAuthHandler::ToHandle(const std::shared_ptr<FileSystem>&, const HandlePath& path) {
  // The extra one counts the leading "/", which also makes the root's handle "/" rather than
  // empty.
  if (path.size() + 1 > kMaxHandle) return StatusError(kErrNameTooLong);
  return "/" + path;
}

Result<std::pair<std::shared_ptr<FileSystem>, HandlePath>> NullAuthHandler::FromHandle(std::string_view handle) {
  if (handle.empty() || handle[0] != '/') return StatusError(kErrBadHandle);
  return std::pair{fs_, HandlePath(handle.substr(1))};
}

Error NullAuthHandler::InvalidateHandle(FileSystem&, std::string_view) { return {}; }

size_t NullAuthHandler::HandleLimit() const { return SIZE_MAX; }

// ---- CachingHandler ----

CachingHandler::CachingHandler(std::shared_ptr<Handler> inner, size_t handle_limit, size_t verifier_limit)
    : inner_(std::move(inner)),
      handle_limit_(handle_limit < 1 ? 1 : handle_limit),
      verifier_limit_(verifier_limit < 1 ? 1 : verifier_limit),
      instance_(RandomInstance()) {}

ClientMountResponse CachingHandler::Mount(const Context& ctx, const ClientMountRequest& req) { return inner_->Mount(ctx, req); }
FileSystem* CachingHandler::Change(FileSystem& fs) { return inner_->Change(fs); }
Error CachingHandler::FsStat(const Context& ctx, FileSystem& fs, FsStatInfo& out) {
  return inner_->FsStat(ctx, fs, out);
}
size_t CachingHandler::HandleLimit() const { return handle_limit_; }

// Bytes 0-7 hold the instance and 8-15 the id, in host byte order; FromHandle reads them back the
// same way.
std::string CachingHandler::Encode(uint64_t id) const {
  std::string h(16, '\0');
  std::memcpy(h.data(), &instance_, 8);
  std::memcpy(h.data() + 8, &id, 8);
  return h;
}

// A known path gets its existing id again and becomes most recent, so repeated lookups yield the
// same handle. Ids only count up and are not reused, so an evicted handle turns stale instead of
// naming another file.
Result<std::string> CachingHandler::ToHandle(const std::shared_ptr<FileSystem>& fs, const HandlePath& path) {
  std::lock_guard lock(mu_);
  if (auto it = by_path_.find(path); it != by_path_.end()) {
    auto& e = by_id_.at(it->second);
    lru_.splice(lru_.begin(), lru_, e.lru);
    return Encode(it->second);
  }
  uint64_t id = next_id_++;
  lru_.push_front(id);
  by_id_.emplace(id, Entry{path, fs, lru_.begin()});
  by_path_.emplace(path, id);
  while (by_id_.size() > handle_limit_) {
    uint64_t victim = lru_.back();
    // Moving the root to the front lets the loop go on to the next oldest entry as its victim.
    if (by_id_.at(victim).path.empty()) {  // the root stays
      lru_.splice(lru_.begin(), lru_, std::prev(lru_.end()));
      if (by_id_.size() == 1) break;
      continue;
    }
    Drop(victim);
  }
  return Encode(id);
}

// A wrong length is a bad handle, while another instance or an unknown id is stale. A hit
// refreshes the entry, so handles in use are evicted last.
Result<std::pair<std::shared_ptr<FileSystem>, HandlePath>> CachingHandler::FromHandle(std::string_view handle) {
  if (handle.size() != 16) return StatusError(kErrBadHandle);
  uint64_t inst, id;
  std::memcpy(&inst, handle.data(), 8);
  std::memcpy(&id, handle.data() + 8, 8);
  if (inst != instance_) return StatusError(kErrStale);
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return StatusError(kErrStale);
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return std::pair{it->second.fs, it->second.path};
}

Error CachingHandler::InvalidateHandle(FileSystem&, std::string_view handle) {
  if (handle.size() != 16) return {};
  uint64_t inst, id;
  std::memcpy(&inst, handle.data(), 8);
  std::memcpy(&id, handle.data() + 8, 8);
  if (inst != instance_) return {};
  std::lock_guard lock(mu_);
  if (by_id_.count(id)) Drop(id);
  return {};
}

// Erases the id entry last, because the list position and the path key are both read from it. The
// id must be present.
void CachingHandler::Drop(uint64_t id) {
  auto it = by_id_.find(id);
  lru_.erase(it->second.lru);
  by_path_.erase(it->second.path);
  by_id_.erase(it);
}

void CachingHandler::DropSubtree(const HandlePath& path) {
  if (path.empty()) return;  // the root is never removed
  if (auto it = by_path_.find(path); it != by_path_.end()) Drop(it->second);
  // Starting at "a/" rather than "a" matters because "a-b" sorts between them and would end the
  // walk before any child was reached.
  std::string prefix = path + "/";
  for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && IsUnder(it->first, path);) {
    uint64_t id = it->second;
    // Advances first, since Drop erases the map node the iterator stands on.
    ++it;
    Drop(id);
  }
}

void CachingHandler::Removed(FileSystem&, const HandlePath& path) {
  std::lock_guard lock(mu_);
  DropSubtree(path);
}

// Ids stay the same and only their paths change, so handles clients already hold follow the file.
// Renaming "a" to "b" turns "a/x" into "b" plus "/x".
void CachingHandler::Renamed(FileSystem&, const HandlePath& from, const HandlePath& to) {
  if (from == to || from.empty()) return;
  std::lock_guard lock(mu_);
  // Has to come before the reinsertion below, as emplace would leave an old entry for the same
  // path in place.
  DropSubtree(to);  // what the rename replaced
  std::vector<std::pair<HandlePath, uint64_t>> moved;
  if (auto it = by_path_.find(from); it != by_path_.end()) {
    moved.emplace_back(to, it->second);
    by_path_.erase(it);
  }
  std::string prefix = from + "/";
  for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && IsUnder(it->first, from);) {
    moved.emplace_back(to + it->first.substr(from.size()), it->second);
    it = by_path_.erase(it);
  }
  // Inserted only after the walk, so new keys can't land in the range being iterated.
  for (auto& [path, id] : moved) {
    by_id_.at(id).path = path;
    by_path_.emplace(path, id);
  }
}

size_t CachingHandler::HandleCount() const {
  std::lock_guard lock(mu_);
  return by_id_.size();
}

// Each call gets a new verifier, even for a folder already listed. The entry count is added before
// the listing pointer is moved away.
uint64_t CachingHandler::VerifierFor(const HandlePath& path, std::shared_ptr<const CachedListing> listing) {
  std::lock_guard lock(vmu_);
  uint64_t v = next_verifier_++;
  listed_entries_ += listing->entries.size();
  vlru_.push_front(v);
  verifiers_.emplace(v, Verifier{path, std::move(listing), vlru_.begin()});
  auto& mine = by_dir_[path];
  mine.push_back(v);
  // Removes the folder's oldest verifier by creation, regardless of how recently it was used; the
  // fifth listing pushes out the first.
  if (mine.size() > kListingsPerFolder) DropVerifier(mine.front());
  // Bounded by count and by the entries held, the newest listing always kept.
  while (verifiers_.size() > 1 && (verifiers_.size() > verifier_limit_ || listed_entries_ > kListingEntryLimit))
    DropVerifier(vlru_.back());
  return v;
}

// Subtracts the listing's entries from the total and removes the folder's record once its last
// verifier goes, so by_dir_ holds no empty vectors.
void CachingHandler::DropVerifier(uint64_t v) {
  auto it = verifiers_.find(v);
  listed_entries_ -= it->second.listing->entries.size();
  vlru_.erase(it->second.lru);
  auto dir = by_dir_.find(it->second.path);
  std::erase(dir->second, v);
  if (dir->second.empty()) by_dir_.erase(dir);
  verifiers_.erase(it);
}

// A verifier counts only for the folder it was issued for. The returned shared pointer keeps the
// listing alive for the caller even if it is evicted meanwhile.
std::shared_ptr<const CachedListing> CachingHandler::DataForVerifier(const HandlePath& path, uint64_t verifier) {
  std::lock_guard lock(vmu_);
  auto it = verifiers_.find(verifier);
  if (it == verifiers_.end() || it->second.path != path) return nullptr;
  vlru_.splice(vlru_.begin(), vlru_, it->second.lru);
  return it->second.listing;
}

}  // namespace velmora::nfs
