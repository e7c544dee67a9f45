#include "vfs/memvfs/data.h"

#include <algorithm>
#include <cstring>

namespace velmora::memvfs {

size_t Data::ReadAt(std::span<char> buf, int64_t off) const {
  if (off < 0 || off >= size_) return 0;
  const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - off));
  size_t done = 0;
  while (done < n) {
    const int64_t pos = off + static_cast<int64_t>(done);
    const int64_t idx = pos / kChunk;
    const auto in = static_cast<size_t>(pos % kChunk);
    const size_t take = std::min(n - done, static_cast<size_t>(kChunk) - in);
    size_t copied = 0;
    if (auto it = chunks_.find(idx); it != chunks_.end() && in < it->second.size()) {
      copied = std::min(take, it->second.size() - in);
      std::memcpy(buf.data() + done, it->second.data() + in, copied);
    }
    std::memset(buf.data() + done + copied, 0, take - copied);  // a hole, or past the written prefix
    done += take;
  }
  return n;
}

void Data::WriteAt(std::string_view buf, int64_t off) {
  const int64_t before = size_;
  try {
    size_t done = 0;
    while (done < buf.size()) {
      const int64_t pos = off + static_cast<int64_t>(done);
      const auto in = static_cast<size_t>(pos % kChunk);
      const size_t take = std::min(buf.size() - done, static_cast<size_t>(kChunk) - in);
      std::string& chunk = chunks_[pos / kChunk];
      if (chunk.size() < in + take && chunk.capacity() < in + take) {
        // Grow geometrically, but never past one chunk.
        chunk.reserve(std::min<size_t>(kChunk, std::max(in + take, 2 * chunk.capacity())));
      }
      if (chunk.size() < in) chunk.resize(in);  // zero bytes up to the write
      const size_t overlap = std::min(take, chunk.size() - in);
      std::memcpy(chunk.data() + in, buf.data() + done, overlap);
      chunk.append(buf.data() + done + overlap, take - overlap);
      done += take;
    }
    size_ = std::max(size_, off + static_cast<int64_t>(buf.size()));
  } catch (...) {
    Resize(before);  // drop what landed past the old end (shrinking never allocates)
    throw;
  }
}

void Data::Resize(int64_t n) {
  if (n < size_) {
    // Drop the chunks that start at or past the new end; cut the one that holds it.
    chunks_.erase(chunks_.lower_bound((n + kChunk - 1) / kChunk), chunks_.end());
    if (auto it = chunks_.find(n / kChunk); it != chunks_.end()) {
      const auto keep = static_cast<size_t>(n % kChunk);
      if (it->second.size() > keep) it->second.resize(keep);
      if (it->second.empty()) chunks_.erase(it);
    }
  }
  size_ = n;
}

}  // namespace velmora::memvfs
