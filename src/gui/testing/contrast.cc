/*
 * Judges legibility by combining two sources. The tree under the root is drawn once into a
 * picture, and each visible widget that shows text is looked up there for the colour covering most
 * of its area, which stands for the ground. The ink is taken from the widget's palette instead,
 * since antialiased glyphs have few pixels of the pure text colour. Each pair of ink and ground
 * becomes a contrast ratio, and the low ones are gathered so that one run reports them all.
 */
#include "gui/testing/contrast.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <algorithm>

#include "app/theme.h"
#include "gui/theme.h"

namespace velmora::gui {
namespace {

// The colour of most pixels of `r` in `img`.
QColor MostUnder(const QImage& img, const QRect& r) {
  QHash<QRgb, int> counts;
  const QRect in = r.intersected(img.rect());
  for (int y = in.top(); y <= in.bottom(); y++)
    for (int x = in.left(); x <= in.right(); x++) counts[img.pixel(x, y)]++;
  QRgb best = 0;
  // Starting below zero lets the first colour win. A rectangle wholly outside the picture counts
  // nothing and gives black.
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > most) {
      most = it.value();
      best = it.key();
    }
  }
  return QColor::fromRgb(best);
}

struct Text {
  QString text;
  QPalette::ColorRole role;
};

// What `w` shows as text and in which colour role; none for a widget that shows no text.
QList<Text> TextsOf(QWidget* w) {
  QList<Text> out;
  if (auto* l = qobject_cast<QLabel*>(w)) {
    if (l->text().isEmpty()) return out;
    out.push_back({l->text(), l->foregroundRole()});
    // A label with a link is measured twice, once in its text colour and once in the link colour,
    // as the palette holds them apart.
    if (l->textFormat() != Qt::PlainText && l->text().contains("<a ")) out.push_back({l->text(), QPalette::Link});
  } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    if (!b->text().isEmpty()) out.push_back({b->text(), b->foregroundRole()});
  } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
    if (!e->text().isEmpty()) out.push_back({e->text(), QPalette::Text});
    else if (!e->placeholderText().isEmpty()) out.push_back({e->placeholderText(), QPalette::PlaceholderText});
  } else if (auto* c = qobject_cast<QComboBox*>(w)) {
    if (c->isEditable()) return out;  // its text entry is measured itself
    if (!c->currentText().isEmpty()) out.push_back({c->currentText(), c->foregroundRole()});
    else if (!c->placeholderText().isEmpty()) out.push_back({c->placeholderText(), QPalette::PlaceholderText});
  }
  return out;
}

}  // namespace

double ContrastOf(const QColor& ink, const QColor& ground) {
  return app::Contrast(FromQColor(ink), FromQColor(ground), FromQColor(ground));
}

::testing::AssertionResult TextsReadable(QWidget* root) {
  QApplication::processEvents();
  const QImage img = root->grab().toImage().convertToFormat(QImage::Format_RGB32);
  // On a high-density screen the picture has more pixels than the widget has units: at scale 2 the
  // point (10, 5) is pixel (20, 10).
  const qreal scale = img.devicePixelRatio();
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  int measured = 0;
  QStringList low;
  for (QWidget* w : widgets) {
    if (w != root && !w->isVisibleTo(root)) continue;
    const QList<Text> texts = TextsOf(w);
    if (texts.isEmpty()) continue;
    const QRect seen = w->visibleRegion().boundingRect();
    if (seen.isEmpty()) continue;  // scrolled away or covered
    // Inside its outline, which a button may draw in a colour of its own.
    const int inset = std::min(3, seen.height() / 4);
    // A widget 24 high loses 3 on each side; one 8 high loses 2, so half its height is left to
    // sample.
    const QRect inner = seen.adjusted(inset, inset, -inset, -inset);
    const QColor ground = MostUnder(img, QRect(w->mapTo(root, inner.topLeft()) * scale, inner.size() * scale));
    const QPalette::ColorGroup group =
        !w->isEnabled() ? QPalette::Disabled : (w->isActiveWindow() ? QPalette::Active : QPalette::Inactive);
    const double need = w->isEnabled() ? 4.5 : 3.0;
    for (const Text& t : texts) {
      const QColor ink = w->palette().color(group, t.role);
      const double ratio = ContrastOf(ink, ground);
      measured++;
      if (ratio < need) {
        low << QString("%1 \"%2\": %3 on %4 is %5:1, under %6:1")
                   .arg(w->metaObject()->className(), t.text.left(50), ink.name(QColor::HexArgb), ground.name())
                   .arg(ratio, 0, 'f', 2)
                   .arg(need);
      }
    }
  }
  // Having measured nothing is a failure, or a root without text would pass unnoticed.
  if (measured == 0) return ::testing::AssertionFailure() << "no text to measure";
  if (!low.isEmpty()) return ::testing::AssertionFailure() << low.join("\n").toStdString();
  return ::testing::AssertionSuccess() << measured << " texts";
}

}  // namespace velmora::gui
