#include "app/wizard/wizard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/wizard/testing/fakes.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "graph/testing/fake_graph.h"

namespace velmora::app {
namespace {

using graph::testing::FakeGraph;
using graph::testing::Fault;
using testing::FakeLinks;
using testing::FakeWizardView;
using testing::ManualLoop;

config::Account Acct(std::string id, std::string name, std::string kind, std::string remote, std::string root = "") {
  config::Account a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.kind = std::move(kind);
  a.remote = std::move(remote);
  a.root = std::move(root);
  a.email = a.kind == "s3" ? "" : "someone@contoso.example";
  a.detail = a.kind == "s3" ? "Amazon S3, eu-west-1" : "";
  return a;
}

const config::Account kAda = Acct("m1", "Ada Lovelace", "microsoft", "tsy-acct-1");
const config::Account kBob = Acct("m2", "Bob Tables", "", "tsy-acct-2");

std::vector<std::string> Names(const std::vector<SiteRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

std::string KindOf(const std::vector<SiteRow>& rows, const std::string& name) {
  for (const auto& r : rows)
    if (r.name == name) return r.kind;
  return "missing";
}

int RowOf(const WizardState& s, const std::string& name) {
  for (size_t i = 0; i < s.sites.size(); i++)
    if (s.sites[i].display_name == name) return static_cast<int>(i);
  return -1;
}

class WizardTest : public ::testing::Test {
 protected:
  void Make(std::vector<config::Account> accounts) {
    links_.cfg.accounts = std::move(accounts);
    links_.graph_url = graph_.BaseURL();
    links_.token = FakeGraph::kToken;
    w_ = std::make_shared<Wizard>(links_.Bind(loop_));
    view_.on_select = [this](int row) { w_->SelectAccountRow(row); };
    w_->SetView(&view_);
  }
  // The accounts change in the settings, as the Accounts page does.
  void SetAccounts(std::vector<config::Account> accounts) {
    links_.cfg.accounts = std::move(accounts);
    w_->RefreshAccounts();
  }
  const WizardState& S() const { return w_->State(); }

  FakeGraph graph_;
  ManualLoop loop_;
  FakeLinks links_;
  FakeWizardView view_;
  std::shared_ptr<Wizard> w_;
};

// Sites of a tenant: a Teams site, SharePoint sites (one with "general" in
// lower case, one without libraries) and one whose libraries are refused.
class GraphWizardTest : public WizardTest {
 protected:
  void SetUp() override {
    graph_.AddFolder("Projects");
    graph_.AddFolder("Projects/Apollo");
    graph_.AddFolder("Archive");
    graph_.AddDrive("d-zeta", "Documents");
    graph_.AddDrive("d-zeta-2", "Wiki");
    graph_.AddFolderIn("d-zeta", "General");
    graph_.AddFolderIn("d-zeta", "Design");
    graph_.AddDrive("d-alpha", "Shared Documents");
    graph_.AddFolderIn("d-alpha", "general");
    graph_.AddFolderIn("d-alpha", "Reports");
    graph_.AddFolderIn("d-alpha", "Reports/2024");
    graph_.AddSite("site-zeta", "Zeta Team", {"d-zeta", "d-zeta-2"});
    graph_.AddSite("site-alpha", "alpha site", {"d-alpha"});
    graph_.AddSite("site-beta", "Beta", {});
    graph_.AddSite("site-locked", "Locked", {"d-alpha"});
    graph_.Inject({.match = "/sites/site-locked/drives", .times = 1000, .status = 403,
                   .body = FakeGraph::ErrorBody("accessDenied", "Access denied.")});
  }
};

TEST(SortSitesTest, LowerCasedNamesAndMyOneDrive) {
  std::vector<graph::Site> sites;
  for (const char* n : {"beta", "Alpha", "Émile", "alpha", "Zed"}) sites.push_back({.id = n, .display_name = n});
  auto ids = [](const std::vector<graph::Site>& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.push_back(x.id);
    return out;
  };
  // Byte order of the lower-cased names: "é" sorts after every ASCII letter;
  // equal names keep their order.
  EXPECT_EQ(ids(SortSites(sites, false)), (std::vector<std::string>{"Alpha", "alpha", "beta", "Zed", "Émile"}));
  auto with_me = SortSites(sites, true);
  EXPECT_EQ(with_me.front().id, "me");
  EXPECT_EQ(with_me.front().display_name, "My OneDrive");
  EXPECT_EQ(with_me.size(), 6u);
}

TEST_F(GraphWizardTest, ClassifiesEachKind) {
  graph::Client c = graph::New(FakeGraph::kToken, graph_.BaseURL());
  const Context bg = Context::Background();
  graph_.AddDrive("d-broken", "Broken");
  graph_.AddSite("site-broken", "Broken", {"d-broken"});
  graph_.AddSite("site-unauth", "Unauthorised", {"d-alpha"});
  graph_.AddSite("site-fails", "Fails", {"d-alpha"});
  graph_.Inject({.match = "/drives/d-broken/", .times = 1000, .status = 500});
  graph_.Inject({.match = "/sites/site-unauth/drives", .times = 1000, .status = 401});
  graph_.Inject({.match = "/sites/site-fails/drives", .times = 1000, .status = 404});
  struct Case {
    std::string site, kind;
  } cases[] = {
      {"site-zeta", "teams"},         // "General" at the top of its first library
      {"site-alpha", "sharepoint"},   // "general" is not "General"
      {"site-beta", "sharepoint"},    // no libraries at all
      {"site-broken", "sharepoint"},  // its folder listing failed
      {"site-locked", "noaccess"},    // 403
      {"site-unauth", "noaccess"},    // 401
      {"site-fails", ""},             // any other failure: unclassified
  };
  for (const Case& k : cases) EXPECT_EQ(ClassifySite(bg, c, k.site), k.kind) << k.site;
}

TEST_F(GraphWizardTest, ClassifiesAtMostFourSitesAtOnce) {
  std::vector<graph::Site> sites{{.id = "me"}};
  for (int i = 0; i < 12; i++) {
    std::string id = "s" + std::to_string(i);
    graph_.AddDrive("d" + id, "Documents");
    graph_.AddSite(id, "Site " + std::to_string(i), {"d" + id});
    sites.push_back({.id = id});
  }
  graph_.SetLatency("/drives", std::chrono::milliseconds(40));
  graph_.ClearLog();
  std::mutex mu;
  std::map<std::string, std::string> got;
  ClassifySites(Context::Background(), graph::New(FakeGraph::kToken, graph_.BaseURL()), sites,
                [&](const std::string& id, const std::string& kind) {
                  std::lock_guard lk(mu);
                  got[id] = kind;
                });
  EXPECT_EQ(got.size(), 12u);  // "me" is never looked up
  EXPECT_EQ(got.count("me"), 0u);
  EXPECT_EQ(got["s3"], "sharepoint");
  EXPECT_LE(graph_.MaxInFlight(), 4);
  EXPECT_GE(graph_.MaxInFlight(), 2);
  EXPECT_EQ(graph_.RequestsMatching("/sites/").size(), 12u);
}

TEST_F(GraphWizardTest, EmptySearchListsMyOneDriveFirstAndBadges) {
  Make({kAda});
  // The only account is chosen at once; the wizard stays on the first step with Next on.
  EXPECT_EQ(S().add_account, "m1");
  EXPECT_EQ(view_.step, 0);
  EXPECT_EQ(view_.card, WizardCard::kAccounts);
  EXPECT_TRUE(view_.next_enabled);
  EXPECT_EQ(view_.selected_accounts, std::vector<int>{0});
  ASSERT_EQ(view_.accounts.size(), 1u);
  EXPECT_EQ(view_.accounts[0].initials, "AL");
  EXPECT_EQ(view_.accounts[0].detail, "Microsoft 365 \u00B7 someone@contoso.example");
  EXPECT_EQ(loop_.Tasks(), std::vector<std::string>{"search sites"});

  loop_.RunAll();
  EXPECT_EQ(Names(view_.sites), (std::vector<std::string>{"My OneDrive", "alpha site", "Beta", "Locked", "Zeta Team"}));
  EXPECT_EQ(view_.status, "5 sites. Pick one.");
  EXPECT_EQ(KindOf(view_.sites, "My OneDrive"), "onedrive");
  EXPECT_EQ(KindOf(view_.sites, "Zeta Team"), "teams");
  EXPECT_EQ(KindOf(view_.sites, "alpha site"), "sharepoint");
  EXPECT_EQ(KindOf(view_.sites, "Beta"), "sharepoint");
  EXPECT_EQ(KindOf(view_.sites, "Locked"), "noaccess");

  // A search with text lists no "My OneDrive"; the kinds found stay.
  w_->LoadSites("a");
  loop_.RunAll();
  EXPECT_EQ(Names(view_.sites), (std::vector<std::string>{"alpha site", "Beta", "Zeta Team"}));
  EXPECT_EQ(view_.status, "3 sites. Pick one.");
  EXPECT_EQ(KindOf(view_.sites, "Zeta Team"), "teams");

  // A failed search is shown and leaves the list as it was; blanks only count as empty.
  graph_.Inject({.match = "/sites?search", .status = 400, .body = FakeGraph::ErrorBody("badRequest", "Bad search.")});
  w_->LoadSites("  ");
  loop_.RunAll();
  ASSERT_FALSE(links_.calls.empty());
  EXPECT_EQ(links_.calls.back().rfind("error graph: 400", 0), 0u) << links_.calls.back();
  EXPECT_EQ(view_.sites.size(), 3u);
}

TEST_F(GraphWizardTest, MyOneDriveWalkAndProfile) {
  Make({kAda});
  loop_.RunAll();
  w_->SelectAccountRow(0);  // a click goes on to the folder step
  EXPECT_EQ(view_.step, 1);
  EXPECT_EQ(view_.card, WizardCard::kGraph);
  EXPECT_FALSE(view_.next_enabled);

  w_->SelectSite(RowOf(S(), "My OneDrive"));
  loop_.RunAll();
  EXPECT_EQ(view_.libraries, std::vector<std::string>{"OneDrive"});
  EXPECT_EQ(view_.library, 0);
  EXPECT_EQ(view_.folders, (std::vector<std::string>{"Projects", "Archive"}));
  EXPECT_EQ(view_.path_label, "/");
  EXPECT_EQ(view_.status, "Drive will show My OneDrive \u203A OneDrive \u203A /");
  EXPECT_EQ(view_.label, "My OneDrive");
  EXPECT_TRUE(view_.next_enabled);

  auto p = w_->NewProfile("My OneDrive");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->backend, "graph");
  EXPECT_EQ(p->account, "m1");
  EXPECT_EQ(p->drive_id, FakeGraph::kDriveID);
  EXPECT_EQ(p->source, "My OneDrive \u203A OneDrive");
  EXPECT_EQ(p->path, "");
  EXPECT_TRUE(p->read_only);
  EXPECT_TRUE(p->auto_mount);
  EXPECT_FALSE(p->manual_remount);
  EXPECT_EQ(p->remote, "");

  w_->EnterFolder(0);
  loop_.RunAll();
  EXPECT_EQ(view_.folders, std::vector<std::string>{"Apollo"});
  EXPECT_EQ(view_.path_label, "/Projects");
  EXPECT_EQ(view_.label, "Projects");
  w_->EnterFolder(0);
  loop_.RunAll();
  EXPECT_EQ(view_.path_label, "/Projects/Apollo");
  EXPECT_EQ(view_.status, "Drive will show My OneDrive \u203A OneDrive \u203A /Projects/Apollo");
  EXPECT_EQ(w_->NewProfile("x")->path, "Projects/Apollo");
  w_->FolderUp();
  w_->FolderUp();
  loop_.RunAll();
  EXPECT_EQ(view_.path_label, "/");
  w_->FolderUp();  // nothing at the top
  EXPECT_TRUE(loop_.Tasks().empty());

  // Out-of-range rows do nothing.
  w_->EnterFolder(7);
  w_->SelectSite(-1);
  EXPECT_TRUE(loop_.Tasks().empty());
}

TEST_F(GraphWizardTest, SiteLibrariesAndNoAccess) {
  Make({kAda});
  loop_.RunAll();
  w_->SelectSite(RowOf(S(), "Zeta Team"));
  loop_.RunAll();
  EXPECT_EQ(view_.libraries, (std::vector<std::string>{"Documents", "Wiki"}));
  EXPECT_EQ(view_.folders, (std::vector<std::string>{"General", "Design"}));
  EXPECT_EQ(view_.status, "Drive will show Zeta Team \u203A Documents \u203A /");
  EXPECT_EQ(view_.label, "Zeta Team");
  w_->SelectLibrary("Wiki");
  loop_.RunAll();
  EXPECT_TRUE(view_.folders.empty());
  EXPECT_EQ(w_->NewProfile("Wiki")->source, "Zeta Team \u203A Wiki");
  w_->SelectLibrary("");  // a cleared selection changes nothing
  EXPECT_EQ(S().cur_drive->name, "Wiki");

  w_->SelectSite(RowOf(S(), "Beta"));
  loop_.RunAll();
  EXPECT_TRUE(view_.libraries.empty());
  EXPECT_EQ(view_.status, "This site has no document libraries.");
  EXPECT_FALSE(w_->Step1Done());

  // Badge "noaccess" from the search's classification, and on choosing it.
  graph_.ClearLog();
  w_->SelectSite(RowOf(S(), "Locked"));
  loop_.RunAll();
  EXPECT_TRUE(view_.libraries.empty());
  EXPECT_EQ(view_.library, -1);
  EXPECT_EQ(view_.status, "You do not have access to this site's document libraries.");
  EXPECT_EQ(KindOf(view_.sites, "Locked"), "noaccess");
  EXPECT_FALSE(links_.Called("error graph: 403 accessDenied: Access denied."));
  auto p = w_->NewProfile("Locked");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "pick a site and a library first");
}

TEST_F(GraphWizardTest, LateResultsAreDropped) {
  Make({kAda, kBob});
  EXPECT_EQ(S().add_account, "");  // two accounts: none chosen by itself
  EXPECT_FALSE(view_.next_enabled);

  // A search of an account no longer chosen is dropped.
  w_->ChooseAccount("m1", false);
  w_->ChooseAccount("m2", false);
  loop_.RunTask(0);  // m1's search
  loop_.RunPosts();
  EXPECT_TRUE(view_.sites.empty());
  EXPECT_EQ(view_.status, std::string(kPickStatus));
  loop_.RunAll();
  EXPECT_EQ(view_.sites.size(), 5u);

  // Site A, then site B before A's libraries arrive: only B's show, in either order.
  for (size_t first : {0u, 1u}) {
    w_->SelectSite(RowOf(S(), "Zeta Team"));
    w_->SelectSite(RowOf(S(), "alpha site"));
    ASSERT_EQ(loop_.Tasks().size(), 2u);
    loop_.RunTask(first);
    loop_.RunTask(0);
    loop_.RunPosts();
    EXPECT_EQ(view_.libraries, std::vector<std::string>{"Shared Documents"}) << first;
    loop_.RunAll();
    EXPECT_EQ(view_.folders, (std::vector<std::string>{"general", "Reports"}));
  }

  // Into a folder and up again before the first listing arrives: only the later one shows.
  for (size_t first : {0u, 1u}) {
    w_->EnterFolder(1);  // Reports
    w_->FolderUp();
    loop_.RunTask(first);
    loop_.RunTask(0);
    const int before = view_.folder_lists;
    loop_.RunPosts();
    EXPECT_EQ(view_.folder_lists, before + 1) << first;
    EXPECT_EQ(view_.folders, (std::vector<std::string>{"general", "Reports"}));
    EXPECT_EQ(view_.path_label, "/");
  }

  // Choosing the same library again makes the earlier listing stale.
  w_->SelectLibrary("Shared Documents");
  w_->SelectLibrary("Shared Documents");
  const int before = view_.folder_lists;
  loop_.RunAll();
  EXPECT_EQ(view_.folder_lists, before + 1);

  // A failed folder listing is shown even when the user has moved on.
  graph_.Inject({.match = "/drives/d-alpha/root:/Reports:/children", .status = 500,
                 .body = FakeGraph::ErrorBody("generalException", "Boom.")});
  w_->EnterFolder(1);
  w_->FolderUp();
  loop_.RunAll();
  EXPECT_TRUE(links_.Called("error graph: 500 generalException: Boom.")) << links_.calls.back();
  EXPECT_EQ(view_.path_label, "/");
}

TEST_F(GraphWizardTest, SitesAndFoldersOverSeveralPages) {
  graph_.SetPageSize(2);
  for (int i = 0; i < 5; i++) graph_.AddFolderIn("d-zeta", "Folder " + std::to_string(i));
  Make({kAda});
  loop_.RunAll();
  EXPECT_EQ(view_.status, "5 sites. Pick one.");
  EXPECT_GE(graph_.RequestsMatching("/sites?search").size(), 2u);
  w_->SelectSite(RowOf(S(), "Zeta Team"));
  loop_.RunAll();
  EXPECT_EQ(view_.libraries, (std::vector<std::string>{"Documents", "Wiki"}));
  EXPECT_EQ(view_.folders.size(), 7u);
  EXPECT_EQ(view_.folders.back(), "Folder 4");
}

// --- Steps, accounts, names -------------------------------------------------

TEST_F(GraphWizardTest, StepsAndAccounts) {
  Make({});
  EXPECT_EQ(view_.card, WizardCard::kSignIn);
  EXPECT_FALSE(view_.next_enabled);
  w_->LoadSites("");  // without a chosen Microsoft account nothing is searched
  w_->LoadRcFolders();
  EXPECT_TRUE(loop_.Tasks().empty());
  w_->BackStep();  // nothing before the first step
  EXPECT_EQ(view_.step, 0);

  SetAccounts({kAda, kBob});
  EXPECT_EQ(view_.card, WizardCard::kAccounts);
  EXPECT_EQ(S().add_account, "");
  // Selecting a row in code does not act as a click (the list reports it back).
  w_->ChooseAccount("m2", false);
  EXPECT_EQ(view_.selected_accounts, std::vector<int>{1});
  EXPECT_EQ(view_.step, 0);
  EXPECT_TRUE(view_.next_enabled);
  loop_.RunAll();
  w_->NextStep();
  EXPECT_EQ(view_.step, 1);
  w_->NextStep();  // no library yet
  EXPECT_EQ(view_.step, 1);
  w_->SelectSite(RowOf(S(), "Zeta Team"));
  loop_.RunAll();
  w_->NextStep();
  EXPECT_EQ(view_.step, 2);
  EXPECT_EQ(view_.card, WizardCard::kName);
  EXPECT_EQ(view_.label, "Zeta Team");

  // Back keeps the account and the folder state.
  w_->BackStep();
  w_->BackStep();
  EXPECT_EQ(view_.step, 0);
  EXPECT_EQ(S().add_account, "m2");
  EXPECT_EQ(S().cur_drive->id, "d-zeta");
  // Choosing the account already chosen keeps the folder step.
  w_->SelectAccountRow(1);
  EXPECT_EQ(view_.step, 1);
  EXPECT_EQ(S().cur_drive->id, "d-zeta");
  EXPECT_TRUE(loop_.Tasks().empty());
  // Another account clears it and the name.
  w_->SelectAccountRow(0);
  EXPECT_EQ(S().add_account, "m1");
  EXPECT_FALSE(S().cur_drive.has_value());
  EXPECT_EQ(view_.label, "");
  EXPECT_TRUE(view_.sites.empty());
  loop_.RunAll();

  // Signing out of the chosen account clears the choice; of the last one shows "Sign in first".
  w_->SelectSite(RowOf(S(), "Zeta Team"));
  loop_.RunAll();
  w_->NextStep();
  EXPECT_EQ(view_.step, 2);
  SetAccounts({kBob});
  EXPECT_EQ(S().add_account, "m2");  // the one left is chosen
  EXPECT_EQ(view_.step, 2);          // not on the first step: it stays
  EXPECT_FALSE(S().cur_drive.has_value());
  EXPECT_FALSE(view_.next_enabled);
  SetAccounts({});
  EXPECT_EQ(view_.step, 0);
  EXPECT_EQ(view_.card, WizardCard::kSignIn);
  EXPECT_EQ(S().add_account, "");
}

TEST_F(GraphWizardTest, CreateDrive) {
  config::Profile existing;
  existing.label = "Zeta Team";
  links_.cfg.profiles.push_back(existing);
  Make({kAda});
  loop_.RunAll();
  w_->SelectAccountRow(0);
  w_->SelectSite(RowOf(S(), "Zeta Team"));
  loop_.RunAll();
  w_->EnterFolder(1);  // Design
  loop_.RunAll();
  w_->NextStep();
  EXPECT_EQ(view_.label, "Design");
  w_->ChooseIcon("cloud");
  w_->ChooseColour("Green");
  EXPECT_EQ(view_.preview, "cloud Green");

  // A name in use in another case: the error, and the wizard stays with its fields.
  w_->LabelEdited("  zeta team ");
  w_->NextStep();
  EXPECT_TRUE(links_.Called("error a drive named \"Zeta Team\" already exists"));
  EXPECT_EQ(view_.step, 2);
  EXPECT_EQ(S().cur_path, "Design");
  w_->LabelEdited("   ");
  EXPECT_FALSE(view_.next_enabled);
  w_->CreateDrive();
  EXPECT_TRUE(links_.Called("error the drive needs a name"));

  // A failed save: shown, the profile stays in memory, the wizard stays.
  links_.save_error = Error::New("disk full");
  w_->LabelEdited(" Design ");
  w_->NextStep();
  EXPECT_TRUE(links_.Called("error disk full"));
  EXPECT_EQ(view_.step, 2);
  EXPECT_FALSE(links_.Called("navigate drives"));
  links_.cfg.profiles.pop_back();

  links_.save_error = {};
  links_.calls.clear();
  w_->NextStep();
  ASSERT_EQ(links_.cfg.profiles.size(), 2u);
  const config::Profile& p = links_.cfg.profiles.back();
  EXPECT_EQ(p.label, "Design");
  EXPECT_EQ(p.backend, "graph");
  EXPECT_EQ(p.drive_id, "d-zeta");
  EXPECT_EQ(p.source, "Zeta Team \u203A Documents");
  EXPECT_EQ(p.path, "Design");
  EXPECT_EQ(p.icon, "cloud");
  EXPECT_EQ(p.colour, "Green");
  EXPECT_TRUE(p.read_only && p.auto_mount && !p.manual_remount);
  EXPECT_EQ(links_.calls, (std::vector<std::string>{"refresh drives", "refresh accounts", "navigate drives",
                                                    "provider ready"}));
  EXPECT_EQ(view_.step, 0);
  EXPECT_EQ(S().add_account, "m1");  // still chosen
  EXPECT_FALSE(S().cur_drive.has_value());
  EXPECT_EQ(view_.label, "");
  loop_.RunAll();
  EXPECT_TRUE(links_.Called("start Design"));
}

// --- rclone browser ----------------------------------------------------------

// Google Drive and S3 accounts over rclone remotes of local folders.
class RcloneWizardTest : public WizardTest {
 protected:
  void SetUp() override {
    for (const char* d : {"s3/bucket-a/x", "s3/bucket-a/y", "s3/bucket-b", "gd/Docs/Old", "gd/Photos"})
      std::filesystem::create_directories(dir_ / d);
    ASSERT_FALSE(files::WriteFile(dir_ / "gd/readme.txt", "hi", 0644));
    ASSERT_FALSE(files::WriteFile(dir_ / "rclone.conf",
                                  "[s3r]\ntype = alias\nremote = " + (dir_ / "s3") + "\n\n[gd]\ntype = alias\nremote = " +
                                      (dir_ / "gd") + "\n",
                                  0600));
  }
  testutil::TempDir dir_{"velmora-wizard-"};
  testutil::ScopedEnv config_{"RCLONE_CONFIG", dir_ / "rclone.conf"};
  testutil::ScopedEnv cache_{"RCLONE_CACHE_DIR", dir_ / "cache"};
};

const config::Account kGoogle = Acct("g1", "Grace Hopper", "google", "gd");
const config::Account kS3 = Acct("s1", "Storage", "s3", "s3r");
const config::Account kS3Bucket = Acct("s2", "Bucket A", "s3", "s3r", "bucket-a");

TEST(RcloneRemotePathTest, RootAndPathJoined) {
  struct Case {
    std::string root, want;
  } cases[] = {{"", "r:"}, {"bucket", "r:bucket"}, {"bucket/sub/", "r:bucket/sub"}, {"/abs/dir", "r:/abs/dir"}};
  for (const Case& c : cases) {
    ManualLoop loop;
    FakeLinks links;
    links.cfg.accounts = {Acct("s", "S", "s3", "r", c.root)};
    auto w = std::make_shared<Wizard>(links.Bind(loop));
    w->ChooseAccount("s", false);
    EXPECT_EQ(w->RcRemotePath(), c.want) << c.root;
  }
}

TEST_F(RcloneWizardTest, GoogleTopLevelIsAChoice) {
  Make({kGoogle});
  EXPECT_EQ(view_.rc_status, "Loading\u2026");
  loop_.RunAll();
  EXPECT_EQ(links_.listed, std::vector<std::string>{"gd:"});
  EXPECT_EQ(view_.rc_folders, (std::vector<std::string>{"Docs", "Photos"}));
  EXPECT_EQ(view_.rc_status, "Drive will show Grace Hopper \u203A / (2 folders)");
  EXPECT_EQ(view_.rc_path_label, "/");
  EXPECT_EQ(view_.label, "Google Drive");
  w_->NextStep();
  EXPECT_EQ(view_.card, WizardCard::kRclone);
  EXPECT_TRUE(view_.next_enabled);
  auto p = w_->NewProfile("Google Drive");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->backend, "rclone");
  EXPECT_EQ(p->remote, "gd");
  EXPECT_EQ(p->account, "g1");
  EXPECT_EQ(p->source, "Grace Hopper");
  EXPECT_EQ(p->path, "");
  EXPECT_FALSE(p->read_only);
  EXPECT_TRUE(p->auto_mount);

  w_->EnterRcFolder(0);
  loop_.RunAll();
  EXPECT_EQ(links_.listed.back(), "gd:Docs");
  EXPECT_EQ(view_.rc_status, "Drive will show Grace Hopper \u203A /Docs (1 folders)");
  EXPECT_EQ(view_.label, "Docs");
  w_->RcFolderUp();
  loop_.RunAll();
  EXPECT_EQ(links_.listed.back(), "gd:");
  w_->RcFolderUp();  // nothing at the top
  EXPECT_TRUE(loop_.Tasks().empty());

  // A failed listing: shown, its text in the status; the folder step stays complete.
  w_->EnterRcFolder(1);
  std::filesystem::remove_all(dir_ / "gd/Photos");
  loop_.RunAll();
  EXPECT_EQ(view_.rc_status.rfind("rclone: ", 0), 0u) << view_.rc_status;
  EXPECT_TRUE(links_.Called("error " + view_.rc_status));
  EXPECT_TRUE(S().rc_ready);
  EXPECT_TRUE(view_.next_enabled);
}

TEST_F(RcloneWizardTest, S3BucketsThenFolders) {
  Make({kS3, kS3Bucket});
  w_->SelectAccountRow(0);
  loop_.RunAll();
  EXPECT_EQ(view_.rc_status, "2 buckets. Pick one.");
  EXPECT_FALSE(view_.next_enabled);  // a bucket is needed
  EXPECT_EQ(view_.label, "Storage");
  auto none = w_->NewProfile("x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "pick a folder first");
  w_->EnterRcFolder(0);
  loop_.RunAll();
  EXPECT_EQ(view_.rc_status, "Drive will show Storage \u203A /bucket-a (2 folders)");
  EXPECT_TRUE(view_.next_enabled);
  EXPECT_EQ(view_.label, "bucket-a");
  EXPECT_EQ(w_->NewProfile("x")->path, "bucket-a");

  // An account with its bucket as root: its top level is a choice, named after the bucket.
  w_->SelectAccountRow(1);
  loop_.RunAll();
  EXPECT_EQ(links_.listed.back(), "s3r:bucket-a");
  EXPECT_EQ(view_.rc_status, "Drive will show Bucket A \u203A / (2 folders)");
  EXPECT_TRUE(view_.next_enabled);
  EXPECT_EQ(view_.label, "bucket-a");
  w_->EnterRcFolder(1);
  loop_.RunAll();
  EXPECT_EQ(links_.listed.back(), "s3r:bucket-a/y");
  EXPECT_EQ(w_->NewProfile("y")->path, "bucket-a/y");
  EXPECT_EQ(w_->NewProfile("y")->source, "Bucket A");
}

TEST_F(RcloneWizardTest, LateListingsAreDropped) {
  Make({kGoogle, kS3});
  // Another account chosen while a listing runs.
  w_->ChooseAccount("g1", false);
  w_->ChooseAccount("s1", false);
  loop_.RunTask(0);
  loop_.RunPosts();
  EXPECT_TRUE(view_.rc_folders.empty());
  EXPECT_FALSE(S().rc_ready);
  loop_.RunAll();
  EXPECT_EQ(view_.rc_folders, (std::vector<std::string>{"bucket-a", "bucket-b"}));

  // Down and up again before the first listing arrives: a newer generation wins, in either order.
  for (size_t first : {0u, 1u}) {
    w_->EnterRcFolder(0);
    w_->RcFolderUp();
    loop_.RunTask(first);
    loop_.RunTask(0);
    loop_.RunPosts();
    EXPECT_EQ(view_.rc_folders, (std::vector<std::string>{"bucket-a", "bucket-b"})) << first;
    EXPECT_EQ(view_.rc_path_label, "/");
  }

  // A reset (the same account chosen again after another) drops a listing under way.
  w_->EnterRcFolder(0);
  w_->ChooseAccount("g1", false);
  w_->ChooseAccount("s1", false);
  loop_.RunTask(0);
  loop_.RunPosts();
  EXPECT_TRUE(view_.rc_folders.empty());
  EXPECT_FALSE(S().rc_ready);
  loop_.RunAll();
}

TEST_F(RcloneWizardTest, CreatesWritableDrive) {
  Make({kS3});
  loop_.RunAll();
  w_->EnterRcFolder(1);
  loop_.RunAll();
  w_->NextStep();
  w_->NextStep();
  EXPECT_EQ(view_.label, "bucket-b");
  w_->NextStep();
  ASSERT_EQ(links_.cfg.profiles.size(), 1u);
  const config::Profile& p = links_.cfg.profiles[0];
  EXPECT_EQ(p.label, "bucket-b");
  EXPECT_EQ(p.backend, "rclone");
  EXPECT_EQ(p.remote, "s3r");
  EXPECT_EQ(p.path, "bucket-b");
  EXPECT_EQ(p.icon, "drive");
  EXPECT_EQ(p.colour, "Teams purple");
  EXPECT_TRUE(!p.read_only && p.auto_mount && !p.manual_remount);
  loop_.RunAll();
  EXPECT_TRUE(links_.Called("start bucket-b"));
}

}  // namespace
}  // namespace velmora::app
