// The Drives page and the Drive settings dialog on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QScrollArea>
#include <QTimer>
#include <QtTest/QTest>
#include <map>

#include "gui/drives/drives_page.h"
#include "gui/drives/install.h"
#include "gui/drives/samples.h"
#include "gui/shell/window.h"
#include "gui/testing/button_icons.h"
#include "gui/toggle.h"

using namespace velmora;
using namespace velmora::gui;

namespace {

// The direct card widgets of the page, in order.
std::vector<QWidget*> Cards(DrivesPage& page) {
  // The box's layout is a child object as well; the cast leaves it out because it is not a widget.
  std::vector<QWidget*> out;
  for (QObject* o : page.DriveBox()->children())
    if (auto* w = qobject_cast<QWidget*>(o)) out.push_back(w);
  return out;
}

// Joins the object names of a card's buttons in the order they are found and marks the disabled
// ones, so that one string checks both which buttons there are and their state: a drive being
// mounted gives "mounting(disabled) settings".
QString ButtonsOf(QWidget* card) {
  QStringList names;
  for (QPushButton* b : card->findChildren<QPushButton*>())
    names << b->objectName() + (b->isEnabled() ? "" : "(disabled)");
  return names.join(" ");
}

}  // namespace

// Checks the empty page, then one sample card per state, then that each kind of press reaches its
// callback with the right profile. The callbacks append to `pressed`, so the order of the clicks
// is checked too.
TEST(DrivesPage, CardsInEveryState) {
  std::vector<std::string> pressed;
  DrivesActions actions;
  actions.remount = [&](const config::Profile& p) { pressed.push_back("remount " + p.label); };
  actions.forget = [&](const config::Profile& p) { pressed.push_back("forget " + p.label); };
  actions.settings = [&](const config::Profile& p) { pressed.push_back("settings " + p.label); };
  actions.add_drive = [&] { pressed.push_back("add"); };
  actions.add_demo = [&] { pressed.push_back("demo"); };
  DrivesPage page(actions);
  page.resize(760, 900);
  page.show();

  page.ShowDrives({});
  QApplication::processEvents();
  // The "No drives yet" notice is itself a card, so an empty list still gives one.
  ASSERT_EQ(Cards(page).size(), 1u);
  EXPECT_EQ(Cards(page)[0]->findChildren<QLabel*>()[0]->text(), "No drives yet");

  page.ShowDrives(SampleCards());
  QApplication::processEvents();
  std::vector<QWidget*> cards = Cards(page);
  // Six and not seven: the notice has to leave the box as soon as the new cards are shown. The
  // check is fatal because the loop and the lines after it index into both lists.
  ASSERT_EQ(cards.size(), 6u);
  // One row per sample card, in the same order. The status is the number that the card passes to
  // StatusQColor(), so the dot's colour is compared through the same function.
  struct Want {
    QString state, buttons;
    int status;
  } want[] = {
      {"Mounted at /root/Mounts/Team Files", "unmount settings", 1},
      {"Mounted at /root/Mounts/Reports \u00b7 offline", "unmount settings", 3},
      {"Enable this Location to finish setting it up", "unmount settings", 2},
      {"Not mounted \u00b7 rclone: AccessDenied: Access Denied \u00b7 will retry", "remount forget settings", 3},
      {"Not mounted", "remount forget settings", 4},
      {"Mounting\u2026", "mounting(disabled) settings", 4},
  };
  // The icon of each button, by the button's name; "mounting" has none.
  const std::map<QString, std::string_view> icons = {
      {"unmount", "eject"}, {"remount", "viewRefresh"}, {"forget", "delete"}, {"settings", "settings"}};
  for (size_t i = 0; i < cards.size(); i++) {
    EXPECT_EQ(cards[i]->findChild<QLabel*>("state")->text(), want[i].state) << i;
    EXPECT_EQ(ButtonsOf(cards[i]), want[i].buttons) << i;
    for (QPushButton* b : cards[i]->findChildren<QPushButton*>()) {
      if (auto it = icons.find(b->objectName()); it != icons.end()) {
        EXPECT_TRUE(ShowsIcon(b, it->second)) << i;
      } else {
        EXPECT_TRUE(b->icon().isNull()) << i << " " << b->objectName().toStdString();
      }
    }
    auto* dot = cards[i]->findChild<Dot*>("dot");
    ASSERT_TRUE(dot);
    EXPECT_EQ(dot->Color(), StatusQColor(want[i].status)) << i;
    EXPECT_EQ(dot->size(), QSize(10, 10));
    EXPECT_EQ(cards[i]->findChild<QLabel*>("picture")->size(), QSize(44, 44));
  }
  EXPECT_EQ(cards[0]->findChild<QLabel*>("label")->text(), "Team Files");
  // The three leading blanks are part of the label's text; they set the account apart from the
  // name.
  EXPECT_EQ(cards[4]->findChild<QLabel*>("account")->text(), "   account signed out");
  EXPECT_EQ(cards[5]->findChild<QLabel*>("account"), nullptr);  // an rclone drive of its own
  EXPECT_EQ(cards[5]->findChild<QLabel*>("source")->text(), "gdrive:Pictures (rclone)");

  EXPECT_TRUE(ShowsIcon(page.AddButton(), "contentAdd"));

  // Pressing "unmount" is expected as "forget Team Files", since both buttons use the forget
  // callback.
  QTest::mouseClick(cards[0]->findChild<QPushButton*>("unmount"), Qt::LeftButton);
  QTest::mouseClick(cards[3]->findChild<QPushButton*>("remount"), Qt::LeftButton);
  QTest::mouseClick(cards[3]->findChild<QPushButton*>("forget"), Qt::LeftButton);
  QTest::mouseClick(cards[5]->findChild<QPushButton*>("settings"), Qt::LeftButton);
  QTest::mouseClick(page.AddButton(), Qt::LeftButton);
  QTest::mouseClick(page.DemoButton(), Qt::LeftButton);
  EXPECT_EQ(pressed, (std::vector<std::string>{"forget Team Files", "remount Backups", "forget Backups",
                                               "settings Photos", "add", "demo"}));
}

// Follows one dialog through a series of edits, so the later checks depend on the earlier steps:
// the colour stays "Red" from the first change to the end. The picture callback records every
// drawing, which makes drawn.back() the state of the latest preview.
TEST(DriveSettingsDialog, EditsACopyOfTheProfile) {
  std::vector<std::string> drawn, errors;
  DrivesActions actions;
  actions.picture = [&](const config::Profile& p, int size) {
    // Written as icon/colour/image@size. With no image the part after the second slash is empty,
    // as in "drive/Teams purple/@128".
    drawn.push_back(p.icon + "/" + p.colour + "/" + p.icon_file + "@" + std::to_string(size));
    return QImage(size, size, QImage::Format_ARGB32);
  };
  actions.choose_image = [](const std::string& path) -> Error {
    if (path.ends_with("bad.png")) return Error::New("bad.png is not a usable .icns or .png image");
    return {};
  };
  actions.show_error = [&](const Error& e) { errors.push_back(e.message()); };
  app::DriveEdit edit;
  edit.profile = SampleCards()[0].row.profile;
  edit.profile.auto_mount = true;
  edit.details = "ada@contoso.example\nContoso \u203a Documents \u203a /General\n/root/Mounts/Team Files";
  edit.locations = true;
  DriveSettingsDialog d(edit, actions);
  EXPECT_EQ(d.windowTitle(), "Drive settings");
  EXPECT_EQ(d.width(), 600);
  EXPECT_EQ(d.Preview()->size(), QSize(56, 56));
  // The constructor has already drawn once, before the dialog is shown or anything is changed.
  EXPECT_EQ(drawn.back(), "drive/Teams purple/@128");
  EXPECT_EQ(d.Icon()->currentText(), "Drive");  // the name; the identifier is the entry's data
  EXPECT_EQ(d.Icon()->itemText(2), "Folder");
  EXPECT_EQ(d.Colour()->currentText(), "Teams purple");
  EXPECT_EQ(d.Colour()->itemText(0), "Blue");
  EXPECT_EQ(d.FileLabel()->text(), "Built-in icon");
  EXPECT_TRUE(ShowsIcon(d.findChild<QPushButton*>("chooseImage"), "image"));
  EXPECT_TRUE(d.AutoMount()->On());
  EXPECT_TRUE(d.AutoRemount()->On());
  // The edit above does not set read_only_row, so this also checks that the row is there by
  // default.
  ASSERT_TRUE(d.ReadOnly());
  bool location_hint = false;
  for (QLabel* l : d.findChildren<QLabel*>()) location_hint |= l->text().contains(" Locations are always read-only");
  EXPECT_TRUE(location_hint);

  // "Choose image…" starts in the home folder.
  QTest::mouseClick(d.findChild<QPushButton*>("chooseImage"), Qt::LeftButton);
  // Found among the dialog's children because it is made with the dialog as its parent. It is
  // opened without blocking, so the test carries on while it is up.
  auto* files = d.findChild<QFileDialog*>();
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->directory().absolutePath(), QDir::home().absolutePath());
  // Cancelling selects no file, so the dialog still has its built-in icon for the steps below.
  files->reject();

  d.Colour()->setCurrentText("Red");
  EXPECT_EQ(drawn.back(), "drive/Red/@128");
  // A refused image is reported once and leaves the file label as it was.
  d.UseImage("/pics/bad.png");
  EXPECT_EQ(errors, std::vector<std::string>{"bad.png is not a usable .icns or .png image"});
  EXPECT_EQ(d.FileLabel()->text(), "Built-in icon");
  d.UseImage("/pics/logo.png");
  EXPECT_EQ(d.FileLabel()->text(), "Custom image: logo.png");
  // The double slash is the separator followed by an absolute path.
  EXPECT_EQ(drawn.back(), "drive/Red//pics/logo.png@128");

  d.Name()->setText("  Team Files 2 ");
  d.ReadOnly()->SetOn(true);
  // Switched off here, so manual_remount is expected to be true below.
  d.AutoRemount()->SetOn(false);
  config::Profile got = d.Edited();
  EXPECT_EQ(got.label, "Team Files 2");
  EXPECT_EQ(got.colour, "Red");
  EXPECT_EQ(got.icon_file, "/pics/logo.png");
  EXPECT_TRUE(got.read_only);
  EXPECT_TRUE(got.manual_remount);
  EXPECT_EQ(got.source, edit.profile.source);  // the rest is kept
  EXPECT_EQ(got.icon, "drive");
  // Takes away only the image; the last check of this dialog still finds the colour "Red".
  d.UseBuiltIn();
  EXPECT_EQ(d.Edited().icon_file, "");
  d.Icon()->setCurrentText("Cloud");
  EXPECT_EQ(d.Edited().icon, "cloud");
  EXPECT_EQ(drawn.back(), "cloud/Red/@128");

  // The demo drive has no read-only switch.
  app::DriveEdit demo;
  demo.profile = config::Default();
  demo.read_only_row = false;
  DriveSettingsDialog dd(demo, actions);
  EXPECT_EQ(dd.ReadOnly(), nullptr);
}

// Enter saves wherever the focus is ("Choose image…" included: no file
// dialog opens), Escape cancels.
TEST(DriveSettingsDialog, EnterSavesAndEscapeCancels) {
  app::DriveEdit edit;
  edit.profile = SampleCards()[0].row.profile;
  DrivesActions actions;
  actions.picture = [](const config::Profile&, int size) { return QImage(size, size, QImage::Format_ARGB32); };
  DriveSettingsDialog d(edit, actions);
  int saves = 0;
  // Counts the submits and never calls Close() on the answer, so the same dialog must accept the
  // next Return.
  d.OnSubmit([&](std::shared_ptr<app::FormAnswer>) { saves++; });
  d.show();
  // A line edit, two push buttons and a combo box, each of which could treat Return in its own
  // way. One save for each gives the 4 expected below.
  for (QWidget* w : std::initializer_list<QWidget*>{d.Name(), d.findChild<QPushButton*>("chooseImage"),
                                                    d.findChild<QPushButton*>("useBuiltIn"), d.Colour()}) {
    ASSERT_TRUE(w);
    w->setFocus();
    QTest::keyClick(w, Qt::Key_Return);
    EXPECT_EQ(d.findChild<QFileDialog*>(), nullptr) << w->objectName().toStdString();
  }
  EXPECT_EQ(saves, 4);
  QTest::keyClick(d.Name(), Qt::Key_Escape);
  // Escape must reject the dialog without submitting, so the count checked after it is still 4.
  EXPECT_EQ(d.result(), QDialog::Rejected);
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(saves, 4);
}

// At the window's smallest size every card button shows whole; the page
// scrolls for the rest.
TEST(DrivesPage, TheSmallestWindowShowsEveryButtonWhole) {
  Window w("0.3.3", [](std::string_view) {});
  auto* page = new DrivesPage({});  // the window owns it
  w.AddPage(app::kPageDrives, page);
  w.ShowPage(app::kPageDrives);
  page->ShowDrives(SampleCards());
  w.show();
  QApplication::processEvents();
  // The cards are already in place, so the hint takes account of them. The layout is then
  // activated directly, so that the positions measured below belong to the new size.
  w.resize(w.minimumSizeHint());
  QApplication::processEvents();
  w.layout()->activate();
  QApplication::processEvents();
  auto* scroll = page->findChild<QScrollArea*>();
  ASSERT_TRUE(scroll);
  // The viewport's own rectangle starts at 0, 0. Each button's corner is mapped into the same
  // coordinates below, so the edges can be compared directly. Only left and right are checked,
  // since a button further down may be scrolled out of view.
  const QRect view = scroll->viewport()->rect();
  int buttons = 0;
  for (QPushButton* b : page->DriveBox()->findChildren<QPushButton*>()) {
    if (!b->isVisibleTo(page)) continue;
    buttons++;
    const QRect r(b->mapTo(scroll->viewport(), QPoint(0, 0)), b->size());
    EXPECT_GE(r.left(), view.left()) << b->objectName().toStdString();
    EXPECT_LE(r.right(), view.right()) << b->objectName().toStdString() << " is cut off at " << w.width() << "x"
                                       << w.height();
    // Being inside the view is not enough: a button squeezed below its minimum width would pass
    // the two checks above with its text cut.
    EXPECT_GE(b->width(), b->minimumSizeHint().width()) << b->objectName().toStdString();
  }
  // Keeps the test from passing when the loop found no visible button to measure.
  EXPECT_GT(buttons, 0);
}

// Runs the whole app with two drives from a configuration in memory. The steps run from a timer
// inside the event loop and leave their results in local variables, which are checked after
// app::Run() has returned.
TEST(DrivesPage, InTheWindow) {
  auto feature = std::make_shared<DrivesFeature>();
  app::RunOptions opts;
  opts.version = "0.3.3";
  opts.watch_signals = false;
  config::Config cfg;
  config::Profile team = config::Default();
  team.label = "Team Files";
  config::Profile other = config::Default();
  other.label = "Other";
  cfg.profiles = {team, other};
  opts.load = [cfg]() -> Result<config::Config> { return cfg; };
  opts.monitor.network = [](const Context&) -> Error { return {}; };
  config::SetPath("/dev/null/velmora-test/config.json");  // saves fail, even as root; the app goes on
  feature->Install(opts);
  size_t cards_before = 0, cards_after = 0;
  bool dialog = false, kept = false;
  Error err = app::Run(std::move(opts), [&](app::App& a) -> Result<std::shared_ptr<app::Ui>> {
    auto ui = std::make_shared<QtUi>(a);
    feature->AddPage(*ui);
    // A timer of 0 ms fires only once control is back in the event loop, so this callback can
    // first return the window to app::Run(). The raw `ui` pointer relies on the app keeping that
    // window until Quit().
    QTimer::singleShot(0, qApp, [&, feature, ui = ui.get()] {
      EXPECT_EQ(ui->MainWindow()->PageFor(app::kPageDrives), feature->page);
      cards_before = Cards(*feature->page).size();
      // The Finder icon the drive sessions serve comes through the page's cache.
      auto icns = feature->Icns()(team);
      EXPECT_TRUE(icns.ok() && icns->substr(0, 4) == "icns");
      // `-show drive` opens the first drive's settings a moment later.
      a.NavigateTo("drive");
      // The dialog opens some time after the request, so the test polls for it, up to 300 times 10
      // ms or about three seconds, and goes on as soon as it is there.
      for (int i = 0; i < 300 && !feature->page->Dialog(); i++) QTest::qWait(10);
      dialog = feature->page->Dialog() && feature->page->Dialog()->Name()->text() == "Team Files";
      if (DriveSettingsDialog* d = feature->page->Dialog()) {
        // Another drive's name: the dialog stays open with what was typed and says why beside the name.
        d->Name()->setText("other");
        d->Colour()->setCurrentText("Red");
        QTest::mouseClick(d->SaveButton(), Qt::LeftButton);
        QApplication::processEvents();
        // The other drive is called "Other" and the entry says "other", so the clash must be found
        // whatever the case of the letters; the message quotes the existing name. The same dialog
        // object must still be open, with the colour kept as well.
        kept = feature->page->Dialog() == d && d->isVisible() && d->Name()->text() == "other" &&
               d->Colour()->currentText() == "Red" &&
               d->ProblemLine("Name")->text() == "a drive named \"Other\" already exists" &&
               d->ProblemLine("Name")->isVisibleTo(d);
        // Closes the dialog without saving, so the press on the demo button that follows reaches
        // the page.
        d->reject();
      }
      QTest::mouseClick(feature->page->DemoButton(), Qt::LeftButton);
      QApplication::processEvents();
      // The two drives from the configuration plus the demo drive make 3, although the new list
      // cannot be written to disk.
      cards_after = Cards(*feature->page).size();
      a.Quit();
    });
    return std::shared_ptr<app::Ui>(ui);
  });
  config::SetPath("");
  EXPECT_FALSE(err);
  EXPECT_EQ(cards_before, 2u);
  EXPECT_TRUE(dialog);
  EXPECT_TRUE(kept);
  EXPECT_EQ(cards_after, 3u);
}
