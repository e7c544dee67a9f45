// The pages' action buttons on Qt's offscreen platform, over a light and a
// dark desktop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QStyle>
#include <memory>
#include <utility>
#include <vector>

#include "gui/shell/pages.h"
#include "gui/testing/button_icons.h"
#include "gui/testing/contrast.h"
#include "gui/theme.h"

namespace velmora::gui {
namespace {

class ActionButtons : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    palette_ = QApplication::palette();
    sheet_ = qApp->styleSheet();
    // The desktop's palette is a dark one in both variants: only the app's theme may colour the buttons.
    QApplication::setPalette(DarkDesktopPalette());
    InstallTheme(*qApp, Dark() ? app::Variant::kDark : app::Variant::kLight);
  }
  void TearDown() override {
    QApplication::setPalette(palette_);
    qApp->setStyleSheet(sheet_);
  }
  bool Dark() const { return GetParam(); }

 private:
  QPalette palette_;
  QString sheet_;
};

TEST_P(ActionButtons, DrawTheirIconsInTheirTextColour) {
  QWidget row;
  auto* l = new QHBoxLayout(&row);
  const struct {
    Importance importance;
    bool enabled;
  } cases[] = {{Importance::kMedium, true}, {Importance::kMedium, false}, {Importance::kHigh, true},
               {Importance::kHigh, false},  {Importance::kDanger, true},  {Importance::kDanger, false}};
  std::vector<QPushButton*> buttons;
  for (const auto& c : cases) {
    QPushButton* b = ActionButton("Update", "download", c.importance);
    b->setEnabled(c.enabled);
    l->addWidget(b);
    buttons.push_back(b);
  }
  row.show();
  for (size_t i = 0; i < buttons.size(); i++) {
    SCOPED_TRACE(i);
    QPushButton* b = buttons[i];
    EXPECT_TRUE(ShowsIcon(b, "download"));
    if (!cases[i].enabled) continue;
    const QColor ink = InkOf(b->icon());
    if (cases[i].importance == Importance::kMedium) {
      // Dark ink on a light desktop, light ink on a dark one.
      EXPECT_EQ(ink.lightness() > 128, Dark()) << ink.name().toStdString();
    } else {
      EXPECT_EQ(ink, ThemeColor("onPrimary"));  // on the filled button
    }
  }
  // Without a name, no icon.
  std::unique_ptr<QPushButton> plain(ActionButton("Later", ""));
  EXPECT_TRUE(plain->icon().isNull());
}

TEST_P(ActionButtons, DisabledOnesLookDisabledAndStayLegible) {
  QWidget row;
  auto* l = new QHBoxLayout(&row);
  std::vector<std::pair<QPushButton*, QPushButton*>> pairs;  // enabled, disabled
  auto add = [&](QPushButton* on, QPushButton* off) {
    off->setEnabled(false);
    l->addWidget(on);
    l->addWidget(off);
    pairs.emplace_back(on, off);
  };
  for (Importance i : {Importance::kMedium, Importance::kHigh, Importance::kDanger})
    add(ActionButton("Update", "download", i), ActionButton("Update", "download", i));
  add(new QPushButton("Close"), new QPushButton("Close"));  // a plain button in the app's style
  row.show();
  EXPECT_TRUE(TextsReadable(&row));
  for (const auto& [on, off] : pairs) {
    SCOPED_TRACE(on->property("importance").toString().toStdString());
    const QColor ink = on->palette().color(QPalette::Active, QPalette::ButtonText);
    const QColor muted = off->palette().color(QPalette::Disabled, QPalette::ButtonText);
    EXPECT_EQ(muted, ThemeColor("disabled"));
    // Plainly not the enabled text, whatever the fill.
    EXPECT_GE(ContrastOf(ink, muted), 2.0) << ink.name().toStdString() << " " << muted.name().toStdString();
  }
}

// The keyboard's focus shows as a ring around every kind of button, plainly
// set off from the window behind it and from the button's own edge.
TEST_P(ActionButtons, KeyboardFocusShowsARing) {
  QWidget row;
  auto* l = new QHBoxLayout(&row);
  l->setContentsMargins(12, 12, 12, 12);
  auto* other = new QPushButton("Elsewhere");
  l->addWidget(other);
  std::vector<QPushButton*> buttons;
  for (Importance i : {Importance::kMedium, Importance::kHigh, Importance::kDanger}) {
    buttons.push_back(ActionButton("Re-mount", "viewRefresh", i));
    l->addWidget(buttons.back());
  }
  row.show();
  QApplication::setActiveWindow(&row);
  // The pixel on the button's left edge, half-way down.
  auto edge = [](QPushButton* b) {
    QApplication::processEvents();
    return b->grab().toImage().pixelColor(1, b->height() / 2);
  };
  for (QPushButton* b : buttons) {
    SCOPED_TRACE(b->property("importance").toString().toStdString());
    EXPECT_EQ(b->focusPolicy(), Qt::TabFocus) << "a click leaves no ring behind";
    other->setFocus(Qt::TabFocusReason);
    const QColor plain = edge(b);
    const QSize size = b->size();
    b->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(b->hasFocus());
    const QColor ring = edge(b);
    EXPECT_GE(ContrastOf(ring, plain), 1.8) << ring.name().toStdString() << " on " << plain.name().toStdString();
    EXPECT_GE(ContrastOf(ring, ThemeColor("background")), 1.8) << ring.name().toStdString();
    EXPECT_EQ(b->size(), size) << "the ring moves nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, ActionButtons, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace velmora::gui
