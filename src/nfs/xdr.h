// XDR (RFC 4506) encoding and decoding of the protocol messages.
//
// Reader decodes from a borrowed byte range and never reads past it: a short
// or malformed input sets a sticky failure that the caller checks once with
// ok(). Writer appends big-endian words to a growable buffer without
// initialising the space it hands out for bulk data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace velmora::nfs::xdr {

inline uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline void Store32(char* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline size_t Pad(size_t n) { return (4 - (n & 3)) & 3; }

class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const char> data) : p_(data.data()), end_(data.data() + data.size()) {}

  bool Ok() const { return ok_; }
  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }
  const char* Pos() const { return p_; }

  uint32_t U32() {
    if (Remaining() < 4) return Fail(), 0;
    uint32_t v = Load32(p_);
    p_ += 4;
    return v;
  }
  uint64_t U64() {
    uint64_t hi = U32();
    return (hi << 32) | U32();
  }
  bool Bool() {
    uint32_t v = U32();
    if (v > 1) Fail();
    return v == 1;
  }
  // Fixed-length opaque data of n bytes (padded to a multiple of four).
  std::string_view Fixed(size_t n) {
    size_t padded = n + Pad(n);
    if (!ok_ || Remaining() < padded) return Fail(), std::string_view();
    std::string_view v(p_, n);
    p_ += padded;
    return v;
  }
  // Variable-length opaque data or string of at most max bytes.
  std::string_view Opaque(size_t max) {
    uint32_t n = U32();
    if (!ok_ || n > max) return Fail(), std::string_view();
    return Fixed(n);
  }

  void Fail() {
    ok_ = false;
    p_ = end_;
  }

 private:
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  bool ok_ = true;
};

class Writer {
 public:
  explicit Writer(size_t reserve = 512) { Grow(reserve); }

  size_t Size() const { return size_; }
  char* Data() { return buf_.get(); }
  const char* Data() const { return buf_.get(); }

  void U32(uint32_t v) { Store32(Space(4), v); }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    U32(static_cast<uint32_t>(v));
  }
  void Bool(bool v) { U32(v ? 1 : 0); }
  void Fixed(std::string_view v) {
    char* p = Space(v.size() + Pad(v.size()));
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    std::memset(p + v.size(), 0, Pad(v.size()));
  }
  void Opaque(std::string_view v) {
    U32(static_cast<uint32_t>(v.size()));
    Fixed(v);
  }

  // Hands out n uninitialised bytes at the end (for bulk data read in place).
  char* Space(size_t n) {
    if (size_ + n > cap_) Grow(std::max(cap_ * 2, size_ + n));
    char* p = buf_.get() + size_;
    size_ += n;
    return p;
  }
  // Drops bytes from the end (after a short read into Space).
  void Truncate(size_t size) { size_ = size < size_ ? size : size_; }
  // Overwrites the word at byte offset off.
  void Put32(size_t off, uint32_t v) { Store32(buf_.get() + off, v); }

 private:
  void Grow(size_t cap) {
    auto next = std::make_unique_for_overwrite<char[]>(cap);
    if (size_) std::memcpy(next.get(), buf_.get(), size_);
    buf_ = std::move(next);
    cap_ = cap;
  }
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace velmora::nfs::xdr
