// Test support: small pictures and writers of the formats that the program
// itself only reads, so tests can make their fixtures with the real libraries.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "image/image.h"

namespace velmora::image::testing {

// An opaque picture whose colour changes smoothly with x and y.
Image Gradient(int width, int height);
// A picture of one colour.
Image Flat(int width, int height, Rgba colour);

// JPEG through libjpeg (RGB, or one grey channel): baseline, progressive with
// libjpeg's usual scans, or progressive with one scan per coefficient and bit
// (some 700 scans for grey, a file that costs a decoder 700 passes).
enum class JpegScans { kBaseline, kProgressive, kOnePerBit };
Result<std::string> EncodeJPEG(const Image& img, int quality = 95, bool grey = false,
                               JpegScans scans = JpegScans::kBaseline);
// TIFF through libtiff: 8-bit RGBA with unassociated alpha, or RGB; deflate-compressed when asked.
Result<std::string> EncodeTIFF(const Image& img, bool alpha = true, bool deflate = false);
// BMP written by hand: bpp 24 (40-byte header), 32 (124-byte header with an
// alpha mask) or 8 (palette of the picture's colours, at most 256).
Result<std::string> EncodeBMP(const Image& img, int bpp, bool top_down = false);

// A well-formed PNG of under 80 bytes whose header declares width by height
// 8-bit RGBA pixels: signature, IHDR, one IDAT holding a single empty row, IEND.
std::string PNGClaiming(uint32_t width, uint32_t height);

}  // namespace velmora::image::testing
