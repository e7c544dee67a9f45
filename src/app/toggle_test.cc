/*
 * Checks the switch's state, slide, colours and layout against a clock that moves only when a test
 * advances it, so each knob position is exact and no test waits. Time alone changes nothing: a
 * test advances the clock and then calls Tick, or taps, which ticks as well. Colours come from the
 * app's theme over a fake base.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/testing/fake_clock.h"
#include "app/testing/fake_theme.h"
#include "app/toggle.h"

namespace velmora::app {
namespace {

using std::chrono::milliseconds;

// Each switch made here refers to this fixture's clock, and its callback captures this fixture.
// The fixture must therefore outlive its switches and stay where it is.
struct Fixture {
  testing::FakeClock clock;
  std::vector<bool> calls;
  ToggleState Make(bool on) {
    return ToggleState(on, [this](bool v) { calls.push_back(v); }, clock);
  }
};

TEST(Toggle, StartsAtRestAtItsEnd) {
  Fixture f;
  ToggleState off = f.Make(false), on = f.Make(true);
  EXPECT_EQ(off.Pos(), 0);
  EXPECT_EQ(on.Pos(), 1);
  EXPECT_FALSE(on.Animating());
  ToggleState silent(true, nullptr, f.clock);
  silent.Tap();  // no callback set: no call
  EXPECT_FALSE(silent.On());
}

TEST(Toggle, SetOnSlidesWithoutCallingBack) {
  Fixture f;
  ToggleState t = f.Make(false);
  t.SetOn(false);
  EXPECT_FALSE(t.Animating());  // the same state starts nothing
  t.SetOn(true);
  EXPECT_TRUE(t.On());
  EXPECT_TRUE(t.Animating());
  EXPECT_TRUE(f.calls.empty());
  // Exactly one slide length gives t = 1, which already ends the slide, so Tick reports false.
  f.clock.Advance(kToggleSlide);
  EXPECT_FALSE(t.Tick());
  EXPECT_EQ(t.Pos(), 1);
}

TEST(Toggle, KnobFollowsTheEaseInOutCurve) {
  Fixture f;
  ToggleState t = f.Make(false);
  t.Tap();
  EXPECT_EQ(f.calls, std::vector<bool>{true});
  struct Step {
    int ms;
    float pos, knob_x;
  } steps[] = {
      {0, 0, 2},  {35, 0.125f, 4.5f},  // 2 * 0.25^2
      {70, 0.5f, 12},                  // the middle
      {105, 0.875f, 19.5f},            {140, 1, 22},
  };
  int at = 0;
  // The table holds times since the tap, while the clock takes steps, so each round advances by
  // the difference from the last.
  for (const Step& s : steps) {
    f.clock.Advance(milliseconds(s.ms - at));
    at = s.ms;
    t.Tick();
    EXPECT_NEAR(t.Pos(), s.pos, 1e-6) << s.ms;
    EXPECT_NEAR(LayOutToggle(t.Pos(), 24).knob.x, s.knob_x, 1e-5) << s.ms;
  }
  EXPECT_FALSE(t.Animating());
  f.clock.Advance(milliseconds(500));
  EXPECT_FALSE(t.Tick());
  EXPECT_EQ(t.Pos(), 1);
}

TEST(Toggle, SecondTapReversesFromWhereTheKnobIs) {
  Fixture f;
  ToggleState t = f.Make(false);
  t.Tap();
  f.clock.Advance(milliseconds(70));  // halfway, not yet ticked
  // The tap itself ticks the old slide before starting a new one: 70 of 140 ms puts the knob at
  // 0.5, and the new slide starts there.
  t.Tap();
  EXPECT_EQ(f.calls, (std::vector<bool>{true, false}));
  EXPECT_FLOAT_EQ(t.Pos(), 0.5f);  // not back at an end
  f.clock.Advance(milliseconds(70));
  t.Tick();
  // The new slide again takes the full 140 ms although it has half the way to go: 0.5 + (0 - 0.5)
  // * 0.5 = 0.25.
  EXPECT_FLOAT_EQ(t.Pos(), 0.25f);  // from 0.5 towards 0, halfway along a full new slide
  f.clock.Advance(milliseconds(70));
  EXPECT_FALSE(t.Tick());
  EXPECT_EQ(t.Pos(), 0);
}

TEST(Toggle, DisabledIgnoresTapsAndShowsTheDisabledColour) {
  Fixture f;
  testing::FakeTheme base;
  TsyTheme theme(base);
  for (bool on : {false, true}) {
    ToggleState t = f.Make(on);
    t.Disable();
    // Hovered as well, to show that the disabled colour wins over the hover tint.
    t.MouseIn();
    t.Tap();
    EXPECT_EQ(t.On(), on);
    EXPECT_FALSE(t.Animating());
    EXPECT_EQ(TrackColour(t, theme, Variant::kLight), theme.Color("disabled", Variant::kLight));
    EXPECT_EQ(TrackColour(t, theme, Variant::kDark), theme.Color("disabled", Variant::kDark));
    t.Enable();
    t.Tap();
    EXPECT_EQ(t.On(), !on);
  }
  // One call a round, from the tap after Enable: off turned on, then on turned off. The taps while
  // disabled added none.
  EXPECT_EQ(f.calls, (std::vector<bool>{true, false}));
}

TEST(Toggle, TrackColours) {
  Fixture f;
  testing::FakeTheme base;
  TsyTheme theme(base);
  ToggleState off = f.Make(false), on = f.Make(true);
  EXPECT_EQ(TrackColour(off, theme, Variant::kLight), Rgb(0xC9C9CE));
  EXPECT_EQ(TrackColour(off, theme, Variant::kDark), Rgb(0x5E5E63));
  EXPECT_EQ(TrackColour(on, theme, Variant::kLight), Rgb(0x5B5FC7));
  EXPECT_EQ(TrackColour(on, theme, Variant::kDark), Rgb(0x8C8FEA));
  // Halfway: the blend of both ends.
  off.Tap();
  f.clock.Advance(milliseconds(70));
  off.Tick();
  // The curve gives exactly 0.5 at half time, so the colours can be compared for equality.
  EXPECT_EQ(TrackColour(off, theme, Variant::kLight), Blend(Rgb(0xC9C9CE), Rgb(0x5B5FC7), 0.5));
  // Hovered: 0.08 towards the foreground.
  on.MouseIn();
  EXPECT_EQ(TrackColour(on, theme, Variant::kLight), Blend(Rgb(0x5B5FC7), Rgb(0x000000), 0.08));
  EXPECT_EQ(TrackColour(on, theme, Variant::kDark), Blend(Rgb(0x8C8FEA), Rgb(0xF2F2F4), 0.08));
  on.MouseOut();
  EXPECT_EQ(TrackColour(on, theme, Variant::kLight), Rgb(0x5B5FC7));
}

TEST(Toggle, LayoutKeepsTheTrackCentred) {
  // The spare height is split evenly: 40 - 24 leaves 16, so the track starts at 8 and the knob 2
  // lower at 10. An odd height gives half units.
  struct Case {
    float pos, height;
    ToggleLayout want;
  } cases[] = {
      {0, 24, {{0, 0, 44, 24}, {2, 2, 20, 20}}},
      {1, 24, {{0, 0, 44, 24}, {22, 2, 20, 20}}},
      {1, 40, {{0, 8, 44, 24}, {22, 10, 20, 20}}},
      {0.5f, 25, {{0, 0.5f, 44, 24}, {12, 2.5f, 20, 20}}},
  };
  for (const Case& c : cases) {
    const ToggleLayout l = LayOutToggle(c.pos, c.height);
    EXPECT_EQ(l.track, c.want.track) << c.height;
    EXPECT_EQ(l.knob, c.want.knob) << c.height;
  }
}

}  // namespace
}  // namespace velmora::app
