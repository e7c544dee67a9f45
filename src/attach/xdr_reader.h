// Reading XDR from a reply nobody has checked yet.
//
// Every read is bounded by what is left of the reply, and sizes and
// discriminants are checked against what they may be. The first fault stops
// the reading: later reads give zeros and empty spans, and Fault() says what
// was wrong and where, so a decoder reads a whole reply and checks Ok() once
// before it uses anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::attach {

class XdrReader {
 public:
  explicit XdrReader(std::span<const char> data) : data_(data) {}

  uint32_t U32(std::string_view what);
  uint64_t U64(std::string_view what);
  // A boolean: 0 or 1, anything else is a fault.
  bool Bool(std::string_view what);
  // A variable-length opaque of at most `max` bytes, its padding skipped.
  // The span points into the reply.
  std::span<const char> Opaque(std::string_view what, size_t max);
  // A fixed-length opaque of `n` bytes, its padding skipped.
  std::span<const char> Fixed(std::string_view what, size_t n);
  std::string String(std::string_view what, size_t max) {
    auto s = Opaque(what, max);
    return std::string(s.data(), s.size());
  }

  // Records a fault found by the decoder (the first one is kept).
  void Fail(std::string text);
  bool Ok() const { return fault_.empty(); }
  const std::string& Fault() const { return fault_; }
  size_t Pos() const { return pos_; }
  size_t Left() const { return data_.size() - pos_; }

 private:
  // The next n bytes, or an empty span and a fault when fewer are left.
  std::span<const char> Take(std::string_view what, size_t n);

  std::span<const char> data_;
  size_t pos_ = 0;
  std::string fault_;
};

}  // namespace velmora::attach
