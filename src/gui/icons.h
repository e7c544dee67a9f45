// The app's named icons (app/icons.h) drawn with Qt in one colour.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <string_view>

namespace velmora::gui {

// The icon at `size` pixels; transparent for an unknown name.
QPixmap DrawIcon(std::string_view name, const QColor& colour, int size);
// The icon at the sizes buttons and menus ask for (16 to 48 pixels), with a
// copy in `disabled` for the disabled state (unset: `colour` at 40% opacity).
QIcon NamedIcon(std::string_view name, const QColor& colour, const QColor& disabled = QColor());

// The button property that holds the name of the icon a button shows.
inline constexpr char kIconNameProperty[] = "iconName";
// Gives `b` the named icon in its text colour `colour` (`disabled` while the
// button is disabled) and keeps the name in kIconNameProperty.
void SetNamedIcon(QAbstractButton* b, std::string_view name, const QColor& colour, const QColor& disabled = QColor());

}  // namespace velmora::gui
