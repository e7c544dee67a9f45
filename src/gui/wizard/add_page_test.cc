// The Add drive page on Qt's offscreen platform: the wizard's logic over the
// fake Graph server and rclone, driven by clicks on the page.
#include "gui/wizard/add_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QTest>
#include <filesystem>

#include "app/theme.h"
#include "app/wizard/testing/fakes.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "graph/testing/fake_graph.h"
#include "gui/testing/button_icons.h"
#include "gui/testing/markup.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace velmora::gui {
namespace {

using graph::testing::FakeGraph;

// Every account made here shares one address, so tests that read an account row's last line see
// the same text after the kind. `remote` must match a section of rclone.conf when the test really
// lists folders.
config::Account Acct(std::string id, std::string name, std::string kind, std::string remote) {
  config::Account a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.kind = std::move(kind);
  a.remote = std::move(remote);
  a.email = "ada@contoso.example";
  return a;
}

// The widgets of type T below `w`, in creation order (these widget types
// carry no meta-object of their own, so findChildren cannot tell them apart).
template <class T>
std::vector<T*> Find(QWidget* w) {
  std::vector<T*> out;
  // The search goes through all levels below `w` but leaves out `w` itself.
  for (QWidget* c : w->findChildren<QWidget*>())
    if (auto* t = dynamic_cast<T*>(c)) out.push_back(t);
  return out;
}

// The ASSERT leaves only this helper, so the calling test runs on after a bad row. The row is
// scrolled into view first because visualItemRect is in viewport coordinates: for a row out of
// sight the click would land outside the viewport.
void Click(QListWidget* list, int row) {
  ASSERT_LT(row, list->count());
  list->scrollToItem(list->item(row));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
}

// Gives one string per row, the last non-empty QLabel in it: the name in a site row, the caption
// line in an account row. A badge's letter is painted by LetterCircle, which is no QLabel, so it
// never shows up here. Each row needs an item widget, as the result is used unchecked.
std::vector<std::string> Texts(QListWidget* list) {
  std::vector<std::string> out;
  for (int i = 0; i < list->count(); i++) {
    QString text;
    for (QLabel* l : list->itemWidget(list->item(i))->findChildren<QLabel*>())
      if (!l->text().isEmpty()) text = l->text();
    out.push_back(text.toStdString());
  }
  return out;
}

class AddPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sites go in as Zeta, alpha, Locked, not in the order the tests expect on the page.
    // Locked names a real drive, yet asking for its drives is answered with 403, which makes it
    // the site without access.
    graph_.AddFolder("Projects");
    graph_.AddDrive("d-zeta", "Documents");
    graph_.AddDrive("d-wiki", "Wiki");
    graph_.AddFolderIn("d-zeta", "General");
    graph_.AddFolderIn("d-zeta", "General/Very long folder name that does not fit beside the up button at all");
    graph_.AddDrive("d-alpha", "Shared Documents");
    graph_.AddFolderIn("d-alpha", "Reports");
    graph_.AddSite("site-zeta", "Zeta Team", {"d-zeta", "d-wiki"});
    graph_.AddSite("site-alpha", "alpha site", {"d-alpha"});
    graph_.AddSite("site-locked", "Locked", {"d-alpha"});
    graph_.Inject({.match = "/sites/site-locked/drives", .times = 1000, .status = 403});
    links_.graph_url = graph_.BaseURL();
    links_.token = FakeGraph::kToken;
  }
  // The accounts must be in the config before the wizard is made, and the view set before Settle
  // runs the wizard's first tasks. Otherwise their results would have no page to appear on.
  void Make(std::vector<config::Account> accounts) {
    links_.cfg.accounts = std::move(accounts);
    wizard_ = std::make_shared<app::Wizard>(links_.Bind(loop_));
    page_ = std::make_unique<AddDrivePage>(wizard_, [this] { accounts_pressed_++; });
    wizard_->SetView(page_.get());
    page_->resize(900, 1000);
    page_->show();
    Settle();
  }
  // Runs the wizard's tasks and posted work, then Qt's events.
  void Settle() {
    // The loop goes first so that the layout and paint events caused by its results are handled in
    // the same call. Work that those Qt events post to the loop waits for the next Settle.
    loop_.RunAll();
    QApplication::processEvents();
  }
  app::WizardCard Shown() const {
    // isVisible is also false when a parent is hidden, so the count works only after Make has
    // shown the page. A wrong count fails the test but still returns the page's own answer.
    int shown = 0;
    for (auto c : {app::WizardCard::kAccounts, app::WizardCard::kSignIn, app::WizardCard::kGraph,
                   app::WizardCard::kRclone, app::WizardCard::kName})
      shown += page_->CardFor(c)->isVisible();
    EXPECT_EQ(shown, 1);  // exactly one card
    return page_->ShownCard();
  }

  // Members are destroyed from last to first: the page goes before the wizard, which was given
  // only a raw pointer to it, and the links, loop and server outlive both.
  FakeGraph graph_;
  app::testing::ManualLoop loop_;
  app::testing::FakeLinks links_;
  std::shared_ptr<app::Wizard> wizard_;
  std::unique_ptr<AddDrivePage> page_;
  int accounts_pressed_ = 0;
};

TEST_F(AddPageTest, StepBarAndAccountStep) {
  // The first account has an empty kind on purpose: clicking it below must open the Graph card,
  // just as "microsoft" does in the other tests.
  Make({Acct("m1", "Ada Lovelace", "", "r1"), Acct("g1", "Grace Hopper", "google", "r2")});
  for (int i = 0; i < 3; i++) EXPECT_EQ(page_->StepDot(i)->size(), QSize(24, 24));
  for (int i = 0; i < 2; i++) EXPECT_EQ(page_->StepGap(i)->size(), QSize(28, 2));
  EXPECT_EQ(page_->StepDot(0)->Text(), "1");
  EXPECT_EQ(page_->StepDot(0)->Fill(), ThemeColor("primary"));
  EXPECT_EQ(page_->StepDot(1)->Fill(), QColor(0xC9, 0xC9, 0xCE));
  EXPECT_TRUE(page_->StepName(0)->font().bold());
  EXPECT_FALSE(page_->StepName(1)->font().bold());
  EXPECT_EQ(Shown(), app::WizardCard::kAccounts);
  EXPECT_GE(page_->AccountList()->height(), 220);
  EXPECT_FALSE(page_->BackButton()->isVisible());
  EXPECT_EQ(page_->NextButton()->text(), "Next");
  EXPECT_FALSE(page_->NextButton()->isEnabled());  // two accounts: none chosen yet
  // Each button's icon says what it does, in the colour of the button's text.
  const std::pair<QAbstractButton*, std::string_view> icons[] = {
      {page_->BackButton(), "arrowBack"}, {page_->NextButton(), "arrowForward"}, {page_->AccountsButton(), "account"},
      {page_->SearchButton(), "search"},  {page_->UpButton(), "arrowBack"},      {page_->RcUpButton(), "arrowBack"}};
  for (const auto& [button, icon] : icons) EXPECT_TRUE(ShowsIcon(button, icon));

  auto avatars = Find<Avatar>(page_->AccountList());
  ASSERT_EQ(avatars.size(), 2u);
  EXPECT_EQ(avatars[0]->size(), QSize(36, 36));
  EXPECT_EQ(avatars[1]->Text(), "GH");
  EXPECT_EQ(Texts(page_->AccountList())[1], "Google Drive \u00B7 ada@contoso.example");

  // A click on an account goes to the folder step with the card of its kind.
  Click(page_->AccountList(), 1);
  // There is no Settle between the click and this check, so the card has to change within the
  // click itself, without waiting for any folders.
  EXPECT_EQ(Shown(), app::WizardCard::kRclone);
  EXPECT_TRUE(page_->BackButton()->isVisible());
  EXPECT_EQ(page_->StepDot(1)->Fill(), ThemeColor("primary"));
  EXPECT_TRUE(page_->StepName(1)->font().bold());
  QTest::mouseClick(page_->BackButton(), Qt::LeftButton);
  EXPECT_EQ(Shown(), app::WizardCard::kAccounts);
  // Going back keeps the choice. The clicks that follow check that choosing the other account
  // replaces it rather than adding to it.
  EXPECT_TRUE(page_->AccountList()->item(1)->isSelected());
  Click(page_->AccountList(), 0);
  EXPECT_EQ(Shown(), app::WizardCard::kGraph);
  EXPECT_TRUE(page_->AccountList()->item(0)->isSelected());
  EXPECT_FALSE(page_->AccountList()->item(1)->isSelected());
}

TEST_F(AddPageTest, SignInFirst) {
  Make({});
  EXPECT_EQ(Shown(), app::WizardCard::kSignIn);
  QTest::mouseClick(page_->AccountsButton(), Qt::LeftButton);
  EXPECT_EQ(accounts_pressed_, 1);
}

TEST_F(AddPageTest, GraphBrowserToCreatedDrive) {
  Make({Acct("m1", "Ada Lovelace", "microsoft", "r1")});
  // A single account is chosen without a click, unlike the two accounts of StepBarAndAccountStep,
  // where Next stays disabled.
  EXPECT_TRUE(page_->NextButton()->isEnabled());
  QTest::mouseClick(page_->NextButton(), Qt::LeftButton);
  Settle();
  ASSERT_EQ(Shown(), app::WizardCard::kGraph);

  // The divider at 0.45 of the width.
  QList<int> sizes = page_->Split()->sizes();
  ASSERT_EQ(sizes.size(), 2);
  // The sizes leave out the splitter's handle, so the share is taken of the two panes' sum: 360
  // and 440 pixels give 0.45. The tolerance absorbs rounding to whole pixels. A change to kSplit
  // needs the same change here.
  EXPECT_NEAR(double(sizes[0]) / (sizes[0] + sizes[1]), 0.45, 0.01);
  EXPECT_GE(page_->Split()->height(), 330);

  // Sites with their badges; the legend.
  EXPECT_EQ(Texts(page_->SiteList()), (std::vector<std::string>{"My OneDrive", "alpha site", "Locked", "Zeta Team"}));
  std::vector<QString> letters;
  for (int i = 0; i < page_->SiteList()->count(); i++) {
    auto badges = Find<LetterCircle>(page_->SiteList()->itemWidget(page_->SiteList()->item(i)));
    ASSERT_EQ(badges.size(), 1u);
    LetterCircle* badge = badges[0];
    EXPECT_EQ(badge->size(), QSize(22, 22));
    letters.push_back(badge->Text());
  }
  // The letters follow the rows above, so the dash belongs to Locked and is there before anyone
  // clicks that site.
  EXPECT_EQ(letters, (std::vector<QString>{"O", "S", "\u2013", "T"}));
  auto legend = Find<LetterCircle>(page_->Legend());
  ASSERT_EQ(legend.size(), 4u);
  EXPECT_EQ(legend[0]->Fill(), QColor(0x5B, 0x5F, 0xC7));
  EXPECT_EQ(legend[1]->Fill(), QColor(0x03, 0x83, 0x87));
  EXPECT_EQ(page_->Status()->text(), "4 sites. Pick one.");

  // A search by typing and Return.
  QTest::keyClicks(page_->SearchEntry(), "zeta");
  QTest::keyClick(page_->SearchEntry(), Qt::Key_Return);
  Settle();
  EXPECT_EQ(Texts(page_->SiteList()), std::vector<std::string>{"Zeta Team"});

  // The site, its libraries, its folders.
  Click(page_->SiteList(), 0);
  Settle();
  EXPECT_EQ(page_->LibrarySelector()->count(), 2);
  EXPECT_EQ(page_->LibrarySelector()->currentText(), "Documents");
  EXPECT_EQ(Texts(page_->FolderList()), std::vector<std::string>{"General"});
  EXPECT_EQ(page_->PathLabel()->FullText(), "/");
  EXPECT_EQ(page_->Status()->text(), "Drive will show Zeta Team \u203A Documents \u203A /");
  // One click enters a folder. Settle must run between the two clicks so that row 0 of the second
  // is the long name inside General, not General again.
  Click(page_->FolderList(), 0);
  Settle();
  Click(page_->FolderList(), 0);
  Settle();
  const QString deep = "/General/Very long folder name that does not fit beside the up button at all";
  EXPECT_EQ(page_->PathLabel()->FullText(), deep);
  // The shortened text is only what is drawn; FullText above still has to give the whole path.
  EXPECT_TRUE(page_->PathLabel()->text().contains(QChar(0x2026))) << page_->PathLabel()->text().toStdString();
  QTest::mouseClick(page_->UpButton(), Qt::LeftButton);
  Settle();
  EXPECT_EQ(page_->PathLabel()->FullText(), "/General");
  // The suggested name is that of the folder shown. At a library's root there is none, so the
  // site's name is used, as the switch to Wiki below shows.
  EXPECT_EQ(page_->LabelEntry()->text(), "General");

  // The other library, chosen in the selector.
  page_->LibrarySelector()->setCurrentIndex(1);
  // Qt sends activated only when a user picks an entry, not for setCurrentIndex, so the test has
  // to emit it.
  emit page_->LibrarySelector()->activated(1);
  Settle();
  EXPECT_EQ(page_->Status()->text(), "Drive will show Zeta Team \u203A Wiki \u203A /");
  EXPECT_EQ(page_->LabelEntry()->text(), "Zeta Team");

  // The name step: "Create drive", the suggested name, the preview.
  QTest::mouseClick(page_->NextButton(), Qt::LeftButton);
  ASSERT_EQ(Shown(), app::WizardCard::kName);
  EXPECT_EQ(page_->NextButton()->text(), "Create drive");
  EXPECT_TRUE(ShowsIcon(page_->NextButton(), "confirm"));
  EXPECT_EQ(page_->Preview()->size(), QSize(44, 44));
  EXPECT_EQ(page_->Preview()->pixmap().width(), 64);
  page_->LabelEntry()->clear();
  // Spaces alone do not count as a name. They stay in the field, so the text typed next makes "
  // Team wiki ", and the profile's label below proves that both ends are trimmed.
  QTest::keyClicks(page_->LabelEntry(), "  ");
  EXPECT_FALSE(page_->NextButton()->isEnabled());
  QTest::keyClicks(page_->LabelEntry(), "Team wiki ");
  EXPECT_TRUE(page_->NextButton()->isEnabled());
  // The pictures are listed by name; the drive keeps the identifier.
  QStringList names;
  for (int i = 0; i < page_->IconSelector()->count(); i++) names << page_->IconSelector()->itemText(i);
  EXPECT_EQ(names, (QStringList{"Drive", "Cloud", "Folder"}));
  page_->IconSelector()->setCurrentText("Folder");
  page_->ColourSelector()->setCurrentText("Orange");
  QTest::mouseClick(page_->NextButton(), Qt::LeftButton);
  Settle();
  ASSERT_EQ(links_.cfg.profiles.size(), 1u);
  const config::Profile& p = links_.cfg.profiles[0];
  EXPECT_EQ(p.label, "Team wiki");
  EXPECT_EQ(p.drive_id, "d-wiki");
  EXPECT_EQ(p.source, "Zeta Team \u203A Wiki");
  EXPECT_EQ(p.icon, "folder");
  EXPECT_EQ(p.colour, "Orange");
  EXPECT_TRUE(links_.Called("start Team wiki"));
  EXPECT_TRUE(links_.Called("navigate drives"));
  // Creating the drive returns the wizard to its first step and empties the name, ready for
  // another drive.
  EXPECT_EQ(Shown(), app::WizardCard::kAccounts);
  EXPECT_EQ(page_->LabelEntry()->text(), "");
}

TEST_F(AddPageTest, StepBarStaysPutAndFormLabelsAreLevel) {
  Make({Acct("m1", "Ada Lovelace", "microsoft", "r1")});
  // Where each circle and name of the bar sits in the page.
  auto places = [this] {
    std::string out;
    for (int i = 0; i < 3; i++) {
      for (QWidget* w : {static_cast<QWidget*>(page_->StepDot(i)), static_cast<QWidget*>(page_->StepName(i))}) {
        const QPoint at = w->mapTo(page_.get(), QPoint(0, 0));
        out += std::to_string(at.x()) + "," + std::to_string(at.y()) + " " + std::to_string(w->width()) + "x" +
               std::to_string(w->height()) + "; ";
      }
    }
    return out;
  };
  // Indexed by step number. The page is driven directly, without the wizard, so only its layout is
  // under test.
  const app::WizardCard cards[] = {app::WizardCard::kAccounts, app::WizardCard::kGraph, app::WizardCard::kName};
  page_->ShowStep(0, cards[0]);
  Settle();
  const std::string first = places();
  // Step 0 comes last to check that going back restores the layout too.
  for (int step : {1, 2, 0}) {
    page_->ShowStep(step, cards[step]);
    Settle();
    EXPECT_EQ(places(), first) << "step " << step;
    for (int i = 0; i < 3; i++) {
      QLabel* name = page_->StepName(i);
      // The current step's name is bold and so wider. Each label must have room for that from the
      // start, or the bar would shift between steps.
      EXPECT_GE(name->width(), QFontMetrics(name->font()).horizontalAdvance(name->text())) << "cut: " << i;
      // The number reads on its circle, done or to come.
      LetterCircle* dot = page_->StepDot(i);
      // 4.5 is the WCAG AA contrast for normal text.
      EXPECT_GE(app::Contrast(FromQColor(dot->Ink()), FromQColor(dot->Fill())), 4.5) << step << " " << i;
    }
  }

  // Each label of the name form is level with its field, the colour's beside the tall preview too.
  page_->ShowStep(2, cards[2]);
  Settle();
  QWidget* form = page_->LabelEntry()->parentWidget();
  // Dividing by 2.0 keeps half pixels: a field 25 high at y 100 has its centre at 112.5.
  auto centre = [this](QWidget* w) { return w->mapTo(page_.get(), QPoint(0, 0)).y() + w->height() / 2.0; };
  const std::pair<QString, QWidget*> rows[] = {
      {"Name", page_->LabelEntry()}, {"Icon", page_->IconSelector()}, {"Colour", page_->ColourSelector()}};
  for (const auto& [text, field] : rows) {
    QLabel* label = nullptr;
    for (QLabel* l : form->findChildren<QLabel*>())
      if (l->text() == text) label = l;
    ASSERT_NE(label, nullptr) << text.toStdString();
    EXPECT_NEAR(centre(label), centre(field), 1.0) << text.toStdString();
  }
}

TEST(SiteBadges, LettersReadOnEveryFill) {
  // The empty string covers a kind that SetBadge has no name for.
  for (std::string_view kind : {"teams", "sharepoint", "onedrive", "noaccess", ""}) {
    LetterCircle* badge = NewBadge();
    SetBadge(badge, kind);
    EXPECT_GE(app::Contrast(FromQColor(badge->Ink()), FromQColor(badge->Fill())), 4.5) << kind;
    // The badge was made without a parent, so nothing else deletes it.
    delete badge;
  }
}

TEST_F(AddPageTest, NoAccessSite) {
  Make({Acct("m1", "Ada Lovelace", "microsoft", "r1")});
  wizard_->NextStep();
  Settle();
  // Row 2 comes after My OneDrive and alpha site.
  Click(page_->SiteList(), 2);  // Locked
  Settle();
  EXPECT_EQ(page_->LibrarySelector()->count(), 0);
  EXPECT_EQ(page_->Status()->text(), "You do not have access to this site's document libraries.");
  EXPECT_TRUE(page_->SiteList()->item(2)->isSelected());  // the badge changed, the selection stayed
}

TEST_F(AddPageTest, NamesFromOutsideShowAsTyped) {
  // Account, site and folder names come from the user and the servers: never read as markup.
  graph_.AddSite("site-markup", "<b>Bold</b> & <i>co</i>", {"d-alpha"});
  config::Account odd = Acct("m1", "<b>Ada</b>", "microsoft", "r1");
  odd.email = "<i>ada</i>@contoso.example";
  Make({odd, Acct("g1", "<font color=red>Grace</font>", "google", "r2")});
  EXPECT_EQ(MarkupLabels(page_.get()), std::vector<std::string>());
  Click(page_->AccountList(), 0);
  Settle();
  ASSERT_EQ(Shown(), app::WizardCard::kGraph);
  // Row 1, since "<" sorts before the "a" of "alpha site".
  EXPECT_EQ(Texts(page_->SiteList())[1], "<b>Bold</b> & <i>co</i>");
  EXPECT_EQ(MarkupLabels(page_.get()), std::vector<std::string>());
}

TEST_F(AddPageTest, RcloneBrowser) {
  testutil::TempDir dir("velmora-wizard-gui-");
  for (const char* d : {"gd/Docs", "gd/Photos/2024"}) std::filesystem::create_directories(dir / d);
  // The alias remote makes "gd:" a local folder, so rclone lists real directories without a
  // network. WriteFile returns an error, so false means success.
  ASSERT_FALSE(files::WriteFile(dir / "rclone.conf", "[gd]\ntype = alias\nremote = " + (dir / "gd") + "\n", 0600));
  testutil::ScopedEnv conf("RCLONE_CONFIG", dir / "rclone.conf");
  testutil::ScopedEnv cache("RCLONE_CACHE_DIR", dir / "cache");
  Make({Acct("g1", "Grace Hopper", "google", "gd")});
  QTest::mouseClick(page_->NextButton(), Qt::LeftButton);
  ASSERT_EQ(Shown(), app::WizardCard::kRclone);
  EXPECT_GE(page_->RcList()->parentWidget()->height(), 330);
  // The folders are there without a Settle after Next, because the only account was chosen in Make
  // and its listing ran there.
  EXPECT_EQ(Texts(page_->RcList()), (std::vector<std::string>{"Docs", "Photos"}));
  EXPECT_EQ(page_->RcStatus()->text(), "Drive will show Grace Hopper \u203A / (2 folders)");
  EXPECT_TRUE(page_->NextButton()->isEnabled());
  Click(page_->RcList(), 1);
  // Checked before Settle, as the listing then replaces this text.
  EXPECT_EQ(page_->RcStatus()->text(), "Loading\u2026");
  Settle();
  EXPECT_EQ(page_->RcPathLabel()->FullText(), "/Photos");
  EXPECT_EQ(Texts(page_->RcList()), std::vector<std::string>{"2024"});
  QTest::mouseClick(page_->RcUpButton(), Qt::LeftButton);
  Settle();
  EXPECT_EQ(page_->RcPathLabel()->FullText(), "/");
  EXPECT_EQ(page_->LabelEntry()->text(), "Google Drive");
}

}  // namespace
}  // namespace velmora::gui
