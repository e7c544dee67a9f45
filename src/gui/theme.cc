/*
 * Carries colours and sizes both ways between Qt and the app's theme. PaletteTheme answers theme
 * names from a palette and a font, app::TsyTheme is laid over it, and ThemeColor and ThemeSize ask
 * that pair on behalf of a widget or the application. AppPalette runs the other way: it builds a
 * starting palette, asks the theme for its colours and writes them back as palette roles.
 * InstallTheme puts that palette into the application, so later lookups read the app's colours and
 * not the desktop's.
 */
#include "gui/theme.h"

#include <QApplication>
#include <QFontInfo>
#include <QStyleFactory>
#include <QWidget>

namespace velmora::gui {

QColor ToQColor(app::Colour c) { return QColor(c.r, c.g, c.b, c.a); }

app::Colour FromQColor(const QColor& c) {
  const QColor rgb = c.toRgb();
  return {static_cast<uint8_t>(rgb.red()), static_cast<uint8_t>(rgb.green()), static_cast<uint8_t>(rgb.blue()),
          static_cast<uint8_t>(rgb.alpha())};
}

// Most names map to a palette role and ignore `v`, since the palette holds a single variant. Only
// the error, success and warning colours, for which it has no role, are chosen by `v`.
app::Colour PaletteTheme::Color(std::string_view name, app::Variant v) const {
  const bool dark = v == app::Variant::kDark;
  auto role = [&](QPalette::ColorRole r, QPalette::ColorGroup g = QPalette::Active) {
    return FromQColor(palette_.color(g, r));
  };
  if (name == "foreground") return role(QPalette::WindowText);
  if (name == "background") return role(QPalette::Window);
  if (name == "primary" || name == "hyperlink") return role(name == "primary" ? QPalette::Highlight : QPalette::Link);
  if (name == "disabled") return role(QPalette::WindowText, QPalette::Disabled);
  if (name == "placeholder") return role(QPalette::PlaceholderText);
  if (name == "button") return role(QPalette::Button);
  if (name == "inputBackground") return role(QPalette::Base);
  if (name == "inputBorder" || name == "separator") return role(QPalette::Mid);
  // The text colour at alpha 15 of 255, about 6%, so the tint darkens a light window and lightens
  // a dark one.
  if (name == "hover") {
    app::Colour c = role(QPalette::WindowText);
    c.a = 15;
    return c;
  }
  if (name == "error") return dark ? app::Rgb(0xF66A6A) : app::Rgb(0xC42B2F);
  if (name == "success") return dark ? app::Rgb(0x54C17A) : app::Rgb(0x2EB85C);
  if (name == "warning") return dark ? app::Rgb(0xFFC83D) : app::Rgb(0xC07A00);
  // An unknown name gives a fully transparent colour, which draws nothing, rather than an error.
  return {0, 0, 0, 0};
}

float PaletteTheme::Size(std::string_view name) const {
  // QFontInfo gives pixels even for a font set in points, where QFont::pixelSize() is -1. With
  // text at 13 pixels a heading is 22.1 and a caption 11.05.
  const float text = static_cast<float>(QFontInfo(font_).pixelSize());
  if (name == "text") return text;
  if (name == "headingText") return text * 1.7f;
  if (name == "subHeadingText") return text * 1.3f;
  if (name == "captionText" || name == "helperText") return text * 0.85f;
  if (name == "padding") return 6;
  if (name == "innerPadding") return 8;
  if (name == "inputRadius") return 5;
  if (name == "selectionRadius") return 3;
  if (name == "separatorThickness") return 1;
  if (name == "iconInline") return 20;
  return 0;
}

app::Variant VariantOf(const QPalette& palette) {
  return app::IsDark(FromQColor(palette.color(QPalette::Window)), FromQColor(palette.color(QPalette::WindowText)))
             ? app::Variant::kDark
             : app::Variant::kLight;
}

bool IsDark() { return VariantOf(QApplication::palette()) == app::Variant::kDark; }

// The base theme and the variant are taken from the same palette, so a widget with a palette of
// its own gets colours that match it.
QColor ThemeColor(std::string_view name, const QWidget* w) {
  const QPalette palette = w ? w->palette() : QApplication::palette();
  const PaletteTheme base(palette, w ? w->font() : QApplication::font());
  return ToQColor(app::TsyTheme(base).Color(name, VariantOf(palette)));
}

float ThemeSize(std::string_view name, const QWidget* w) {
  const PaletteTheme base(w ? w->palette() : QApplication::palette(), w ? w->font() : QApplication::font());
  return app::TsyTheme(base).Size(name);
}

QPalette DarkDesktopPalette() {
  QPalette p;
  const QColor window(0x2D, 0x2D, 0x30), base(0x1F, 0x1F, 0x22), text(0xF2, 0xF2, 0xF4);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, window);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x3E));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::Highlight, QColor(0x3D, 0x7A, 0xE0));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor(0x6E, 0xA8, 0xFF));
  // Qt's light placeholder, which a desktop theme that does not set its own leaves.
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    // Written for each group, as the placeholder's colour is black at half alpha even where the
    // text is light.
    p.setColor(g, QPalette::PlaceholderText, QColor(0, 0, 0, 128));
  }
  return p;
}

QPalette AppPalette(app::Variant v) {
  const bool dark = v == app::Variant::kDark;
  // The colours that are no text's: buttons, inputs and the bevels the Fusion style draws from them.
  QPalette p = dark ? QPalette(QColor(0x3A, 0x3A, 0x3E), QColor(0x1B, 0x1B, 0x1E))
                    : QPalette(QColor(0xEF, 0xEF, 0xEF), QColor(0xF3, 0xF3, 0xF6));
  p.setColor(QPalette::Base, dark ? QColor(0x1F, 0x1F, 0x22) : QColor(Qt::white));
  p.setColor(QPalette::AlternateBase, dark ? QColor(0x2A, 0x2A, 0x2E) : QColor(0xF7, 0xF7, 0xF9));
  // The light variant keeps the bevel shades Qt derives from the button colour; the dark one names
  // its own. Mid matters beyond bevels: it is the "inputBorder" and "separator" of PaletteTheme
  // and the input outline in InstallTheme's style sheet.
  if (dark) {
    p.setColor(QPalette::Light, QColor(0x4A, 0x4A, 0x4F));
    p.setColor(QPalette::Midlight, QColor(0x3E, 0x3E, 0x43));
    p.setColor(QPalette::Mid, QColor(0x55, 0x55, 0x5A));
    p.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1A));
    p.setColor(QPalette::Shadow, Qt::black);
  }

  // PaletteTheme keeps its own copy of the palette, so the roles written to `p` below cannot
  // change what `colour` answers. Roles the theme reads from its base must therefore be set above
  // this line.
  const PaletteTheme wrapped(p, QApplication::font());
  const app::TsyTheme theme(wrapped);
  auto colour = [&](std::string_view name) { return ToQColor(theme.Color(name, v)); };
  const QColor background = colour("background"), primary = colour("primary"), text = colour("foreground");
  // Active and Inactive get equal colours, so a window looks the same when it loses the focus;
  // only Disabled differs, in its text and placeholder.
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(g, QPalette::Window, background);
    for (QPalette::ColorRole r : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText}) {
      p.setColor(g, r, g == QPalette::Disabled ? colour("disabled") : text);
    }
    p.setColor(g, QPalette::PlaceholderText, g == QPalette::Disabled ? colour("disabled") : colour("placeholder"));
    p.setColor(g, QPalette::ToolTipBase, ToQColor(app::CardFill(v)));
    p.setColor(g, QPalette::Link, primary);
    p.setColor(g, QPalette::LinkVisited, primary);
    p.setColor(g, QPalette::Highlight, primary);
    p.setColor(g, QPalette::HighlightedText, colour("onPrimary"));
    p.setColor(g, QPalette::BrightText, colour("onPrimary"));
  }
  return p;
}

void InstallTheme(QApplication& app, app::Variant v) {
  // A null result, when the style is not available, leaves the current style in place. The palette
  // follows the style so that the app's colours are the ones that stay.
  if (QStyle* fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);
  app.setPalette(AppPalette(v));

  const PaletteTheme wrapped(app.palette(), app.font());
  const int radius = static_cast<int>(app::TsyTheme(wrapped).Size("inputRadius"));
  // The colours are written as palette() references and so come from the palette installed above;
  // only the radius is a number fixed into the text.
  app.setStyleSheet(QString("QLineEdit, QPlainTextEdit, QTextEdit { border: 1px solid palette(mid); "
                            "border-radius: %1px; padding: 4px 6px; background: palette(base); }"
                            "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border-color: palette(highlight); }")
                        .arg(radius));
}

// `base` only decides between light and dark; none of its colours is installed.
// DarkDesktopPalette(), with its near-white text on a dark window, selects kDark.
void InstallTheme(QApplication& app, const QPalette& base) { InstallTheme(app, VariantOf(base)); }

}  // namespace velmora::gui
