// Checks that text reads against what it is drawn on.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QWidget>

namespace velmora::gui {

// The contrast ratio (1 to 21) of `ink`, laid over `ground` where translucent, against `ground`.
double ContrastOf(const QColor& ink, const QColor& ground);

// Succeeds when every visible label, button, text entry and choice box under
// `root` (shown, laid out and not scrolled away) reads at 4.5:1 or more: its
// text colour as its palette and style sheet give it (links too), against
// the colour drawn most under it in `root`'s picture. A disabled one needs
// 3:1, legible. Fails with each text that does not, or when none was measured.
::testing::AssertionResult TextsReadable(QWidget* root);

}  // namespace velmora::gui
