/*
 * Keeps pixels in one zero-filled block that At and Set reach through Row without a bounds check,
 * and holds the size limits for declared dimensions.
 */
#include "image/image.h"

namespace velmora::image {

const Error ErrTooLarge = Error::New("image too large");

Image::Image(int width, int height) {
  if (width < 1 || height < 1) return;
  width_ = width;
  height_ = height;
  pix_.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
}

Rgba Image::At(int x, int y) const {
  const uint8_t* p = Row(y) + static_cast<size_t>(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

void Image::Set(int x, int y, Rgba c) {
  uint8_t* p = Row(y) + static_cast<size_t>(x) * 4;
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

Error CheckSize(const char* format, int64_t width, int64_t height) {
  if (width < 1 || height < 1) return Errorf("{}: empty image ({} by {} pixels): {}", format, width, height, ErrInvalid);
  // The side tests run first, so the product is at most 2^28 and cannot overflow; 16384 by 16384
  // fails on the total.
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) {
    return Errorf("{}: {} by {} pixels: {}", format, width, height, ErrTooLarge);
  }
  return {};
}

}  // namespace velmora::image
