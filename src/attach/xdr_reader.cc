/*
 * Decodes big-endian XDR values from the bytes of a reply. Every read goes through Take, which
 * moves pos_ only when enough bytes are left; otherwise it records a fault, and later reads leave
 * pos_ where it is.
 */
#include "attach/xdr_reader.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace velmora::attach {

std::span<const char> XdrReader::Take(std::string_view what, size_t n) {
  if (!Ok()) return {};
  if (n > Left()) {
    Fail(fmt::format("{} ({} bytes) at byte {}: the reply ends at byte {}", what, n, pos_, data_.size()));
    return {};
  }
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

uint32_t XdrReader::U32(std::string_view what) {
  auto s = Take(what, 4);
  if (s.empty()) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

uint64_t XdrReader::U64(std::string_view what) {
  const uint64_t hi = U32(what);
  return hi << 32 | U32(what);
}

bool XdrReader::Bool(std::string_view what) {
  const size_t at = pos_;
  const uint32_t v = U32(what);
  // A failed read gives 0, so it does not reach this check as a second fault.
  if (v > 1) Fail(fmt::format("{} at byte {}: {} is not a boolean", what, at, v));
  return v == 1;
}

std::span<const char> XdrReader::Opaque(std::string_view what, size_t max) {
  const size_t at = pos_;
  const uint32_t n = U32(what);
  if (!Ok()) return {};
  if (n > max) {
    Fail(fmt::format("{} at byte {}: {} bytes, at most {} allowed", what, at, n, max));
    return {};
  }
  return Fixed(what, n);
}

std::span<const char> XdrReader::Fixed(std::string_view what, size_t n) {
  auto s = Take(what, n);
  // Data is padded to a multiple of 4: n = 5 skips 3 more bytes.
  if (n % 4 != 0) (void)Take(what, 4 - n % 4);
  return Ok() ? s : std::span<const char>{};
}

void XdrReader::Fail(std::string text) {
  // Ok() tests fault_ for emptiness, so an empty text must be replaced to count.
  if (fault_.empty()) fault_ = text.empty() ? "malformed" : std::move(text);
}

}  // namespace velmora::attach
