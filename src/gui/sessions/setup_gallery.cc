// The file manager setup dialogs as PNG files:
//   setup_gallery [-variant light|dark] [-out FOLDER]
// writes FOLDER/setup-<extension|permission|finish>-<variant>.png, then quits.
// The extension dialog is shown as after a failed "Enable".
#include <string>

#include "gui/sessions/setup_dialogs.h"
#include "gui/testing/gallery.h"

using namespace velmora;
using namespace velmora::app::sessions;

int main(int argc, char** argv) {
  gui::testing::Gallery gallery(argc, argv);

  gui::QtSetupDialogs dialogs;
  struct Shot {
    const char* name;
    DialogContent content;
    std::string status;
  };
  Shot shots[] = {
      {"extension", ExtensionDialog(),
       EnableFailure(Error::New("enable extension: the registry file is not writable"))},
      {"permission", PermissionDialog(), ""},
      {"finish", FinishDialog("Team Files"), ""},
  };
  for (Shot& s : shots) {
    auto d = dialogs.Show(s.content);
    if (!s.status.empty()) d->SetStatus(s.status);
    gallery.Save(gui::QtSetupDialogs::DialogOf(d), std::string("setup-") + s.name);
    d->Close();
  }
  return gallery.ExitCode();
}
