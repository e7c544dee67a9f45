// An 8-bit RGBA picture in memory, and the size limits that every decoder
// applies before it allocates pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace velmora::image {

// One pixel: red, green, blue and alpha, not premultiplied.
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// A width by height picture, rows top to bottom, four bytes a pixel in the
// order R, G, B, A with straight (non-premultiplied) alpha.
class Image {
 public:
  Image() = default;
  // A fully transparent picture; a side below 1 gives an empty picture.
  Image(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool empty() const { return pix_.empty(); }
  size_t Stride() const { return static_cast<size_t>(width_) * 4; }

  // The pixel bytes, Stride() bytes a row.
  std::span<uint8_t> Pix() { return pix_; }
  std::span<const uint8_t> Pix() const { return pix_; }
  uint8_t* Row(int y) { return pix_.data() + static_cast<size_t>(y) * Stride(); }
  const uint8_t* Row(int y) const { return pix_.data() + static_cast<size_t>(y) * Stride(); }

  // Pixel access; x and y must lie inside the picture.
  Rgba At(int x, int y) const;
  void Set(int x, int y, Rgba c);

  bool operator==(const Image&) const = default;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<uint8_t> pix_;
};

// Limits for pictures read from outside: no side longer than kMaxSide and no
// more than kMaxPixels in all (256 MiB of RGBA).
constexpr int64_t kMaxSide = 16384;
constexpr int64_t kMaxPixels = int64_t{1} << 26;

// "image too large": a picture beyond the limits; nothing was allocated for it.
extern const Error ErrTooLarge;

// Nil when a width by height picture may be decoded; otherwise
// "FORMAT: W by H pixels: image too large", or an invalid-argument error for
// an empty side.
Error CheckSize(const char* format, int64_t width, int64_t height);

}  // namespace velmora::image
