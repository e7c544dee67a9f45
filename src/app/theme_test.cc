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
  EXPECT_EQ(theme.Color("inputBorder", Variant::kLight), Rgb(0x333333));
  EXPECT_EQ(theme.Color("nothing", Variant::kDark), (Colour{0, 0, 0, 0}));
  EXPECT_EQ(theme.Size("inputRadius"), 8);
  EXPECT_EQ(theme.Size("selectionRadius"), 8);
  EXPECT_EQ(theme.Size("padding"), 6);
  EXPECT_EQ(theme.Size("nothing"), 0);
}

TEST(TsyTheme, TextColoursAreItsOwnAndReadable) {
  // A wrapped theme whose text colours would vanish (a dark desktop's palette that keeps the light
  // placeholder, black at half alpha) changes nothing: the text colours are the app's.
  testing::FakeTheme base;
  for (auto* table : {&base.light, &base.dark}) {
    for (const char* name : {"foreground", "placeholder", "disabled", "onPrimary"}) (*table)[name] = {0, 0, 0, 128};
  }
  const TsyTheme theme(base);
  EXPECT_EQ(theme.Color("placeholder", Variant::kLight), Rgb(0x606066));
  EXPECT_EQ(theme.Color("placeholder", Variant::kDark), Rgb(0xB0B0B6));
  EXPECT_EQ(theme.Color("onPrimary", Variant::kDark), Rgb(0x1B1B1E));

  for (Variant v : {Variant::kLight, Variant::kDark}) {
    const Colour primary = theme.Color("primary", v);
    const Colour card = CardFill(v);
    // A chosen row of a list: "primary" at alpha 56 over the card.
    const Colour chosen = Blend(card, primary, 56 / 255.0);
    for (const char* name : {"foreground", "placeholder"}) {
      for (Colour ground : {theme.Color("background", v), card, chosen}) {
        EXPECT_GE(Contrast(theme.Color(name, v), ground), 4.5) << name << " dark " << (v == Variant::kDark);
      }
    }
    EXPECT_GE(Contrast(theme.Color("onPrimary", v), primary), 4.5) << (v == Variant::kDark);
    // Disabled text: still legible, and plainly not the enabled colour.
    const Colour disabled = theme.Color("disabled", v);
    EXPECT_GE(Contrast(disabled, card), 3.0);
    EXPECT_GE(Contrast(disabled, theme.Color("foreground", v)), 2.0);
  }
}

TEST(Contrast, Table) {
  struct Case {
    Colour a, b;
    double want;
  } cases[] = {
      {Rgb(0x000000), Rgb(0xFFFFFF), 21},
      {Rgb(0x777777), Rgb(0x777777), 1},
      {Rgb(0x7F7F7F), Rgb(0xFFFFFF), 4.0},        // Qt's light placeholder on a card
      {Rgb(0xFFFFFF), Rgb(0x8C8FEA), 2.9},        // white on the dark "primary"
      {Colour{0, 0, 0, 128}, Rgb(0x2A2A2E), 1.3}, // black at half alpha, laid over the ground first
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(Contrast(c.a, c.b, c.b), c.want, 0.05) << int(c.a.r) << " " << int(c.b.r);
    EXPECT_NEAR(Contrast(c.b, c.a, c.b), c.want, 0.05);
  }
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
