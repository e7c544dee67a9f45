// Resampling with the Catmull-Rom kernel.
#pragma once

#include "image/image.h"

namespace velmora::image {

// The whole of `src` drawn into a new width by height picture with the
// Catmull-Rom cubic (support 2, widened by the ratio when shrinking), a
// picture of another shape being stretched to fit. Filtering works on
// premultiplied colour, so transparent pixels lend no colour to their
// neighbours; taps that fall outside the source are dropped and the remaining
// weights renormalised, so edges keep their colour and a flat picture stays
// flat. An empty source or target side below 1 gives a transparent or empty picture.
Image Scale(const Image& src, int width, int height);

}  // namespace velmora::image
