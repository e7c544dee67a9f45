/*
 * Draws the drive glyphs and badges at a requested size and looks up the colours they use. Shape
 * coordinates are fractions of the side length, so one description serves every size. Image and
 * Badge first make the base picture and then hand it to PaintDot, which must come last so that the
 * dot lies on top.
 */
#include <algorithm>

#include "branding/branding.h"
#include "branding/paint.h"
#include "image/scale.h"

namespace velmora::branding {
namespace {

constexpr Rgba kWhite{255, 255, 255, 255};

// The dot colours; kNone has none.
bool DotColour(Status status, Rgba& out) {
  switch (status) {
    case Status::kOnline: out = {0x2E, 0xB8, 0x5C, 255}; return true;
    case Status::kDegraded: out = {0xF7, 0xB5, 0x00, 255}; return true;
    case Status::kOffline: out = {0xE0, 0x3E, 0x3E, 255}; return true;
    case Status::kUnknown: out = {0x9E, 0x9E, 0x9E, 255}; return true;
    // Leaves out untouched; callers must test the result before using the colour.
    default: return false;
  }
}

// A white ring base, then the dot, centred 0.17 s + 1 in from the lower right.
void PaintDot(Picture& pic, Status status, int size) {
  Rgba colour;
  if (!DotColour(status, colour)) return;
  // At size 64 h is 10.88 and c is 52.12, so the dot ends at 63, one pixel short of the edge. The
  // white disc has radius 12.8, which leaves a ring 1.92 wide once the dot covers its middle.
  const double s = size, h = 0.17 * s, c = s - h - 1;
  Paint(pic, {Circle{c, c, 0.03 * s + h}}, kWhite);
  Paint(pic, {Circle{c, c, h}}, colour);
}

}  // namespace

std::string GlyphName(std::string_view glyph) {
  if (glyph == "drive") return "Drive";
  if (glyph == "cloud") return "Cloud";
  if (glyph == "folder") return "Folder";
  return std::string(glyph);
}

Rgba Colour(std::string_view name) {
  for (const NamedColour& n : kPalette) {
    if (n.name == name) return n.colour;
  }
  // The fallback is whichever entry stands first, so reordering kPalette changes it.
  return kPalette.front().colour;
}

std::vector<std::string> Colours() {
  std::vector<std::string> names;
  for (const NamedColour& n : kPalette) names.emplace_back(n.name);
  std::sort(names.begin(), names.end());
  return names;
}

Rgba StatusColour(Status status) {
  Rgba c;
  // A status without a dot leaves c unset, and the second call fills it with the grey of kUnknown.
  if (!DotColour(status, c)) DotColour(Status::kUnknown, c);
  return c;
}

Picture Image(std::string_view glyph, Rgba c, Status status, int size) {
  Picture pic(size, size);
  const double s = size;
  if (glyph == "cloud") {
    Paint(pic,
          {Circle{0.36 * s, 0.52 * s, 0.22 * s}, Circle{0.58 * s, 0.42 * s, 0.26 * s},
           Circle{0.74 * s, 0.58 * s, 0.18 * s}, RoundRect{0.16 * s, 0.52 * s, 0.78 * s, 0.76 * s, 0.08 * s}},
          c);
  } else if (glyph == "folder") {
    Paint(pic,
          {RoundRect{0.10 * s, 0.22 * s, 0.46 * s, 0.40 * s, 0.05 * s},
           RoundRect{0.10 * s, 0.32 * s, 0.90 * s, 0.80 * s, 0.07 * s}},
          c);
  } else {
    Paint(pic, {RoundRect{0.10 * s, 0.28 * s, 0.90 * s, 0.72 * s, 0.10 * s}}, c);
    // Alpha 221 lets some of the body colour through, so the light must be painted after the body.
    if (glyph == "drive") Paint(pic, {Circle{0.76 * s, 0.50 * s, 0.06 * s}}, {255, 255, 255, 221});
  }
  PaintDot(pic, status, size);
  return pic;
}

Picture Badge(const Picture& src, Status status, int size) {
  // Scaling works on straight alpha, so the picture is converted before it and back to
  // premultiplied colour after it.
  Picture pic = Picture::FromStraight(image::Scale(src.Straight(), size, size));
  PaintDot(pic, status, size);
  return pic;
}

}  // namespace velmora::branding
