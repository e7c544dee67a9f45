// The Accounts page and its dialogs as PNG files:
//   accounts_gallery [-variant light|dark] [-out FOLDER]
// writes FOLDER/accounts-signed-out-<variant>.png (no accounts),
// accounts-signed-in-<variant>.png (three accounts, a sign-in waiting),
// s3-dialog-<variant>.png and google-client-<variant>.png.
#include <QApplication>
#include <QComboBox>
#include <cstdio>
#include <cstring>

#include "gui/accounts/accounts_page.h"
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

  gui::AccountsPage empty({});
  empty.resize(760, 680);
  empty.ShowAccounts({});
  Save(&empty, name("accounts-signed-out"));

  config::Config cfg;
  cfg.accounts = {
      {.id = "u1", .name = "Ada Lovelace", .email = "ada@contoso.example", .remote = "tsy-acct-1"},
      {.id = "google-1", .name = "Grace Hopper", .email = "grace@gmail.com", .remote = "tsy-acct-2", .kind = "google"},
      {.id = "s3-tsy-acct-3", .name = "Company backups", .remote = "tsy-acct-3", .kind = "s3",
       .detail = "Wasabi \u00b7 s3.eu-central-1.wasabisys.com \u00b7 eu-central-1 \u00b7 bucket backups"}};
  config::Profile p = config::Default();
  p.account = "u1";
  cfg.profiles = {p};
  gui::AccountsPage signed_in({});
  signed_in.resize(760, 900);
  signed_in.ShowAccounts(app::AccountRows(cfg, {{"s3-tsy-acct-3", "cannot reach the storage: rclone: AccessDenied"}}));
  signed_in.SetAddEnabled(false);
  signed_in.ShowSignInCard(true);
  signed_in.SetSignInText(std::string(app::kWaitingText));
  signed_in.ShowReopen(true);
  Save(&signed_in, name("accounts-signed-in"));

  gui::S3Dialog s3;
  s3.Service()->setCurrentText("Wasabi");
  s3.Field("Name")->setText("Company backups");
  s3.Field("Access key")->setText("AKIAIOSFODNN7EXAMPLE");
  s3.Secret()->setText("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  Save(&s3, name("s3-dialog"));

  gui::GoogleClientDialog google;
  google.Secret()->setText("GOCSPX-not-shown");
  Save(&google, name("google-client"));
  return failed ? 1 : 0;
}
