#include <gtest/gtest.h>

#include "app/testing/fake_theme.h"
#include "app/theme.h"

namespace velmora::app {
namespace {

TEST(Initials, Table) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"ada lovelace", "AL"},
      {"3rd floor team", "FT"},        // a word starting with a digit is passed over
      {"élan vital", "ÉV"},            // Unicode upper case
      {"@@", "?"},
      {"", "?"},
      {"   ", "?"},
      {"a b c", "AB"},                 // two at most
      {"  ada\t\nlovelace  ", "AL"},   // any white space separates
      {"[ops] _team ~x {y} |z ada", "A"},  // brackets, underscore, tilde, braces, bar
      {"`grave ^caret \\slash bob", "B"},
      {"ωmega ж", "ΩЖ"},
      {"ada\xc2\xa0lovelace", "AL"},   // no-break space separates
      {"zoë", "Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(Initials(c.name), c.want) << c.name;
}

TEST(Blend, Table) {
  const Colour a{10, 20, 30, 40}, b{250, 240, 230, 220};
  struct Case {
    double f;
    Colour want;
  } cases[] = {
      {0, a},
      {1, b},
      {0.5, {130, 130, 130, 130}},
      {0.08, {29, 38, 46, 54}},  // 20 * 0.92 + 240 * 0.08 + 0.5 = 38.1
  };
  for (const Case& c : cases) EXPECT_EQ(Blend(a, b, c.f), c.want) << c.f;
  // Rounding is half up: 0 and 1 halfway give 1.
  EXPECT_EQ(Blend({0, 0, 0, 0}, {1, 1, 1, 1}, 0.5), (Colour{1, 1, 1, 1}));
}

TEST(TsyTheme, OverridesAndPassesTheRestThrough) {
  testing::FakeTheme base;
  TsyTheme theme(base);
  EXPECT_EQ(theme.Color("primary", Variant::kLight), Rgb(0x5B5FC7));
  EXPECT_EQ(theme.Color("primary", Variant::kDark), Rgb(0x8C8FEA));
  EXPECT_EQ(theme.Color("background", Variant::kLight), Rgb(0xF3F3F6));
  EXPECT_EQ(theme.Color("background", Variant::kDark), Rgb(0x1B1B1E));
  EXPECT_EQ(theme.Color("foreground", Variant::kDark), Rgb(0xFFFFFF));
  EXPECT_EQ(theme.Color("placeholder", Variant::kLight), Rgb(0x777777));
  EXPECT_EQ(theme.Size("inputRadius"), 8);
  EXPECT_EQ(theme.Size("selectionRadius"), 8);
  EXPECT_EQ(theme.Size("padding"), 6);
  EXPECT_EQ(theme.Size("nothing"), 0);
}

TEST(Theme, CardsAndVariants) {
  EXPECT_EQ(CardFill(Variant::kLight), Rgb(0xFFFFFF));
  EXPECT_EQ(CardFill(Variant::kDark), Rgb(0x2A2A2E));
  EXPECT_EQ(CardOutline(Variant::kLight), (Colour{0, 0, 0, 22}));
  EXPECT_EQ(CardOutline(Variant::kDark), (Colour{255, 255, 255, 22}));
  EXPECT_FALSE(IsDark(Rgb(0xEFEFEF), Rgb(0x000000)));
  EXPECT_TRUE(IsDark(Rgb(0x2D2D2D), Rgb(0xFFFFFF)));
  EXPECT_TRUE(IsDark(Rgb(0x0000FF), Rgb(0x808080)));  // weights: pure blue is dark
}

}  // namespace
}  // namespace velmora::app
