// The on/off switch without its widget: state, the knob's slide over time,
// and where and in which colours its track and knob are drawn.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "app/clock.h"
#include "app/theme.h"

namespace velmora::app {

// The knob's slide between its ends.
inline constexpr std::chrono::milliseconds kToggleSlide{140};

// The ease-in-out curve of animations: 2t^2 up to t = 0.5, then mirrored.
double EaseInOut(double t);

class ToggleState {
 public:
  // `on` is the start state; the knob rests at its end (pos 1 on, 0 off).
  ToggleState(bool on, std::function<void(bool)> on_changed, const TimeSource& time = SystemTime());

  bool On() const { return on_; }
  // The knob's position: 0 at the off end, 1 at the on end, between while it slides.
  float Pos() const { return pos_; }
  bool Animating() const { return anim_.has_value(); }
  bool Disabled() const { return disabled_; }
  bool Hovered() const { return hovered_; }

  // Sets the state without calling back; the same state changes nothing.
  void SetOn(bool on);
  // A tap: ignored while disabled; otherwise flips the state, slides the knob
  // and calls back with the new state.
  void Tap();
  void Disable() { disabled_ = true; }
  void Enable() { disabled_ = false; }
  void MouseIn() { hovered_ = true; }
  void MouseOut() { hovered_ = false; }

  // Moves the knob to where the running slide is now; gives whether a slide
  // is still running afterwards.
  bool Tick();

 private:
  struct Slide {
    float from, to;
    Clock::time_point start;
  };
  // Stops the running slide where the knob is and starts one to the current state's end.
  void StartSlide();

  bool on_;
  std::function<void(bool)> on_changed_;
  const TimeSource& time_;
  bool disabled_ = false;
  bool hovered_ = false;
  float pos_;
  std::optional<Slide> anim_;
};

struct RectF {
  float x = 0, y = 0, width = 0, height = 0;
  bool operator==(const RectF&) const = default;
};

// The switch's size: 44 by 24; the knob is 20 across and travels 20.
inline constexpr float kToggleWidth = 44, kToggleHeight = 24, kToggleKnob = 20;

// Where track and knob stand in a widget `height` high: the track 44 by 24
// centred vertically at x 0, the knob at (pos * 20 + 2, offset + 2).
struct ToggleLayout {
  RectF track, knob;
};
ToggleLayout LayOutToggle(float pos, float height);

// The track's colour: blend(off, on, pos), off being #C9C9CE light / #5E5E63
// dark and on the theme's "primary"; a disabled switch takes the theme's
// "disabled" colour, a hovered one is blended 0.08 towards "foreground".
Colour TrackColour(const ToggleState& t, const BaseTheme& theme, Variant v);
inline constexpr Colour kKnobFill = kWhite;
inline constexpr Colour kKnobOutline{0, 0, 0, 48};

}  // namespace velmora::app
