// The logo artwork: a white cloud over a drive on the accent purple, drawn
// with the shape painter. The build paints it once into the program's logo PNG.
#include "branding/branding.h"
#include "branding/paint.h"

namespace velmora::branding {

Picture PaintLogo(int size) {
  Picture pic(size, size);
  const double s = size;
  constexpr Rgba kWhite{255, 255, 255, 255};

  // The tile, on the usual icon grid: 80 % of the canvas, rounded.
  const double m = 0.098 * s;
  Paint(pic, {RoundRect{m, m, s - m, s - m, 0.185 * s}}, Colour("Teams purple"));

  // The cloud glyph at 0.58 of the canvas, lifted above the middle.
  const double k = 0.58 * s, ox = 0.5 * s - 0.49 * k, oy = 0.42 * s - 0.46 * k;
  auto at = [&](double gx, double gy) { return std::pair{ox + gx * k, oy + gy * k}; };
  auto [c1x, c1y] = at(0.36, 0.52);
  auto [c2x, c2y] = at(0.58, 0.42);
  auto [c3x, c3y] = at(0.74, 0.58);
  auto [rx0, ry0] = at(0.16, 0.52);
  auto [rx1, ry1] = at(0.78, 0.76);
  Paint(pic,
        {Circle{c1x, c1y, 0.22 * k}, Circle{c2x, c2y, 0.26 * k}, Circle{c3x, c3y, 0.18 * k},
         RoundRect{rx0, ry0, rx1, ry1, 0.08 * k}},
        kWhite);

  // The drive below it, with a green light.
  Paint(pic, {RoundRect{0.27 * s, 0.69 * s, 0.73 * s, 0.79 * s, 0.05 * s}}, {255, 255, 255, 230});
  Paint(pic, {Circle{0.66 * s, 0.74 * s, 0.022 * s}}, StatusColour(Status::kOnline));
  return pic;
}

}  // namespace velmora::branding
