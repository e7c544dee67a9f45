/*
 * Passes taps, hovering and enabling on to an app::ToggleState and paints what that state reports.
 * Taps and SetOn change the state first and then call Refresh, which starts the timer if the knob
 * has to slide. Each timeout advances the state and repaints, until Tick says the slide is over.
 */
#include "gui/toggle.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "gui/theme.h"

namespace velmora::gui {

Toggle::Toggle(bool on, std::function<void(bool)> on_changed, QWidget* parent, const app::TimeSource& time)
    : QWidget(parent), state_(on, std::move(on_changed), time) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAttribute(Qt::WA_Hover);
  timer_.setInterval(15);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // The repaint below also follows the last tick, so the knob is drawn at its end position.
    if (!state_.Tick()) timer_.stop();
    update();
  });
}

void Toggle::SetOn(bool on) {
  state_.SetOn(on);
  Refresh();
}

void Toggle::Tap() {
  state_.Tap();
  Refresh();
}

void Toggle::Refresh() {
  // A timer already running is left alone, because starting it again would put off its next tick.
  if (state_.Animating() && !timer_.isActive()) timer_.start();
  update();
}

QSize Toggle::sizeHint() const {
  return {static_cast<int>(app::kToggleWidth), static_cast<int>(app::kToggleHeight)};
}

void Toggle::paintEvent(QPaintEvent*) {
  const app::ToggleLayout l = app::LayOutToggle(state_.Pos(), static_cast<float>(height()));
  const PaletteTheme base(palette(), font());
  const app::Colour track = app::TrackColour(state_, app::TsyTheme(base), VariantOf(palette()));

  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(ToQColor(track));
  p.drawRoundedRect(QRectF(l.track.x, l.track.y, l.track.width, l.track.height), 12, 12);
  p.setPen(QPen(ToQColor(app::kKnobOutline), 1));
  p.setBrush(ToQColor(app::kKnobFill));
  // Half a pixel inwards, so the outline, one pixel wide and centred on the edge, stays inside the
  // knob's rectangle.
  p.drawEllipse(QRectF(l.knob.x, l.knob.y, l.knob.width, l.knob.height).adjusted(0.5, 0.5, -0.5, -0.5));
  if (hasFocus()) {
    QColor ring = ThemeColor("primary", this);
    ring.setAlpha(110);
    p.setPen(QPen(ring, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(l.track.x, l.track.y, l.track.width, l.track.height).adjusted(0.75, 0.75, -0.75, -0.75),
                      11, 11);
  }
}

void Toggle::mousePressEvent(QMouseEvent* e) {
  // Accepting the press makes this widget the one that gets the release; an ignored press would go
  // on to the parent.
  if (e->button() == Qt::LeftButton) e->accept();
  else QWidget::mousePressEvent(e);
}

void Toggle::mouseReleaseEvent(QMouseEvent* e) {
  // A release outside the switch does nothing, so a click can be called off by dragging away.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
    Tap();
    e->accept();
    return;
  }
  QWidget::mouseReleaseEvent(e);
}

void Toggle::keyPressEvent(QKeyEvent* e) {
  // These keys stop here; passed on, Enter would reach the dialog and could press its default
  // button.
  if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    Tap();
    return;
  }
  QWidget::keyPressEvent(e);
}

void Toggle::enterEvent(QEnterEvent*) {
  state_.MouseIn();
  update();
}

void Toggle::leaveEvent(QEvent*) {
  state_.MouseOut();
  update();
}

void Toggle::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange) {
    if (isEnabled()) state_.Enable();
    else state_.Disable();
    update();
  }
  QWidget::changeEvent(e);
}

}  // namespace velmora::gui
