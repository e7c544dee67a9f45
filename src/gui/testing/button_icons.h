// Checks on the named icons buttons show (gui/icons.h).
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <string_view>

namespace velmora::gui {

// The colour of most of the fully covered pixels of `icon` drawn at 48 pixels
// in `mode`; invalid when nothing is drawn.
QColor InkOf(const QIcon& icon, QIcon::Mode mode = QIcon::Normal);

// Whether `b` shows the named icon `name`, a name app/icons.h draws, in the
// colour of its own text: the enabled icon in the text colour its palette
// and style sheet give, the disabled icon in its disabled text colour.
::testing::AssertionResult ShowsIcon(const QAbstractButton* b, std::string_view name);

}  // namespace velmora::gui
