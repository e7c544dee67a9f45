#include "app/icons.h"

#include <map>
#include <string>

namespace velmora::app {

namespace {

using K = IconShape::Kind;

IconShape Line(float x0, float y0, float x1, float y1, float w = 2) { return {K::kLine, {x0, y0, x1, y1}, w}; }
IconShape Poly(std::vector<float> p, float w = 2) { return {K::kPolyline, std::move(p), w}; }
IconShape Fill(std::vector<float> p) { return {K::kPolygon, std::move(p), 0}; }
IconShape Dot(float cx, float cy, float r) { return {K::kCircle, {cx, cy, r}, 0}; }
IconShape Ring(float cx, float cy, float r, float w = 2) { return {K::kRing, {cx, cy, r}, w}; }
IconShape Arc(float cx, float cy, float r, float start, float span, float w = 2) {
  return {K::kArc, {cx, cy, r, start, span}, w};
}
IconShape Box(float x0, float y0, float x1, float y1, float r, float w = 2) {
  return {K::kRoundRect, {x0, y0, x1, y1, r}, w};
}

const std::map<std::string, std::vector<IconShape>, std::less<>>& Table() {
  static const auto* table = new std::map<std::string, std::vector<IconShape>, std::less<>>{
      // A question mark in a ring.
      {"help", {Ring(12, 12, 9.5f), Arc(12, 9.6f, 3, 160, -230), Line(12, 12.6f, 12, 14.2f), Dot(12, 17.3f, 1.3f)}},
      // Three stacked disks, each with its light on the left.
      {"storage",
       {Box(3.5f, 4, 20.5f, 8.5f, 1.5f, 1.8f), Box(3.5f, 9.75f, 20.5f, 14.25f, 1.5f, 1.8f),
        Box(3.5f, 15.5f, 20.5f, 20, 1.5f, 1.8f), Dot(7, 6.25f, 1.1f), Dot(7, 12, 1.1f), Dot(7, 17.75f, 1.1f)}},
      // A plus.
      {"contentAdd", {Line(12, 5, 12, 19, 2.2f), Line(5, 12, 19, 12, 2.2f)}},
      // A head and shoulders in a ring.
      {"account", {Ring(12, 12, 9.5f), Dot(12, 9.5f, 3.4f), Arc(12, 21.5f, 6.5f, 35, 110, 2.4f)}},
      // A gear: six teeth around a ring with its hub, open enough to read at 16 pixels.
      {"settings",
       {Ring(12, 12, 6.2f, 2.4f), Ring(12, 12, 2.2f, 2), Line(12, 4, 12, 2, 3.4f), Line(12, 20, 12, 22, 3.4f),
        Line(18.93f, 8, 20.66f, 7, 3.4f), Line(5.07f, 16, 3.34f, 17, 3.4f), Line(18.93f, 16, 20.66f, 17, 3.4f),
        Line(5.07f, 8, 3.34f, 7, 3.4f)}},
      // An arrow entering a door.
      {"login",
       {Poly({13, 4, 19, 4, 19, 20, 13, 20}), Line(4, 12, 14, 12), Poly({10.5f, 8.5f, 14, 12, 10.5f, 15.5f})}},
      // An arrow down onto a tray.
      {"download", {Line(12, 4, 12, 15), Poly({7.5f, 10.5f, 12, 15, 16.5f, 10.5f}), Line(5, 19.5f, 19, 19.5f)}},
      // A circle arrow, turning clockwise.
      {"viewRefresh", {Arc(12, 12.5f, 7, 80, 290), Fill({10.2f, 2.6f, 15.6f, 5.5f, 10.6f, 9.1f})}},
      // A bin with its lid and handle.
      {"delete",
       {Line(4.5f, 6.5f, 19.5f, 6.5f), Poly({9.5f, 6.5f, 9.5f, 4, 14.5f, 4, 14.5f, 6.5f}),
        Poly({6.5f, 6.5f, 7.5f, 20, 16.5f, 20, 17.5f, 6.5f}), Line(10.3f, 10, 10.3f, 16.5f, 1.6f),
        Line(13.7f, 10, 13.7f, 16.5f, 1.6f)}},
      // An "i" in a ring.
      {"info", {Ring(12, 12, 9.5f), Line(12, 11, 12, 17), Dot(12, 7.6f, 1.3f)}},
      // An "!" in a ring.
      {"error", {Ring(12, 12, 9.5f), Line(12, 7, 12, 13), Dot(12, 16.6f, 1.3f)}},
      // An arrow leaving through a door: the door's frame on the left, the arrow out to the right.
      {"logout",
       {Poly({11, 4, 5, 4, 5, 20, 11, 20}), Line(10, 12, 20, 12), Poly({16.5f, 8.5f, 20, 12, 16.5f, 15.5f})}},
      // A cross in a ring.
      {"cancel", {Ring(12, 12, 9.5f), Line(8.8f, 8.8f, 15.2f, 15.2f), Line(15.2f, 8.8f, 8.8f, 15.2f)}},
      // A tick.
      {"confirm", {Poly({4.5f, 12.5f, 9.5f, 17.5f, 19.5f, 6.5f}, 2.4f)}},
      // A triangle pointing up over a bar.
      {"eject", {Poly({12, 4.5f, 19.5f, 13, 4.5f, 13, 12, 4.5f}), Line(4.5f, 18.5f, 19.5f, 18.5f)}},
      // A folder with its tab.
      {"folder", {Poly({3, 19, 3, 5, 9.5f, 5, 11.5f, 7.5f, 21, 7.5f, 21, 19, 3, 19}), Line(3, 10.5f, 21, 10.5f, 1.6f)}},
      // A framed picture: a sun over two hills.
      {"image",
       {Box(3, 4.5f, 21, 19.5f, 2), Dot(8.5f, 9.5f, 1.8f), Poly({3.5f, 17.5f, 9, 12.5f, 12.5f, 15.5f, 15.5f, 13, 20.5f, 17.5f})}},
      // A magnifying glass.
      {"search", {Ring(10.5f, 10.5f, 6.2f), Line(15.2f, 15.2f, 20, 20, 2.6f)}},
      // Arrows: left, right and up.
      {"arrowBack", {Line(19, 12, 5, 12), Poly({11, 6, 5, 12, 11, 18})}},
      {"arrowForward", {Line(5, 12, 19, 12), Poly({13, 6, 19, 12, 13, 18})}},
      {"arrowUp", {Line(12, 19, 12, 5), Poly({6, 11, 12, 5, 18, 11})}},
  };
  return *table;
}

}  // namespace

const std::vector<IconShape>& IconShapes(std::string_view name) {
  static const std::vector<IconShape> kNone;
  auto it = Table().find(name);
  return it == Table().end() ? kNone : it->second;
}

std::vector<std::string_view> IconNames() {
  std::vector<std::string_view> names;
  for (const auto& [name, shapes] : Table()) names.push_back(name);
  return names;
}

}  // namespace velmora::app
