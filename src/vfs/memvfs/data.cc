#include "vfs/memvfs/data.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace velmora::memvfs {

namespace {

constexpr size_t kBlockBytes = static_cast<size_t>(Data::kBlock);

size_t PageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}
size_t PageDown(size_t n) { return n & ~(PageSize() - 1); }
size_t PageUp(size_t n) { return PageDown(n + PageSize() - 1); }

// A zeroed block-sized mapping aligned to the block size (so one huge page can back it).
char* MapBlock(bool dense) {
  void* raw = ::mmap(nullptr, 2 * kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kBlockBytes - 1) & ~(uintptr_t{kBlockBytes} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  if (const uintptr_t tail = start + 2 * kBlockBytes - (aligned + kBlockBytes))
    ::munmap(reinterpret_cast<void*>(aligned + kBlockBytes), tail);
  char* p = reinterpret_cast<char*>(aligned);
  ::madvise(p, kBlockBytes, dense ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);  // advice only: fine if refused
  return p;
}

}  // namespace

Data::Block::Block(Block&& o) noexcept
    : p(std::exchange(o.p, nullptr)), cap(std::exchange(o.cap, 0)), filled(std::exchange(o.filled, 0)),
      kind(std::exchange(o.kind, Kind::kNone)) {}

Data::Block& Data::Block::operator=(Block&& o) noexcept {
  if (this != &o) {
    Block gone(std::move(*this));
    p = std::exchange(o.p, nullptr);
    cap = std::exchange(o.cap, 0);
    filled = std::exchange(o.filled, 0);
    kind = std::exchange(o.kind, Kind::kNone);
  }
  return *this;
}

Data::Block::~Block() {
  if (kind == Kind::kHeap) delete[] p;
  else if (p) ::munmap(p, kBlockBytes);
}

Data::Kind Data::MappedKind(const Block& b, int64_t idx, size_t in, size_t end) const {
  auto prev = blocks_.find(idx - 1);
  const bool follows = prev != blocks_.end() && prev->second.filled == kBlockBytes;
  return in <= b.filled && (end >= kBlockBytes / 2 || follows) ? Kind::kDense : Kind::kSparse;
}

Data::Spares Data::Plan(int64_t off, size_t len) const {
  Spares s;
  const Block none;
  size_t done = 0;
  while (done < len) {
    const int64_t pos = off + static_cast<int64_t>(done);
    const int64_t idx = pos / kBlock;
    const auto in = static_cast<size_t>(pos % kBlock);
    const size_t take = std::min(len - done, kBlockBytes - in);
    auto it = blocks_.find(idx);
    const Block& b = it == blocks_.end() ? none : it->second;
    if (in + take > kSmall && (b.kind == Kind::kNone || b.kind == Kind::kHeap)) {
      // A block mapped in order follows the one before it, which this write fills.
      Kind kind = in <= b.filled && (in + take >= kBlockBytes / 2 || done > 0) ? Kind::kDense
                                                                                : MappedKind(b, idx, in, in + take);
      s.want_.push_back({idx, kind, Block()});
    }
    done += take;
  }
  return s;
}

void Data::Spares::Make() {
  for (Want& w : want_) {
    if (w.block.p) continue;
    w.block.p = MapBlock(w.kind == Kind::kDense);
    w.block.cap = kBlockBytes;
    w.block.kind = w.kind;
    // A dense block is one huge page: fault all of it in. A sparse one gets
    // its pages when written.
    if (w.kind == Kind::kDense && ::madvise(w.block.p, kBlockBytes, MADV_POPULATE_WRITE) != 0 && errno == ENOMEM)
      throw std::bad_alloc();
  }
}

void Data::Grow(Block& b, int64_t idx, size_t in, size_t end, Spares* spares) {
  if (b.kind != Kind::kSparse && b.kind != Kind::kDense && end <= kSmall) {
    // Grow geometrically on the heap, but never past kSmall.
    const size_t cap = std::min(kSmall, std::max(end, 2 * b.cap));
    auto next = std::make_unique_for_overwrite<char[]>(cap);
    if (b.filled) std::memcpy(next.get(), b.p, b.filled);
    Block grown;
    grown.p = next.release();
    grown.cap = cap;
    grown.filled = b.filled;
    grown.kind = Kind::kHeap;
    b = std::move(grown);
    return;
  }
  const Kind kind = MappedKind(b, idx, in, end);
  Block mapped;
  if (spares) {
    for (Spares::Want& w : spares->want_)
      if (w.idx == idx && w.kind == kind && w.block.p) mapped = std::move(w.block);
  }
  if (!mapped.p) {
    mapped.p = MapBlock(kind == Kind::kDense);
    mapped.cap = kBlockBytes;
    mapped.kind = kind;
  }
  mapped.filled = b.filled;
  if (b.filled) std::memcpy(mapped.p, b.p, b.filled);
  b = std::move(mapped);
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
      copied = std::min(take, it->second.filled - in);
      std::memcpy(buf.data() + done, it->second.p + in, copied);
    }
    std::memset(buf.data() + done + copied, 0, take - copied);  // a hole, or past the written prefix
    done += take;
  }
  return n;
}

void Data::WriteAt(std::string_view buf, int64_t off, Spares* spares) {
  const int64_t before = size_;
  try {
    size_t done = 0;
    while (done < buf.size()) {
      const int64_t pos = off + static_cast<int64_t>(done);
      const int64_t idx = pos / kBlock;
      const auto in = static_cast<size_t>(pos % kBlock);
      const size_t take = std::min(buf.size() - done, kBlockBytes - in);
      const size_t end = in + take;
      auto [it, fresh] = blocks_.try_emplace(idx);
      Block& b = it->second;
      try {
        if (end > b.cap) Grow(b, idx, in, end, spares);
        if (b.kind != Kind::kHeap && end > b.filled) {
          // Fault the fresh pages in at once; running out of memory here is an
          // error, not a crash at the first touch.
          const size_t from = PageDown(std::max(in, b.filled));
          if (::madvise(b.p + from, PageUp(end) - from, MADV_POPULATE_WRITE) != 0 && errno == ENOMEM)
            throw std::bad_alloc();
        }
      } catch (...) {
        if (fresh) blocks_.erase(it);
        throw;
      }
      if (b.kind == Kind::kHeap && b.filled < in) std::memset(b.p + b.filled, 0, in - b.filled);  // the gap
      std::memcpy(b.p + in, buf.data() + done, take);
      b.filled = std::max(b.filled, end);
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
    // Drop the blocks that start at or past the new end; cut the one that holds it.
    blocks_.erase(blocks_.lower_bound((n + kBlock - 1) / kBlock), blocks_.end());
    if (auto it = blocks_.find(n / kBlock); it != blocks_.end()) {
      Block& b = it->second;
      const auto keep = static_cast<size_t>(n % kBlock);
      if (b.filled > keep && b.kind != Kind::kHeap) {
        // A mapped block reads as zeros past its prefix: clear the cut bytes,
        // handing whole pages back.
        const size_t page = std::min(PageUp(keep), b.filled);
        std::memset(b.p + keep, 0, page - keep);
        if (b.filled > page) ::madvise(b.p + page, PageUp(b.filled) - page, MADV_DONTNEED);
      }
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
  std::vector<unsigned char> in_core(kBlockBytes / PageSize());
  for (const auto& [idx, b] : blocks_) {
    if (b.kind == Kind::kHeap) {
      total += static_cast<int64_t>(b.cap);
    } else if (::mincore(b.p, kBlockBytes, in_core.data()) == 0) {
      for (unsigned char c : in_core) total += (c & 1) ? static_cast<int64_t>(PageSize()) : 0;
    }
  }
  return total;
}

}  // namespace velmora::memvfs
