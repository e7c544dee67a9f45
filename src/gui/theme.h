// The app's theme on Qt: the toolkit's theme read from the palette and font,
// the app's overrides (app/theme.h) on top, and installing both into the
// application. Qt has no colour-scheme query here, so light or dark is read
// from the palette: a window darker than its text is dark.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <string_view>

#include "app/theme.h"

class QApplication;
class QWidget;

namespace velmora::gui {

QColor ToQColor(app::Colour c);
app::Colour FromQColor(const QColor& c);

// The toolkit's own theme as the palette and font give it (the app's theme
// overrides the text colours, app/theme.h). Colours:
// "foreground", "background", "primary", "disabled", "placeholder", "button",
// "inputBackground", "inputBorder", "separator", "hover", "hyperlink",
// "error", "success", "warning"; sizes (pixels): "text", "headingText",
// "subHeadingText", "captionText" and "helperText", "padding", "innerPadding",
// "inputRadius", "selectionRadius", "separatorThickness", "iconInline".
// The palette holds one variant; its colours answer for both.
class PaletteTheme final : public app::BaseTheme {
 public:
  PaletteTheme(const QPalette& palette, const QFont& font) : palette_(palette), font_(font) {}
  app::Colour Color(std::string_view name, app::Variant v) const override;
  float Size(std::string_view name) const override;

 private:
  QPalette palette_;
  QFont font_;
};

// The variant a palette shows.
app::Variant VariantOf(const QPalette& palette);
// Whether the application's current palette is dark.
bool IsDark();

// A colour or size of the app's theme (the overrides over PaletteTheme) for
// the palette and font of `w`, or of the application when null.
QColor ThemeColor(std::string_view name, const QWidget* w = nullptr);
float ThemeSize(std::string_view name, const QWidget* w = nullptr);

// A palette as a dark desktop gives it (Qt's own palette is the light one),
// for showing and testing the dark variant. Like many desktop themes it sets
// no placeholder colour, so that stays Qt's light one (black at half alpha):
// the app must never draw text in it.
QPalette DarkDesktopPalette();

// The whole palette of the app's theme in variant `v`: every role, text
// colours included, is the app's own, whatever the desktop's palette holds.
QPalette AppPalette(app::Variant v);

// Installs the app's theme into the application in variant `v`: the Fusion
// style, AppPalette(v) ("background" for windows, the theme's text colours,
// "primary" for selections and links) and inputs rounded by "inputRadius".
void InstallTheme(QApplication& app, app::Variant v);
// The same in the variant the desktop's palette `base` shows.
void InstallTheme(QApplication& app, const QPalette& base);

}  // namespace velmora::gui
