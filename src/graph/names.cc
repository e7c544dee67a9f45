// Escaping of identifiers and drive paths, and display-name cleaning.
#include <utf8proc.h>

#include <cstdlib>

#include "base/utf8.h"
#include "graph/client.h"
#include "base/text.h"

namespace velmora::graph {

namespace {

// One path segment. The dot segments "." and ".." are written with escaped
// dots so that no client or server on the way resolves them.
std::string Segment(std::string_view s) {
  if (s == "." || s == "..") return s.size() == 1 ? "%2E" : "%2E%2E";
  return net::PathEscape(s);
}

void AppendRune(std::string* out, utf8proc_int32_t r) { utf8::Append(out, static_cast<char32_t>(r)); }

// Unicode white space: the ASCII blanks, U+0085, U+00A0 and the space, line
// and paragraph separators.
bool IsSpace(utf8proc_int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
  }
  if (r < 0x100) return false;
  auto c = utf8proc_category(r);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

bool IsPictograph(utf8proc_int32_t r) {
  return r == 0x200D || r == 0xFE0F || (r >= 0x2600 && r <= 0x27BF) || r >= 0x1F000;
}

}  // namespace

std::string EscapePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out += Segment(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

Result<std::string> EscapeID(std::string_view kind, std::string_view id) {
  if (id.empty() || id == "." || id == "..")
    return Errorf("graph: invalid {} id {}: {}", kind, Quote(id), ErrInvalid);
  return Segment(id);
}

std::string NFC(std::string_view name) {
  std::string s(name);
  auto* p = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(s.c_str()));
  if (!p) return s;
  std::string out(reinterpret_cast<char*>(p));
  std::free(p);
  return out;
}

std::string CleanName(std::string_view name) {
  // Keep every code point but the pictographs; invalid bytes become U+FFFD.
  std::vector<utf8proc_int32_t> runes;
  utf8::ForEach(name, [&](utf8::Rune rune, std::string_view) {
    auto r = static_cast<utf8proc_int32_t>(rune.code_point);
    if (!IsPictograph(r)) runes.push_back(r);
  });
  // Fields joined with single blanks.
  std::string out;
  bool pending_blank = false;
  for (auto r : runes) {
    if (IsSpace(r)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    AppendRune(&out, r);
  }
  return out;
}

}  // namespace velmora::graph
