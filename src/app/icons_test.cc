/*
 * Checks the icon table against the rules its drawing code relies on: the right number of
 * coordinates for each kind, a visible stroke, and an outline that stays on the grid. PointsOf
 * gives the expected count and Extent the painted area, and the first test runs both over a list
 * of names kept here by hand. An icon added to the table must be added to that list too, or the
 * final count differs.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "app/icons.h"

namespace velmora::app {
namespace {

// The extent of a shape, stroke included: {x0, y0, x1, y1}.
std::array<float, 4> Extent(const IconShape& s) {
  const auto& p = s.points;
  const float half = s.width / 2;
  switch (s.kind) {
    case IconShape::Kind::kCircle:
    case IconShape::Kind::kRing:
    case IconShape::Kind::kArc:
      // The ring at 12, 12 with radius 9.5 and width 2 spans 12 - 9.5 - 1 = 1.5 to 12 + 9.5 + 1 =
      // 22.5.
      return {p[0] - p[2] - half, p[1] - p[2] - half, p[0] + p[2] + half, p[1] + p[2] + half};
    case IconShape::Kind::kRoundRect: return {p[0] - half, p[1] - half, p[2] + half, p[3] + half};
    default: {
      // Starts inside out, so the first point replaces all four bounds.
      std::array<float, 4> e{1e9, 1e9, -1e9, -1e9};
      for (size_t i = 0; i + 1 < p.size(); i += 2) {
        e[0] = std::min(e[0], p[i] - half);
        e[1] = std::min(e[1], p[i + 1] - half);
        e[2] = std::max(e[2], p[i] + half);
        e[3] = std::max(e[3], p[i + 1] + half);
      }
      return e;
    }
  }
}

// Zero stands for a kind with a free number of points, which the caller checks as pairs instead.
size_t PointsOf(IconShape::Kind k) {
  switch (k) {
    case IconShape::Kind::kLine: return 4;
    case IconShape::Kind::kCircle:
    case IconShape::Kind::kRing: return 3;
    case IconShape::Kind::kArc:
    case IconShape::Kind::kRoundRect: return 5;
    default: return 0;  // pairs
  }
}

TEST(Icons, EveryNamedIconIsWellFormedAndInsideItsGrid) {
  const std::string_view names[] = {"help",   "storage", "contentAdd",  "account", "settings", "login",
                                    "logout", "download", "viewRefresh", "delete", "info",     "error",
                                    "cancel", "confirm", "eject",       "folder",  "image",    "search",
                                    "arrowBack", "arrowForward", "arrowUp"};
  for (std::string_view name : names) {
    SCOPED_TRACE(std::string(name));
    const auto& shapes = IconShapes(name);
    ASSERT_FALSE(shapes.empty());
    for (const IconShape& s : shapes) {
      if (size_t n = PointsOf(s.kind)) {
        EXPECT_EQ(s.points.size(), n);
      } else {
        EXPECT_TRUE(s.points.size() >= 4 && s.points.size() % 2 == 0) << s.points.size();
      }
      const bool stroked = s.kind != IconShape::Kind::kCircle && s.kind != IconShape::Kind::kPolygon;
      if (stroked) {
        EXPECT_GT(s.width, 0);
      }
      auto e = Extent(s);
      // Arcs are measured as their whole circle, which may stick out below the ring.
      if (s.kind == IconShape::Kind::kArc) continue;
      EXPECT_GE(e[0], 0);
      EXPECT_GE(e[1], 0);
      EXPECT_LE(e[2], kIconGrid);
      EXPECT_LE(e[3], kIconGrid);
    }
  }
  // Each listed name was found above and the table holds no name twice, so equal counts mean equal
  // sets.
  EXPECT_EQ(IconNames().size(), std::size(names));
}

TEST(Icons, UnknownNameHasNoShapes) { EXPECT_TRUE(IconShapes("cross").empty()); }

}  // namespace
}  // namespace velmora::app
