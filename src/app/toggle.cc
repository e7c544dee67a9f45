/*
 * Keeps a switch's logical state apart from its drawn position: the state flips at once, while the
 * knob catches up only when Tick is called. Drawing code reads the position for layout and track
 * colour.
 */
#include "app/toggle.h"

#include <algorithm>

namespace velmora::app {

double EaseInOut(double t) {
  t = std::clamp(t, 0.0, 1.0);
  // Both halves meet at 0.5; t = 0.25 gives 0.125 and t = 0.75 gives 0.875.
  return t < 0.5 ? 2 * t * t : -1 + (4 - 2 * t) * t;
}

ToggleState::ToggleState(bool on, std::function<void(bool)> on_changed, const TimeSource& time)
    : on_(on), on_changed_(std::move(on_changed)), time_(time), pos_(on ? 1.0f : 0.0f) {}

void ToggleState::SetOn(bool on) {
  if (on == on_) return;
  on_ = on;
  StartSlide();
}

void ToggleState::Tap() {
  if (disabled_) return;
  on_ = !on_;
  StartSlide();
  // Called last, so the callback already sees the new state and the running slide.
  if (on_changed_) on_changed_(on_);
}

void ToggleState::StartSlide() {
  Tick();  // the knob stops where it is now
  anim_ = Slide{pos_, on_ ? 1.0f : 0.0f, time_.Now()};
}

bool ToggleState::Tick() {
  if (!anim_) return false;
  const double t = std::chrono::duration<double>(time_.Now() - anim_->start) / kToggleSlide;
  pos_ = static_cast<float>(anim_->from + (anim_->to - anim_->from) * EaseInOut(t));
  // t is not clamped here, so a late tick also lands exactly on the end.
  if (t >= 1) {
    pos_ = anim_->to;
    anim_.reset();
  }
  return anim_.has_value();
}

ToggleLayout LayOutToggle(float pos, float height) {
  const float offset = (height - kToggleHeight) / 2;
  return {{0, offset, kToggleWidth, kToggleHeight}, {pos * 20 + 2, offset + 2, kToggleKnob, kToggleKnob}};
}

Colour TrackColour(const ToggleState& t, const BaseTheme& theme, Variant v) {
  // Tested first, so hovering does not tint a disabled switch.
  if (t.Disabled()) return theme.Color("disabled", v);
  const Colour off = v == Variant::kDark ? Rgb(0x5E5E63) : Rgb(0xC9C9CE);
  Colour c = Blend(off, theme.Color("primary", v), t.Pos());
  if (t.Hovered()) c = Blend(c, theme.Color("foreground", v), 0.08);
  return c;
}

}  // namespace velmora::app
