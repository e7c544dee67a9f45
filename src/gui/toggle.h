// The animated on/off switch: a 44 by 24 track whose colour follows the knob,
// a white knob that slides in 140 ms with the ease-in-out curve, a hand
// cursor, a hover tint and the theme's "disabled" colour when disabled. State
// and timing are app::ToggleState's; this widget shows them.
#pragma once

#include <QTimer>
#include <QWidget>
#include <functional>

#include "app/clock.h"
#include "app/toggle.h"

namespace velmora::gui {

class Toggle : public QWidget {
  Q_OBJECT

 public:
  // `on_changed` (may be empty) is called with the new state after a tap or
  // a click, never after SetOn.
  Toggle(bool on, std::function<void(bool)> on_changed, QWidget* parent = nullptr,
         const app::TimeSource& time = app::SystemTime());

  bool On() const { return state_.On(); }
  // Sets the state and slides the knob without calling back.
  void SetOn(bool on);
  const app::ToggleState& State() const { return state_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void changeEvent(QEvent* e) override;

 private:
  void Tap();
  // Repaints, and ticks the slide until it ends.
  void Refresh();

  app::ToggleState state_;
  QTimer timer_;
};

}  // namespace velmora::gui
