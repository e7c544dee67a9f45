// The wizard's test fixtures: accounts, a wizard bound to fakes, the sites of
// a tenant on a fake Graph server, and rclone remotes of local folders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/wizard/testing/fakes.h"
#include "app/wizard/wizard.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "graph/testing/fake_graph.h"

namespace velmora::app::testing {

using graph::testing::FakeGraph;

// Fills e-mail and detail by kind: only "s3" gets a detail line and no e-mail. Any other kind, the
// empty one included, gets the e-mail and an empty detail.
inline config::Account Acct(std::string id, std::string name, std::string kind, std::string remote, std::string root = "") {
  config::Account a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.kind = std::move(kind);
  a.remote = std::move(remote);
  a.root = std::move(root);
  // Reads a.kind, not the parameter, which has been moved from by now.
  a.email = a.kind == "s3" ? "" : "someone@contoso.example";
  a.detail = a.kind == "s3" ? "Amazon S3, eu-west-1" : "";
  return a;
}

inline const config::Account kAda = Acct("m1", "Ada Lovelace", "microsoft", "tsy-acct-1");
inline const config::Account kBob = Acct("m2", "Bob Tables", "", "tsy-acct-2");

inline std::vector<std::string> Names(const std::vector<SiteRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

// Answers "missing" for an absent row, because the empty string is itself a valid kind: a site not
// classified yet.
inline std::string KindOf(const std::vector<SiteRow>& rows, const std::string& name) {
  for (const auto& r : rows)
    if (r.name == name) return r.kind;
  return "missing";
}

// The index counts rows of the wizard's own site list, as SelectSite expects; -1 when no site has
// that name.
inline int RowOf(const WizardState& s, const std::string& name) {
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
    // A shared_ptr must own the wizard: it posts through weak_from_this, and without an owner each
    // posted result would be dropped.
    w_ = std::make_shared<Wizard>(links_.Bind(loop_));
    // Set before SetView, which already selects rows while it loads the accounts. The wizard has
    // to ignore those reports and act only on a person's choice.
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
  // Declared last and so destroyed first, while the view and the links are still alive.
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
    // The order of the libraries matters: only the first is searched for "General", so d-zeta in
    // front makes this site "teams".
    graph_.AddSite("site-zeta", "Zeta Team", {"d-zeta", "d-zeta-2"});
    // The lower-case name tests the sorting: by lower-cased names it comes before "Beta", while
    // plain byte order would put it last.
    graph_.AddSite("site-alpha", "alpha site", {"d-alpha"});
    graph_.AddSite("site-beta", "Beta", {});
    graph_.AddSite("site-locked", "Locked", {"d-alpha"});
    // Repeats the refusal, so that a later listing of the same site fails like the first.
    graph_.Inject({.match = "/sites/site-locked/drives", .times = 1000, .status = 403,
                   .body = FakeGraph::ErrorBody("accessDenied", "Access denied.")});
  }
};

// Google Drive and S3 accounts over rclone remotes of local folders.
class RcloneWizardTest : public WizardTest {
 protected:
  void SetUp() override {
    for (const char* d : {"s3/bucket-a/x", "s3/bucket-a/y", "s3/bucket-b", "gd/Docs/Old", "gd/Photos"})
      std::filesystem::create_directories(dir_ / d);
    ASSERT_FALSE(files::WriteFile(dir_ / "gd/readme.txt", "hi", 0644));
    // The section names are the remotes that kGoogle, kS3 and kS3Bucket carry. As aliases of local
    // folders they need no network; the folders directly below "s3" stand for buckets.
    ASSERT_FALSE(files::WriteFile(dir_ / "rclone.conf",
                                  "[s3r]\ntype = alias\nremote = " + (dir_ / "s3") + "\n\n[gd]\ntype = alias\nremote = " +
                                      (dir_ / "gd") + "\n",
                                  0600));
  }
  // Has to come before the two variables below, whose values are built from its path.
  testutil::TempDir dir_{"velmora-wizard-"};
  testutil::ScopedEnv config_{"RCLONE_CONFIG", dir_ / "rclone.conf"};
  testutil::ScopedEnv cache_{"RCLONE_CACHE_DIR", dir_ / "cache"};
};

inline const config::Account kGoogle = Acct("g1", "Grace Hopper", "google", "gd");
inline const config::Account kS3 = Acct("s1", "Storage", "s3", "s3r");
// With "bucket-a" as its root the folder step can be complete at the top, whereas kS3 needs a
// bucket entered first.
inline const config::Account kS3Bucket = Acct("s2", "Bucket A", "s3", "s3r", "bucket-a");

}  // namespace velmora::app::testing
