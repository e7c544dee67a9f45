#include "branding/branding.h"
#include "branding/logo_png.h"
#include "image/codec.h"

namespace velmora::branding {

Picture LogoFrom(std::string_view png) {
  Result<image::Image> img = image::DecodePNG(png);
  if (!img.ok()) return Image("drive", Colour("Blue"), Status::kNone, 512);
  return Picture::FromStraight(*img);
}

const Picture& Logo() {
  // Decoded by the first caller; later and concurrent callers get the same picture.
  static const Picture kLogo = LogoFrom(LogoPNG());
  return kLogo;
}

}  // namespace velmora::branding
