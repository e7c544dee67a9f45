// The wizard's Google Drive and S3 step: folders listed through rclone.
#include "app/wizard/wizard.h"

#include <gtest/gtest.h>

#include "app/wizard/testing/wizard_fixture.h"

namespace velmora::app {
namespace {

using testing::Acct;
using testing::FakeLinks;
using testing::ManualLoop;
using testing::RcloneWizardTest;
using testing::kGoogle;
using testing::kS3;
using testing::kS3Bucket;

// Covers an empty root, a trailing slash that is cleaned away and a leading slash that is kept.
TEST(RcloneRemotePathTest, RootAndPathJoined) {
  struct Case {
    std::string root, want;
  } cases[] = {{"", "r:"}, {"bucket", "r:bucket"}, {"bucket/sub/", "r:bucket/sub"}, {"/abs/dir", "r:/abs/dir"}};
  for (const Case& c : cases) {
    ManualLoop loop;
    FakeLinks links;
    links.cfg.accounts = {Acct("s", "S", "s3", "r", c.root)};
    // The wizard must be owned by a shared_ptr, because choosing an account starts a listing and
    // that calls shared_from_this. No view is attached here, so the code also has to work without
    // one.
    auto w = std::make_shared<Wizard>(links.Bind(loop));
    w->ChooseAccount("s", false);
    EXPECT_EQ(w->RcRemotePath(), c.want) << c.root;
  }
}

TEST_F(RcloneWizardTest, GoogleTopLevelIsAChoice) {
  Make({kGoogle});
  EXPECT_EQ(view_.rc_status, "Loading\u2026");
  loop_.RunAll();
  // Root and path are both empty, which leaves the remote's name and its colon.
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
  // The listing of Photos is queued but has not run yet, so removing the folder now makes it fail.
  std::filesystem::remove_all(dir_ / "gd/Photos");
  loop_.RunAll();
  EXPECT_EQ(view_.rc_status.rfind("rclone: ", 0), 0u) << view_.rc_status;
  EXPECT_TRUE(links_.Called("error " + view_.rc_status));
  // Still set from the earlier successful listing, since a failure does not clear it.
  EXPECT_TRUE(S().rc_ready);
  EXPECT_TRUE(view_.next_enabled);
}

TEST_F(RcloneWizardTest, S3BucketsThenFolders) {
  // With two accounts none is chosen by itself, so the test selects the row.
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
  // This account has no root, so the bucket is the first part of the path. Below, the bucket is
  // the root and still ends up in the profile's path: "bucket-a" and "y" give "bucket-a/y".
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
  // Two listings are queued and task 0 is the one for g1. RunTask only does the background part;
  // its result reaches the wizard in RunPosts, when s1 is already chosen.
  loop_.RunTask(0);
  loop_.RunPosts();
  EXPECT_TRUE(view_.rc_folders.empty());
  EXPECT_FALSE(S().rc_ready);
  loop_.RunAll();
  EXPECT_EQ(view_.rc_folders, (std::vector<std::string>{"bucket-a", "bucket-b"}));

  // Down and up again before the first listing arrives: a newer generation wins, in either order.
  for (size_t first : {0u, 1u}) {
    w_->EnterRcFolder(0);
    // Works before the listing of the bucket has arrived, because EnterRcFolder has already
    // changed rc_path.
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
  // s1 is the chosen account again, so the account check alone would let the old listing through.
  // Only the generation rejects it, which is why rc_gen must not start over on a reset.
  w_->ChooseAccount("s1", false);
  loop_.RunTask(0);
  loop_.RunPosts();
  EXPECT_TRUE(view_.rc_folders.empty());
  EXPECT_FALSE(S().rc_ready);
  // Runs the listings still queued from the two account choices.
  loop_.RunAll();
}

TEST_F(RcloneWizardTest, CreatesWritableDrive) {
  Make({kS3});
  loop_.RunAll();
  w_->EnterRcFolder(1);
  loop_.RunAll();
  // The first call leads to the folder step, the second past it, and the third, after the label
  // check, creates the drive.
  w_->NextStep();
  w_->NextStep();
  EXPECT_EQ(view_.label, "bucket-b");
  w_->NextStep();
  // Checked before the loop runs again, so the profile must already be in the config when NextStep
  // returns. The start of the drive is looked for only after RunAll.
  ASSERT_EQ(links_.cfg.profiles.size(), 1u);
  const config::Profile& p = links_.cfg.profiles[0];
  EXPECT_EQ(p.label, "bucket-b");
  EXPECT_EQ(p.backend, "rclone");
  EXPECT_EQ(p.remote, "s3r");
  EXPECT_EQ(p.path, "bucket-b");
  // The test sets no icon or colour, so these are the wizard's defaults.
  EXPECT_EQ(p.icon, "drive");
  EXPECT_EQ(p.colour, "Teams purple");
  // An S3 drive is writable, unlike the Microsoft 365 profile, which is read-only.
  EXPECT_TRUE(!p.read_only && p.auto_mount && !p.manual_remount);
  loop_.RunAll();
  EXPECT_TRUE(links_.Called("start bucket-b"));
}


}  // namespace
}  // namespace velmora::app
