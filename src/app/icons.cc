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
      // A gear: a ring of eight teeth around a hub.
      {"settings",
       {Ring(12, 12, 6.2f, 2.4f), Ring(12, 12, 2.4f, 1.8f), Line(12, 2.8f, 12, 5.4f, 3), Line(12, 18.6f, 12, 21.2f, 3),
        Line(2.8f, 12, 5.4f, 12, 3), Line(18.6f, 12, 21.2f, 12, 3), Line(5.5f, 5.5f, 7.3f, 7.3f, 3),
        Line(16.7f, 16.7f, 18.5f, 18.5f, 3), Line(5.5f, 18.5f, 7.3f, 16.7f, 3), Line(16.7f, 7.3f, 18.5f, 5.5f, 3)}},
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
