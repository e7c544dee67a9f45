// The Finder setup dialogs as PNG files:
//   setup_gallery [-variant light|dark] [-out FOLDER]
// writes FOLDER/setup-<extension|permission|finish>-<variant>.png, then quits.
// The extension dialog is shown as after a failed "Enable".
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <string>

#include "gui/sessions/setup_dialogs.h"
#include "gui/theme.h"

using namespace velmora;
using namespace velmora::app::sessions;

int main(int argc, char** argv) {
  std::string variant = "light", out = ".";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "-variant"))
      variant = argv[i + 1];
    else if (!std::strcmp(argv[i], "-out"))
      out = argv[i + 1];
  }
  QApplication qapp(argc, argv);
  gui::InstallTheme(qapp, variant == "dark" ? gui::DarkDesktopPalette() : QApplication::palette());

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
  int failed = 0;
  for (Shot& s : shots) {
    auto d = dialogs.Show(s.content);
    if (!s.status.empty()) d->SetStatus(s.status);
    QDialog* q = gui::QtSetupDialogs::DialogOf(d);
    QApplication::processEvents();
    std::string file = out + "/setup-" + s.name + "-" + variant + ".png";
    if (!q || !q->grab().save(QString::fromStdString(file))) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      failed++;
    } else {
      std::printf("%s\n", file.c_str());
    }
    d->Close();
  }
  return failed ? 1 : 0;
}
