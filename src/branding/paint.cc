#include "branding/paint.h"

#include <algorithm>
#include <cmath>

namespace velmora::branding {
namespace {

struct Box {
  double x0, y0, x1, y1;
};

Box Bounds(const Shape& s) {
  if (const auto* c = std::get_if<Circle>(&s)) return {c->cx - c->r, c->cy - c->r, c->cx + c->r, c->cy + c->r};
  const auto& r = std::get<RoundRect>(s);
  return {r.x0, r.y0, r.x1, r.y1};
}

}  // namespace

bool Circle::Inside(double x, double y) const {
  const double dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= r * r;
}

bool RoundRect::Inside(double x, double y) const {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  const double px = std::max(x0 + r, std::min(x, x1 - r));
  const double py = std::max(y0 + r, std::min(y, y1 - r));
  const double dx = x - px, dy = y - py;
  return dx * dx + dy * dy <= r * r;
}

bool Inside(const Shape& s, double x, double y) {
  return std::visit([&](const auto& shape) { return shape.Inside(x, y); }, s);
}

void Paint(Picture& pic, const std::vector<Shape>& shapes, Rgba c) {
  if (shapes.empty() || pic.empty()) return;
  // Only pixels that touch the shapes' bounding boxes can have hits.
  Box box = Bounds(shapes.front());
  for (const Shape& s : shapes) {
    const Box b = Bounds(s);
    box = {std::min(box.x0, b.x0), std::min(box.y0, b.y0), std::max(box.x1, b.x1), std::max(box.y1, b.y1)};
  }
  auto clamp_to = [](double v, int hi) { return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(hi))); };
  const int xa = clamp_to(std::floor(box.x0), pic.Width()), xb = clamp_to(std::ceil(box.x1) + 1, pic.Width());
  const int ya = clamp_to(std::floor(box.y0), pic.Height()), yb = clamp_to(std::ceil(box.y1) + 1, pic.Height());

  for (int y = ya; y < yb; y++) {
    for (int x = xa; x < xb; x++) {
      int hits = 0;
      for (int j = 0; j < 4; j++) {
        const double sy = y + (j + 0.5) * 0.25;
        for (int i = 0; i < 4; i++) {
          const double sx = x + (i + 0.5) * 0.25;
          for (const Shape& s : shapes) {
            if (Inside(s, sx, sy)) {
              hits++;
              break;
            }
          }
        }
      }
      if (hits > 0) Blend(pic, x, y, c, hits * 0.0625 * c.a / 255);
    }
  }
}

void Blend(Picture& pic, int x, int y, Rgba c, double a) {
  const Rgba old = pic.At(x, y);
  auto mix = [a](uint8_t o, uint8_t n) { return static_cast<uint8_t>(o * (1 - a) + n * a + 0.5); };
  // What shows through keeps (1 - a) of its cover, as its colour does: adding the two covers would make a
  // pixel where two antialiased edges meet more opaque than its colour, a dark speck. The tiny nudge keeps
  // an opaque pixel at 255 despite rounding in a * 255 + 255 * (1 - a).
  const auto alpha = static_cast<uint8_t>(std::min(255.0, 255 * a + old.a * (1 - a) + 1e-9));
  // A colour channel rounds up where alpha is cut down: premultiplied, no channel may pass alpha, or whoever
  // draws the picture over something adds past 255 and a white edge turns dark.
  auto channel = [&](uint8_t o, uint8_t n) { return std::min(mix(o, n), alpha); };
  pic.Set(x, y, {channel(old.r, c.r), channel(old.g, c.g), channel(old.b, c.b), alpha});
}

}  // namespace velmora::branding
