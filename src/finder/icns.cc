#include "finder/icns.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "image/codec.h"
#include "image/scale.h"

namespace velmora::finder {
namespace {

void PutBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

uint32_t BE32(std::string_view d, size_t off) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<uint8_t>(d[off + i]);
  return v;
}

constexpr std::string_view kPngMagic("\x89PNG", 4);

}  // namespace

image::Image Scale(const image::Image& img, int size) {
  if (img.Width() == size && img.Height() == size) return img;
  return image::Scale(img, size, size);
}

Result<std::string> ICNS(const image::Image& img) {
  std::string body;
  for (const IcnsElement& e : kIcnsElements) {
    Result<std::string> png = image::EncodePNG(Scale(img, e.size));
    if (!png.ok()) return Errorf("icns: {}: {}", e.type, png.error());
    body += e.type;
    PutBE32(body, static_cast<uint32_t>(png->size() + 8));
    body += *png;
  }
  std::string out = "icns";
  PutBE32(out, static_cast<uint32_t>(body.size() + 8));
  return out + body;
}

Result<image::Image> LargestPNG(std::string_view d) {
  if (d.size() < 8 || !d.starts_with("icns")) return Errorf("icns: not an icon file: {}", ErrInvalid);

  // The PNG elements in file order with the width their headers declare.
  struct Candidate {
    std::string_view png;
    int width;
  };
  std::vector<Candidate> found;
  for (size_t off = 8; d.size() - off >= 8;) {
    const uint32_t length = BE32(d, off + 4);
    if (length < 8 || length > d.size() - off) break;
    std::string_view payload = d.substr(off + 8, length - 8);
    if (length >= 12 && payload.starts_with(kPngMagic)) {
      // A header that does not parse will not decode either.
      if (Result<image::Size> size = image::PNGSize(payload); size.ok()) found.push_back({payload, size->width});
    }
    off += length;
  }
  // Widest first, file order among equals: the first that decodes is the one
  // that decoding every element and keeping the widest would give.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.width > b.width; });
  for (const Candidate& c : found) {
    if (Result<image::Image> img = image::DecodePNG(c.png); img.ok()) return img;
  }
  return Errorf("icns: no usable PNG image: {}", ErrInvalid);
}

}  // namespace velmora::finder
