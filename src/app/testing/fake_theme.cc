/*
 * Fills fixed tables and looks names up in them, so a test can tell a wrapped theme's value from
 * an override.
 */
#include "app/testing/fake_theme.h"

namespace velmora::app::testing {

FakeTheme::FakeTheme() {
  light = {{"primary", Rgb(0x111111)}, {"background", Rgb(0x222222)}, {"foreground", Rgb(0x000000)},
           {"disabled", Rgb(0x999999)}, {"placeholder", Rgb(0x777777)},
           {"inputBorder", Rgb(0x333333)}};
  // "inputBorder" is in the light table alone, so its dark lookup gives transparent black.
  dark = {{"primary", Rgb(0xEEEEEE)}, {"background", Rgb(0xDDDDDD)}, {"foreground", Rgb(0xFFFFFF)},
          {"disabled", Rgb(0x444444)}, {"placeholder", Rgb(0x888888)}};
  sizes = {{"inputRadius", 3}, {"selectionRadius", 2}, {"padding", 6}, {"text", 14}};
}

Colour FakeTheme::Color(std::string_view name, Variant v) const {
  // Any variant but kDark reads the light table.
  const auto& table = v == Variant::kDark ? dark : light;
  auto it = table.find(name);
  return it == table.end() ? Colour{0, 0, 0, 0} : it->second;
}

float FakeTheme::Size(std::string_view name) const {
  auto it = sizes.find(name);
  return it == sizes.end() ? 0 : it->second;
}

}  // namespace velmora::app::testing
