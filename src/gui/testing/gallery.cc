/*
 * Sets up a themed application from the command line, then writes widget pictures and counts the
 * failures for the exit status.
 */
#include "gui/testing/gallery.h"

#include <QWidget>
#include <cstdio>
#include <cstring>

#include "gui/theme.h"

namespace velmora::gui::testing {

Gallery::Gallery(int& argc, char** argv) {
  bool dark_desktop = false;
  // Flags come in pairs, so a last flag without its value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "-variant")) variant_ = argv[i + 1];
    else if (!std::strcmp(argv[i], "-out")) out_ = argv[i + 1];
    else if (!std::strcmp(argv[i], "-system-palette")) dark_desktop = !std::strcmp(argv[i + 1], "dark");
  }
  app_ = std::make_unique<QApplication>(argc, argv);
  // Set before the theme, so that pictures show whether any desktop colour comes through it.
  if (dark_desktop) QApplication::setPalette(DarkDesktopPalette());
  InstallTheme(*app_, variant_ == "dark" ? app::Variant::kDark : app::Variant::kLight);
}

Gallery::~Gallery() = default;

void Gallery::Save(QWidget* w, std::string_view name) {
  QApplication::processEvents();
  // With the defaults, "main" becomes "./main-light.png".
  const std::string file = out_ + "/" + std::string(name) + "-" + variant_ + ".png";
  if (!w || !w->grab().save(QString::fromStdString(file))) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    failed_++;
    return;
  }
  std::printf("%s\n", file.c_str());
}

}  // namespace velmora::gui::testing
