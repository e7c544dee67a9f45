// The app's look as arithmetic: colours, the theme's overrides of the
// toolkit's theme, card colours, blending and the light/dark decision. The
// widgets in src/gui only paint what this says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::app {

// An 8-bit colour with straight alpha.
struct Colour {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Colour&) const = default;
};

// #RRGGBB, opaque.
constexpr Colour Rgb(uint32_t rgb) {
  return {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb), 255};
}

inline constexpr Colour kAccent = Rgb(0x5B5FC7);
inline constexpr Colour kWhite = Rgb(0xFFFFFF);

enum class Variant { kLight, kDark };

// Each of red, green, blue and alpha as trunc(a * (1 - f) + b * f + 0.5):
// f = 0 gives a, f = 1 gives b.
Colour Blend(Colour a, Colour b, double f);

// The contrast ratio of two colours (1 to 21) as WCAG 2 measures it, each
// laid over `ground` first where it is translucent.
double Contrast(Colour a, Colour b, Colour ground = kWhite);

// Whether a palette is a dark one: its window colour is darker than its text.
bool IsDark(Colour window, Colour text);

// The toolkit's own theme: colours by name and variant, sizes by name. Names
// are those of the toolkit ("foreground", "disabled", "placeholder",
// "headingText", "padding", ...); an unknown name gives transparent or 0.
class BaseTheme {
 public:
  virtual ~BaseTheme() = default;
  virtual Colour Color(std::string_view name, Variant v) const = 0;
  virtual float Size(std::string_view name) const = 0;
};

// The app's theme: "primary" #5B5FC7 light / #8C8FEA dark, "background"
// #F3F3F6 light / #1B1B1E dark, sizes "inputRadius" and "selectionRadius" 8.
// The colours of text are the app's own too, so that a desktop's palette
// never decides them: "foreground" #000000 / #F2F2F4, "placeholder" (captions,
// hints, state lines) #606066 / #B0B0B6, "disabled" #85858B / #A0A0A6 and
// "onPrimary" (text and icons on a "primary" or "error" fill) white / #1B1B1E.
// Each reads at 4.5:1 or more on the background, a card and a selected row
// of its variant ("disabled" at 3:1 on a button). Every other name is the
// wrapped theme's.
class TsyTheme final : public BaseTheme {
 public:
  explicit TsyTheme(const BaseTheme& base) : base_(base) {}
  Colour Color(std::string_view name, Variant v) const override;
  float Size(std::string_view name) const override;

 private:
  const BaseTheme& base_;
};

// A card's fill (white / #2A2A2E) and outline (black / white at alpha 22),
// and its corner radius.
Colour CardFill(Variant v);
Colour CardOutline(Variant v);
inline constexpr float kCardRadius = 12;

// The initials of a name for its avatar: the upper-cased first character of
// each word (split at white space) that is a letter-like character, i.e. whose
// code is above 64 and outside 91-96 and 123-127; at most two; "?" when none.
std::string Initials(std::string_view name);

// An avatar's text size: 0.38 of its side.
inline constexpr double kAvatarTextScale = 0.38;

}  // namespace velmora::app
