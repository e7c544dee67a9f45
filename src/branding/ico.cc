/*
 * Builds an ICO file in memory: a 6-byte header, one 16-byte directory entry per size, then the
 * PNG frames. The frames are encoded first because the directory needs their lengths.
 */
#include "branding/branding.h"
#include "image/codec.h"
#include "image/scale.h"

namespace velmora::branding {
namespace {

// Low byte first, as ICO requires: 256 is written as 00 01.
void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

}  // namespace

Result<std::string> ICO(const Picture& pic) {
  static constexpr int kSizes[] = {256, 64, 48, 32, 16};
  constexpr uint32_t kCount = std::size(kSizes);
  const image::Image straight = pic.Straight();

  std::vector<std::string> frames;
  for (int size : kSizes) {
    Result<std::string> png = image::EncodePNG(image::Scale(straight, size, size));
    if (!png.ok()) return Error::Wrap(png.error(), "icon frame");
    frames.push_back(std::move(png).value());
  }

  std::string out;
  Put16(out, 0);  // reserved
  Put16(out, 1);  // type: icon
  Put16(out, kCount);
  // The first frame starts right after the directory, at 6 + 16 * 5 = 86; each later one starts
  // where the previous ends.
  uint32_t offset = 6 + 16 * kCount;
  for (size_t i = 0; i < frames.size(); i++) {
    // The field is one byte, in which ICO reads 0 as 256.
    const char side = static_cast<char>(kSizes[i] == 256 ? 0 : kSizes[i]);
    out.push_back(side);  // width
    out.push_back(side);  // height
    out.push_back(0);     // colour count
    out.push_back(0);     // reserved
    Put16(out, 1);        // colour planes
    Put16(out, 32);       // bits per pixel
    Put32(out, static_cast<uint32_t>(frames[i].size()));
    Put32(out, offset);
    offset += static_cast<uint32_t>(frames[i].size());
  }
  // Must follow the directory's order, or the offsets would point at the wrong frames.
  for (const std::string& f : frames) out += f;
  return out;
}

}  // namespace velmora::branding
