// A window with every widget of the app's theme, for looking at them:
//   gallery [-variant light|dark] [-system-palette dark] [-shot FILE.png]
// With -shot it photographs its own window from the screen (a real X server)
// once shown, writes the PNG and quits.
#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdio>

#include "branding/branding.h"
#include "gui/pictures.h"
#include "gui/theme.h"
#include "gui/toggle.h"
#include "gui/widgets.h"

namespace velmora::gui {
namespace {

// The disabled pair is built first because each switch has to be turned off before it is handed to
// its row. Together the rows show on and off, both enabled and disabled.
QWidget* Switches() {
  auto* disabled_on = new Toggle(true, nullptr);
  disabled_on->setEnabled(false);
  auto* disabled_off = new Toggle(false, nullptr);
  disabled_off->setEnabled(false);
  return new Card(Column({
      SubHeading("Switches"),
      ToggleRow("Start at login", "Mount your drives when you sign in.", new Toggle(true, nullptr)),
      ToggleRow("Check for updates", "", new Toggle(false, nullptr)),
      ToggleRow("Locked on", "Disabled while an update runs.", disabled_on),
      ToggleRow("Locked off", "", disabled_off),
  }));
}

QWidget* Texts() {
  return new Card(Column({Heading("Heading"), SubHeading("Sub-heading"), Strong("Strong text"),
                          Styled("Plain text of a page, long enough to show how it wraps inside a card "
                                 "when the window is narrow.",
                                 TextStyle::kPlain),
                          Caption("Caption text in the placeholder colour")},
                         4));
}

// The names begin with a capital, a digit, an accented small letter and a symbol, to show what the
// avatar makes of each kind of first character.
QWidget* Accounts() {
  auto* grid = new QWidget;
  auto* l = new QGridLayout(grid);
  l->setContentsMargins(0, 0, 0, 0);
  int row = 0;
  for (const char* name : {"Ada Lovelace", "3rd floor team", "élan vital", "@@"}) {
    l->addWidget(new Avatar(name, 44), row, 0);
    l->addWidget(Column({Strong(name), Caption("signed in")}, 0), row, 1);
    row++;
  }
  // The text column takes the spare width, so the avatars stay beside their names.
  l->setColumnStretch(1, 1);
  return new Card(Column({SubHeading("Accounts"), grid}));
}

// The label has no parent yet; the layout it is added to gives it one, and with that an owner.
QLabel* PictureLabel(const branding::Picture& pic) {
  auto* label = new QLabel;
  label->setPixmap(QPixmap::fromImage(ToQImage(pic)));
  return label;
}

// One column per colour and one row per glyph, so a colour or glyph added to branding turns up
// here without a change.
QWidget* Pictures() {
  auto* grid = new QWidget;
  auto* l = new QGridLayout(grid);
  l->setContentsMargins(0, 0, 0, 0);
  const branding::Status statuses[] = {branding::Status::kNone, branding::Status::kOnline,
                                       branding::Status::kDegraded, branding::Status::kOffline,
                                       branding::Status::kUnknown};
  int col = 0;
  for (const std::string& colour : branding::Colours()) {
    int row = 0;
    for (std::string_view glyph : branding::kGlyphs) {
      // The status moves on by one with each step right or down, so neighbours differ: column 3,
      // row 4 gives 7 % 5 = 2, which is kDegraded. The 5 is the length of `statuses` and must
      // change with it.
      l->addWidget(PictureLabel(branding::Image(glyph, branding::Colour(colour), statuses[(col + row) % 5], 48)), row,
                   col);
      row++;
    }
    col++;
  }
  auto* logos = new QWidget;
  auto* ll = new QHBoxLayout(logos);
  ll->setContentsMargins(0, 0, 0, 0);
  ll->addWidget(PictureLabel(branding::Badge(branding::Logo(), branding::Status::kNone, 96)));
  for (branding::Status s : {branding::Status::kOnline, branding::Status::kOffline, branding::Status::kUnknown}) {
    // Aligned at the bottom so that the smaller logos stand on one line with the 96 pixel one.
    ll->addWidget(PictureLabel(branding::Badge(branding::Logo(), s, 64)), 0, Qt::AlignBottom);
  }
  ll->addWidget(PictureLabel(branding::Badge(branding::Logo(), branding::Status::kOnline, 32)), 0, Qt::AlignBottom);
  ll->addStretch(1);
  return new Card(Column({SubHeading("Drive pictures and the logo"), grid, logos}));
}

QWidget* Inputs() {
  auto* name = new QLineEdit;
  name->setPlaceholderText("Drive name");
  auto* filled = new QLineEdit("Team documents");
  auto* colour = new QComboBox;
  // Filled from the same list as the picture grid, so the two show the same colours in the same
  // order.
  for (const std::string& c : branding::Colours()) colour->addItem(QString::fromStdString(c));
  auto* buttons = new QWidget;
  auto* bl = new QHBoxLayout(buttons);
  bl->setContentsMargins(0, 0, 0, 0);
  auto* primary = new QPushButton("Add drive");
  // Marks the button as the default one, so that the theme's look for it can be compared with the
  // plain "Cancel" and the disabled "Unavailable".
  primary->setDefault(true);
  bl->addWidget(primary);
  bl->addWidget(new QPushButton("Cancel"));
  auto* off = new QPushButton("Unavailable");
  off->setEnabled(false);
  bl->addWidget(off);
  bl->addStretch(1);
  return new Card(Column({SubHeading("Inputs"), name, filled, colour, buttons}));
}

// Builds the whole window content. The footer asks IsDark() once while it is built, so the theme
// must be installed before this is called.
QWidget* Gallery() {
  auto* body = new QWidget;
  auto* grid = new QGridLayout(body);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(12);
  grid->addWidget(Switches(), 0, 0);
  grid->addWidget(Texts(), 0, 1);
  grid->addWidget(Accounts(), 1, 0);
  grid->addWidget(Inputs(), 1, 1);
  // The pictures need the most width, so their card spans both columns.
  grid->addWidget(Pictures(), 2, 0, 1, 2);
  // Row 3 is empty and takes the spare height, which keeps the cards from being stretched in a
  // tall window.
  grid->setRowStretch(3, 1);
  auto* footer = new QWidget;
  auto* fl = new QHBoxLayout(footer);
  fl->setContentsMargins(0, 0, 0, 0);
  fl->addWidget(Caption(IsDark() ? "Dark variant" : "Light variant"));
  fl->addStretch(1);
  fl->addWidget(new QPushButton("Close"));
  return Page(PageHeader("Velmora theme", "Every widget of the settings window, as the theme draws it."), body,
              footer);
}

}  // namespace
}  // namespace velmora::gui

int main(int argc, char** argv) {
  using namespace velmora::gui;
  QApplication app(argc, argv);
  QString variant = "light", shot, desktop;
  const QStringList args = app.arguments();
  // Options are read as pairs of name and value, hence the step of two. An unknown name prints the
  // usage and ends with code 2 before a window is made.
  for (int i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "-variant") variant = args[i + 1];
    else if (args[i] == "-shot") shot = args[i + 1];
    else if (args[i] == "-system-palette") desktop = args[i + 1];
    else {
      std::fprintf(stderr, "usage: gallery [-variant light|dark] [-system-palette dark] [-shot FILE.png]\n");
      return 2;
    }
  }
  // The desktop's own palette under the app's theme, when asked for.
  if (desktop == "dark") QApplication::setPalette(DarkDesktopPalette());
  // Anything but "dark" gives the light variant. This comes after the desktop palette is set and
  // before the widgets are built.
  InstallTheme(app, variant == "dark" ? velmora::app::Variant::kDark : velmora::app::Variant::kLight);

  QWidget* window = Gallery();
  window->setWindowTitle("Velmora theme");
  window->resize(960, 960);
  window->move(0, 0);
  window->show();
  // The 700 ms give the window system time to show and paint the window. The callback refers to
  // main's local variables, which are still alive because it runs inside app.exec() below.
  if (!shot.isEmpty()) {
    // Photograph the window from the screen once it has been drawn.
    QTimer::singleShot(700, [&] {
      QScreen* screen = window->screen();
      // This copies pixels from the screen, so another window lying on top would be in the picture
      // too.
      const QPixmap pix = screen->grabWindow(window->winId());
      const bool ok = !pix.isNull() && pix.save(shot, "PNG");
      if (!ok) std::fprintf(stderr, "gallery: cannot save %s\n", qPrintable(shot));
      // Ends app.exec(), whose result main returns: a script sees 0 when the PNG was written and 1
      // when the grab or the save failed.
      app.exit(ok ? 0 : 1);
    });
  }
  return app.exec();
}
