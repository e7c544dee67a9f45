// Reading and writing pictures. Every decoder treats its input as hostile:
// it reads the declared size first and refuses a picture beyond the limits of
// image.h (ErrTooLarge) before it allocates any pixels, reports a truncated or
// malformed file as an error, and never throws or prints.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "image/image.h"

namespace velmora::image {

// The format recognised from the first bytes: "png", "jpeg", "tiff", "bmp", or
// empty when none matches.
std::string_view FormatOf(std::string_view data);

// Decodes a PNG, JPEG, TIFF or BMP file recognised by its content; any other
// content fails with "image: unknown format".
Result<Image> Decode(std::string_view data);

Result<Image> DecodePNG(std::string_view data);
Result<Image> DecodeJPEG(std::string_view data);
Result<Image> DecodeTIFF(std::string_view data);
Result<Image> DecodeBMP(std::string_view data);

// The width and height that a PNG declares in its header, read without
// decoding the pixels (the header must still be well formed).
struct Size {
  int width = 0;
  int height = 0;
};
Result<Size> PNGSize(std::string_view data);

// The picture as an 8-bit RGBA PNG file with the encoder's default settings.
Result<std::string> EncodePNG(const Image& img);

}  // namespace velmora::image
