// The Accounts page and its dialogs as PNG files:
//   accounts_gallery [-variant light|dark] [-out FOLDER]
// writes FOLDER/accounts-signed-out-<variant>.png (no accounts),
// accounts-signed-in-<variant>.png (three accounts, a sign-in waiting),
// accounts-no-browser-<variant>.png (the same with the address no browser opened),
// sign-out-confirm-<variant>.png, s3-dialog-<variant>.png and
// google-client-<variant>.png.
#include <QComboBox>

#include "gui/accounts/accounts_page.h"
#include "gui/testing/gallery.h"
#include "gui/testing/samples.h"

using namespace velmora;

int main(int argc, char** argv) {
  gui::testing::Gallery gallery(argc, argv);

  gui::AccountsPage empty({});
  empty.resize(760, 680);
  empty.ShowAccounts({});
  empty.show();
  gallery.Save(&empty, "accounts-signed-out");

  config::Config cfg;
  cfg.accounts = gui::testing::SampleAccounts();
  config::Profile p = config::Default();
  p.account = "u1";
  cfg.profiles = {p};
  gui::AccountsPage signed_in({});
  signed_in.resize(760, 900);
  signed_in.ShowAccounts(app::AccountRows(cfg, {{"s3-r", "cannot reach the storage: rclone: AccessDenied"}}));
  signed_in.SetAddEnabled(false);
  signed_in.ShowSignInCard(true);
  signed_in.SetSignInText(std::string(app::kWaitingText));
  signed_in.ShowReopen(true);
  signed_in.show();
  gallery.Save(&signed_in, "accounts-signed-in");
  signed_in.ShowSignInAddress(
      "http://127.0.0.1:53682/auth?state=Kq3dX9mZ2vLw7PbR",
      app::NoBrowserText(Error::New("xdg-open is not installed (Debian package xdg-utils): no such file or directory")));
  gallery.Save(&signed_in, "accounts-no-browser");
  signed_in.ShowSignInAddress("", "");
  signed_in.Confirm(app::SignOutPrompt(cfg.accounts[0], 1), nullptr);
  gallery.Save(signed_in.Dialog(), "sign-out-confirm");

  gui::S3Dialog s3;
  s3.Service()->setCurrentText("Wasabi");
  s3.Field("Name")->setText("Company backups");
  s3.Field("Access key")->setText("AKIAIOSFODNN7EXAMPLE");
  s3.Secret()->setText("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  s3.show();
  gallery.Save(&s3, "s3-dialog");
  // While connecting and after an error the entries keep their height.
  s3.SetBusy("Connecting to Wasabi\u2026");
  gallery.Save(&s3, "s3-connecting");
  s3.ShowProblem("Endpoint", "Wasabi needs an endpoint URL");
  gallery.Save(&s3, "s3-error");
  gui::S3Dialog amazon;
  amazon.show();
  gallery.Save(&amazon, "s3-amazon");

  gui::GoogleClientDialog google;
  google.Secret()->setText("GOCSPX-not-shown");
  google.show();
  gallery.Save(&google, "google-client");
  return gallery.ExitCode();
}
