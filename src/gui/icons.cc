/*
 * Paints the app's named icons, which are lists of simple shapes on a fixed grid, into pixmaps and
 * icons of a given colour. DrawIcon renders one name at one size; NamedIcon calls it for several
 * sizes and button states, and SetNamedIcon puts the result on a button.
 */
#include "gui/icons.h"

#include <QPainter>
#include <QPainterPath>

#include "app/icons.h"

namespace velmora::gui {

namespace {

// Reads a flat list x0, y0, x1, y1 and so on; a last value without a partner is dropped.
QPolygonF Points(const std::vector<float>& p) {
  QPolygonF poly;
  for (size_t i = 0; i + 1 < p.size(); i += 2) poly << QPointF(p[i], p[i + 1]);
  return poly;
}

}  // namespace

QPixmap DrawIcon(std::string_view name, const QColor& colour, int size) {
  QPixmap pix(size, size);
  // A new pixmap has undefined content, so it is cleared before painting.
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / app::kIconGrid, size / app::kIconGrid);
  for (const app::IconShape& s : app::IconShapes(name)) {
    const auto& v = s.points;
    QPen pen(colour, s.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // Set again for each shape, because the filled kinds below switch to no pen and a solid brush.
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (s.kind) {
      case app::IconShape::Kind::kLine: p.drawLine(QPointF(v[0], v[1]), QPointF(v[2], v[3])); break;
      case app::IconShape::Kind::kPolyline: p.drawPolyline(Points(v)); break;
      case app::IconShape::Kind::kPolygon:
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawPolygon(Points(v));
        break;
      case app::IconShape::Kind::kCircle:
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QPointF(v[0], v[1]), v[2], v[2]);
        break;
      case app::IconShape::Kind::kRing: p.drawEllipse(QPointF(v[0], v[1]), v[2], v[2]); break;
      // The values are centre x and y, radius, start angle and sweep in degrees. Centre 12, 12
      // with radius 9 gives a box at 3, 3 of size 18. Without arcMoveTo the path would begin with
      // a line from the origin.
      case app::IconShape::Kind::kArc: {
        QPainterPath path;
        const QRectF box(v[0] - v[2], v[1] - v[2], 2 * v[2], 2 * v[2]);
        path.arcMoveTo(box, v[3]);
        path.arcTo(box, v[3], v[4]);
        p.drawPath(path);
        break;
      }
      case app::IconShape::Kind::kRoundRect:
        p.drawRoundedRect(QRectF(QPointF(v[0], v[1]), QPointF(v[2], v[3])), v[4], v[4]);
        break;
    }
  }
  return pix;
}

QIcon NamedIcon(std::string_view name, const QColor& colour, const QColor& disabled) {
  QIcon icon;
  QColor grey = disabled;
  // Without a valid disabled colour, the normal one is used at 40% of its opacity: 1.0 becomes
  // 0.4.
  if (!grey.isValid()) {
    grey = colour;
    grey.setAlphaF(colour.alphaF() * 0.4);
  }
  for (int size : {16, 20, 24, 32, 48}) {
    icon.addPixmap(DrawIcon(name, colour, size), QIcon::Normal);
    icon.addPixmap(DrawIcon(name, colour, size), QIcon::Active);
    icon.addPixmap(DrawIcon(name, grey, size), QIcon::Disabled);
  }
  return icon;
}

void SetNamedIcon(QAbstractButton* b, std::string_view name, const QColor& colour, const QColor& disabled) {
  b->setIcon(NamedIcon(name, colour, disabled));
  // The length is passed because a string_view need not end in a null byte.
  b->setProperty(kIconNameProperty, QString::fromUtf8(name.data(), static_cast<int>(name.size())));
}

}  // namespace velmora::gui
