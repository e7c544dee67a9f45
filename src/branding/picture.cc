/*
 * Converts a copied image between straight and premultiplied alpha, four bytes a pixel, in rounded
 * integer arithmetic that leaves the alpha byte as it is.
 */
#include "branding/picture.h"

#include <algorithm>

namespace velmora::branding {

Picture Picture::FromStraight(const image::Image& img) {
  Picture out;
  out.pix_ = img;
  for (uint8_t* p = out.pix_.Pix().data(), *end = p + out.pix_.Pix().size(); p != end; p += 4) {
    const unsigned a = p[3];
    for (int i = 0; i < 3; i++) p[i] = static_cast<uint8_t>((p[i] * a + 127) / 255);
  }
  return out;
}

image::Image Picture::Straight() const {
  image::Image out = pix_;
  for (uint8_t* p = out.Pix().data(), *end = p + out.Pix().size(); p != end; p += 4) {
    const unsigned a = p[3];
    if (a == 0) {
      p[0] = p[1] = p[2] = 0;
      continue;
    }
    // At alpha 128 a stored 100 gives (25500 + 64) / 128 = 199; a channel above its alpha would
    // pass 255.
    for (int i = 0; i < 3; i++) p[i] = static_cast<uint8_t>(std::min(255u, (p[i] * 255u + a / 2) / a));
  }
  return out;
}

}  // namespace velmora::branding
