// The app's named icons (app/icons.h) drawn with Qt in one colour.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <string_view>

namespace velmora::gui {

// The icon at `size` pixels; transparent for an unknown name.
QPixmap DrawIcon(std::string_view name, const QColor& colour, int size);
// The icon at the sizes buttons and menus ask for (16 to 48 pixels), with a
// greyed copy for the disabled state.
QIcon NamedIcon(std::string_view name, const QColor& colour);

}  // namespace velmora::gui
