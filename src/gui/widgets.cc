/*
 * Builds the common pieces of the app's pages: styled labels, cards, avatars, rows, columns,
 * scrolling pages and toggle rows. The builders return widgets mostly without a parent, and adding
 * one to a layout hands it to the container, so a caller composes from the inside out. Sizes and
 * colours are read from the theme as each piece is made, hence the theme has to be installed
 * first. Slide and EnterPresses instead add behaviour to a widget that already exists, through a
 * helper object the widget owns.
 */
#include "gui/widgets.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QEvent>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>

#include "app/theme.h"
#include "gui/theme.h"
#include "gui/toggle.h"

namespace velmora::gui {
namespace {

int Padding() { return static_cast<int>(ThemeSize("padding")); }

// A page's scrolling area: vertical only, and never narrower than what its
// body needs (a card's buttons), so the window's smallest size still shows
// every button whole; the height scrolls.
class PageScroll : public QScrollArea {
 public:
  // The body's own minimum plus room for the vertical bar and both frame edges: a body of 300 with
  // a bar of 14 and no frame asks for 314. The room is kept even while no bar shows, so its
  // appearing cuts nothing off.
  QSize minimumSizeHint() const override {
    QSize s = QScrollArea::minimumSizeHint();
    if (QWidget* w = widget())
      s.setWidth(std::max(s.width(), w->minimumSizeHint().width() + verticalScrollBar()->sizeHint().width() +
                                         2 * frameWidth()));
    return s;
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    // The body's content changed (cards came or went): the window hears of the new width.
    if (o == widget() && e->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(o, e);
  }
};

// `w` inside a container with the theme's padding on every side.
QWidget* Padded(QWidget* w) {
  auto* box = new QWidget;
  auto* l = new QVBoxLayout(box);
  l->setContentsMargins(Padding(), Padding(), Padding(), Padding());
  l->addWidget(w);
  return box;
}

}  // namespace

QLabel* Plain(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QLabel* Styled(const QString& text, TextStyle style, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Set explicitly, since a label's automatic format would read text that looks like tags as
  // markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont f = label->font();
  switch (style) {
    case TextStyle::kPlain: break;
    case TextStyle::kHeading:
      // The font is set in whole pixels, so the fraction is dropped: 22.1 becomes 22.
      f.setPixelSize(static_cast<int>(ThemeSize("headingText")));
      f.setBold(true);
      break;
    case TextStyle::kSubHeading:
      f.setPixelSize(static_cast<int>(ThemeSize("subHeadingText")));
      f.setBold(true);
      break;
    case TextStyle::kCaption: {
      f.setPixelSize(static_cast<int>(ThemeSize("helperText")));
      QPalette p = label->palette();
      // The label's palette is changed and not a style sheet, so code that reads the palette, such
      // as TextsReadable, sees the colour.
      p.setColor(QPalette::WindowText, ThemeColor("placeholder"));
      label->setPalette(p);
      break;
    }
    case TextStyle::kStrong: f.setBold(true); break;
  }
  label->setFont(f);
  return label;
}

void SetText(QLabel* label, const QString& text) {
  label->setText(text);
  label->update();
}

Card::Card(QWidget* content, QWidget* parent) : QWidget(parent) {
  // The colours are picked once, from the application's palette at this moment; paintEvent reuses
  // them.
  const app::Variant v = IsDark() ? app::Variant::kDark : app::Variant::kLight;
  fill_ = ToQColor(app::CardFill(v));
  outline_ = ToQColor(app::CardOutline(v));
  auto* l = new QVBoxLayout(this);
  const int m = 2 * Padding();
  l->setContentsMargins(m, m, m, m);
  l->addWidget(content);
}

void Card::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(outline_, 1));
  p.setBrush(fill_);
  // The half pixel keeps the one pixel outline whole at the widget's edges.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), app::kCardRadius, app::kCardRadius);
}

QWidget* PageHeader(const QString& title, const QString& subtitle) {
  auto* box = new QWidget;
  auto* l = new QVBoxLayout(box);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(Heading(title));
  l->addWidget(Caption(subtitle));
  return box;
}

// Header and footer keep their place while the body between them scrolls and takes the spare
// height. A null `footer` is left out.
QWidget* Page(QWidget* header, QWidget* body, QWidget* footer) {
  auto* page = new QWidget;
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  l->addWidget(Padded(header));

  auto* scroll = new PageScroll;
  scroll->setFrameShape(QFrame::NoFrame);
  // With no horizontal bar, anything wider than the viewport could not be reached; PageScroll's
  // minimum width prevents that.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The body follows the viewport's width, which lets its labels wrap instead of keeping their
  // first size.
  scroll->setWidgetResizable(true);
  QWidget* inner = Padded(body);
  inner->setAutoFillBackground(false);
  scroll->setWidget(inner);
  scroll->viewport()->setAutoFillBackground(false);
  l->addWidget(scroll, 1);

  if (footer) l->addWidget(Padded(footer));
  return page;
}

Avatar::Avatar(const QString& name, int size, QWidget* parent) : QWidget(parent) {
  setFixedSize(size, size);
  SetName(name);
}

void Avatar::SetName(const QString& name) {
  text_ = QString::fromStdString(app::Initials(name.toStdString()));
  // Only the initials are painted, so the full name is given to screen readers here.
  setAccessibleName(name);
  update();
}

void Avatar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(ToQColor(app::kAccent));
  p.drawEllipse(QRectF(rect()));
  QFont f = font();
  f.setBold(true);
  // Qt takes only pixel sizes above zero, and a very small avatar would round down to 0.
  f.setPixelSize(std::max(1, static_cast<int>(width() * app::kAvatarTextScale)));
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(rect(), Qt::AlignCenter, text_);
}

QWidget* Row(std::initializer_list<QWidget*> widgets) {
  auto* row = new QWidget;
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(0, 0, 0, 0);
  for (QWidget* w : widgets) l->addWidget(w);
  // The stretch takes the spare width, so the widgets stay together at the start of the row.
  l->addStretch(1);
  return row;
}

QWidget* Column(std::initializer_list<QWidget*> widgets, int spacing) {
  auto* box = new QWidget;
  auto* l = new QVBoxLayout(box);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing);
  for (QWidget* w : widgets)
    if (w) l->addWidget(w);
  return box;
}

QWidget* Sized(QWidget* w, int width, int height) {
  auto* cell = new QWidget;
  cell->setFixedSize(width, height);
  auto* l = new QVBoxLayout(cell);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(w);
  return cell;
}

// Opens or closes `w` by animating its fixed height. The animation is a child of `w` found by
// name, so it is reused on later calls and goes away with the widget. A call for the state already
// being headed for changes nothing; the opposite call turns a running slide round from its present
// height, so one growing to 80 and reversed at 30 shrinks from 30.
void Slide(QWidget* w, bool shown) {
  auto* anim = w->findChild<QVariantAnimation*>("slide", Qt::FindDirectChildrenOnly);
  const bool running = anim && anim->state() == QAbstractAnimation::Running;
  // Where it is heading: shown while it grows (or stands), hidden while it shrinks (or is hidden).
  const bool heading_shown = running ? anim->endValue().toInt() > 0 : !w->isHidden();
  if (shown == heading_shown) return;
  if (!anim) {
    anim = new QVariantAnimation(w);
    anim->setObjectName("slide");
    anim->setEasingCurve(QEasingCurve::InOutQuad);
    // The height is held at each step, whatever the content asks for, so the layout follows only the slide.
    QObject::connect(anim, &QVariantAnimation::valueChanged, w, [w](const QVariant& v) { w->setFixedHeight(v.toInt()); });
    QObject::connect(anim, &QVariantAnimation::finished, w, [w, anim] {
      // Hiding waits until the height has reached 0. The limits are then lifted in both cases, so
      // the layout can size the widget by its content again.
      if (anim->endValue().toInt() == 0) w->hide();
      w->setMinimumHeight(0);
      w->setMaximumHeight(QWIDGETSIZE_MAX);
    });
  }
  // Stopping midway does not emit finished, so the widget is neither hidden nor freed from its
  // fixed height between two slides.
  anim->stop();
  const int from = w->isHidden() ? 0 : w->height();
  // Fixed before show(), or a hidden widget would appear at full height for a moment.
  w->setFixedHeight(from);
  int to = 0;
  if (shown) {
    w->show();
    // Laid out at once, so the height it needs is that at its real width.
    if (QWidget* parent = w->parentWidget(); parent && parent->layout()) parent->layout()->activate();
    QLayout* l = w->layout();
    // Wrapped labels need more height at a smaller width, which a plain size hint does not take
    // into account.
    to = l && l->hasHeightForWidth() ? l->totalHeightForWidth(w->width()) : w->sizeHint().height();
    // An end value of 0 means hiding, both in the finished handler and in `heading_shown`, so an
    // empty widget still opens to 1.
    to = std::max(to, 1);
  }
  anim->setDuration(kSlideTime);
  anim->setStartValue(from);
  anim->setEndValue(to);
  anim->start();
}

namespace {

// Makes `button` the one Enter presses in the dialog it watches, each time it shows.
class EnterButton : public QObject {
 public:
  EnterButton(QDialog* dlg, QPushButton* button) : QObject(dlg), dlg_(dlg), button_(button) {
    dlg->installEventFilter(this);
    Apply();
  }
  void Apply() {
    // Push buttons in a dialog are auto-default from the start, and one with the focus would take
    // Enter over. Clearing the flag on the others leaves the chosen button; with a null `button`
    // none is left.
    for (QPushButton* b : dlg_->findChildren<QPushButton*>())
      if (b != button_) {
        b->setAutoDefault(false);
        b->setDefault(false);
      }
    if (button_) {
      button_->setAutoDefault(true);
      button_->setDefault(true);
    }
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    // Applied again at each show, which also covers buttons added since the last time.
    if (o == dlg_ && e->type() == QEvent::Show) Apply();
    // The event is only watched; returning true would keep it from the dialog.
    return false;
  }

 private:
  QDialog* dlg_;
  // Turns null if the button is deleted before the dialog, and Apply then sets no default.
  QPointer<QPushButton> button_;
};

}  // namespace

// The dialog is the helper's parent and deletes it.
void EnterPresses(QDialog* dlg, QPushButton* button) { new EnterButton(dlg, button); }

QWidget* ToggleRow(const QString& title, const QString& description, Toggle* toggle) {
  auto* row = new QWidget;
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(0, 0, 0, 0);

  auto* texts = new QWidget;
  auto* tl = new QVBoxLayout(texts);
  tl->setContentsMargins(0, 0, 0, 0);
  tl->setSpacing(2);
  auto* name = new QLabel(title);
  name->setTextFormat(Qt::PlainText);
  tl->addWidget(name);
  // Qt labels have no inner padding, so the description sits flush under the title.
  if (!description.isEmpty()) tl->addWidget(Caption(description));
  // The texts take the spare width, which pushes the toggle to the far end of the row.
  l->addWidget(texts, 1);

  l->addWidget(Padded(toggle), 0, Qt::AlignVCenter);
  return row;
}

}  // namespace velmora::gui
