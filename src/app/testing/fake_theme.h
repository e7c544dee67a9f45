// A toolkit theme with fixed, recognisable colours and sizes.
#pragma once

#include <map>
#include <string>

#include "app/theme.h"

namespace velmora::app::testing {

class FakeTheme final : public BaseTheme {
 public:
  FakeTheme();
  Colour Color(std::string_view name, Variant v) const override;
  float Size(std::string_view name) const override;

  std::map<std::string, Colour, std::less<>> light, dark;
  std::map<std::string, float, std::less<>> sizes;
};

}  // namespace velmora::app::testing
