// Sessions with the real pieces: the demo drive and a Graph drive (against
// the fake Graph server) served by our NFS server and attached through FUSE
// by velmora-attach; the watchdog notices `fusermount3 -u` of one and mounts
// it again; quitting the app leaves nothing mounted.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/sessions/real_ports.h"
#include "app/sessions/state.h"
#include "app/sessions/testing/harness.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "graph/testing/fake_graph.h"
#include "mount/mount.h"
#include "mount/testing/fuse_test.h"
#include "rclone/program.h"
#include "base/testing/temp_dir.h"
#include "rclone/serve.h"

using namespace velmora;
using namespace velmora::app;
using namespace velmora::app::sessions;
using namespace velmora::app::sessions::testing;
using namespace std::chrono_literals;
using graph::testing::FakeGraph;

namespace {

using mount::testing::ListNames;

// Runs the drives on a real FUSE mount while time comes from the harness's clock, so the
// watchdog's periods pass only when a test advances it.
class SessionsAttachTest : public mount::testing::FuseTest {
 protected:
  SessionsAttachTest() : FuseTest("velmora-sessions-e2e.") {}

  void SetUp() override {
    FuseTest::SetUp();
    // These are the folders Drive gives to "Demo" and "Team". They carry no process id, unlike the
    // labels.
    detach_ = {base_ + "/Demo", base_ + "/Team"};
  }

  config::Profile Drive(const std::string& name, const std::string& backend) {
    config::Profile p = config::Default();
    // A label of this process only: the stale-registration clean-up looks
    // for processes of the label machine-wide.
    p.label = name + std::to_string(::getpid());
    p.backend = backend;
    p.mount_dir = base_ + "/" + name;
    // The tests never ask for a mount themselves; they start the app and wait for the drives to
    // appear.
    p.auto_mount = true;
    if (backend == "graph") {
      p.account = "ms";
      p.drive_id = FakeGraph::kDriveID;
    }
    return p;
  }
};

TEST_F(SessionsAttachTest, DemoAndGraphDrivesMountAndComeBackAfterAnUnmountBehindTheAppsBack) {
  FakeGraph graph;
  graph.AddSampleDrive();
  config::Config c;
  c.integration = "nfs";
  // The id must equal the `account` that Drive sets on graph profiles, or the drive would have no
  // account to sign in with.
  c.accounts.push_back({.id = "ms", .name = "Ada", .remote = "tsy-acct-1"});
  config::Profile demo = Drive("Demo", "demo"), team = Drive("Team", "graph");
  c.profiles = {demo, team};

  Harness h(c);
  // The server address, token, volumes and sidebar are all put in place before Start, as the
  // drives begin to mount from there.
  h.graph_url = graph.BaseURL();
  h.rclone->token_value = FakeGraph::kToken;
  h.real_volumes =
      SystemVolumes(std::make_shared<mount::LinuxSystem>(mount::LinuxSystem::Config{false, VELMORA_ATTACH_PROGRAM}));
  // The file manager's sidebar: the user's own bookmark stays put.
  const std::string bookmarks = base_ + "/config/gtk-3.0/bookmarks";
  // An Error reads as true when something failed, hence ASSERT_FALSE around calls that must
  // succeed.
  ASSERT_FALSE(files::MkdirAll(base_ + "/config/gtk-3.0", 0700));
  ASSERT_FALSE(files::WriteFile(bookmarks, "file:///home/ann/Music Music\n", 0600));
  h.sidebar = std::make_shared<provider::platform::FileSidebar>(bookmarks, "");
  // The exact line expected in the bookmarks file: the folder's URI, a blank, the label and a line
  // end.
  const std::string demo_mark = provider::platform::FileURI(demo.mount_dir) + " " + demo.label + "\n";
  const std::string team_mark = provider::platform::FileURI(team.mount_dir) + " " + team.label + "\n";
  auto marks = [&] { return files::ReadFile(bookmarks).value_or(""); };
  h.Start(true);

  // This is the app's own view of the drive. IsMountPoint asks the system separately, so the test
  // notices when the two disagree.
  auto live = [&](const config::Profile& p) {
    auto st = StatusOf(*h.app, p.label);
    return st && st->state == DriveState::kVolume;
  };
  ASSERT_TRUE(Harness::Eventually([&] { return live(demo) && live(team); })) << h.logs->Text();
  EXPECT_TRUE(Harness::Eventually([&] {
    std::string m = marks();
    return m.find(demo_mark) != std::string::npos && m.find(team_mark) != std::string::npos;
  })) << marks();
  // The user's line must still be first and unchanged after both drives have added theirs.
  EXPECT_TRUE(HasPrefix(marks(), "file:///home/ann/Music Music\n"));
  EXPECT_TRUE(mount::IsMountPoint(demo.mount_dir));
  EXPECT_TRUE(mount::IsMountPoint(team.mount_dir));
  EXPECT_FALSE(ListNames(demo.mount_dir).empty());
  std::set<std::string> team_root = ListNames(team.mount_dir);
  EXPECT_TRUE(team_root.count(".VolumeIcon.icns"));
  EXPECT_GT(team_root.size(), 2u);

  // Unmounted behind the app's back: the next tick sees it, the one after mounts it again.
  ASSERT_FALSE(process::Run(Context::Background(), {"fusermount3", "-u", demo.mount_dir}));
  // The watchdog has to be asleep on the clock before it is advanced; a sleep begun afterwards
  // would count from the later time and this tick would be missed.
  ASSERT_TRUE(h.clock->WaitForSleepers(1, kWatchPeriod));
  h.clock->Advance(kWatchPeriod);
  ASSERT_TRUE(Harness::Eventually([&] { return !live(demo); }));
  // Losing one drive must leave the other's session alone.
  EXPECT_TRUE(live(team));
  EXPECT_TRUE(Harness::Eventually([&] { return marks().find(demo_mark) == std::string::npos; }))
      << "a drive that went leaves the sidebar: " << marks();
  EXPECT_NE(marks().find(team_mark), std::string::npos);
  // The first tick only marked the drive as gone. Waiting for the watchdog to sleep again makes
  // the next advance a second, separate tick, the one that mounts.
  ASSERT_TRUE(h.clock->WaitForSleepers(1, kWatchPeriod));
  h.clock->Advance(kWatchPeriod);
  ASSERT_TRUE(Harness::Eventually([&] { return live(demo); })) << h.logs->Text();
  EXPECT_TRUE(mount::IsMountPoint(demo.mount_dir));
  EXPECT_FALSE(ListNames(demo.mount_dir).empty());
  EXPECT_TRUE(h.Logged("drive disappeared"));
  EXPECT_TRUE(h.Logged("re-mounting automatically"));

  EXPECT_TRUE(Harness::Eventually([&] { return marks().find(demo_mark) != std::string::npos; }))
      << "back in the sidebar once mounted again";

  // The checks after Quit do not poll, so unmounting and removing the bookmarks must be finished
  // when it returns.
  h.Quit();
  EXPECT_FALSE(mount::IsMountPoint(demo.mount_dir));
  EXPECT_FALSE(mount::IsMountPoint(team.mount_dir));
  EXPECT_EQ(marks(), "file:///home/ann/Music Music\n") << "every drive's bookmark goes with it";
}

// The rclone road with the installed rclone (Debian 12's 1.60 has no NFS
// server: rclone mounts the remote itself): a written file reaches the
// remote's folder, the watchdog notices `fusermount3 -u` and mounts it
// again, and quitting leaves nothing mounted or running.
TEST_F(SessionsAttachTest, RcloneDriveIsAWritableVolumeThatComesBackAndGoesAtQuit) {
  if (!rclone::Path().ok()) GTEST_SKIP() << "rclone is not installed";
  // Both variables are set before the harness is created and, being declared earlier, outlive it,
  // so the rclone it starts uses this test's configuration and cache and not the user's.
  testutil::ScopedEnv conf("RCLONE_CONFIG", base_ + "/rclone.conf");
  testutil::ScopedEnv cache("RCLONE_CACHE_DIR", base_ + "/cache");
  const std::string tree = base_ + "/tree";
  std::filesystem::create_directories(tree + "/docs");
  ASSERT_FALSE(files::WriteFile(tree + "/docs/a.txt", "alpha\n", 0644));
  config::Profile p = Drive("Docs", "rclone");
  // The leading colon names rclone's local backend directly, so no remote has to be defined in the
  // configuration file.
  p.remote = ":local";
  p.path = tree;
  // SetUp lists only the Demo and Team folders, so this one is added here.
  detach_.push_back(p.mount_dir);
  config::Config c;
  c.integration = "nfs";
  c.profiles = {p};

  Harness h(c);
  h.real_rclone = [](App& a) { return SystemRclone(a); };
  h.real_volumes = SystemVolumes();
  h.Start(true);
  auto live = [&] {
    auto st = StatusOf(*h.app, p.label);
    return st && st->state == DriveState::kVolume;
  };
  ASSERT_TRUE(Harness::Eventually(live)) << h.logs->Text();
  EXPECT_TRUE(mount::IsMountPoint(p.mount_dir));
  EXPECT_EQ(ListNames(p.mount_dir + "/docs"), (std::set<std::string>{"a.txt"}));
  {
    // The inner block closes the stream, and with it the file, before the remote's folder is
    // polled. The copy may arrive there some time after the close, hence Eventually.
    std::ofstream out(p.mount_dir + "/docs/b.txt");
    out << "bravo\n";
  }
  EXPECT_TRUE(Harness::Eventually([&] { return files::ReadFile(tree + "/docs/b.txt").value_or("") == "bravo\n"; }));

  ASSERT_FALSE(process::Run(Context::Background(), {"fusermount3", "-u", p.mount_dir}));
  ASSERT_TRUE(h.clock->WaitForSleepers(1, kWatchPeriod));
  h.clock->Advance(kWatchPeriod);
  ASSERT_TRUE(Harness::Eventually([&] { return !live(); }));
  ASSERT_TRUE(h.clock->WaitForSleepers(1, kWatchPeriod));
  h.clock->Advance(kWatchPeriod);
  ASSERT_TRUE(Harness::Eventually(live)) << h.logs->Text();
  EXPECT_TRUE(mount::IsMountPoint(p.mount_dir));
  // Listing b.txt after the second mount shows that it comes from the remote's folder and not from
  // the mount that was lost.
  EXPECT_EQ(ListNames(p.mount_dir + "/docs"), (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(h.Logged("drive disappeared"));
  EXPECT_TRUE(h.Logged("re-mounting automatically"));

  h.Quit();
  EXPECT_FALSE(mount::IsMountPoint(p.mount_dir));
  // pgrep reports failure when nothing matches, which is the result wanted here, so its Error is
  // dropped and the empty output decides. The pattern contains this test's own folder, so other
  // rclone processes on the machine do not count.
  process::Output out;
  (void)process::Run(Context::Background(), {"pgrep", "-f", "rclone mount :local:" + tree}, &out);
  EXPECT_EQ(out.output, "");
}

}  // namespace
