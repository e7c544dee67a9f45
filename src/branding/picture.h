// A picture as this package draws it: 8-bit RGBA whose colour channels are
// premultiplied by alpha.
//
// The painter's blend leaves colour times coverage on a transparent pixel, so
// its output is premultiplied; keeping that form in its own type stops it from
// being written or scaled as if it were straight alpha (which darkens every
// antialiased edge). Qt draws this form as it is
// (QImage::Format_RGBA8888_Premultiplied); PNG files and the scaler take
// Straight().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "image/image.h"

namespace velmora::branding {

using image::Rgba;

class Picture {
 public:
  Picture() = default;
  // A fully transparent width by height picture (all channels 0); a side below
  // 1 gives an empty picture.
  Picture(int width, int height) : pix_(width, height) {}

  // The straight-alpha picture with its colour premultiplied (rounded).
  static Picture FromStraight(const image::Image& img);

  int Width() const { return pix_.Width(); }
  int Height() const { return pix_.Height(); }
  bool empty() const { return pix_.empty(); }
  size_t Stride() const { return pix_.Stride(); }
  const uint8_t* data() const { return pix_.Pix().data(); }

  // The stored (premultiplied) values of one pixel inside the picture.
  Rgba At(int x, int y) const { return pix_.At(x, y); }
  void Set(int x, int y, Rgba c) { pix_.Set(x, y, c); }

  // The picture with straight alpha, for PNG files and the scaler: each colour
  // channel divided by alpha (rounded, at most 255); a transparent pixel is 0.
  image::Image Straight() const;

  bool operator==(const Picture&) const = default;

 private:
  image::Image pix_;
};

}  // namespace velmora::branding
