/*
 * Works out the app's colours, sizes and avatar initials as pure functions of their arguments,
 * plus a theme that answers some names itself and hands the rest to the one it wraps. Blending
 * runs through one rounding step per channel. Contrast builds on it: translucent colours are first
 * flattened onto the ground, then compared in linear light.
 */
#include "app/theme.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>

#include "base/utf8.h"

namespace velmora::app {
namespace {

// The cast truncates, so adding 0.5 rounds to nearest. Keep f within 0 to 1: outside it the sum
// can leave the range of uint8_t, where the cast is undefined.
uint8_t Mix(uint8_t a, uint8_t b, double f) { return static_cast<uint8_t>(a * (1 - f) + b * f + 0.5); }

// Relative luminance on the 0-255 scale (Rec. 709 weights).
double Luminance(Colour c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }

// Tab, the line breaks up to 13 and 0x85 are control characters in Unicode, so the category test
// alone would miss them.
bool IsSpace(utf8proc_int32_t cp) {
  if ((cp >= 9 && cp <= 13) || cp == 0x85) return true;
  const utf8proc_category_t cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// The code point at the front of `s` and its length in bytes; an invalid
// byte is U+FFFD of length 1.
std::pair<utf8proc_int32_t, size_t> Next(std::string_view s) {
  const utf8::Rune r = utf8::Next(s);
  return {static_cast<utf8proc_int32_t>(r.code_point), r.size};
}

// A colour channel in linear light (0 to 1).
double Linear(uint8_t v) {
  const double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double RelativeLuminance(Colour c) { return 0.2126 * Linear(c.r) + 0.7152 * Linear(c.g) + 0.0722 * Linear(c.b); }

// The alpha of c is the blend weight: black at alpha 128 over white gives 127 a channel. The
// ground counts as opaque whatever its own alpha.
Colour Opaque(Colour c, Colour ground) {
  Colour out = Blend(ground, {c.r, c.g, c.b, 255}, c.a / 255.0);
  out.a = 255;
  return out;
}

bool Skipped(utf8proc_int32_t cp) { return cp <= 64 || (cp >= 91 && cp <= 96) || (cp >= 123 && cp <= 127); }

}  // namespace

Colour Blend(Colour a, Colour b, double f) {
  return {Mix(a.r, b.r, f), Mix(a.g, b.g, f), Mix(a.b, b.b, f), Mix(a.a, b.a, f)};
}

double Contrast(Colour a, Colour b, Colour ground) {
  const double la = RelativeLuminance(Opaque(a, ground)), lb = RelativeLuminance(Opaque(b, ground));
  // Lighter over darker, so the order of a and b does not matter; black on white is 1.05 / 0.05 =
  // 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Weighs the stored channel values without the linear step that Contrast takes; equal luminance
// counts as not dark.
bool IsDark(Colour window, Colour text) { return Luminance(window) < Luminance(text); }

Colour TsyTheme::Color(std::string_view name, Variant v) const {
  const bool dark = v == Variant::kDark;
  if (name == "primary") return dark ? Rgb(0x8C8FEA) : kAccent;
  if (name == "background") return dark ? Rgb(0x1B1B1E) : Rgb(0xF3F3F6);
  if (name == "foreground") return dark ? Rgb(0xF2F2F4) : Rgb(0x000000);
  if (name == "placeholder") return dark ? Rgb(0xB0B0B6) : Rgb(0x606066);
  if (name == "disabled") return dark ? Rgb(0xA0A0A6) : Rgb(0x85858B);
  if (name == "onPrimary") return dark ? Rgb(0x1B1B1E) : kWhite;
  return base_.Color(name, v);
}

float TsyTheme::Size(std::string_view name) const {
  if (name == "inputRadius" || name == "selectionRadius") return 8;
  return base_.Size(name);
}

Colour CardFill(Variant v) { return v == Variant::kDark ? Rgb(0x2A2A2E) : kWhite; }

Colour CardOutline(Variant v) { return v == Variant::kDark ? Colour{255, 255, 255, 22} : Colour{0, 0, 0, 22}; }

std::string Initials(std::string_view name) {
  std::string out;
  int taken = 0;
  bool word_start = true;
  while (!name.empty() && taken < 2) {
    auto [cp, n] = Next(name);
    name.remove_prefix(n);
    if (IsSpace(cp)) {
      word_start = true;
      continue;
    }
    if (!word_start) continue;
    // Cleared before the skip test, so a word that opens with a skipped character gives no initial
    // at all: "3rd" does not yield "R".
    word_start = false;
    if (Skipped(cp)) continue;
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_toupper(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    taken++;
  }
  return taken == 0 ? "?" : out;
}

}  // namespace velmora::app
