// The shape painter: shapes tested at 16 points a pixel and blended into a
// picture with the coverage they hit.
#pragma once

#include <variant>
#include <vector>

#include "branding/picture.h"

namespace velmora::branding {

// A disc: inside when (x - cx)^2 + (y - cy)^2 <= r^2, the border included.
struct Circle {
  double cx, cy, r;
  bool Inside(double x, double y) const;
};

// The rectangle (x0, y0)-(x1, y1) with corners rounded by radius r.
struct RoundRect {
  double x0, y0, x1, y1, r;
  bool Inside(double x, double y) const;
};

using Shape = std::variant<Circle, RoundRect>;

bool Inside(const Shape& s, double x, double y);

// Pixel (x, y) covers the unit square from (x, y) to (x + 1, y + 1). For each
// pixel, the 16 samples (x + (i + 0.5) / 4, y + (j + 0.5) / 4) count as hits
// when any shape holds them; a pixel with hits gets `c` blended in with
// coverage hits / 16 * c.a / 255. Pixels without hits are left alone.
void Paint(Picture& pic, const std::vector<Shape>& shapes, Rgba c);

// Lays `c` over pixel (x, y) with coverage a in [0, 1], on the stored
// (premultiplied) values: alpha becomes trunc(min(255, 255 * a + old alpha *
// (1 - a))) and each colour channel trunc(old * (1 - a) + c * a + 0.5), at
// most alpha. On a transparent pixel this leaves c * a and 255 * a; an opaque
// one stays opaque.
void Blend(Picture& pic, int x, int y, Rgba c, double a);

}  // namespace velmora::branding
