/*
 * Checks in tests that a button shows the icon it should, in the colour of its text. ShowsIcon
 * compares the name stored on the button first, then draws the icon enabled and disabled and has
 * InkOf find the main colour of each drawing. Each is compared with the palette's button text for
 * that state, with a small tolerance.
 */
#include "gui/testing/button_icons.h"

#include <QImage>
#include <QPalette>
#include <cstdlib>
#include <map>
#include <string>

#include "app/icons.h"
#include "gui/icons.h"

namespace velmora::gui {

namespace {

// Whether two colours match but for rounding in the painter.
bool Near(const QColor& a, const QColor& b) {
  // Each channel may be off by up to 2: 100 matches 102 but not 103.
  return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
         std::abs(a.blue() - b.blue()) <= 2 && std::abs(a.alpha() - b.alpha()) <= 2;
}

}  // namespace

// The ink is the most frequent colour that is not fully transparent: smoothed edges spread over
// many alpha values, while solid parts repeat one.
QColor InkOf(const QIcon& icon, QIcon::Mode mode) {
  const QImage img = icon.pixmap(48, 48, mode).toImage().convertToFormat(QImage::Format_ARGB32);
  std::map<QRgb, int> counts;
  int most = 0;
  QRgb ink = 0;
  for (int y = 0; y < img.height(); y++)
    for (int x = 0; x < img.width(); x++) {
      const QRgb c = img.pixel(x, y);
      if (qAlpha(c) == 0) continue;
      // On a tie the colour that reached the count first stays.
      if (int n = ++counts[c]; n > most) most = n, ink = c;
    }
  // A drawing with no visible pixel gives an invalid colour.
  return most ? QColor::fromRgba(ink) : QColor();
}

::testing::AssertionResult ShowsIcon(const QAbstractButton* b, std::string_view name) {
  const std::string shown = b->property(kIconNameProperty).toString().toStdString();
  const std::string what = b->objectName().toStdString() + " \"" + b->text().toStdString() + "\"";
  if (shown != name) return ::testing::AssertionFailure() << what << " shows \"" << shown << "\", not \"" << name << "\"";
  // Button and test could agree on a name that has no shapes, so the name is looked up as well.
  if (app::IconShapes(name).empty()) return ::testing::AssertionFailure() << "no icon is named \"" << name << "\"";
  const QColor text = b->palette().color(QPalette::Active, QPalette::ButtonText);
  const QColor disabled_text = b->palette().color(QPalette::Disabled, QPalette::ButtonText);
  const QColor ink = InkOf(b->icon(), QIcon::Normal), disabled_ink = InkOf(b->icon(), QIcon::Disabled);
  if (!Near(ink, text))
    return ::testing::AssertionFailure() << what << " draws its icon in " << ink.name(QColor::HexArgb).toStdString()
                                         << ", its text in " << text.name(QColor::HexArgb).toStdString();
  if (!Near(disabled_ink, disabled_text))
    return ::testing::AssertionFailure() << what << " draws its disabled icon in "
                                         << disabled_ink.name(QColor::HexArgb).toStdString() << ", its text in "
                                         << disabled_text.name(QColor::HexArgb).toStdString();
  return ::testing::AssertionSuccess();
}

}  // namespace velmora::gui
