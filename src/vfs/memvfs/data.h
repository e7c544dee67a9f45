// A file's bytes in the in-memory tree (internal).
//
// The bytes are kept in chunks of kChunk, each holding only the prefix that
// was ever written: growing a file never copies what it already holds, and
// ranges never written (holes left by a write past the end or a truncation
// upwards) take no memory and read as zero bytes.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace velmora::memvfs {

class Data {
 public:
  static constexpr int64_t kChunk = 64 << 10;

  int64_t size() const { return size_; }
  // Copies the bytes at [off, off + buf.size()) that lie before the end; gives the count.
  size_t ReadAt(std::span<char> buf, int64_t off) const;
  // Stores `buf` at `off`, growing the size to off + buf.size() when that is past
  // the end. An allocation failure throws std::bad_alloc with the size unchanged.
  void WriteAt(std::string_view buf, int64_t off);
  // Cuts the bytes at `n`, or grows them to `n` with zero bytes (a hole).
  void Resize(int64_t n);

 private:
  std::map<int64_t, std::string> chunks_;  // chunk index -> the written prefix of that chunk
  int64_t size_ = 0;
};

}  // namespace velmora::memvfs
