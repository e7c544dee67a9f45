// The named icons of buttons, the sidebar and dialogs, drawn from a few
// strokes and fills on a 24 by 24 grid, so they look the same on every desktop
// whatever icon theme it has: "help", "storage", "contentAdd", "account",
// "settings", "login", "logout", "download", "viewRefresh", "delete", "info",
// "error", "cancel", "confirm", "eject", "folder", "image", "search",
// "arrowBack", "arrowForward", "arrowUp".
#pragma once

#include <string_view>
#include <vector>

namespace velmora::app {

// One stroke or fill of an icon, in grid units (y grows downwards).
struct IconShape {
  enum class Kind {
    kLine,      // points: x0 y0 x1 y1, stroked
    kPolyline,  // points: x y pairs, stroked, open
    kPolygon,   // points: x y pairs, filled
    kCircle,    // points: cx cy r, filled
    kRing,      // points: cx cy r, stroked
    kArc,       // points: cx cy r start span, stroked; degrees counter-clockwise from 3 o'clock
    kRoundRect, // points: x0 y0 x1 y1 r, stroked
  };
  Kind kind;
  std::vector<float> points;
  float width = 2;  // stroke width
};

inline constexpr float kIconGrid = 24;

// The shapes of a named icon, in drawing order; empty for an unknown name.
const std::vector<IconShape>& IconShapes(std::string_view name);

// Every name IconShapes knows.
std::vector<std::string_view> IconNames();

}  // namespace velmora::app
