// A file's bytes in the in-memory tree (internal).
//
// The bytes are kept in blocks of kBlock (2 MiB), each holding only what was
// written to it; ranges never written (holes left by a write past the end or a
// truncation upwards) take no memory and read as zero bytes.
//
// A block starts on the heap, growing geometrically up to kSmall, so small
// files cost little. A block written past kSmall moves to a slot of the
// process's block store: one anonymous in-memory file (memfd) written and read
// with pwrite and pread. The kernel fills its pages straight from the written
// bytes, never zeroing them first, and allocates only the pages written, so a
// write far into a hole holds just those; a cut hands its pages back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>

namespace velmora::memvfs {

class Data {
 public:
  static constexpr int64_t kBlock = 2 << 20;
  static constexpr size_t kSmall = 64 << 10;

  Data() = default;
  Data(Data&&) noexcept = default;
  Data& operator=(Data&&) noexcept = default;

  int64_t size() const { return size_; }
  // Copies the bytes at [off, off + buf.size()) that lie before the end; gives the count.
  size_t ReadAt(std::span<char> buf, int64_t off) const;
  // Stores `buf` at `off`, growing the size to off + buf.size() when that is past
  // the end. False when memory runs out: the size is unchanged then.
  [[nodiscard]] bool WriteAt(std::string_view buf, int64_t off);
  // Cuts the bytes at `n`, or grows them to `n` with zero bytes (a hole).
  void Resize(int64_t n);

  // How a block of the file is held (for tests and diagnostics).
  enum class Kind { kNone, kHeap, kStored };
  Kind KindOf(int64_t block) const;
  // Bytes of memory the file holds now: heap blocks by capacity, stored
  // blocks by their pages in memory.
  int64_t Resident() const;

 private:
  class Block {
   public:
    Block() = default;
    Block(Block&& o) noexcept;
    Block& operator=(Block&& o) noexcept;
    ~Block();

    char* p = nullptr;  // a heap block's bytes
    int64_t slot = -1;  // a stored block's slot
    size_t cap = 0;     // bytes usable
    size_t filled = 0;  // the written prefix; a stored block is all zeros past it
    Kind kind = Kind::kNone;
  };
  // Makes room in a block for bytes up to `end`; false (the block unchanged)
  // when memory runs out.
  static bool Grow(Block& b, size_t end);

  std::map<int64_t, Block> blocks_;  // block index -> its bytes
  int64_t size_ = 0;
};

}  // namespace velmora::memvfs
