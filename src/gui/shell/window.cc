/*
 * Builds the settings window once, in the constructor, and afterwards switches pages and restyles
 * what is there. A sidebar click does not change the page itself: it hands the button's key to
 * navigate_, and the page changes when ShowPage is called. ShowPage moves the page area, current_
 * and the highlight together, so they agree. Pages and buttons are matched by key alone, so a page
 * has to be added under its button's key before it can be shown.
 */
#include "gui/shell/window.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

#include "app/shell/show.h"
#include "branding/branding.h"
#include "gui/icons.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace velmora::gui {

namespace {

struct NavEntry {
  std::string_view key;
  const char* text;
  const char* icon;  // a name of app/icons.h
};

// BuildSidebar walks this array from the top, so its order is that of the buttons.
const NavEntry kNav[] = {
    {app::kPageWelcome, "Get started", "help"},     {app::kPageDrives, "Drives", "storage"},
    {app::kPageAdd, "Add drive", "contentAdd"},     {app::kPageAccounts, "Accounts", "account"},
    {app::kPageSettings, "Settings", "settings"},
};

const char kImportance[] = "importance";

// Leading-edge text; high importance is filled with the theme's "primary",
// its text and icon in "onPrimary".
void StyleNav(QPushButton* b, bool high) {
  // Highlighted reads this property back, so it has to change together with the style sheet.
  b->setProperty(kImportance, high ? "high" : "low");
  const std::string icon = b->property(kIconNameProperty).toString().toStdString();
  const QColor ink = ThemeColor(high ? "onPrimary" : "foreground");
  // The icon is set again on each call because its ink follows the importance, like the text's.
  SetNamedIcon(b, icon, ink);
  const QColor primary = ThemeColor("primary");
  const QColor hover = ThemeColor("hover");
  // The hover colour is written with its alpha (#AARRGGBB), which plain name() would drop.
  b->setStyleSheet(
      high ? QString("QPushButton { text-align: left; padding: 6px 10px; border: none; border-radius: 8px;"
                     " background: %1; color: %2; }")
                 .arg(primary.name(), ink.name())
           : QString("QPushButton { text-align: left; padding: 6px 10px; border: none; border-radius: 8px;"
                     " background: transparent; color: %1; }"
                     "QPushButton:hover { background: %2; }")
                 .arg(ink.name(), hover.name(QColor::HexArgb)));
}

}  // namespace

QColor StatusQColor(int status) {
  const image::Rgba c = branding::StatusColour(static_cast<branding::Status>(status));
  return QColor(c.r, c.g, c.b, c.a);
}

Dot::Dot(QColor c, int size, QWidget* parent) : QWidget(parent), colour_(c) { setFixedSize(size, size); }

void Dot::SetColor(QColor c) {
  colour_ = c;
  update();
}

void Dot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour_);
  p.drawEllipse(rect());
}

Window::Window(const QString& version, std::function<void(std::string_view)> navigate)
    : navigate_(std::move(navigate)) {
  setWindowTitle("Velmora");
  resize(960, 680);

  banner_ = new QWidget;
  banner_->setLayout(new QVBoxLayout);
  banner_->layout()->setContentsMargins(0, 0, 0, 0);
  // Hidden explicitly, so that showing the window does not show the empty slot with it.
  banner_->hide();

  pages_ = new QStackedWidget;

  auto* middle = new QHBoxLayout;
  middle->setContentsMargins(0, 0, 0, 0);
  middle->setSpacing(0);
  middle->addWidget(BuildSidebar(version));
  auto* line = new QFrame;
  line->setFrameShape(QFrame::VLine);
  line->setFrameShadow(QFrame::Plain);
  line->setStyleSheet(QString("color: %1;").arg(ThemeColor("separator").name(QColor::HexArgb)));
  middle->addWidget(line);
  middle->addWidget(pages_, 1);

  // Until here the widgets have no parent. Being laid out in this window makes them its children,
  // so they are deleted with it.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(banner_);
  outer->addLayout(middle, 1);
}

QWidget* Window::BuildSidebar(const QString& version) {
  auto* side = new QWidget;
  side->setMinimumWidth(200);
  auto* l = new QVBoxLayout(side);
  const int pad = static_cast<int>(ThemeSize("padding"));
  l->setContentsMargins(pad, pad, pad, pad);
  l->setSpacing(4);

  QLabel* title = Styled("Velmora", TextStyle::kSubHeading);
  l->addWidget(title);
  l->addWidget(Caption("v" + version));
  l->addSpacing(pad);

  for (const NavEntry& e : kNav) {
    auto* b = new QPushButton(e.text);
    // Has to come before StyleNav, which reads the name back from the button to draw the icon.
    b->setProperty(kIconNameProperty, e.icon);
    b->setIconSize(QSize(18, 18));
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::TabFocus);
    StyleNav(b, false);
    // The click handler captures this string by value, so the view passed to navigate_ stays valid
    // during the call.
    std::string key(e.key);
    connect(b, &QPushButton::clicked, this, [this, key] { navigate_(key); });
    nav_.emplace(key, b);
    l->addWidget(b);
  }
  l->addStretch(1);

  auto* footer = new QHBoxLayout;
  footer->setSpacing(6);
  net_dot_ = new Dot(StatusQColor(static_cast<int>(branding::Status::kUnknown)), 10);
  // The cell has no layout, so the dot stays at its top left corner and fills it exactly, 10 by
  // 10.
  auto* cell = new QWidget;
  cell->setFixedSize(10, 10);
  net_dot_->setParent(cell);
  footer->addWidget(cell, 0, Qt::AlignVCenter);
  net_text_ = Caption("Network: starting");
  net_text_->setWordWrap(false);
  footer->addWidget(net_text_, 1);
  l->addLayout(footer);
  return side;
}

void Window::AddPage(std::string_view key, QWidget* page) {
  // The page area takes ownership of the page. Qt makes the first page added the visible one,
  // though current_ stays empty until ShowPage.
  page_by_key_.emplace(std::string(key), page);
  pages_->addWidget(page);
}

QWidget* Window::PageFor(std::string_view key) const {
  auto it = page_by_key_.find(key);
  return it == page_by_key_.end() ? nullptr : it->second;
}

void Window::ShowPage(std::string_view key) {
  QWidget* page = PageFor(key);
  // An unknown key leaves the page, current_ and the highlight as they were.
  if (!page) return;
  pages_->setCurrentWidget(page);
  current_ = std::string(key);
  Highlight(key);
}

std::string Window::CurrentKey() const { return current_; }

void Window::Highlight(std::string_view key) {
  // Restyles every button, so the old highlight goes without being remembered; a key without a
  // button leaves none highlighted.
  for (auto& [k, b] : nav_) StyleNav(b, k == key);
}

bool Window::Highlighted(const QPushButton* b) { return b->property(kImportance).toString() == "high"; }

void Window::SetNavVisible(std::string_view key, bool visible) {
  if (QPushButton* b = NavButton(key)) b->setVisible(visible);
}

QPushButton* Window::NavButton(std::string_view key) const {
  auto it = nav_.find(key);
  return it == nav_.end() ? nullptr : it->second;
}

void Window::SetNetwork(QColor dot, const QString& text) {
  net_dot_->SetColor(dot);
  SetText(net_text_, text);
}

void Window::closeEvent(QCloseEvent* e) {
  if (allow_close_) {
    e->accept();
    return;
  }
  // The app lives in the tray: closing the window only hides it.
  e->ignore();
  // An ignored close event leaves the window open, so it has to be hidden here.
  hide();
}

}  // namespace velmora::gui
