#include "gui/accounts/accounts_page.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QStyle>

#include "app/accounts/services.h"
#include "gui/icons.h"
#include "gui/shell/pages.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace velmora::gui {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// One account: the avatar, the name over the subtitle and the state line,
// and the sign-out button centred on the right.
QWidget* AccountCard(const app::AccountRow& r, const std::function<void(const config::Account&)>& sign_out) {
  auto* content = new QWidget;
  auto* l = new QHBoxLayout(content);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(12);
  l->addWidget(new Avatar(Q(r.account.name), 44), 0, Qt::AlignVCenter);
  QLabel* name = Strong(Q(r.account.name));
  name->setObjectName("name");
  QLabel* subtitle = Caption(Q(r.subtitle));
  subtitle->setObjectName("subtitle");
  QLabel* state = Caption(Q(r.state));
  state->setObjectName("state");
  l->addWidget(Column({name, subtitle, state}, 2), 1);
  QPushButton* out = ActionButton(Q(r.button), r.icon);
  out->setObjectName("signOut");
  QObject::connect(out, &QPushButton::clicked, [sign_out, a = r.account] {
    if (sign_out) sign_out(a);
  });
  l->addWidget(out, 0, Qt::AlignVCenter);
  return new Card(content);
}

// A form row's entry with a placeholder.
QLineEdit* Entry(const QString& placeholder, bool password = false) {
  auto* e = new QLineEdit;
  e->setPlaceholderText(placeholder);
  if (password) e->setEchoMode(QLineEdit::Password);
  return e;
}

}  // namespace

S3Dialog::S3Dialog(QWidget* parent) : FormDialog(parent) {
  setWindowTitle("Add S3 storage");
  auto* l = new QVBoxLayout(this);
  l->setSpacing(12);
  l->addWidget(Caption("Keys are stored in rclone's configuration on this computer and sent only to the service. "
                       "Leave the keys blank for a public bucket."));
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
  name_ = Entry("Shown in Velmora, e.g. Company backups");
  service_ = new QComboBox;
  for (const app::S3Preset& p : app::S3Presets()) service_->addItem(Q(p.name));
  access_ = Entry("Access key ID");
  secret_ = Entry("Secret access key", true);
  region_ = Entry("us-east-1");
  endpoint_ = Entry("https://s3.eu-central-1.wasabisys.com");
  bucket_ = Entry("Optional: only this bucket");
  hint_ = Caption("");
  auto* endpoint_box = new QWidget;
  auto* el = new QVBoxLayout(endpoint_box);
  el->setContentsMargins(0, 0, 0, 0);
  el->setSpacing(2);
  el->addWidget(WithProblemLine("Endpoint", endpoint_));
  el->addWidget(hint_);
  form->addRow("Name", name_);
  form->addRow("Service", service_);
  form->addRow("Access key", access_);
  form->addRow("Secret key", secret_);
  form->addRow("Region", region_);
  form->addRow("Endpoint", endpoint_box);
  form->addRow("Bucket", bucket_);
  l->addLayout(form);
  auto set_hint = [this] {
    const app::S3Preset& preset = app::PresetNamed(S(service_->currentText()));
    SetText(hint_, Q(app::EndpointHint(preset)));
    endpoint_->setPlaceholderText(Q(app::EndpointPlaceholder(preset)));
    hint_->updateGeometry();
  };
  set_hint();
  connect(service_, &QComboBox::currentIndexChanged, this, set_hint);
  connect_ = AddButtons(l, "Connect");
  resize(620, sizeHint().height());
}

app::S3Form S3Dialog::Form() const {
  return {.name = S(name_->text()),
          .service = S(service_->currentText()),
          .access_key = S(access_->text()),
          .secret_key = S(secret_->text()),
          .region = S(region_->text()),
          .endpoint = S(endpoint_->text()),
          .bucket = S(bucket_->text())};
}

QLineEdit* S3Dialog::Field(const QString& label) const {
  if (label == "Name") return name_;
  if (label == "Access key") return access_;
  if (label == "Secret key") return secret_;
  if (label == "Region") return region_;
  if (label == "Endpoint") return endpoint_;
  if (label == "Bucket") return bucket_;
  return nullptr;
}

GoogleClientDialog::GoogleClientDialog(QWidget* parent) : FormDialog(parent) {
  setWindowTitle("Google Drive access");
  auto* l = new QVBoxLayout(this);
  l->setSpacing(12);
  l->addWidget(Caption("Google limits how often an app may call Google Drive, and Velmora's built-in key is shared "
                       "with every rclone user worldwide, so listings can stall when that shared quota runs out. With "
                       "your own, free Google API client the limit is yours alone."));
  auto* link = new QLabel(QString("<a href=\"%1\">How to create a Google client ID (about five minutes)</a>")
                              .arg(kGoogleClientGuide));
  link->setTextFormat(Qt::RichText);
  link->setOpenExternalLinks(true);
  link->setObjectName("guide");
  l->addWidget(link);
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
  id_ = Entry("123456789012-abcdefghijklmnop.apps.googleusercontent.com");
  secret_ = Entry("GOCSPX-\u2026", true);
  form->addRow("Client ID", WithProblemLine("Client ID", id_));
  form->addRow("Client secret", WithProblemLine("Client secret", secret_));
  l->addLayout(form);
  l->addWidget(Caption("Leave both blank to continue with the shared key. You can switch later by signing in again."));
  continue_ = AddButtons(l, "Continue");
  resize(640, sizeHint().height());
}

AccountsPage::AccountsPage(AccountsActions actions, QWidget* parent) : QWidget(parent), actions_(std::move(actions)) {
  acct_box_ = new QWidget;
  acct_layout_ = new QVBoxLayout(acct_box_);
  acct_layout_->setContentsMargins(0, 0, 0, 0);
  acct_layout_->setSpacing(12);

  sign_in_btn_ = ActionButton("Add Microsoft account", "login", Importance::kHigh);
  google_btn_ = ActionButton("Add Google account", "login");
  s3_btn_ = ActionButton("Add S3 storage\u2026", "storage");
  connect(sign_in_btn_, &QPushButton::clicked, this, [this] {
    if (actions_.sign_in) actions_.sign_in("microsoft");
  });
  connect(google_btn_, &QPushButton::clicked, this, [this] {
    if (actions_.sign_in) actions_.sign_in("google");
  });
  connect(s3_btn_, &QPushButton::clicked, this, [this] {
    if (actions_.add_s3) actions_.add_s3();
  });

  sign_text_ = Caption("");
  cancel_btn_ = ActionButton("Cancel", "cancel");
  reopen_btn_ = ActionButton("Reopen sign-in page", "");
  reopen_btn_->hide();
  connect(cancel_btn_, &QPushButton::clicked, this, [this] {
    if (actions_.cancel_sign_in) actions_.cancel_sign_in();
  });
  connect(reopen_btn_, &QPushButton::clicked, this, [this] {
    if (actions_.reopen_sign_in) actions_.reopen_sign_in();
  });
  // The address that no browser opened: to be read, selected or copied.
  address_why_ = Caption("");
  address_why_->setObjectName("addressWhy");
  address_ = new QLineEdit;
  address_->setObjectName("address");
  address_->setReadOnly(true);
  copy_btn_ = ActionButton("Copy address", "");
  copy_btn_->setObjectName("copyAddress");
  connect(copy_btn_, &QPushButton::clicked, this, [this] {
    QGuiApplication::clipboard()->setText(address_->text());
    address_->selectAll();
    address_->setFocus();
  });
  auto* address_row = new QWidget;
  auto* al = new QHBoxLayout(address_row);
  al->setContentsMargins(0, 0, 0, 0);
  al->addWidget(address_, 1);
  al->addWidget(copy_btn_);
  address_box_ = Column({address_why_, address_row}, 4);
  address_box_->hide();
  sign_card_ = new Card(Column({sign_text_, address_box_, Row({cancel_btn_, reopen_btn_})}, 8));
  sign_card_->hide();

  QWidget* add = Column({SubHeading("Add an account"),
                         Caption("Microsoft and Google accounts sign in through a browser window; work, school and "
                                 "personal accounts from different organisations can sit side by side. S3 storage "
                                 "(Amazon S3, Wasabi, Cloudflare R2, MinIO and other S3-compatible services) takes an "
                                 "access key."),
                         Row({sign_in_btn_, google_btn_, s3_btn_}), sign_card_},
                        8);

  auto* body = new QWidget;
  auto* bl = new QVBoxLayout(body);
  bl->setContentsMargins(0, 0, 0, 0);
  bl->setSpacing(12);
  bl->addWidget(acct_box_);
  bl->addWidget(new Card(add));
  bl->addWidget(Caption("Sign-ins are handled by rclone, the copy Velmora found on this computer. Nothing is synced: drives show "
                        "the live contents of your storage and go offline when the network does."));
  bl->addStretch(1);

  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(Page(PageHeader("Accounts", "Accounts and storage Velmora can mount drives from."), body));
}

void AccountsPage::ShowAccounts(const std::vector<app::AccountRow>& rows) {
  while (QLayoutItem* item = acct_layout_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Out of the page at once; deleted once the press that led here is handled.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
  if (rows.empty()) {
    acct_layout_->addWidget(new Card(Column(
        {SubHeading("No accounts yet"),
         Caption("Add a Microsoft or Google account, or S3 storage, to start creating drives.")},
        4)));
  }
  for (const app::AccountRow& r : rows) acct_layout_->addWidget(AccountCard(r, actions_.sign_out));
  acct_box_->updateGeometry();
}

void AccountsPage::SetAddEnabled(bool enabled) {
  sign_in_btn_->setEnabled(enabled);
  google_btn_->setEnabled(enabled);
  s3_btn_->setEnabled(enabled);
}

void AccountsPage::SetS3Enabled(bool enabled) { s3_btn_->setEnabled(enabled); }

void AccountsPage::ShowSignInCard(bool visible) { sign_card_->setVisible(visible); }

void AccountsPage::SetSignInText(const std::string& text) { SetText(sign_text_, Q(text)); }

void AccountsPage::ShowCancel(bool visible) { cancel_btn_->setVisible(visible); }

void AccountsPage::ShowReopen(bool visible) { reopen_btn_->setVisible(visible); }

void AccountsPage::ShowSignInAddress(const std::string& url, const std::string& why) {
  SetText(address_why_, Q(why));
  address_->setText(Q(url));
  address_->setCursorPosition(0);
  address_box_->setVisible(!url.empty());
}

void AccountsPage::Confirm(const app::Prompt& p, std::function<void()> yes) {
  auto* box = new QMessageBox(QMessageBox::Question, Q(p.title), Q(p.message), QMessageBox::NoButton, window());
  box->setTextFormat(Qt::PlainText);  // it names the account
  box->setIconPixmap(DrawIcon("help", ThemeColor("primary", this), style()->pixelMetric(QStyle::PM_MessageBoxIconSize)));
  QPushButton* ok = box->addButton(Q(p.title), QMessageBox::AcceptRole);
  // Return keeps what is there: the question ends only in a deliberate click on its action.
  box->setDefaultButton(box->addButton("Cancel", QMessageBox::RejectRole));
  box->setEscapeButton(box->defaultButton());
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, this, [box, ok, yes] {
    if (box->clickedButton() == ok && yes) yes();
  });
  dialog_ = box;
  box->open();
}

void AccountsPage::AskGoogleClient(
    std::function<void(const std::string&, const std::string&, std::shared_ptr<app::FormAnswer>)> next) {
  auto* d = new GoogleClientDialog(window());
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->OnSubmit([d, next](std::shared_ptr<app::FormAnswer> answer) {
    if (next) next(S(d->Id()->text()), S(d->Secret()->text()), std::move(answer));
    else answer->Close();
  });
  dialog_ = d;
  d->open();
}

void AccountsPage::AskS3(std::function<void(const app::S3Form&, std::shared_ptr<app::FormAnswer>)> connect_fn,
                         std::function<void()> cancel) {
  auto* d = new S3Dialog(window());
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->OnSubmit([d, connect_fn](std::shared_ptr<app::FormAnswer> answer) {
    if (connect_fn) connect_fn(d->Form(), std::move(answer));
    else answer->Close();
  });
  connect(d, &QDialog::rejected, this, [cancel] {
    if (cancel) cancel();
  });
  dialog_ = d;
  d->open();
}

}  // namespace velmora::gui
