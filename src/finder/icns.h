// Apple icon files (ICNS): written as three PNG elements, read for the
// widest PNG element they hold. All numbers in the file are big-endian.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"
#include "image/image.h"

namespace velmora::finder {

// One element that ICNS writes: its four-byte type and the side of its square PNG.
struct IcnsElement {
  std::string_view type;
  int size;
};
inline constexpr std::array<IcnsElement, 3> kIcnsElements{{{"ic07", 128}, {"ic08", 256}, {"ic09", 512}}};

// The picture as size by size pixels: unchanged when it already is, otherwise
// drawn whole into the square with the Catmull-Rom kernel (a picture of
// another shape is stretched, not cropped).
image::Image Scale(const image::Image& img, int size);

// "icns", the 32-bit length of the whole file, then for each of kIcnsElements
// in order its type, its 32-bit length (PNG bytes plus the 8-byte element
// header) and the picture scaled to its size as PNG. Encode failures are returned.
Result<std::string> ICNS(const image::Image& img);

// The widest PNG picture among the elements of ICNS data (the earlier one of
// equal widths). Elements are walked from offset 8 until fewer than 8 bytes
// remain or an element's length is below 8 or runs past the end; the header's
// total length is not checked. Elements that do not decode are passed over.
// Data that does not start with "icns", or holds no decodable PNG, fails with
// ErrInvalid.
Result<image::Image> LargestPNG(std::string_view icns);

}  // namespace velmora::finder
