// Every picture the program shows or writes, drawn without image files apart
// from the logo: drive pictures ("glyphs") in the named drive colours, the
// status dot, the badge, the application logo and the multi-size ICO file.
//
// Everything here may be called from any thread at once: the tables are
// constants and every operation works on pictures it makes itself.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "branding/picture.h"

namespace velmora::branding {

// Which dot a picture carries in its lower right corner. Any other value has
// no dot colour (StatusColour gives that of kUnknown; pictures get no dot).
enum class Status : int { kNone = 0, kOnline = 1, kDegraded = 2, kOffline = 3, kUnknown = 4 };

// The named drive colours, as a profile's colour field holds them.
struct NamedColour {
  std::string_view name;
  Rgba colour;
};
inline constexpr std::array<NamedColour, 7> kPalette{{
    {"Teams purple", {0x5B, 0x5F, 0xC7, 255}},
    {"SharePoint teal", {0x03, 0x83, 0x87, 255}},
    {"Blue", {0x00, 0x78, 0xD4, 255}},
    {"Green", {0x10, 0x7C, 0x10, 255}},
    {"Orange", {0xCA, 0x50, 0x10, 255}},
    {"Red", {0xD1, 0x34, 0x38, 255}},
    {"Grey", {0x60, 0x5E, 0x5C, 255}},
}};

// The drive pictures, in the order every icon selector lists them.
inline constexpr std::array<std::string_view, 3> kGlyphs{"drive", "cloud", "folder"};

// A glyph's name as the selectors show it ("Drive", "Cloud", "Folder"); the
// identifier itself for one not in kGlyphs.
std::string GlyphName(std::string_view glyph);

// The palette colour of `name`, or that of "Teams purple" for a name not in it.
Rgba Colour(std::string_view name);

// The palette's names in ascending byte order ("Blue" ... "Teams purple"), the
// order colour selectors list them in.
std::vector<std::string> Colours();

// The dot colour of a status: online #2EB85C, degraded #F7B500, offline
// #E03E3E, unknown #9E9E9E; kNone and unlisted values give #9E9E9E.
Rgba StatusColour(Status status);

// A size by size picture of glyph `glyph` in colour `c`, then the status dot.
// "cloud" is four shapes, "folder" a tab and a body; any other name draws the
// drive body, and exactly "drive" adds its light.
Picture Image(std::string_view glyph, Rgba c, Status status, int size);

// A size by size picture: the whole of `src` scaled into it with the
// Catmull-Rom kernel, then the status dot (the tray icon is the logo's badge).
Picture Badge(const Picture& src, Status status, int size);

// An ICO file holding the picture at 256, 64, 48, 32 and 16 pixels, each frame
// a PNG with straight alpha. Fails only when PNG encoding fails.
Result<std::string> ICO(const Picture& pic);

// The application logo, 1254 by 1254, decoded once per process from the PNG
// compiled into the program; the same picture on every call. Should that PNG
// not decode, the logo is the blue "drive" glyph at 512 pixels without a dot.
const Picture& Logo();

// The logo decoded from `png`, or the drawn replacement above when it does
// not decode. Logo() is this applied once to the built-in PNG.
Picture LogoFrom(std::string_view png);

// Paints the logo artwork at size by size pixels; the built-in PNG is this at
// kLogoSize, made when the program is built.
Picture PaintLogo(int size);
inline constexpr int kLogoSize = 1254;

}  // namespace velmora::branding
