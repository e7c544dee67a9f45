/*
 * Builds the widgets of the settings window's simple pages and the action button that other
 * dialogs use as well. BuildWelcomePage nests columns of steps, captions and buttons into two
 * cards under a page header, and its clicks go out through the callbacks in WelcomeActions.
 * Parents are set by the layouts and containers, so each builder returns one widget that its
 * caller has to place or own. ActionButton fixes its colours when it is made, so the theme has to
 * be installed first; the number badge looks its colours up at each paint.
 */
#include "gui/shell/pages.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "gui/icons.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace velmora::gui {

namespace {

// The widgets one under the other at their natural heights; extra room stays below them.
QWidget* TopColumn(std::initializer_list<QWidget*> widgets, int spacing) {
  // The cast relies on Column using a QVBoxLayout; with another layout it would be undefined
  // behaviour.
  QWidget* box = Column(widgets, spacing);
  static_cast<QVBoxLayout*>(box->layout())->addStretch(1);
  return box;
}

// The number of a step in bold 13 px on a "primary" circle, 28 by 28, in the colour of text on "primary".
class NumberBadge : public QWidget {
 public:
  explicit NumberBadge(int n) : text_(QString::number(n)) { setFixedSize(28, 28); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Looked up while painting, so a repaint after a change of theme uses the new colours.
    p.setBrush(ThemeColor("primary", this));
    p.drawEllipse(rect());
    QFont f = font();
    f.setPixelSize(13);
    f.setBold(true);
    p.setFont(f);
    p.setPen(ThemeColor("onPrimary", this));
    p.drawText(rect(), Qt::AlignCenter, text_);
  }

 private:
  QString text_;
};

}  // namespace

QPushButton* ActionButton(const QString& text, std::string_view icon, Importance importance) {
  auto* b = new QPushButton(text);
  b->setCursor(Qt::PointingHandCursor);
  b->setIconSize(QSize(16, 16));
  // In the order of the Importance enum, whose value is the index: kDanger is 2 and gives
  // "danger". A new importance needs its name at the same place.
  const char* names[] = {"medium", "high", "danger"};
  b->setProperty("importance", names[static_cast<int>(importance)]);
  // `fill` stays invalid for medium importance, and that is what selects the plain look below.
  QColor fill, ink = ThemeColor("foreground");
  const QColor muted = ThemeColor("disabled");
  if (importance == Importance::kHigh) fill = ThemeColor("primary");
  if (importance == Importance::kDanger) fill = ThemeColor("error");
  // Disabled, a button of any importance is a plain one with muted text.
  const QString disabled = QString("QPushButton:disabled { background: %1; color: %2; }")
                               .arg(ThemeColor("button").name(QColor::HexArgb), muted.name(QColor::HexArgb));
  // The keyboard's focus is a ring 2 px wide, in the text colour around a
  // filled button and in "primary" around a plain one; the padding gives way
  // so the button keeps its size. A click does not take the focus.
  b->setFocusPolicy(Qt::TabFocus);
  // The hover colour scales brightness by 1.1: a fill of value 220 goes to about 200 in the light
  // theme, one of 200 to about 220 in the dark.
  if (fill.isValid()) {
    ink = ThemeColor("onPrimary");
    // Hovered, the fill goes further from its text: darker under white, lighter under dark text.
    const QColor hover = IsDark() ? fill.lighter(110) : fill.darker(110);
    // Border and padding add up alike with and without the focus: 0 + 6 and 2 + 4 px above and
    // below, 0 + 12 and 2 + 10 px at the sides. The disabled rule comes last because, between
    // rules of equal weight, the later one wins, here over hover.
    b->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 8px;"
                             " padding: 6px 12px; }"
                             "QPushButton:hover { background: %3; }"
                             "QPushButton:focus { border: 2px solid %4; padding: 4px 10px; }")
                         .arg(fill.name(), ink.name(), hover.name(), ThemeColor("foreground").name()) +
                     disabled);
  } else {
    // The sums are 1 + 5 = 2 + 4 and 1 + 12 = 2 + 11. HexArgb keeps the alpha of colours that may
    // be translucent, which plain name() would drop.
    b->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 8px;"
                             " padding: 5px 12px; }"
                             "QPushButton:hover { background: %4; }"
                             "QPushButton:focus { border: 2px solid %5; padding: 4px 11px; }")
                         .arg(ThemeColor("button").name(QColor::HexArgb), ink.name(),
                              ThemeColor("inputBorder").name(QColor::HexArgb), ThemeColor("hover").name(QColor::HexArgb),
                              ThemeColor("primary").name()) +
                     disabled);
  }
  // A style sheet's text colour does not recolour an icon, so both colours are handed over here as
  // well.
  if (!icon.empty()) SetNamedIcon(b, icon, ink, muted);
  return b;
}

QWidget* WelcomeStep(int number, const QString& title, const QString& detail) {
  auto* step = new QWidget;
  auto* l = new QHBoxLayout(step);
  l->setContentsMargins(0, 0, 0, 0);
  const int pad = static_cast<int>(ThemeSize("padding"));
  auto* badge_box = new QVBoxLayout;
  // The badge level with the step's title; the detail may wrap below it.
  badge_box->setContentsMargins(pad, 0, pad, 0);
  badge_box->addWidget(new NumberBadge(number));
  // Takes up the height left over when the detail wraps, which keeps the badge at the top.
  badge_box->addStretch(1);
  l->addLayout(badge_box);
  // The stretch of 1 gives the text all the width that the badge leaves.
  l->addWidget(TopColumn({Strong(title), Caption(detail)}, 2), 1);
  return step;
}

QWidget* BuildWelcomePage(const WelcomeActions& actions) {
  // The inner column sets the steps 12 px apart; the outer one keeps heading, caption and steps 6
  // px apart.
  QWidget* intro = Column(
      {SubHeading("Welcome to Velmora"),
       Caption("Your cloud folders show up in your file manager like local drives, online-only: nothing is synced to this "
               "computer, and Office documents open live. Three steps:"),
       Column({WelcomeStep(1, "Add an account",
                           "Microsoft 365 (SharePoint, Teams and OneDrive), Google Drive, or S3 storage with an "
                           "access key. Several accounts can sit side by side."),
               WelcomeStep(2, "Pick a folder",
                           "Browse the sites, libraries and folders the account can see. The folder you stop at "
                           "becomes the drive."),
               WelcomeStep(3, "Name it",
                           "Choose a name, icon and colour. The drive appears in your file manager right away and comes back "
                           "every time you log in.")},
              12)},
      6);

  // The row is a widget of its own because TopColumn takes widgets, not layouts.
  auto* buttons = new QWidget;
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  QPushButton* microsoft = ActionButton("Add Microsoft account", "login", Importance::kHigh);
  QPushButton* google = ActionButton("Add Google account", "login");
  QPushButton* s3 = ActionButton("Add S3 storage\u2026", "storage");
  row->addWidget(microsoft);
  row->addWidget(google);
  row->addWidget(s3);
  row->addStretch(1);
  // Each callback is captured by value, since `actions` need not outlive this call and the buttons
  // do. One that is unset makes the click do nothing.
  QObject::connect(microsoft, &QPushButton::clicked, [f = actions.first_account] {
    if (f) f("microsoft");
  });
  QObject::connect(google, &QPushButton::clicked, [f = actions.first_account] {
    if (f) f("google");
  });
  QObject::connect(s3, &QPushButton::clicked, [f = actions.s3_storage] {
    if (f) f();
  });

  QWidget* start = TopColumn({SubHeading("Start with your first account"),
                           Caption("Microsoft and Google sign in through a browser window; come back here when it "
                                   "is done and the folder picker opens by itself."),
                           buttons},
                          6);

  // The cards keep their natural heights; TopColumn leaves the rest of the page empty below them.
  QWidget* body = TopColumn({new Card(intro), new Card(start)}, 12);
  return Page(PageHeader("Get started", "Set up your first account and drive."), body);
}

QWidget* TitledPage(const QString& title, const QString& subtitle) {
  auto* body = new QWidget;
  auto* l = new QVBoxLayout(body);
  // The body holds nothing but this stretch.
  l->addStretch(1);
  return Page(PageHeader(title, subtitle), body);
}

}  // namespace velmora::gui
