// The Drives page and the Drive settings dialog as PNG files:
//   drives_gallery [-variant light|dark] [-out FOLDER]
// writes FOLDER/drives-<variant>.png (drives in every state),
// drives-empty-<variant>.png and drive-settings-<variant>.png.
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "gui/drives/drives_page.h"
#include "gui/drives/samples.h"
#include "gui/pictures.h"
#include "gui/theme.h"

using namespace velmora;

namespace {

int failed = 0;

void Save(QWidget* w, const std::string& file) {
  w->show();
  QApplication::processEvents();
  if (!w->grab().save(QString::fromStdString(file))) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    failed++;
    return;
  }
  std::printf("%s\n", file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string variant = "light", out = ".";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "-variant")) variant = argv[i + 1];
    else if (!std::strcmp(argv[i], "-out")) out = argv[i + 1];
  }
  QApplication qapp(argc, argv);
  gui::InstallTheme(qapp, variant == "dark" ? gui::DarkDesktopPalette() : QApplication::palette());
  auto name = [&](const char* what) { return out + "/" + what + "-" + variant + ".png"; };

  gui::DrivesActions actions;
  actions.picture = [](const config::Profile& p, int size) {
    return gui::ToQImage(branding::Image(p.icon, branding::Colour(p.colour), branding::Status::kNone, size));
  };

  gui::DrivesPage empty(actions);
  empty.resize(760, 680);
  empty.ShowDrives({});
  Save(&empty, name("drives-empty"));

  gui::DrivesPage page(actions);
  page.resize(760, 780);
  page.ShowDrives(gui::SampleCards());
  Save(&page, name("drives"));

  app::DriveEdit edit;
  edit.profile = gui::SampleCards()[0].row.profile;
  edit.profile.auto_mount = true;
  edit.details = "ada@contoso.example\nContoso \u203a Documents \u203a /General\n/root/Mounts/Team Files";
  edit.locations = true;
  gui::DriveSettingsDialog dialog(edit, actions);
  Save(&dialog, name("drive-settings"));
  return failed ? 1 : 0;
}
