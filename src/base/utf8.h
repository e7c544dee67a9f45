// Walking UTF-8 text code point by code point, written once. Decoding is
// utf8proc's: overlong forms, surrogates, code points past U+10FFFF and
// truncated sequences are invalid, and an invalid byte counts as one
// character of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// One step of decoding: the code point at the front and its length in bytes.
// An invalid byte gives valid == false, code_point == kReplacement, size 1.
struct Rune {
  char32_t code_point;
  size_t size;
  bool valid;
};

// The rune that starts at byte `at` of `s` (at < s.size()).
Rune Next(std::string_view s, size_t at = 0);

// Calls fn(rune, bytes) for every rune of `s` in order; bytes is the rune's
// text as it stands in `s`.
template <typename Fn>
void ForEach(std::string_view s, Fn&& fn) {
  for (size_t i = 0; i < s.size();) {
    Rune r = Next(s, i);
    fn(r, s.substr(i, r.size));
    i += r.size;
  }
}

// Whether every byte of `s` belongs to a valid sequence.
bool IsValid(std::string_view s);

// The text with every invalid byte replaced by U+FFFD.
std::string Valid(std::string_view s);

// The first `n` characters of `s` (an invalid byte counts as one).
std::string_view Prefix(std::string_view s, size_t n);

// Appends the UTF-8 form of a code point (U+FFFD for one that has none).
void Append(std::string* out, char32_t code_point);

}  // namespace velmora::utf8
