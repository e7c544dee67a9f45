// BMP, written by hand: uncompressed pictures of 1, 4, 8, 16, 24 and 32 bits a
// pixel with the Windows (40 to 124 byte) or OS/2 1.x (12 byte) info header,
// bit-field masks for 16 and 32 bits, bottom-up or top-down rows. The
// run-length compressed forms are refused. Every offset and length is checked
// against the file before it is read.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <new>

#include "image/codec.h"

namespace velmora::image {
namespace {

constexpr uint32_t kRgb = 0, kBitFields = 3, kAlphaBitFields = 6;

// Reads little-endian; the caller has to make sure that both bytes exist. The casts keep a
// negative char from spreading its sign into the upper bits.
uint32_t U16(std::string_view d, size_t off) {
  return static_cast<uint8_t>(d[off]) | static_cast<uint8_t>(d[off + 1]) << 8;
}
uint32_t U32(std::string_view d, size_t off) { return U16(d, off) | U16(d, off + 2) << 16; }

// One channel taken from a pixel word through its mask, widened to 8 bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;  // mask >> shift

  // For the mask 0x03e0 the shift is 5 and max is 31. A zero mask returns early, since its 32
  // trailing zeros would make the shift undefined.
  explicit Channel(uint32_t m) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  uint8_t From(uint32_t px, uint8_t absent) const {
    if (mask == 0) return absent;
    // Scales the field's full range to 0..255: 16 out of 31 gives 16 * 255 / 31 = 131. The product
    // is taken in 64 bits because a wide mask would overflow 32.
    return static_cast<uint8_t>(uint64_t{(px & mask) >> shift} * 255 / max);
  }
};

Error Invalid(const char* what) { return Errorf("bmp: {}: {}", what, ErrInvalid); }

}  // namespace

Result<Image> DecodeBMP(std::string_view d) {
  constexpr size_t kFileHeader = 14;
  // The 4 bytes past the file header hold the info header's size, which is read below before the
  // full length is known.
  if (d.size() < kFileHeader + 4 || d.substr(0, 2) != "BM") return Invalid("not a BMP file");
  const uint64_t pixel_offset = U32(d, 10);
  const uint32_t info_size = U32(d, 14);
  const bool core = info_size == 12;
  if (!core && info_size != 40 && info_size != 52 && info_size != 56 && info_size != 108 && info_size != 124) {
    return Errorf("bmp: unsupported info header of {} bytes", info_size);
  }
  if (d.size() < kFileHeader + info_size) return Invalid("truncated header");

  int64_t width, height;
  uint32_t bpp, compression = kRgb, colours_used = 0;
  if (core) {
    width = U16(d, 18);
    height = U16(d, 20);
    bpp = U16(d, 24);
  } else {
    // Read as signed because a negative height marks top-down rows. Held in 64 bits, even the
    // smallest 32-bit value can be negated without overflow.
    width = static_cast<int32_t>(U32(d, 18));
    height = static_cast<int32_t>(U32(d, 22));
    bpp = U16(d, 28);
    compression = U32(d, 30);
    colours_used = U32(d, 46);
  }
  const bool top_down = height < 0;
  if (top_down) height = -height;
  if (Error e = CheckSize("bmp", width, height)) return e;

  // Masks: inside the larger headers, or right after a 40-byte one.
  size_t table = kFileHeader + info_size;
  uint32_t masks[4] = {0, 0, 0, 0};
  if (compression == kBitFields || compression == kAlphaBitFields) {
    if (bpp != 16 && bpp != 32) return Errorf("bmp: bit fields with {} bits a pixel", bpp);
    size_t count = compression == kAlphaBitFields || info_size >= 56 ? 4 : 3;
    // The masks start at byte 54 either way: just after a 40-byte header, or inside a larger one.
    const size_t at = kFileHeader + 40;
    if (info_size == 40) {
      if (d.size() < table + 4 * count) return Invalid("truncated masks");
      table += 4 * count;
    } else {
      // A 52-byte header has room for (52 - 40) / 4 = 3 masks, so a fourth is not read from the
      // bytes after it.
      count = std::min<size_t>(count, (info_size - 40) / 4);  // only what the header holds
    }
    for (size_t i = 0; i < count; i++) masks[i] = U32(d, at + 4 * i);
  } else if (compression == kRgb) {
    // Five bits for each colour. The alpha mask stays 0 here and for 32 bits, so alpha comes out
    // as 255.
    if (bpp == 16) masks[0] = 0x7c00, masks[1] = 0x03e0, masks[2] = 0x001f;
    if (bpp == 32) masks[0] = 0xff0000, masks[1] = 0xff00, masks[2] = 0xff;  // fourth byte unused
  } else {
    return Errorf("bmp: unsupported compression {}", compression);
  }

  std::array<Rgba, 256> palette{};
  if (bpp == 1 || bpp == 4 || bpp == 8) {
    const uint32_t most = 1u << bpp;
    // A count of 0 stands for the full palette, 16 entries at 4 bits. The 12-byte header has no
    // such field and always gets the full size.
    const uint32_t count = colours_used == 0 || core ? most : colours_used;
    if (count > most) return Invalid("palette larger than the bit depth allows");
    const size_t entry = core ? 3 : 4;
    // The palette has to fit in the file and also end before the pixel data begins.
    if (d.size() < table + entry * count || table + entry * count > pixel_offset) return Invalid("truncated palette");
    for (uint32_t i = 0; i < most; i++) palette[i] = {0, 0, 0, 255};  // indices past the table are black
    for (uint32_t i = 0; i < count; i++) {
      const size_t at = table + entry * i;
      // Entries are stored blue, green, red, and a fourth byte, where there is one, is ignored.
      palette[i] = {static_cast<uint8_t>(d[at + 2]), static_cast<uint8_t>(d[at + 1]), static_cast<uint8_t>(d[at]), 255};
    }
  } else if (bpp != 16 && bpp != 24 && bpp != 32) {
    return Errorf("bmp: unsupported depth of {} bits a pixel", bpp);
  }

  // Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits are 72 bits, and (72 + 31) / 32
  // * 4 gives 12 bytes.
  const uint64_t stride = (static_cast<uint64_t>(width) * bpp + 31) / 32 * 4;
  // The offset is tested first, since the subtraction after it would wrap if the offset lay past
  // the end.
  if (pixel_offset > d.size() || stride * static_cast<uint64_t>(height) > d.size() - pixel_offset) {
    return Invalid("truncated pixel data");
  }

  Image out;
  try {
    out = Image(static_cast<int>(width), static_cast<int>(height));
  } catch (const std::bad_alloc&) {
    return Error::New("bmp: out of memory");
  }
  const Channel red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);
  for (int64_t y = 0; y < height; y++) {
    const auto* src = reinterpret_cast<const uint8_t*>(d.data() + pixel_offset + stride * static_cast<uint64_t>(y));
    // Bottom-up files store the lowest row first, so with a height of 3 the first stored row
    // becomes row 2.
    const int row = static_cast<int>(top_down ? y : height - 1 - y);
    for (int64_t x = 0; x < width; x++) {
      Rgba c;
      switch (bpp) {
        case 1:
        case 4:
        case 8: {
          const uint64_t bit = static_cast<uint64_t>(x) * bpp;
          // The leftmost pixel sits in the highest bits. At 4 bits and x = 1, bit is 4, so byte 0
          // is shifted by 8 - 4 - 4 = 0 and masked with 15, which gives its low half.
          const unsigned index = (src[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
          c = palette[index];
          break;
        }
        case 24:
          c = {src[x * 3 + 2], src[x * 3 + 1], src[x * 3], 255};
          break;
        default: {
          const uint8_t* p = src + x * (bpp / 8);
          // The fourth byte is made unsigned before its shift by 24, which keeps values from 128
          // up out of an int's sign bit.
          const uint32_t px = bpp == 16 ? static_cast<uint32_t>(p[0] | p[1] << 8)
                                        : static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | uint32_t{p[3]} << 24;
          c = {red.From(px, 0), green.From(px, 0), blue.From(px, 0), alpha.From(px, 255)};
        }
      }
      out.Set(static_cast<int>(x), row, c);
    }
  }
  return out;
}

}  // namespace velmora::image
