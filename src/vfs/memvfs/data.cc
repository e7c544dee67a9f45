#include "data.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace velmora::memvfs {

namespace {

constexpr size_t kBlockBytes = static_cast<size_t>(Data::kBlock);

// The process's block store: slots of kBlock in one in-memory file. A slot
// given back has no pages left, so a slot taken reads as zeros.
class Store {
 public:
  Store() : fd_(::memfd_create("velmora-memvfs", MFD_CLOEXEC)) {}

  // A free slot; -1 when the store could not be made.
  int64_t Take() {
    if (fd_ < 0) return -1;
    std::lock_guard lock(mu_);
    if (free_.empty()) return next_++;
    int64_t slot = free_.back();
    free_.pop_back();
    return slot;
  }
  void Give(int64_t slot) {
    Clear(slot, 0, kBlockBytes);
    std::lock_guard lock(mu_);
    free_.push_back(slot);
  }
  // Hands back the pages of [from, to) in a slot; the range reads as zeros.
  void Clear(int64_t slot, size_t from, size_t to) const {
    if (to > from)
      ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, Offset(slot, from), static_cast<off_t>(to - from));
  }
  // Writes all of buf at `in` in a slot; false when memory runs out.
  bool Write(int64_t slot, size_t in, const char* buf, size_t n) const {
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::pwrite(fd_, buf + done, n - done, Offset(slot, in + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    return true;
  }
  // Reads n bytes at `in` in a slot (zeros past what the file holds).
  void Read(int64_t slot, size_t in, char* buf, size_t n) const {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, buf + done, n - done, Offset(slot, in + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    std::memset(buf + done, 0, n - done);
  }
  // Bytes of a slot held in memory.
  int64_t Held(int64_t slot) const {
    int64_t total = 0;
    off_t pos = Offset(slot, 0);
    const off_t end = Offset(slot, kBlockBytes);
    while (pos < end) {
      off_t data = ::lseek(fd_, pos, SEEK_DATA);
      if (data < 0 || data >= end) break;
      off_t hole = std::min(::lseek(fd_, data, SEEK_HOLE), end);
      if (hole <= data) break;
      total += hole - data;
      pos = hole;
    }
    return total;
  }

 private:
  static off_t Offset(int64_t slot, size_t in) { return static_cast<off_t>(slot * Data::kBlock + in); }

  int fd_;
  std::mutex mu_;
  std::vector<int64_t> free_;
  int64_t next_ = 0;
};

Store& TheStore() {
  static auto* s = new Store;  // outlives every file
  return *s;
}

}  // namespace

Data::Block::Block(Block&& o) noexcept
    : p(std::exchange(o.p, nullptr)), slot(std::exchange(o.slot, -1)), cap(std::exchange(o.cap, 0)),
      filled(std::exchange(o.filled, 0)), kind(std::exchange(o.kind, Kind::kNone)) {}

Data::Block& Data::Block::operator=(Block&& o) noexcept {
  if (this != &o) {
    Block gone(std::move(*this));
    p = std::exchange(o.p, nullptr);
    slot = std::exchange(o.slot, -1);
    cap = std::exchange(o.cap, 0);
    filled = std::exchange(o.filled, 0);
    kind = std::exchange(o.kind, Kind::kNone);
  }
  return *this;
}

Data::Block::~Block() {
  if (kind == Kind::kHeap) delete[] p;
  else if (kind == Kind::kStored) TheStore().Give(slot);
}

bool Data::Grow(Block& b, size_t end) {
  Block grown;
  if (end <= kSmall) {
    // Grow geometrically on the heap, but never past kSmall.
    const size_t cap = std::min(kSmall, std::max(end, 2 * b.cap));
    grown.p = new (std::nothrow) char[cap];
    if (!grown.p) return false;
    grown.kind = Kind::kHeap;
    grown.cap = cap;
    if (b.filled) std::memcpy(grown.p, b.p, b.filled);
  } else {
    const int64_t slot = TheStore().Take();
    if (slot < 0) return false;
    grown.slot = slot;
    grown.kind = Kind::kStored;
    grown.cap = kBlockBytes;
    if (b.filled && !TheStore().Write(grown.slot, 0, b.p, b.filled)) return false;  // `grown` gives the slot back
  }
  grown.filled = b.filled;
  b = std::move(grown);
  return true;
}

size_t Data::ReadAt(std::span<char> buf, int64_t off) const {
  if (off < 0 || off >= size_) return 0;
  const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - off));
  size_t done = 0;
  while (done < n) {
    const int64_t pos = off + static_cast<int64_t>(done);
    const auto in = static_cast<size_t>(pos % kBlock);
    const size_t take = std::min(n - done, kBlockBytes - in);
    size_t copied = 0;
    if (auto it = blocks_.find(pos / kBlock); it != blocks_.end() && in < it->second.filled) {
      const Block& b = it->second;
      copied = std::min(take, b.filled - in);
      if (b.kind == Kind::kHeap) std::memcpy(buf.data() + done, b.p + in, copied);
      else TheStore().Read(b.slot, in, buf.data() + done, copied);
    }
    std::memset(buf.data() + done + copied, 0, take - copied);  // a hole, or past the written prefix
    done += take;
  }
  return n;
}

bool Data::WriteAt(std::string_view buf, int64_t off) {
  const int64_t before = size_;
  size_t done = 0;
  while (done < buf.size()) {
    const int64_t pos = off + static_cast<int64_t>(done);
    const auto in = static_cast<size_t>(pos % kBlock);
    const size_t take = std::min(buf.size() - done, kBlockBytes - in);
    const size_t end = in + take;
    auto [it, fresh] = blocks_.try_emplace(pos / kBlock);
    Block& b = it->second;
    bool stored = end <= b.cap || Grow(b, end);
    if (stored && b.kind == Kind::kStored) {
      stored = TheStore().Write(b.slot, in, buf.data() + done, take);
      if (!stored) TheStore().Clear(b.slot, std::max(in, b.filled), end);  // past the prefix stays zeros
    } else if (stored) {
      if (b.filled < in) std::memset(b.p + b.filled, 0, in - b.filled);  // the gap
      std::memcpy(b.p + in, buf.data() + done, take);
    }
    if (!stored) {
      if (fresh) blocks_.erase(it);
      Resize(before);  // drop what landed past the old end (shrinking never allocates)
      return false;
    }
    b.filled = std::max(b.filled, end);
    done += take;
  }
  size_ = std::max(size_, off + static_cast<int64_t>(buf.size()));
  return true;
}

void Data::Resize(int64_t n) {
  if (n < size_) {
    // Drop the blocks that start at or past the new end; cut the one that holds it.
    blocks_.erase(blocks_.lower_bound((n + kBlock - 1) / kBlock), blocks_.end());
    if (auto it = blocks_.find(n / kBlock); it != blocks_.end()) {
      Block& b = it->second;
      const auto keep = static_cast<size_t>(n % kBlock);
      if (b.kind == Kind::kStored) TheStore().Clear(b.slot, keep, b.filled);  // reads as zeros again
      b.filled = std::min(b.filled, keep);
      if (b.filled == 0) blocks_.erase(it);
    }
  }
  size_ = n;
}

Data::Kind Data::KindOf(int64_t block) const {
  auto it = blocks_.find(block);
  return it == blocks_.end() ? Kind::kNone : it->second.kind;
}

int64_t Data::Resident() const {
  int64_t total = 0;
  for (const auto& [idx, b] : blocks_)
    total += b.kind == Kind::kHeap ? static_cast<int64_t>(b.cap) : TheStore().Held(b.slot);
  return total;
}

}  // namespace velmora::memvfs
