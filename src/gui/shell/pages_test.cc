// The pages' action buttons on Qt's offscreen platform, over a light and a
// dark desktop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QStyle>
#include <memory>
#include <vector>

#include "gui/shell/pages.h"
#include "gui/testing/button_icons.h"
#include "gui/theme.h"

namespace velmora::gui {
namespace {

class ActionButtons : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    palette_ = QApplication::palette();
    sheet_ = qApp->styleSheet();
    InstallTheme(*qApp, Dark() ? DarkDesktopPalette() : QApplication::style()->standardPalette());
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
      EXPECT_EQ(ink, QColor(Qt::white));  // on the filled button
    }
  }
  // Without a name, no icon.
  std::unique_ptr<QPushButton> plain(ActionButton("Later", ""));
  EXPECT_TRUE(plain->icon().isNull());
}

INSTANTIATE_TEST_SUITE_P(Variants, ActionButtons, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace velmora::gui
