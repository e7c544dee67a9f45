/*
 * Paints toggles, cards, avatars, pages and settings rows, then reads back pixels, sizes and
 * labels and compares them with the colours the theme code computes. Each Themed test runs once
 * over a light and once over a dark palette; SetUp installs the theme on the shared QApplication
 * first, so a test that switches the variant midway doesn't disturb the next Themed one. Grab and
 * Pixel turn a widget into plain colours, and WaitFor runs the event loop until a condition holds.
 * The sliding test takes its time from a fake clock, which makes positions along the way exact.
 * The last test needs no theme and checks how premultiplied pictures are composed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QVBoxLayout>
#include <vector>

#include "app/testing/fake_clock.h"
#include "app/toggle.h"
#include "branding/branding.h"
#include "gui/pictures.h"
#include "gui/theme.h"
#include "gui/toggle.h"
#include "gui/widgets.h"

namespace velmora::gui {
namespace {

using std::chrono::milliseconds;

// The app's theme installed over a light or a dark desktop palette.
class Themed : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The light case asks the style for its palette instead of reading the application's current
    // one, which an earlier dark run has already changed.
    InstallTheme(*qApp, Dark() ? DarkDesktopPalette() : QApplication::style()->standardPalette());
  }
  bool Dark() const { return GetParam(); }
  app::Variant Variant() const { return Dark() ? app::Variant::kDark : app::Variant::kLight; }
};

// Image coordinates equal widget coordinates at a device pixel ratio of 1, which the numbers in
// these tests assume.
app::Colour Pixel(const QImage& img, int x, int y) { return FromQColor(img.pixelColor(x, y)); }

// grab() paints a widget even if it was never shown, so a test that just reads pixels needs no
// show().
QImage Grab(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_ARGB32); }

// Runs the event loop until `done` or a second has passed.
template <class F>
bool WaitFor(F done) {
  // A condition that already holds returns without waiting. After the deadline it is evaluated
  // once more, so a timeout yields false instead of a hang.
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 1000) QTest::qWait(5);
  return done();
}

TEST_P(Themed, OverridesReachTheApplication) {
  EXPECT_EQ(IsDark(), Dark());
  EXPECT_EQ(FromQColor(ThemeColor("primary")), Dark() ? app::Rgb(0x8C8FEA) : app::Rgb(0x5B5FC7));
  EXPECT_EQ(FromQColor(ThemeColor("background")), Dark() ? app::Rgb(0x1B1B1E) : app::Rgb(0xF3F3F6));
  EXPECT_EQ(FromQColor(QApplication::palette().color(QPalette::Window)), FromQColor(ThemeColor("background")));
  EXPECT_EQ(FromQColor(QApplication::palette().color(QPalette::Highlight)), FromQColor(ThemeColor("primary")));
  EXPECT_EQ(ThemeSize("inputRadius"), 8);
  EXPECT_EQ(ThemeSize("padding"), 6);  // from the wrapped theme
  EXPECT_GT(ThemeSize("headingText"), ThemeSize("text"));
}

TEST_P(Themed, ToggleDrawsWhatItsStateSays) {
  // The expected track colour comes from TrackColour over the installed palette, so this tests the
  // painting and not the colour formula.
  const PaletteTheme base(QApplication::palette(), QApplication::font());
  const app::TsyTheme theme(base);
  for (bool on : {false, true}) {
    Toggle t(on, nullptr);
    t.resize(t.sizeHint());
    ASSERT_EQ(t.size(), QSize(44, 24));
    const QImage img = Grab(t);
    // The knob's centre is at x 32 when on and 12 when off; 8 and 36 are each 24 pixels away from
    // it, more than a knob in a 24-pixel track can reach.
    const int free_x = on ? 8 : 36;  // a track pixel the knob leaves uncovered
    EXPECT_EQ(Pixel(img, free_x, 12), app::TrackColour(t.State(), theme, Variant())) << on;
    EXPECT_EQ(Pixel(img, on ? 32 : 12, 12), app::kWhite) << on;  // the knob's centre
  }

  // Disabled: the theme's "disabled" colour whatever the state, and clicks do nothing.
  int calls = 0;
  Toggle off(false, [&](bool) { calls++; });
  off.resize(44, 24);
  off.setEnabled(false);
  QTest::mouseClick(&off, Qt::LeftButton);
  EXPECT_FALSE(off.On());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Pixel(Grab(off), 36, 12), FromQColor(ThemeColor("disabled")));

  // Hovered: 0.08 towards the foreground; the hand cursor.
  Toggle hover(true, nullptr);
  hover.resize(44, 24);
  // The widget is never shown, so no real pointer can enter it and the hover event is sent by
  // hand.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&hover, &enter);
  EXPECT_EQ(Pixel(Grab(hover), 8, 12), app::Blend(theme.Color("primary", Variant()),
                                                   theme.Color("foreground", Variant()), 0.08));
  EXPECT_EQ(hover.cursor().shape(), Qt::PointingHandCursor);
}

TEST_P(Themed, TallToggleKeepsItsTrackCentred) {
  Toggle t(true, nullptr);
  // The track stays 24 high, so it starts at (40 - 24) / 2 = 8 and its middle is row 20.
  t.resize(44, 40);
  const QImage img = Grab(t);
  const app::Colour track = FromQColor(ThemeColor("primary"));
  EXPECT_EQ(Pixel(img, 8, 20), track);
  EXPECT_NE(Pixel(img, 8, 5), track);   // above the track (it starts at 8)
  EXPECT_NE(Pixel(img, 8, 35), track);  // below it (it ends at 32)
  EXPECT_EQ(Pixel(img, 32, 20), app::kWhite);
}

TEST_P(Themed, ClicksSlideTheKnobOverTime) {
  app::testing::FakeClock clock;
  std::vector<bool> calls;
  Toggle t(false, [&](bool v) { calls.push_back(v); }, nullptr, clock);
  t.resize(44, 24);
  t.show();

  QTest::mouseClick(&t, Qt::LeftButton);
  EXPECT_EQ(calls, std::vector<bool>{true});
  // Half of the 140 ms that a full slide takes. Moving the clock isn't enough: WaitFor has to run
  // the event loop before the toggle takes in the new time.
  clock.Advance(milliseconds(70));
  ASSERT_TRUE(WaitFor([&] { return t.State().Pos() == 0.5f; }));
  QImage img = Grab(t);
  EXPECT_EQ(Pixel(img, 22, 12), app::kWhite);  // the knob halfway: centred at 22
  const PaletteTheme base(t.palette(), t.font());
  // x 40 is 18 pixels from the knob's centre at 22, so the track is uncovered there.
  EXPECT_EQ(Pixel(img, 40, 12), app::TrackColour(t.State(), app::TsyTheme(base), Variant()));

  // A second click reverses from halfway; SetOn never calls back.
  QTest::mouseClick(&t, Qt::LeftButton);
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  clock.Advance(milliseconds(140));
  ASSERT_TRUE(WaitFor([&] { return !t.State().Animating(); }));
  EXPECT_EQ(t.State().Pos(), 0);
  t.SetOn(true);
  t.SetOn(true);
  clock.Advance(milliseconds(140));
  ASSERT_TRUE(WaitFor([&] { return !t.State().Animating(); }));
  EXPECT_EQ(t.State().Pos(), 1);
  // Still the two calls from the clicks: neither SetOn added one.
  EXPECT_EQ(calls.size(), 2u);

  // The keyboard works it too.
  QTest::keyClick(&t, Qt::Key_Space);
  EXPECT_EQ(calls.back(), false);
}

TEST_P(Themed, CardKeepsTheColoursOfItsVariant) {
  Card card(new QLabel("content"));
  card.resize(200, 80);
  const QImage img = Grab(card);
  // The card pads by twice 6, so its content starts 12 pixels in; both samples lie in that
  // padding, clear of the label and of the outline.
  EXPECT_EQ(Pixel(img, 6, 40), app::CardFill(Variant()));
  EXPECT_EQ(Pixel(img, 100, 3), app::CardFill(Variant()));
  // The outline: the card colour blended with the outline's alpha 22.
  const app::Colour edge = Pixel(img, 100, 0);
  EXPECT_NE(edge, app::CardFill(Variant()));

  // Switching the variant later leaves a built card alone.
  InstallTheme(*qApp, Dark() ? QApplication::style()->standardPalette() : DarkDesktopPalette());
  // Grabbing again forces a new paint, which would show the other variant if the card looked its
  // colours up while painting.
  EXPECT_EQ(Pixel(Grab(card), 6, 40), app::CardFill(Variant()));
}

TEST_P(Themed, AvatarShowsInitialsOnTheAccent) {
  Avatar a("ada lovelace", 44);
  EXPECT_EQ(a.Text(), "AL");
  EXPECT_EQ(a.size(), QSize(44, 44));
  const QImage img = Grab(a);
  EXPECT_EQ(Pixel(img, 22, 3), app::kAccent);  // the circle, in both variants
  // About 29 pixels from the centre, well beyond the circle's radius of 22.
  EXPECT_EQ(Pixel(img, 1, 1), FromQColor(ThemeColor("background")));  // outside it: the window
  int white = 0;
  for (int y = 10; y < 34; y++)
    for (int x = 6; x < 38; x++) white += Pixel(img, x, y) == app::kWhite;
  // Antialiased edge pixels aren't pure white and don't count, so the threshold is low enough for
  // different fonts.
  EXPECT_GT(white, 20);  // the letters
  a.SetName("@@");
  EXPECT_EQ(a.Text(), "?");
}

TEST_P(Themed, PageScrollsVerticallyOnly) {
  auto* body = new QWidget;
  body->setMinimumSize(900, 2000);  // wider and taller than the page
  QWidget* page = Page(PageHeader("Title", "Subtitle"), body, new QLabel("footer"));
  page->resize(400, 300);
  page->show();
  // The scroll range exists only after the layouts have run, hence the show and the round of
  // events before it is read.
  QApplication::processEvents();
  auto* scroll = page->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_GT(scroll->verticalScrollBar()->maximum(), 1000);
  const QList<QLabel*> labels = page->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 3);
  EXPECT_GT(labels[0]->font().pixelSize(), labels[1]->font().pixelSize());  // heading over caption
  delete page;
}

TEST_P(Themed, ToggleRowLeavesOutAnEmptyDescription) {
  for (const char* description : {"Mount drives when you sign in", ""}) {
    QWidget* row = ToggleRow("Start at login", description, new Toggle(true, nullptr));
    const QList<QLabel*> labels = row->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), description[0] ? 2 : 1);
    EXPECT_EQ(labels[0]->text(), "Start at login");
    if (description[0]) {
      EXPECT_EQ(labels[1]->palette().color(QPalette::WindowText), ThemeColor("placeholder"));
    }
    // The toggle is found below the row, so the row has become its owner and deleting the row
    // deletes it too.
    EXPECT_NE(row->findChild<Toggle*>(), nullptr);
    delete row;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, Themed, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

TEST(Pictures, EdgesComposeAsThePainterSays) {
  // A glyph with a dot over an opaque background: every pixel shown must be
  // the premultiplied picture composed over that background.
  const branding::Picture pic =
      branding::Image("cloud", branding::Colour("Orange"), branding::Status::kOnline, 64);
  QLabel label;
  label.setPixmap(QPixmap::fromImage(ToQImage(pic)));
  label.setAutoFillBackground(true);
  QPalette p = label.palette();
  const app::Colour bg = app::Rgb(0x204060);
  p.setColor(QPalette::Window, ToQColor(bg));
  label.setPalette(p);
  label.setContentsMargins(0, 0, 0, 0);
  // With no margins and the picture's own size, label pixel (x, y) is picture pixel (x, y),
  // unscaled and unshifted.
  label.resize(64, 64);
  const QImage img = Grab(label);
  int edges = 0;
  for (int y = 0; y < 64; y++) {
    for (int x = 0; x < 64; x++) {
      const branding::Rgba c = pic.At(x, y);
      // The source is already multiplied by its alpha, so just the background is weighted: source
      // 128 at alpha 128 over 64 gives 128 + 64 * 127 / 255, rounded to 160.
      auto over = [&](uint8_t src, uint8_t dst) { return static_cast<uint8_t>(src + dst * (255 - c.a) / 255.0 + 0.5); };
      const app::Colour want{over(c.r, bg.r), over(c.g, bg.g), over(c.b, bg.b), 255};
      const app::Colour got = Pixel(img, x, y);
      // The margin of 2 absorbs differences in how the painter rounds.
      ASSERT_NEAR(got.r, want.r, 2) << x << "," << y;
      ASSERT_NEAR(got.g, want.g, 2) << x << "," << y;
      ASSERT_NEAR(got.b, want.b, 2) << x << "," << y;
      edges += c.a > 0 && c.a < 255;
    }
  }
  EXPECT_GT(edges, 50);  // the comparison did cover antialiased edges
}

}  // namespace
}  // namespace velmora::gui
