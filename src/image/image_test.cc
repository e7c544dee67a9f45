/*
 * Checks the pixel store, the size limits and the resampler on small synthetic pictures whose
 * right answer is known beforehand. Scale is tried first on output size, identity and flat colour,
 * then on edges, hard steps, alpha and fine patterns. Results are compared exactly where filter
 * weights must not matter, and with a tolerance where pixels are mixed.
 */
#include <gtest/gtest.h>

#include "image/image.h"
#include "image/scale.h"
#include "image/testing/pictures.h"

namespace velmora::image {
namespace {

using testing::Flat;
using testing::Gradient;

TEST(Image, NewIsTransparentAndSidesBelowOneGiveEmpty) {
  Image img(3, 2);
  EXPECT_EQ(img.Width(), 3);
  EXPECT_EQ(img.Height(), 2);
  EXPECT_EQ(img.Pix().size(), 24u);
  EXPECT_EQ(img.At(2, 1), (Rgba{0, 0, 0, 0}));
  img.Set(2, 1, {1, 2, 3, 4});
  EXPECT_EQ(img.At(2, 1), (Rgba{1, 2, 3, 4}));
  // A row is 3 * 4 = 12 bytes, so byte 8 of row 1 is the red of pixel (2, 1).
  EXPECT_EQ(img.Row(1)[8], 1);
  EXPECT_TRUE(Image(0, 5).empty());
  EXPECT_TRUE(Image(5, -1).empty());
}

TEST(Image, CheckSizeLimits) {
  EXPECT_FALSE(CheckSize("png", 1, 1));
  // 2^26 / 2^14 = 4096 rows: both limits are met exactly, and a picture on the limit is accepted.
  EXPECT_FALSE(CheckSize("png", kMaxSide, kMaxPixels / kMaxSide));
  EXPECT_TRUE(Is(CheckSize("png", kMaxSide + 1, 1), ErrTooLarge));
  EXPECT_TRUE(Is(CheckSize("png", 1, kMaxSide + 1), ErrTooLarge));
  EXPECT_TRUE(Is(CheckSize("png", kMaxSide, kMaxSide), ErrTooLarge));  // each side fits, the total does not
  // The product would be 2^80, beyond int64_t, so the side test has to refuse it before
  // multiplying.
  EXPECT_TRUE(Is(CheckSize("png", int64_t{1} << 40, int64_t{1} << 40), ErrTooLarge));  // no overflow
  EXPECT_TRUE(Is(CheckSize("png", 0, 10), ErrInvalid));
  EXPECT_EQ(CheckSize("bmp", 100000, 100000).message(), "bmp: 100000 by 100000 pixels: image too large");
}

TEST(Scale, GivesTheAskedSize) {
  // The last case shrinks one axis while enlarging the other, so the two must be scaled
  // independently.
  struct Case {
    int sw, sh, w, h;
  } cases[] = {{300, 200, 128, 128}, {2, 2, 512, 512}, {1, 1, 16, 16}, {7, 3, 1, 1}, {512, 512, 256, 256}, {10, 40, 40, 10}};
  for (const Case& c : cases) {
    Image out = Scale(Gradient(c.sw, c.sh), c.w, c.h);
    EXPECT_EQ(out.Width(), c.w) << c.sw << "x" << c.sh;
    EXPECT_EQ(out.Height(), c.h) << c.sw << "x" << c.sh;
  }
  EXPECT_TRUE(Scale(Gradient(4, 4), 0, 8).empty());
  Image from_empty = Scale(Image(), 4, 4);
  EXPECT_EQ(from_empty, Image(4, 4));  // transparent
}

TEST(Scale, SameSizeIsIdentity) {
  Image src = Gradient(37, 23);
  // Partial alpha makes identity harder: a trip through premultiplied colour must not change the
  // pixel by even one step.
  src.Set(5, 5, {10, 20, 30, 128});
  EXPECT_EQ(Scale(src, 37, 23), src);
}

TEST(Scale, FlatColourStaysFlat) {
  // Alpha 1 is the severe case: premultiplied and rounded to 8 bits, 9, 250, 3 would become 0, 1,
  // 0 and the colour could not be recovered.
  const Rgba colours[] = {{200, 100, 50, 255}, {200, 100, 50, 128}, {255, 255, 255, 255}, {0, 0, 0, 255}, {9, 250, 3, 1}};
  struct Size {
    int sw, sh, w, h;
  } sizes[] = {{64, 64, 16, 16}, {3, 5, 128, 128}, {300, 200, 256, 256}, {1, 1, 7, 7}, {512, 512, 17, 17}};
  for (const Rgba& c : colours) {
    for (const Size& s : sizes) {
      Image out = Scale(Flat(s.sw, s.sh, c), s.w, s.h);
      EXPECT_EQ(out, Flat(s.w, s.h, c)) << int(c.r) << "," << int(c.a) << " " << s.sw << "->" << s.w;
    }
  }
}

// Taps beyond the source are dropped and the weights renormalised: the
// picture's edges keep their colour instead of fading towards black.
TEST(Scale, EdgesKeepTheirColour) {
  const Rgba left{250, 10, 10, 255}, right{10, 10, 250, 255};
  Image src(64, 64);
  for (int y = 0; y < 64; y++)
    for (int x = 0; x < 64; x++) src.Set(x, y, x < 32 ? left : right);
  // From 64 pixels, 16 and 24 shrink by a whole and a fractional ratio, and 200 enlarges.
  for (int size : {16, 24, 200}) {
    Image out = Scale(src, size, size);
    for (int y = 0; y < size; y++) {
      EXPECT_EQ(out.At(0, y), left) << size;
      EXPECT_EQ(out.At(size - 1, y), right) << size;
    }
  }
}

// The kernel overshoots at a hard step; the result is clamped, never wrapped.
TEST(Scale, OvershootIsClamped) {
  Image src(8, 1);
  for (int x = 0; x < 8; x++) src.Set(x, 0, x < 4 ? Rgba{0, 0, 0, 255} : Rgba{255, 255, 255, 255});
  Image out = Scale(src, 64, 1);
  int previous = -1;
  for (int x = 0; x < 64; x++) {
    const int v = out.At(x, 0).r;
    // Clamped overshoot stays flat at 0 or 255, while a wrapped one, say 260 stored as 4, would
    // make the sequence drop. Starting from -1 lets the first 0 pass.
    EXPECT_GE(v, previous) << "at " << x;
    EXPECT_EQ(out.At(x, 0).a, 255);
    previous = v;
  }
  EXPECT_EQ(out.At(0, 0).r, 0);
  EXPECT_EQ(out.At(63, 0).r, 255);
}

// Filtering on premultiplied colour: a transparent pixel's colour never shows.
TEST(Scale, TransparentPixelsLendNoColour) {
  Image src(32, 32);
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++) src.Set(x, y, (x + y) % 2 ? Rgba{255, 0, 0, 0} : Rgba{0, 0, 255, 255});
  Image out = Scale(src, 12, 12);
  for (int y = 0; y < 12; y++) {
    for (int x = 0; x < 12; x++) {
      Rgba c = out.At(x, y);
      EXPECT_EQ(c.r, 0) << x << "," << y;
      EXPECT_EQ(c.b, 255) << x << "," << y;
      // Half of the pixels are opaque, so alpha averages 127.5; the ratio 32 / 12 is fractional,
      // so the weights fall unevenly on the pattern and need some slack.
      EXPECT_NEAR(c.a, 128, 8) << x << "," << y;
    }
  }
}

// Shrinking averages over the whole footprint (the kernel is widened), so a
// fine checkerboard becomes an even grey instead of aliasing.
TEST(Scale, ShrinkingAveragesFinePattern) {
  Image src(256, 256);
  for (int y = 0; y < 256; y++)
    for (int x = 0; x < 256; x++) src.Set(x, y, (x + y) % 2 ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255});
  Image out = Scale(src, 16, 16);
  // One output pixel stands for 16 by 16 source pixels, half of them white, so the mean is 127.5.
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) EXPECT_NEAR(out.At(x, y).g, 128, 3) << x << "," << y;
}

}  // namespace
}  // namespace velmora::image
