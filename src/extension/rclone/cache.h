// The process-wide cache of folder listings from the rclone daemon: a listing
// is answered from memory for 120 s after it was fetched.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "extension/rclone/entry.h"

namespace velmora::extension {

class ListingCache {
 public:
  static constexpr Duration kTTL = std::chrono::seconds(120);
  // More keys than this at a store empty the whole cache first.
  static constexpr size_t kMaxKeys = 200;

  // `now` tells the time (a test's clock; the steady clock by default).
  explicit ListingCache(std::function<Clock::time_point()> now = nullptr);
  ListingCache(const ListingCache&) = delete;
  ListingCache& operator=(const ListingCache&) = delete;

  // The cache of the process, made on first use.
  static ListingCache& Shared();

  // The listing of `path` under `fs` stored less than kTTL ago, else none.
  // An expired listing stays until the cache is emptied.
  std::optional<std::vector<RcloneEntry>> Get(std::string_view fs, std::string_view path) const;
  // Stores a listing now, replacing an earlier one; first empties the cache
  // when it holds more than kMaxKeys listings.
  void Put(std::string_view fs, std::string_view path, std::vector<RcloneEntry> entries);

  size_t Size() const;

 private:
  static std::string Key(std::string_view fs, std::string_view path);
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<Clock::time_point, std::vector<RcloneEntry>>> entries_;
};

}  // namespace velmora::extension
