// The whole wizard in a running app: a Microsoft account, the fake Graph
// server on loopback, the drive sessions with our NFS server and
// velmora-attach; the new drive's folder is listed and read as people do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/accounts/testing/harness.h"
#include "app/sessions/real_ports.h"
#include "app/sessions/sessions.h"
#include "app/wizard/testing/fakes.h"
#include "app/wizard/wizard.h"
#include "graph/testing/fake_graph.h"
#include "mount/system.h"

namespace velmora::app {
namespace {

using graph::testing::FakeGraph;

// rclone as the sessions see it: every remote's token is the fake server's.
class TokenOnlyRclone : public sessions::RcloneTools {
 public:
  Error Check(const Context&, const std::string&) override { return Error::New("no rclone here"); }
  Result<rclone::Road> Road(const Context&) override { return Error::New("no rclone here"); }
  Result<std::shared_ptr<AttachedVolume>> Mount(const Context&, const std::string&, const mount::Options&) override {
    return Error::New("no rclone here");
  }
  Result<std::shared_ptr<VolumeServer>> Serve(const Context&, const std::string&, bool, const log::Logger&) override {
    return Error::New("no rclone here");
  }
  Result<sessions::RcEndpoint> Rc(const Context&) override { return Error::New("no rclone here"); }
  rclone::TokenFunc TokenSource(const std::string&) override {
    return [](const Context&) -> Result<std::string> { return std::string(FakeGraph::kToken); };
  }
  Result<rclone::Token> FreshToken(const Context&, const std::string&) override {
    rclone::Token t;
    t.access_token = FakeGraph::kToken;
    return t;
  }
};

TEST(WizardWalkTest, NewMicrosoftDriveIsMounted) {
  FakeGraph graph;
  graph.AddFolder("Projects");
  graph.AddFolder("Projects/Apollo");
  graph.AddFile("Projects/plan.txt", 4321);
  graph.AddFolder("Archive");
  testutil::TempDir home("velmora-wizard-home-");
  testutil::ScopedEnv home_env("HOME", home.Dir());

  config::Config cfg;
  cfg.integration = "nfs";
  config::Account ada;
  ada.id = "m1";
  ada.name = "Ada Lovelace";
  ada.email = "ada@contoso.example";
  ada.remote = "tsy-acct-1";
  ada.kind = "microsoft";
  cfg.accounts = {ada};
  testing::AppHarness h(cfg);
  sessions::Install(
      h.opts,
      [&](App&) {
        sessions::Ports p;
        p.volumes = sessions::SystemVolumes(
            std::make_shared<mount::LinuxSystem>(mount::LinuxSystem::Config{false, VELMORA_ATTACH_PROGRAM}));
        p.rclone = std::make_shared<TokenOnlyRclone>();
        p.locations = sessions::SystemLocations();
        p.graph_url = graph.BaseURL();
        return p;
      },
      [](App&) { return nullptr; });
  h.Start(h.opts.on_app);  // Start puts its own on_app in place, then calls this one

  std::shared_ptr<Wizard> w;
  testing::FakeWizardView view;
  ASSERT_TRUE(h.Ui([&] {
    w = std::make_shared<Wizard>(LinksFor(*h.app));
    w->SetView(&view);
  }));
  // The only account is chosen and its sites listed; Next goes to the folders.
  ASSERT_TRUE(h.Until([&] { return !view.sites.empty(); })) << view.status;
  ASSERT_TRUE(h.Ui([&] {
    w->NextStep();
    w->SelectSite(0);  // My OneDrive
  }));
  ASSERT_TRUE(h.Until([&] { return view.folders == std::vector<std::string>{"Projects", "Archive"}; }));
  ASSERT_TRUE(h.Ui([&] { w->EnterFolder(0); }));
  ASSERT_TRUE(h.Until([&] { return view.path_label == "/Projects"; }));
  ASSERT_TRUE(h.Ui([&] {
    w->NextStep();
    EXPECT_EQ(view.card, WizardCard::kName);
    EXPECT_EQ(view.label, "Projects");
    w->NextStep();  // Create drive
  }));
  EXPECT_TRUE(h.ui->WaitFor("page drives"));

  std::string dir;
  ASSERT_TRUE(h.Until([&] {
    std::lock_guard lk(h.app->mu);
    auto it = h.app->sess.find("Projects");
    if (it != h.app->sess.end()) dir = it->second.Dir();
    return !dir.empty();
  })) << [&] {
    std::lock_guard lk(h.app->mu);
    return h.app->last_err["Projects"];
  }();
  auto saved = h.Saved();
  ASSERT_EQ(saved.profiles.size(), 1u);
  EXPECT_EQ(saved.profiles[0].source, "My OneDrive \u203A OneDrive");
  EXPECT_EQ(saved.profiles[0].path, "Projects");
  EXPECT_TRUE(saved.profiles[0].read_only);

  // The mounted folder shows the chosen folder of the drive.
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/Apollo"));
  EXPECT_EQ(std::filesystem::file_size(dir + "/plan.txt"), 4321u);
  std::ifstream in(dir + "/plan.txt", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, graph.Content("Projects/plan.txt", 0, 4321));
  EXPECT_FALSE(std::ofstream(dir + "/new.txt").good());  // read-only
}

}  // namespace
}  // namespace velmora::app
