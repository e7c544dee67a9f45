#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "branding/branding.h"
#include "branding/logo_png.h"
#include "branding/paint.h"
#include "image/codec.h"

namespace velmora::branding {
namespace {

constexpr Rgba kBlue{0x00, 0x78, 0xD4, 255};
constexpr Rgba kClear{0, 0, 0, 0};
constexpr Rgba kWhite{255, 255, 255, 255};

uint32_t LE(std::string_view d, size_t off, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(d[off + i]);
  return v;
}

void ExpectNear(Rgba got, Rgba want, int tolerance) {
  EXPECT_NEAR(got.r, want.r, tolerance);
  EXPECT_NEAR(got.g, want.g, tolerance);
  EXPECT_NEAR(got.b, want.b, tolerance);
  EXPECT_NEAR(got.a, want.a, tolerance);
}

TEST(Paint, ShapesAndTheirBorders) {
  struct Case {
    Shape shape;
    double x, y;
    bool inside;
  } cases[] = {
      {Circle{0, 0, 5}, 3, 4, true},  // on the border
      {Circle{0, 0, 5}, 3, 4.01, false},
      {RoundRect{0, 0, 10, 10, 3}, 5, 0, true},        // straight edge
      {RoundRect{0, 0, 10, 10, 3}, 0.5, 0.5, false},   // cut corner
      {RoundRect{0, 0, 10, 10, 3}, 1.2, 1.2, true},    // inside the corner's arc
      {RoundRect{0, 0, 10, 10, 3}, 10.01, 5, false},
      {RoundRect{0, 0, 10, 10, 3}, 5, -0.01, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Inside(c.shape, c.x, c.y), c.inside) << c.x << "," << c.y;
  }
}

TEST(Paint, CoverageAndTruncatingBlend) {
  // Pixel 1 holds 8 of its 16 samples inside the rectangle (x up to 1.5).
  Picture pic(4, 1);
  Paint(pic, {RoundRect{0, 0, 1.5, 1, 0}}, kBlue);
  EXPECT_EQ(pic.At(0, 0), kBlue);
  // trunc(127.5) alpha; colour c * 0.5 + 0.5 truncated: premultiplied.
  EXPECT_EQ(pic.At(1, 0), (Rgba{0, 60, 106, 127}));
  EXPECT_EQ(pic.At(2, 0), kClear);
  // Straight alpha gives the colour back, not a darker one.
  ExpectNear(pic.Straight().At(1, 0), {0, 0x78, 0xD4, 127}, 1);

  // A translucent colour scales the coverage by its alpha.
  Picture half(1, 1);
  Paint(half, {Circle{0.5, 0.5, 2}}, {255, 255, 255, 51});
  EXPECT_EQ(half.At(0, 0), (Rgba{51, 51, 51, 51}));

  struct Case {
    Rgba old, c;
    double a;
    Rgba want;
  } cases[] = {
      {{10, 20, 30, 255}, {255, 0, 0, 255}, 0.25, {71, 15, 23, 255}},
      {{10, 20, 30, 10}, {255, 0, 0, 255}, 0.25, {71, 15, 23, 71}},      // what shows through keeps 3/4 of its cover
      {{10, 20, 30, 200}, {0, 0, 0, 255}, 0.5, {5, 10, 15, 227}},
      {{0, 60, 106, 127}, {255, 255, 255, 255}, 0.5, {128, 158, 181, 191}},  // white over half-covered blue
      {{10, 20, 30, 255}, {0, 0, 0, 255}, 0.1, {9, 18, 27, 255}},            // opaque stays opaque
      {{0, 0, 0, 0}, {200, 100, 50, 255}, 1, {200, 100, 50, 255}},
  };
  for (const Case& c : cases) {
    Picture p(1, 1);
    p.Set(0, 0, c.old);
    Blend(p, 0, 0, c.c, c.a);
    EXPECT_EQ(p.At(0, 0), c.want) << c.a;
  }
}

TEST(Image, DriveGlyphAt64) {
  const Picture pic = Image("drive", Colour("Blue"), Status::kNone, 64);
  ASSERT_EQ(pic.Width(), 64);
  ASSERT_EQ(pic.Height(), 64);
  for (int y = 0; y < 17; y++) {  // the body starts at 0.28 * 64 = 17.92
    for (int x = 0; x < 64; x++) ASSERT_EQ(pic.At(x, y), kClear) << x << "," << y;
  }
  EXPECT_EQ(pic.At(63, 63), kClear);
  EXPECT_EQ(pic.At(0, 63), kClear);
  EXPECT_EQ(pic.At(7, 18), kClear);  // the rounded corner
  EXPECT_EQ(pic.At(20, 32), kBlue);
  EXPECT_EQ(pic.At(32, 40), kBlue);
  // The light: white at alpha 221 over the body, fully covering pixel (48, 32).
  EXPECT_EQ(pic.At(48, 32), (Rgba{221, 237, 249, 255}));
  EXPECT_EQ(pic.At(52, 52), kClear);  // no dot

  // Another name draws the body without the light.
  const Picture disk = Image("disk", Colour("Blue"), Status::kNone, 64);
  EXPECT_EQ(disk.At(48, 32), kBlue);
  EXPECT_EQ(disk.At(20, 32), kBlue);
}

TEST(Image, CloudAndFolderGlyphs) {
  const Rgba teal = Colour("SharePoint teal");
  struct Case {
    const char* glyph;
    int x, y;
    bool painted;
  } cases[] = {
      {"cloud", 37, 27, true},   // the big circle's centre
      {"cloud", 22, 45, true},   // the base
      {"cloud", 3, 3, false},
      {"cloud", 30, 52, false},  // below the base (0.76 * 64 = 48.6)
      {"folder", 10, 17, true},  // the tab
      {"folder", 40, 17, false}, // right of the tab, above the body
      {"folder", 50, 40, true},  // the body
      {"folder", 60, 40, false}, // right of the body (0.90 * 64 = 57.6)
  };
  for (const Case& c : cases) {
    const Picture pic = Image(c.glyph, teal, Status::kNone, 64);
    EXPECT_EQ(pic.At(c.x, c.y), c.painted ? teal : kClear) << c.glyph << " " << c.x << "," << c.y;
  }
}

TEST(Image, StatusDot) {
  // Centre (52.12, 52.12), dot radius 10.88, white ring to 12.8.
  const Picture pic = Image("drive", Colour("Blue"), Status::kOnline, 64);
  EXPECT_EQ(pic.At(52, 52), (Rgba{0x2E, 0xB8, 0x5C, 255}));
  EXPECT_EQ(pic.At(52, 63), kWhite);  // wholly between the radii
  EXPECT_EQ(pic.At(63, 52), kWhite);

  struct Case {
    Status status;
    Rgba centre;
  } cases[] = {
      {Status::kDegraded, {0xF7, 0xB5, 0x00, 255}},
      {Status::kOffline, {0xE0, 0x3E, 0x3E, 255}},
      {Status::kUnknown, {0x9E, 0x9E, 0x9E, 255}},
      {Status::kNone, kClear},
      {static_cast<Status>(5), kClear},
  };
  for (const Case& c : cases) {
    const Picture p = Image("cloud", Colour("Red"), c.status, 64);
    EXPECT_EQ(p.At(52, 52), c.centre) << static_cast<int>(c.status);
    EXPECT_EQ(p.At(52, 63), c.centre.a ? kWhite : kClear) << static_cast<int>(c.status);
  }
  EXPECT_EQ(StatusColour(Status::kNone), (Rgba{0x9E, 0x9E, 0x9E, 255}));
  EXPECT_EQ(StatusColour(static_cast<Status>(5)), (Rgba{0x9E, 0x9E, 0x9E, 255}));
  EXPECT_EQ(StatusColour(Status::kOffline), (Rgba{0xE0, 0x3E, 0x3E, 255}));
}

TEST(Image, EveryPixelIsValidPremultipliedColour) {
  // A channel past its alpha overflows wherever the picture is drawn over something (Qt adds the
  // premultiplied colour to what is behind): the white ring's antialiased edge showed as dark dots.
  Picture soft(32, 32);
  Paint(soft, {Circle{16, 16, 15.3}}, kWhite);
  for (int size : {16, 22, 32, 44, 64, 96, 128}) {
    std::vector<std::pair<std::string, Picture>> pictures;
    for (std::string_view glyph : kGlyphs)
      pictures.emplace_back(std::string(glyph), Image(glyph, Colour("Blue"), Status::kOnline, size));
    pictures.emplace_back("badge", Badge(soft, Status::kUnknown, size));
    for (const auto& [name, pic] : pictures) {
      int over = 0;
      for (int y = 0; y < size; y++) {
        for (int x = 0; x < size; x++) {
          const Rgba c = pic.At(x, y);
          over += c.r > c.a || c.g > c.a || c.b > c.a;
        }
      }
      EXPECT_EQ(over, 0) << name << " at " << size;
    }
  }
}

TEST(Image, NoDarkSpecksWhereTheRingMeetsTheEdges) {
  // White glyphs (and a soft-edged white source for the badge) under the white ring: outside the dot every
  // pixel is white at some cover. Adding the covers of two antialiased edges made the pixels where the
  // ring's edge crosses the glyph's more opaque than their colour: grey specks around the ring.
  Picture soft(32, 32);
  Paint(soft, {Circle{16, 16, 15.3}}, kWhite);
  for (int size : {16, 22, 32, 44, 64, 96, 128}) {
    const double h = 0.17 * size, centre = size - h - 1;
    std::vector<std::pair<std::string, Picture>> pictures;
    for (std::string_view glyph : kGlyphs)
      pictures.emplace_back(std::string(glyph), Image(glyph, kWhite, Status::kOnline, size));
    pictures.emplace_back("badge", Badge(soft, Status::kOnline, size));
    for (const auto& [name, pic] : pictures) {
      const image::Image straight = pic.Straight();
      int grey = 0;
      for (int y = 0; y < size; y++) {
        for (int x = 0; x < size; x++) {
          const double dx = x + 0.5 - centre, dy = y + 0.5 - centre;
          if (dx * dx + dy * dy <= (h + 1.5) * (h + 1.5)) continue;  // the dot and its own edge
          const Rgba c = straight.At(x, y);
          if (c.a >= 32 && std::min({c.r, c.g, c.b}) < 245) grey++;
        }
      }
      EXPECT_EQ(grey, 0) << name << " at " << size;
    }
  }
}

TEST(Palette, NamesAndFallback) {
  EXPECT_EQ(Colour("Purple"), (Rgba{0x5B, 0x5F, 0xC7, 255}));
  EXPECT_EQ(Colour(""), Colour("Teams purple"));
  EXPECT_EQ(Colour("SharePoint teal"), (Rgba{3, 131, 135, 255}));
  EXPECT_EQ(Colours(), (std::vector<std::string>{"Blue", "Green", "Grey", "Orange", "Red", "SharePoint teal",
                                                 "Teams purple"}));
  for (const NamedColour& n : kPalette) EXPECT_EQ(n.colour.a, 255) << n.name;
}

TEST(Glyphs, NamesForPeople) {
  std::vector<std::string> names;
  for (std::string_view g : kGlyphs) names.push_back(GlyphName(g));
  EXPECT_EQ(names, (std::vector<std::string>{"Drive", "Cloud", "Folder"}));
  EXPECT_EQ(GlyphName("star"), "star");
}

TEST(Badge, ScalesTheWholeSourceThenAddsTheDot) {
  // A flat opaque picture stays flat, edges included; the dot goes on top.
  Picture red(10, 10);
  Paint(red, {RoundRect{0, 0, 10, 10, 0}}, {200, 30, 40, 255});
  const Picture badge = Badge(red, Status::kOffline, 64);
  ASSERT_EQ(badge.Width(), 64);
  EXPECT_EQ(badge.At(0, 0), (Rgba{200, 30, 40, 255}));
  EXPECT_EQ(badge.At(63, 0), (Rgba{200, 30, 40, 255}));
  EXPECT_EQ(badge.At(52, 52), (Rgba{0xE0, 0x3E, 0x3E, 255}));

  // A translucent source stays premultiplied in the badge.
  image::Image straight(4, 4);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) straight.Set(x, y, {200, 100, 50, 128});
  const Picture soft = Badge(Picture::FromStraight(straight), Status::kNone, 16);
  ExpectNear(soft.At(8, 8), {100, 50, 25, 128}, 1);
}

TEST(ICO, FiveStraightPNGFrames) {
  // A translucent drive: edges and the body's colour must reach the file unpremultiplied.
  image::Image straight(40, 40);
  for (int y = 0; y < 40; y++)
    for (int x = 0; x < 40; x++) straight.Set(x, y, {200, 100, 50, 128});
  Result<std::string> ico = ICO(Picture::FromStraight(straight));
  ASSERT_TRUE(ico.ok()) << ico.error().message();
  const std::string& d = *ico;
  EXPECT_EQ(d.substr(0, 6), std::string("\0\0\1\0\5\0", 6));

  const int sizes[] = {256, 64, 48, 32, 16};
  uint32_t expect_offset = 86, total = 86;
  for (int i = 0; i < 5; i++) {
    const size_t e = 6 + 16 * i;
    EXPECT_EQ(static_cast<uint8_t>(d[e]), sizes[i] == 256 ? 0 : sizes[i]);
    EXPECT_EQ(static_cast<uint8_t>(d[e + 1]), sizes[i] == 256 ? 0 : sizes[i]);
    EXPECT_EQ(d[e + 2], 0);
    EXPECT_EQ(d[e + 3], 0);
    EXPECT_EQ(LE(d, e + 4, 2), 1u);
    EXPECT_EQ(LE(d, e + 6, 2), 32u);
    const uint32_t length = LE(d, e + 8, 4), offset = LE(d, e + 12, 4);
    EXPECT_EQ(offset, expect_offset);
    ASSERT_LE(offset + length, d.size());
    Result<image::Image> frame = image::DecodePNG(std::string_view(d).substr(offset, length));
    ASSERT_TRUE(frame.ok()) << frame.error().message();
    EXPECT_EQ(frame->Width(), sizes[i]);
    EXPECT_EQ(frame->Height(), sizes[i]);
    ExpectNear(frame->At(sizes[i] / 2, sizes[i] / 2), {200, 100, 50, 128}, 1);
    expect_offset += length;
    total += length;
  }
  EXPECT_EQ(d.size(), total);
}

TEST(Logo, BuiltInLogo) {
  const Picture& logo = Logo();
  ASSERT_EQ(logo.Width(), 1254);
  ASSERT_EQ(logo.Height(), 1254);
  EXPECT_EQ(&Logo(), &logo);
  EXPECT_EQ(logo.At(0, 0), kClear);
  EXPECT_EQ(logo.At(1253, 1253), kClear);
  EXPECT_EQ(logo.At(150, 627), Colour("Teams purple"));  // the tile
  EXPECT_EQ(logo.At(627, 450), kWhite);                   // the cloud

  Result<image::Image> decoded = image::DecodePNG(LogoPNG());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(Picture::FromStraight(*decoded), logo);
}

TEST(Logo, UndecodableBytesGiveTheBlueDrive) {
  const Picture fallback = LogoFrom("not a png");
  EXPECT_EQ(fallback.Width(), 512);
  EXPECT_EQ(fallback, Image("drive", Colour("Blue"), Status::kNone, 512));
  EXPECT_EQ(LogoFrom(""), fallback);
}

}  // namespace
}  // namespace velmora::branding
