/*
 * Decodes, checks, repairs and cuts UTF-8 text on top of one decoding step, Next, which the loops
 * call with a growing byte offset.
 */
#include "base/utf8.h"

#include <utf8proc.h>

namespace velmora::utf8 {

Rune Next(std::string_view s, size_t at) {
  utf8proc_int32_t cp = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                                        static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
  // Size 1 on failure keeps each loop moving and lets decoding resume at the very next byte.
  if (n <= 0 || cp < 0) return {kReplacement, 1, false};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n), true};
}

bool IsValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = Next(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

std::string Valid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForEach(s, [&](Rune r, std::string_view bytes) {
    if (r.valid) out += bytes;
    else Append(&out, kReplacement);
  });
  return out;
}

std::string_view Prefix(std::string_view s, size_t n) {
  size_t i = 0;
  // Stops at the end of s when it has fewer than n characters. The result is a view into s, so it
  // lives no longer than those bytes.
  for (size_t count = 0; i < s.size() && count < n; count++) i += Next(s, i).size;
  return s.substr(0, i);
}

void Append(std::string* out, char32_t code_point) {
  utf8proc_int32_t cp = static_cast<utf8proc_int32_t>(code_point);
  // A surrogate such as 0xD800 becomes U+FFFD here, so the encoder gets a valid code point and
  // needs at most the four bytes of buf.
  if (!utf8proc_codepoint_valid(cp)) cp = static_cast<utf8proc_int32_t>(kReplacement);
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace velmora::utf8
