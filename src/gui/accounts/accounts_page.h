// The Accounts page on Qt Widgets and its two dialogs: the account cards, the
// "Add an account" card with its sign-in card, the "Add S3 storage" dialog
// and the "Google Drive access" dialog. The page shows what app::Accounts
// decides (it is its AccountsView) and hands each press to `actions`.
#pragma once

#include <QDialog>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <string>

#include "app/accounts/view.h"
#include "gui/form_dialog.h"

namespace velmora::gui {

// What the page's buttons do.
struct AccountsActions {
  std::function<void(const std::string& kind)> sign_in;  // "microsoft" or "google"
  std::function<void()> add_s3;
  std::function<void()> cancel_sign_in;
  std::function<void()> reopen_sign_in;
  std::function<void(const config::Account&)> sign_out;
};

// The address of rclone's guide to making one's own Google client ID.
inline constexpr char kGoogleClientGuide[] = "https://rclone.org/drive/#making-your-own-client-id";

// "Add S3 storage": the form, its endpoint hint following the service, and
// "Connect" / "Cancel". 620 wide.
class S3Dialog : public FormDialog {
 public:
  explicit S3Dialog(QWidget* parent = nullptr);
  // The entries as typed.
  app::S3Form Form() const;

  QComboBox* Service() const { return service_; }
  QLineEdit* Secret() const { return secret_; }
  QLabel* Hint() const { return hint_; }
  QLineEdit* Field(const QString& label) const;
  QPushButton* ConnectButton() const { return connect_; }

 private:
  QComboBox* service_ = nullptr;
  QLineEdit *name_ = nullptr, *access_ = nullptr, *secret_ = nullptr, *region_ = nullptr, *endpoint_ = nullptr,
            *bucket_ = nullptr;
  QLabel* hint_ = nullptr;
  QPushButton* connect_ = nullptr;
};

// "Google Drive access": why an own client helps, the guide's link, "Client
// ID" and "Client secret" (a password entry), "Continue" / "Cancel". 640 wide.
class GoogleClientDialog : public FormDialog {
 public:
  explicit GoogleClientDialog(QWidget* parent = nullptr);
  QLineEdit* Id() const { return id_; }
  QLineEdit* Secret() const { return secret_; }
  QPushButton* ContinueButton() const { return continue_; }

 private:
  QLineEdit *id_ = nullptr, *secret_ = nullptr;
  QPushButton* continue_ = nullptr;
};

class AccountsPage : public QWidget, public app::AccountsView {
 public:
  explicit AccountsPage(AccountsActions actions, QWidget* parent = nullptr);

  // app::AccountsView
  void ShowAccounts(const std::vector<app::AccountRow>& rows) override;
  void SetAddEnabled(bool enabled) override;
  void SetS3Enabled(bool enabled) override;
  void ShowSignInCard(bool visible) override;
  void SetSignInText(const std::string& text) override;
  void ShowCancel(bool visible) override;
  void ShowReopen(bool visible) override;
  void ShowSignInAddress(const std::string& url, const std::string& why) override;
  void Confirm(const app::Prompt& p, std::function<void()> yes) override;
  void AskGoogleClient(
      std::function<void(const std::string&, const std::string&, std::shared_ptr<app::FormAnswer>)> next) override;
  void AskS3(std::function<void(const app::S3Form&, std::shared_ptr<app::FormAnswer>)> connect,
             std::function<void()> cancel) override;

  // For tests and the screenshots.
  QWidget* AccountBox() const { return acct_box_; }
  QPushButton* SignInButton() const { return sign_in_btn_; }
  QPushButton* GoogleButton() const { return google_btn_; }
  QPushButton* S3Button() const { return s3_btn_; }
  QPushButton* CancelButton() const { return cancel_btn_; }
  QPushButton* ReopenButton() const { return reopen_btn_; }
  QWidget* SignInCard() const { return sign_card_; }
  QLabel* SignInText() const { return sign_text_; }
  // The sign-in address shown for want of a browser, its line and its copy button.
  QWidget* AddressBox() const { return address_box_; }
  QLineEdit* Address() const { return address_; }
  QLabel* AddressWhy() const { return address_why_; }
  QPushButton* CopyButton() const { return copy_btn_; }
  // The dialog last opened (null before any).
  QDialog* Dialog() const { return dialog_.data(); }

 private:
  AccountsActions actions_;
  QWidget* acct_box_ = nullptr;
  QVBoxLayout* acct_layout_ = nullptr;
  QPushButton *sign_in_btn_ = nullptr, *google_btn_ = nullptr, *s3_btn_ = nullptr;
  QPushButton *cancel_btn_ = nullptr, *reopen_btn_ = nullptr;
  QWidget* sign_card_ = nullptr;
  QLabel* sign_text_ = nullptr;
  QWidget* address_box_ = nullptr;
  QLabel* address_why_ = nullptr;
  QLineEdit* address_ = nullptr;
  QPushButton* copy_btn_ = nullptr;
  QPointer<QDialog> dialog_;
};

}  // namespace velmora::gui
