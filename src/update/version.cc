/*
 * Parses versions of one to three dotted numbers and compares them part by part as numbers. Text
 * that does not parse is neither newer than nor the same as anything, itself included.
 */
#include "update/version.h"

#include <limits>

#include "base/text.h"

namespace velmora::update {

std::optional<Version> ParseVersion(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (size_t cut = s.find_first_of("-+ \t\r\n\v\f"); cut != std::string_view::npos) s = s.substr(0, cut);
  Version v{0, 0, 0};
  size_t part = 0;
  for (;;) {
    if (part == v.size()) return std::nullopt;  // a fourth part
    size_t dot = s.find('.');
    std::string_view digits = s.substr(0, dot);
    if (digits.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      // Keeps n * 10 + 9 within 64 bits, so the next step cannot wrap. The six highest values are
      // refused too, although they would fit.
      if (n > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    v[part++] = n;
    if (dot == std::string_view::npos) return v;
    s.remove_prefix(dot + 1);
  }
}

bool Newer(std::string_view candidate, std::string_view current) {
  auto a = ParseVersion(candidate), b = ParseVersion(current);
  return a && b && *a > *b;
}

bool SameVersion(std::string_view a, std::string_view b) {
  auto x = ParseVersion(a), y = ParseVersion(b);
  return x && y && *x == *y;
}

}  // namespace velmora::update
