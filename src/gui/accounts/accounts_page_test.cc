// The Accounts page and its dialogs on Qt's offscreen platform, and the page
// in the app's window driven by the page's logic.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QComboBox>
#include <QMessageBox>
#include <QTimer>
#include <QtTest/QTest>
#include <map>

#include "app/accounts/testing/fake_services.h"
#include "gui/accounts/install.h"
#include "gui/testing/button_icons.h"
#include "gui/testing/markup.h"
#include "gui/widgets.h"

using namespace velmora;
using namespace velmora::gui;

namespace {

// The texts of the labels under `w` with this object name, in order.
QStringList Texts(QWidget* w, const char* name) {
  QStringList out;
  for (QLabel* l : w->findChildren<QLabel*>(name)) out << l->text();
  return out;
}

std::vector<app::AccountRow> TwoRows() {
  config::Config cfg;
  cfg.accounts = {{.id = "u1", .name = "Ada Lovelace", .email = "ada@contoso.example", .remote = "tsy-acct-1"},
                  {.id = "s3-tsy-acct-2", .name = "Backups", .remote = "tsy-acct-2", .kind = "s3",
                   .detail = "Wasabi \u00b7 s3.wasabisys.com"}};
  return app::AccountRows(cfg, {});
}

}  // namespace

TEST(AccountsPage, CardsAndTheirButtons) {
  std::vector<std::string> pressed;
  AccountsActions actions;
  actions.sign_in = [&](const std::string& k) { pressed.push_back("sign in " + k); };
  actions.add_s3 = [&] { pressed.push_back("s3"); };
  actions.sign_out = [&](const config::Account& a) { pressed.push_back("sign out " + a.id); };
  AccountsPage page(actions);
  page.resize(760, 600);
  page.show();

  page.ShowAccounts({});
  QApplication::processEvents();
  EXPECT_TRUE(page.AccountBox()->findChildren<QLabel*>().size() >= 2u);
  bool empty_card = false;
  for (QLabel* l : page.AccountBox()->findChildren<QLabel*>()) empty_card |= l->text() == "No accounts yet";
  EXPECT_TRUE(empty_card);

  page.ShowAccounts(TwoRows());
  QApplication::processEvents();  // the old cards go
  EXPECT_EQ(Texts(page.AccountBox(), "name"), (QStringList{"Ada Lovelace", "Backups"}));
  EXPECT_EQ(Texts(page.AccountBox(), "subtitle"), (QStringList{"ada@contoso.example", "Wasabi \u00b7 s3.wasabisys.com"}));
  EXPECT_EQ(Texts(page.AccountBox(), "state"),
            (QStringList{"Microsoft 365 \u00b7 0 drives \u00b7 signed in", "S3 storage \u00b7 0 drives \u00b7 connected"}));
  std::vector<Avatar*> avatars;  // Avatar has no meta-object of its own
  for (QWidget* w : page.AccountBox()->findChildren<QWidget*>())
    if (auto* a = dynamic_cast<Avatar*>(w)) avatars.push_back(a);
  ASSERT_EQ(avatars.size(), 2u);
  EXPECT_EQ(avatars[0]->size(), QSize(44, 44));
  EXPECT_EQ(avatars[0]->Text(), "AL");
  auto outs = page.AccountBox()->findChildren<QPushButton*>("signOut");
  ASSERT_EQ(outs.size(), 2);
  EXPECT_EQ(outs[0]->text(), "Sign out");
  EXPECT_EQ(outs[1]->text(), "Remove");
  // Each button's icon says what it does, in the colour of the button's text.
  const std::pair<QAbstractButton*, std::string_view> icons[] = {
      {outs[0], "logout"},          {outs[1], "logout"},          {page.SignInButton(), "login"},
      {page.GoogleButton(), "login"}, {page.S3Button(), "storage"}, {page.CancelButton(), "cancel"}};
  for (const auto& [button, icon] : icons) EXPECT_TRUE(ShowsIcon(button, icon));
  QTest::mouseClick(outs[1], Qt::LeftButton);
  QTest::mouseClick(page.GoogleButton(), Qt::LeftButton);
  QTest::mouseClick(page.S3Button(), Qt::LeftButton);
  EXPECT_EQ(pressed, (std::vector<std::string>{"sign out s3-tsy-acct-2", "sign in google", "s3"}));
}

TEST(AccountsPage, SignInCard) {
  AccountsPage page({});
  page.show();
  EXPECT_FALSE(page.SignInCard()->isVisible());
  EXPECT_FALSE(page.ReopenButton()->isVisibleTo(&page));
  page.SetAddEnabled(false);
  page.ShowSignInCard(true);
  page.SetSignInText(std::string(app::kWaitingText));
  page.ShowReopen(true);
  EXPECT_TRUE(page.SignInCard()->isVisible());
  EXPECT_TRUE(page.ReopenButton()->isVisible());
  EXPECT_EQ(page.SignInText()->text().toStdString(), app::kWaitingText);
  EXPECT_FALSE(page.SignInButton()->isEnabled());
  EXPECT_FALSE(page.GoogleButton()->isEnabled());
  EXPECT_FALSE(page.S3Button()->isEnabled());
  page.SetS3Enabled(true);
  EXPECT_TRUE(page.S3Button()->isEnabled());
  EXPECT_FALSE(page.SignInButton()->isEnabled());
}

TEST(AccountsPage, SignOutAsksFirst) {
  AccountsPage page({});
  page.show();
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    int yes = 0;
    page.Confirm({"Sign out", "Sign out ada@contoso.example?"}, [&] { yes++; });
    auto* box = qobject_cast<QMessageBox*>(page.Dialog());
    ASSERT_NE(box, nullptr);
    // The app's own picture and buttons with the prompt's words, none of the toolkit's stock ones.
    EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
    EXPECT_TRUE(InkOf(QIcon(box->iconPixmap())).isValid());
    EXPECT_EQ(box->standardButtons(), QMessageBox::NoButton);
    QStringList texts;
    for (QAbstractButton* b : box->buttons()) texts << b->text();
    texts.sort();
    EXPECT_EQ(texts, (QStringList{"Cancel", "Sign out"}));
    ASSERT_NE(box->defaultButton(), nullptr);
    EXPECT_EQ(box->defaultButton()->text(), "Cancel") << "Return never signs out";
    for (QAbstractButton* b : box->buttons())
      if (b->text() == (accept ? "Sign out" : "Cancel")) b->click();
    QApplication::processEvents();
    EXPECT_EQ(yes, accept ? 1 : 0);
  }
}

TEST(AccountsPage, NamesAndMessagesShowAsTyped) {
  // Names and server errors come from outside: a tag stays a tag on the screen.
  config::Config cfg;
  cfg.accounts = {{.id = "u1", .name = "<b>Ada</b>", .email = "<meta http-equiv=refresh>@x.example", .remote = "r1"}};
  AccountsPage page({});
  page.ShowAccounts(app::AccountRows(cfg, {{"u1", "<i>token expired</i>"}}));
  page.SetSignInText("<a href=x>rclone</a> failed");
  page.show();
  EXPECT_EQ(MarkupLabels(&page), std::vector<std::string>());
  page.Confirm({"Sign out", "Sign out <b>Ada</b>?"}, [] {});
  ASSERT_NE(page.Dialog(), nullptr);
  EXPECT_EQ(MarkupLabels(page.Dialog()), std::vector<std::string>());
  page.Dialog()->reject();
}

TEST(S3Dialog, FormHintAndHiddenSecret) {
  S3Dialog d;
  EXPECT_EQ(d.windowTitle(), "Add S3 storage");
  EXPECT_EQ(d.width(), 620);
  EXPECT_EQ(d.Service()->currentText(), "Amazon S3");
  EXPECT_EQ(d.Hint()->text(), "Leave blank for Amazon S3");
  d.Service()->setCurrentText("Wasabi");
  EXPECT_EQ(d.Hint()->text(), "Required for Wasabi");
  d.Service()->setCurrentIndex(0);
  EXPECT_EQ(d.Hint()->text(), "Leave blank for Amazon S3");
  EXPECT_EQ(d.Secret()->echoMode(), QLineEdit::Password);
  // The Endpoint's example is the chosen service's own.
  EXPECT_EQ(d.Field("Endpoint")->placeholderText(), "Not needed for Amazon S3");
  d.Service()->setCurrentText("Wasabi");
  EXPECT_EQ(d.Field("Endpoint")->placeholderText(), "https://s3.eu-central-1.wasabisys.com");
  d.Service()->setCurrentIndex(0);
  EXPECT_EQ(d.Field("Name")->placeholderText(), "Shown in Velmora, e.g. Company backups");
  EXPECT_EQ(d.Field("Bucket")->placeholderText(), "Optional: only this bucket");
  d.Field("Access key")->setText("AK");
  d.Secret()->setText("s3cr3t");
  d.Field("Endpoint")->setText("https://s3.wasabisys.com");
  d.Service()->setCurrentText("Wasabi");
  app::S3Form f = d.Form();
  EXPECT_EQ(f.service, "Wasabi");
  EXPECT_EQ(f.access_key, "AK");
  EXPECT_EQ(f.secret_key, "s3cr3t");
  EXPECT_EQ(f.endpoint, "https://s3.wasabisys.com");
  // The secret never shows as text anywhere in the dialog.
  for (QLabel* l : d.findChildren<QLabel*>()) EXPECT_FALSE(l->text().contains("s3cr3t"));
  EXPECT_NE(d.Secret()->displayText(), "s3cr3t");
}

// While connecting and after an error every entry keeps its height (the
// Endpoint that the error asks to mend above all): the dialog grows and the
// lines show whole.
TEST(S3Dialog, EntriesKeepTheirHeightWhileConnectingAndAfterAnError) {
  AccountsPage page({});
  std::shared_ptr<app::FormAnswer> answer;
  page.AskS3([&](const app::S3Form&, std::shared_ptr<app::FormAnswer> a) { answer = std::move(a); }, [] {});
  auto* d = dynamic_cast<S3Dialog*>(page.Dialog());
  ASSERT_TRUE(d);
  d->show();
  QApplication::processEvents();
  std::map<QString, int> heights;
  for (const char* f : {"Name", "Access key", "Secret key", "Region", "Endpoint", "Bucket"})
    heights[f] = d->Field(f)->sizeHint().height();
  auto whole = [&](const char* when) {
    QApplication::processEvents();
    for (const auto& [f, h] : heights) EXPECT_GE(d->Field(f)->height(), h) << f.toStdString() << " " << when;
    for (QLabel* l : {d->StatusLine(), d->ProblemLine(""), d->ProblemLine("Endpoint")}) {
      if (!l->isVisibleTo(d)) continue;
      EXPECT_GE(l->height(), l->hasHeightForWidth() ? l->heightForWidth(l->width()) : l->sizeHint().height())
          << l->text().toStdString() << " " << when;
    }
  };
  d->Service()->setCurrentText("MinIO");
  QTest::mouseClick(d->ConnectButton(), Qt::LeftButton);
  ASSERT_TRUE(answer);
  answer->Busy("Connecting to MinIO\u2026");
  whole("while connecting");
  answer->Problem("Endpoint", "MinIO needs an endpoint URL: the address of your MinIO server, with its port, such as "
                              "https://minio.example.com:9000");
  whole("after an error at the Endpoint");
  answer->Busy("Connecting to MinIO\u2026");
  answer->Problem("", "could not list buckets: rclone: dial tcp 127.0.0.1:9: connect: connection refused; check the "
                      "endpoint and the keys");
  whole("after an error of the connection");
}

// Enter confirms wherever the focus is, Escape cancels.
TEST(S3Dialog, EnterConnectsAndEscapeCancels) {
  AccountsPage page({});
  int submits = 0, cancels = 0;
  page.AskS3([&](const app::S3Form&, std::shared_ptr<app::FormAnswer>) { submits++; }, [&] { cancels++; });
  auto* d = dynamic_cast<S3Dialog*>(page.Dialog());
  ASSERT_TRUE(d);
  d->show();
  for (QWidget* w : std::initializer_list<QWidget*>{d->Field("Name"), d->Field("Endpoint"), d->Service()}) {
    w->setFocus();
    QTest::keyClick(w, Qt::Key_Return);
  }
  EXPECT_EQ(submits, 3);
  QTest::keyClick(d->Field("Name"), Qt::Key_Escape);
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(d->isVisible());
}

TEST(GoogleClientDialog, EntriesAndContinue) {
  AccountsPage page({});
  std::pair<std::string, std::string> got;
  page.AskGoogleClient([&](const std::string& id, const std::string& secret, std::shared_ptr<app::FormAnswer> answer) {
    got = {id, secret};
    if (id.empty()) answer->Problem("Client ID", "enter both the client ID and the client secret, or neither");
    else answer->Close();
  });
  auto* d = dynamic_cast<GoogleClientDialog*>(page.Dialog());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->windowTitle(), "Google Drive access");
  EXPECT_EQ(d->width(), 640);
  EXPECT_EQ(d->Secret()->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(d->Id()->placeholderText().endsWith(".apps.googleusercontent.com"));
  EXPECT_EQ(d->Secret()->placeholderText(), "GOCSPX-\u2026");
  EXPECT_TRUE(d->findChild<QLabel*>("guide")->text().contains(kGoogleClientGuide));
  d->show();
  // Refused: the dialog stays with what was typed and says why beside the entry.
  d->Secret()->setText("GOCSPX-s3cr3t");
  QTest::mouseClick(d->ContinueButton(), Qt::LeftButton);
  QApplication::processEvents();
  ASSERT_EQ(page.Dialog(), d);
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(d->Secret()->text(), "GOCSPX-s3cr3t");
  EXPECT_TRUE(d->ProblemLine("Client ID")->isVisibleTo(d));
  EXPECT_EQ(d->ProblemLine("Client ID")->text(), "enter both the client ID and the client secret, or neither");
  EXPECT_TRUE(d->Id()->hasFocus() || !d->isActiveWindow());
  // Accepted: the dialog closes.
  d->Id()->setText("123-abc.apps.googleusercontent.com");
  QTest::mouseClick(d->ContinueButton(), Qt::LeftButton);
  EXPECT_EQ(got, (std::pair<std::string, std::string>{"123-abc.apps.googleusercontent.com", "GOCSPX-s3cr3t"}));
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(page.Dialog(), nullptr) << "closed and deleted";
}

TEST(S3Dialog, StaysOpenWhileConnectingAndAfterAFailureAndCancelEndsTheProbe) {
  AccountsPage page({});
  std::shared_ptr<app::FormAnswer> answer;
  int cancels = 0;
  page.AskS3([&](const app::S3Form&, std::shared_ptr<app::FormAnswer> a) { answer = std::move(a); },
             [&] { cancels++; });
  auto* d = dynamic_cast<S3Dialog*>(page.Dialog());
  ASSERT_TRUE(d);
  d->show();
  d->Field("Access key")->setText("AK");
  d->Secret()->setText("s3cr3t");
  d->Service()->setCurrentText("MinIO");
  QTest::mouseClick(d->ConnectButton(), Qt::LeftButton);
  ASSERT_TRUE(answer);
  answer->Problem("Endpoint", "MinIO needs an endpoint URL");
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(d->ProblemLine("Endpoint")->text(), "MinIO needs an endpoint URL");
  EXPECT_TRUE(d->ProblemLine("Endpoint")->isVisibleTo(d));
  EXPECT_EQ(d->Secret()->text(), "s3cr3t") << "the keys stay";

  d->Field("Endpoint")->setText("http://127.0.0.1:9");
  QTest::mouseClick(d->ConnectButton(), Qt::LeftButton);
  EXPECT_FALSE(d->ProblemLine("Endpoint")->isVisibleTo(d)) << "a new attempt clears the old problem";
  answer->Busy("Connecting to MinIO\u2026");
  EXPECT_FALSE(d->ConnectButton()->isEnabled());
  EXPECT_EQ(d->StatusLine()->text(), "Connecting to MinIO\u2026");
  answer->Problem("", "could not list buckets: rclone: connection refused");
  EXPECT_TRUE(d->ConnectButton()->isEnabled());
  EXPECT_FALSE(d->StatusLine()->isVisibleTo(d));
  EXPECT_EQ(d->ProblemLine("")->text(), "could not list buckets: rclone: connection refused");
  EXPECT_EQ(d->Field("Endpoint")->text(), "http://127.0.0.1:9");

  // Cancel while connecting ends the probe; later answers reach no dialog.
  QTest::mouseClick(d->ConnectButton(), Qt::LeftButton);
  answer->Busy("Connecting to MinIO\u2026");
  d->reject();
  EXPECT_EQ(cancels, 1);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(page.Dialog(), nullptr);
  answer->Problem("", "rclone: context canceled");
  answer->Close();
}

TEST(AccountsPage, InTheWindowASignInAddsACard) {
  auto services = std::make_shared<app::testing::FakeServices>();
  auto feature = std::make_shared<AccountsFeature>(services, app::AccountLinks{});
  app::RunOptions opts;
  opts.version = "0.3.3";
  opts.watch_signals = false;
  opts.load = []() -> Result<config::Config> { return config::Config{}; };
  opts.monitor.network = [](const Context&) -> Error { return {}; };
  config::SetPath("/dev/null/velmora-test/config.json");  // saves fail, even as root; the app goes on
  feature->Install(opts);
  bool saw_card = false;
  Error err = app::Run(std::move(opts), [&](app::App& a) -> Result<std::shared_ptr<app::Ui>> {
    auto ui = std::make_shared<QtUi>(a);
    feature->AddPage(*ui);
    QTimer::singleShot(0, qApp, [&a, &saw_card, feature, ui = ui.get()] {
      ASSERT_EQ(ui->MainWindow()->PageFor(app::kPageAccounts), feature->page);
      a.hooks.sign_in_kind(a, "microsoft");
      // The card comes with the wizard's page (the start-up check may draw it first).
      for (int i = 0; i < 500 && !(saw_card && ui->MainWindow()->CurrentKey() == "add"); i++) {
        QTest::qWait(10);
        saw_card = Texts(feature->page->AccountBox(), "name") == QStringList{"Ada Lovelace"};
      }
      EXPECT_EQ(ui->MainWindow()->CurrentKey(), "add");
      a.Quit();
    });
    return std::shared_ptr<app::Ui>(ui);
  });
  config::SetPath("");
  EXPECT_FALSE(err);
  EXPECT_TRUE(saw_card);
}

TEST(AccountsPage, WithoutABrowserTheCardShowsTheAddressToCopyUntilCancelled) {
  auto services = std::make_shared<app::testing::FakeServices>();
  services->sign_in = app::testing::FakeServices::SignIn::kWait;
  services->browser_error = Error::New("xdg-open: exit status 3 (a tool it needs is missing)");
  auto feature = std::make_shared<AccountsFeature>(services, app::AccountLinks{});
  app::RunOptions opts;
  opts.version = "0.3.3";
  opts.watch_signals = false;
  opts.load = []() -> Result<config::Config> { return config::Config{}; };
  opts.monitor.network = [](const Context&) -> Error { return {}; };
  config::SetPath("/dev/null/velmora-test/config.json");
  feature->Install(opts);
  const QString url = "http://127.0.0.1:53682/auth?state=one";
  Error err = app::Run(std::move(opts), [&](app::App& a) -> Result<std::shared_ptr<app::Ui>> {
    auto ui = std::make_shared<QtUi>(a);
    feature->AddPage(*ui);
    QTimer::singleShot(0, qApp, [&a, feature, ui = ui.get(), url] {
      ui->MainWindow()->show();
      a.Navigate(app::kPageAccounts);
      a.hooks.sign_in_kind(a, "microsoft");
      AccountsPage* page = feature->page;
      ASSERT_TRUE(QTest::qWaitFor([&] { return page->AddressBox()->isVisible(); }, 10000));
      EXPECT_EQ(page->Address()->text(), url);
      EXPECT_TRUE(page->Address()->isReadOnly()) << "selectable, not editable";
      EXPECT_EQ(page->AddressWhy()->text().toStdString(),
                app::NoBrowserText(Error::New("xdg-open: exit status 3 (a tool it needs is missing)")));
      EXPECT_TRUE(page->CancelButton()->isVisible());
      page->CopyButton()->click();
      EXPECT_EQ(QGuiApplication::clipboard()->text(), url);
      EXPECT_EQ(page->Address()->selectedText(), url);

      // Cancelled: only the outcome stays, with nothing left to cancel.
      page->CancelButton()->click();
      EXPECT_TRUE(QTest::qWaitFor([&] { return page->SignInText()->text() == "Sign-in cancelled."; }, 10000));
      EXPECT_TRUE(page->SignInCard()->isVisible());
      EXPECT_FALSE(page->CancelButton()->isVisible());
      EXPECT_FALSE(page->ReopenButton()->isVisible());
      EXPECT_FALSE(page->AddressBox()->isVisible());
      EXPECT_TRUE(page->SignInButton()->isEnabled());
      a.Quit();
    });
    return std::shared_ptr<app::Ui>(ui);
  });
  config::SetPath("");
  EXPECT_FALSE(err);
  std::vector<std::string> calls = services->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "browser http://127.0.0.1:53682/auth?state=one"), 1);
}
