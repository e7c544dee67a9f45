// The pages of the settings window that this shell builds: the Get started
// page, and titled placeholders for the pages that are filled in later.
#pragma once

#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::gui {

// What the Get started page's buttons do.
struct WelcomeActions {
  std::function<void(const std::string& kind)> first_account;  // "microsoft" or "google"
  std::function<void()> s3_storage;
};

// "Get started": the welcome card with three numbered steps and the card with
// the three buttons that add the first account.
QWidget* BuildWelcomePage(const WelcomeActions& actions);

// One numbered step: a number badge in the theme's "primary" colour on the
// left; the title (strong) over the detail (caption).
QWidget* WelcomeStep(int number, const QString& title, const QString& detail);

// A page with its header only, for a page whose body comes later.
QWidget* TitledPage(const QString& title, const QString& subtitle);

enum class Importance { kMedium, kHigh, kDanger };
// A button with a named icon (app/icons.h; none when empty) in the look of its
// importance (its "importance" property: "medium", "high", "danger"): high is
// filled with the theme's "primary", danger with its "error" colour, both with
// text and icon in "onPrimary". The icon is drawn in the text colour. Disabled,
// every button is a plain one whose text and icon are in the theme's "disabled" colour.
QPushButton* ActionButton(const QString& text, std::string_view icon, Importance importance = Importance::kMedium);

}  // namespace velmora::gui
