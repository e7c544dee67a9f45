// The wizard's Microsoft 365 steps: sites, their kinds, libraries and folders.
#include "app/wizard/wizard.h"

#include <gtest/gtest.h>

#include "app/wizard/testing/wizard_fixture.h"

namespace velmora::app {
namespace {

using graph::testing::FakeGraph;
using testing::GraphWizardTest;
using testing::KindOf;
using testing::Names;
using testing::RowOf;
using testing::kAda;
using testing::kBob;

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

}  // namespace
}  // namespace velmora::app
