/*
 * Keeps folder listings in one mutex-guarded map, each with the time it was stored. Get and Put
 * build the same key and read the clock before they lock, so the clock function never runs under
 * the mutex.
 */
#include "extension/rclone/cache.h"

namespace velmora::extension {

ListingCache::ListingCache(std::function<Clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return Clock::now(); }) {}

ListingCache& ListingCache::Shared() {
  static ListingCache* cache = new ListingCache();  // lives as long as the process
  return *cache;
}

std::string ListingCache::Key(std::string_view fs, std::string_view path) {
  std::string key(fs);
  // Without the separator, "r:a" with "b" and "r:" with "ab" would share a key.
  key += '\0';
  key += path;
  return key;
}

std::optional<std::vector<RcloneEntry>> ListingCache::Get(std::string_view fs, std::string_view path) const {
  const std::string key = Key(fs, path);
  const Clock::time_point now = now_();
  std::lock_guard l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now - it->second.first >= kTTL) return std::nullopt;
  return it->second.second;
}

void ListingCache::Put(std::string_view fs, std::string_view path, std::vector<RcloneEntry> entries) {
  std::string key = Key(fs, path);
  const Clock::time_point now = now_();
  std::lock_guard l(mu_);
  // Tested before the insert, so the map can reach 201 keys; the next store then leaves just its
  // own.
  if (entries_.size() > kMaxKeys) entries_.clear();
  entries_[std::move(key)] = {now, std::move(entries)};
}

size_t ListingCache::Size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

}  // namespace velmora::extension
