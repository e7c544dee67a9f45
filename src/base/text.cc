/*
 * Turns text and durations into readable forms and offers small string helpers. Quote walks the
 * input rune by rune and picks an escape by code point and Unicode category; FormatDuration splits
 * a nanosecond count into units and leaves the fractions to Frac. The trimming, line and case
 * helpers work on bytes and treat only ASCII characters specially.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cstdint>

#include "base/utf8.h"

namespace velmora {

namespace {

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(utf8proc_int32_t r) {
  if (r == ' ') return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Controls, format characters, unassigned code points and separators other than the ASCII
    // space end here, so a no-break space gets escaped.
    default:
      return false;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    utf8::Rune rune = utf8::Next(s, i);
    if (!rune.valid) {
      // A byte that is not valid UTF-8 is escaped alone, and decoding resumes at the next byte.
      // The cast keeps a negative char from being formatted as a negative number.
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
      i++;
      continue;
    }
    std::string_view raw = s.substr(i, rune.size);
    i += rune.size;
    const auto r = static_cast<utf8proc_int32_t>(rune.code_point);
    switch (r) {
      // `continue` moves on to the next rune, skipping the printable check below the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(r)) {
      out += raw;
    } else if (r < ' ' || r == 0x7f) {
      out += fmt::format("\\x{:02x}", r);
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
  }
  out += '"';
  return out;
}

namespace {
// Writes v/10^prec as a decimal with trailing zeros (and a lone dot) removed.
std::string Frac(uint64_t v, int prec) {
  uint64_t unit = 1;
  for (int i = 0; i < prec; i++) unit *= 10;
  std::string s = std::to_string(v / unit);
  uint64_t rest = v % unit;
  if (rest) {
    // Padding to `prec` digits keeps leading zeros: Frac(1050, 3) has rest 50, padded to "050" and
    // trimmed to "05", giving "1.05".
    std::string digits = fmt::format("{:0{}}", rest, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    s += "." + digits;
  }
  return s;
}
}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64_t would overflow, so 1 is added before the negation and again
  // after it, in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string s;
  if (u < 1000000000ULL) {
    if (u < 1000) s = std::to_string(u) + "ns";
    else if (u < 1000000) s = Frac(u, 3) + "µs";
    else s = Frac(u, 6) + "ms";
  } else {
    // Splits off whole minutes: 3723.5 s leaves 3.5 s and 62 minutes, which become "1h2m3.5s".
    // Once hours appear, zero minutes and seconds stay, as in "1h0m0s".
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    s = Frac(secs_ns, 9) + "s";
    if (mins) {
      uint64_t hours = mins / 60;
      s = std::to_string(mins % 60) + "m" + s;
      if (hours) s = std::to_string(hours) + "h" + s;
    }
  }
  return neg ? "-" + s : s;
}

// The result points into the caller's text, so it is valid only as long as that text.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts \n and \r\n endings: "a\r\n\nb" gives "a", "" and "b". A final newline adds no empty
// line, and empty input gives no lines.
std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    std::string_view line = s.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = nl + 1;
  }
  return lines;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size check comes first because the subtraction would wrap around for a shorter `s`.
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace velmora
