// The Drives page and the Drive settings dialog as PNG files:
//   drives_gallery [-variant light|dark] [-out FOLDER]
// writes FOLDER/drives-<variant>.png (drives in every state),
// drives-empty-<variant>.png and drive-settings-<variant>.png.
#include "gui/drives/drives_page.h"
#include "gui/drives/samples.h"
#include "gui/pictures.h"
#include "gui/testing/gallery.h"

using namespace velmora;

int main(int argc, char** argv) {
  gui::testing::Gallery gallery(argc, argv);

  gui::DrivesActions actions;
  actions.picture = [](const config::Profile& p, int size) {
    return gui::ToQImage(branding::Image(p.icon, branding::Colour(p.colour), branding::Status::kNone, size));
  };

  gui::DrivesPage empty(actions);
  empty.resize(760, 680);
  empty.ShowDrives({});
  empty.show();
  gallery.Save(&empty, "drives-empty");

  gui::DrivesPage page(actions);
  page.resize(760, 780);
  page.ShowDrives(gui::SampleCards());
  page.show();
  gallery.Save(&page, "drives");

  app::DriveEdit edit;
  edit.profile = gui::SampleCards()[0].row.profile;
  edit.profile.auto_mount = true;
  edit.details = "ada@contoso.example\nContoso \u203a Documents \u203a /General\n/root/Mounts/Team Files";
  edit.locations = true;
  gui::DriveSettingsDialog dialog(edit, actions);
  dialog.show();
  gallery.Save(&dialog, "drive-settings");
  return gallery.ExitCode();
}
