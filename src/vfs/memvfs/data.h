// A file's bytes in the in-memory tree (internal).
//
// The bytes are kept in blocks of kBlock (2 MiB), each holding only what was
// written to it; ranges never written (holes left by a write past the end or a
// truncation upwards) take no memory and read as zero bytes.
//
// A block starts on the heap, growing geometrically up to kSmall, so small
// files cost little. A block written past kSmall moves to an anonymous mapping
// of its own, aligned to kBlock:
//   - dense when the write extends the block's written prefix and either fills
//     at least half of it or follows a full previous block (a file written
//     in order): the mapping asks for one transparent huge page, so filling a
//     large file costs one page fault per 2 MiB instead of one per 4 KiB;
//   - sparse otherwise: small pages only, so a write far into a hole holds
//     just the pages it touches.
// Fresh pages are faulted in with one call before they are filled. A writer
// may map and fault in the blocks a write needs before it takes the tree's
// lock (Plan, then Spares::Make), so that costly part of filling a large file
// runs beside other calls instead of under the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

namespace velmora::memvfs {

class Data {
 public:
  static constexpr int64_t kBlock = 2 << 20;
  static constexpr size_t kSmall = 64 << 10;

  Data() = default;
  Data(Data&&) noexcept = default;
  Data& operator=(Data&&) noexcept = default;

  // Blocks mapped and faulted in ahead of a write, outside any lock.
  class Spares;

  int64_t size() const { return size_; }
  // Copies the bytes at [off, off + buf.size()) that lie before the end; gives the count.
  size_t ReadAt(std::span<char> buf, int64_t off) const;
  // Stores `buf` at `off`, growing the size to off + buf.size() when that is past
  // the end. An allocation failure throws std::bad_alloc with the size unchanged.
  // A write takes the blocks it needs from `spares` when they suit it.
  void WriteAt(std::string_view buf, int64_t off, Spares* spares = nullptr);
  // The blocks a write of `len` bytes at `off` would map now (none are mapped
  // yet); make them with Spares::Make.
  Spares Plan(int64_t off, size_t len) const;
  // Cuts the bytes at `n`, or grows them to `n` with zero bytes (a hole).
  void Resize(int64_t n);

  // How a block of the file is held (for tests and diagnostics).
  enum class Kind { kNone, kHeap, kSparse, kDense };
  Kind KindOf(int64_t block) const;
  // Bytes of memory the file holds now: heap blocks by capacity, mapped
  // blocks by their pages in memory.
  int64_t Resident() const;

 private:
  class Block {
   public:
    Block() = default;
    Block(Block&& o) noexcept;
    Block& operator=(Block&& o) noexcept;
    ~Block();

    char* p = nullptr;
    size_t cap = 0;     // bytes usable at p
    size_t filled = 0;  // the written prefix; a mapped block is all zeros past it
    Kind kind = Kind::kNone;
  };
  // How block `idx` is mapped when a write reaches `end` in it from `in`.
  Kind MappedKind(const Block& b, int64_t idx, size_t in, size_t end) const;
  // Makes room in block `idx` for bytes up to `end`, written from `in`.
  void Grow(Block& b, int64_t idx, size_t in, size_t end, Spares* spares);
  friend class Spares;

  std::map<int64_t, Block> blocks_;  // block index -> its bytes
  int64_t size_ = 0;
};

class Data::Spares {
 public:
  // Maps and faults in the planned blocks; throws std::bad_alloc when memory
  // runs out.
  void Make();

 private:
  friend class Data;
  struct Want {
    int64_t idx;
    Kind kind;
    Block block;
  };
  std::vector<Want> want_;
};

}  // namespace velmora::memvfs
