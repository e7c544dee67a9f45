// The custom-image cache, and the Drives page's logic in a running app: the
// demo drive, removing drives, the Drive settings' save and restart rules.
#include <gtest/gtest.h>

#include "app/accounts/testing/harness.h"
#include "app/drives/drives.h"
#include "app/shell/testing/fake_form.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"

using namespace velmora;
using namespace velmora::app;
using namespace velmora::app::testing;

namespace {

// A loader whose files the test sets up; counts its reads.
struct FakeFiles {
  std::map<std::string, bool> good;  // path: loads or not
  std::map<std::string, int> reads;
  // The loader keeps a pointer to this object, so the FakeFiles must outlive the cache that uses
  // it.
  IconCache::Loader Loader() {
    return [this](const std::string& path) -> Result<finder::IconFile> {
      // Counted before the outcome is known, so failed reads count too.
      reads[path]++;
      // A path the test never set is inserted as false by the lookup and therefore fails to load.
      if (!good[path]) return Error::New("image: unknown format");
      // The bytes carry the path, which lets a test tell whose image it got back.
      return finder::IconFile{"icns:" + path, image::Image(8, 8)};
    };
  }
};

// A recording DrivesView.
class FakeDrivesView : public DrivesView {
 public:
  // Keeps only the latest set of cards.
  void ShowDrives(const std::vector<DriveCard>& c) override { cards = c; }
  void EditDrive(const DriveEdit& e, std::function<void(const config::Profile&, std::shared_ptr<FormAnswer>)> s) override {
    edit = e;
    // Kept so that a test can press "Save" later by calling it with an edited profile and a form
    // of its own.
    save = std::move(s);
  }
  std::vector<DriveCard> cards;
  DriveEdit edit;
  std::function<void(const config::Profile&, std::shared_ptr<FormAnswer>)> save;
};

config::Profile Drive(std::string label, std::string backend = "graph") {
  config::Profile p = config::Default();
  p.label = std::move(label);
  p.backend = std::move(backend);
  return p;
}

}  // namespace

TEST(IconCache, HitMissNegativeAndForget) {
  AppMutex mu(LockId::kIcon);
  auto logs = std::make_shared<log::MemoryWriter>();
  FakeFiles files;
  files.good = {{"/i/a.png", true}, {"/i/bad.png", false}};
  IconCache cache(mu, log::Logger(logs, log::Level::kDebug), files.Loader());

  // An empty path is answered before the loader is reached, hence no reads at all.
  EXPECT_FALSE(cache.Load(""));
  EXPECT_TRUE(files.reads.empty());

  // The first Load reads the file; the two after it must not raise the count above 1.
  ASSERT_TRUE(cache.Load("/i/a.png"));
  EXPECT_EQ(cache.Load("/i/a.png")->icns, "icns:/i/a.png");
  EXPECT_EQ(files.reads["/i/a.png"], 1);  // read once, then served from the cache

  EXPECT_FALSE(cache.Load("/i/bad.png"));
  files.good["/i/bad.png"] = true;  // repaired on disk: still the glyph until chosen again
  EXPECT_FALSE(cache.Load("/i/bad.png"));
  EXPECT_EQ(files.reads["/i/bad.png"], 1);
  EXPECT_NE(logs->Text().find("msg=\"custom icon unusable; using the built-in one\" file=/i/bad.png "
                              "err=\"image: unknown format\""),
            std::string::npos)
      << logs->Text();
  // Only Forget lets the repaired file be seen, and it costs exactly one more read.
  cache.Forget("/i/bad.png");
  EXPECT_TRUE(cache.Load("/i/bad.png"));
  EXPECT_EQ(files.reads["/i/bad.png"], 2);

  // The card picture: the custom image when it loads, else the glyph.
  config::Profile p = Drive("D");
  p.icon_file = "/i/missing.png";
  // The loader knows nothing of this path, so the load fails and the built-in glyph is drawn at
  // the size asked for.
  branding::Picture glyph = ProfileImage(cache, p, Status::kOnline, 96);
  EXPECT_EQ(glyph.Width(), 96);
  auto icns = ProfileICNS(cache, p);
  ASSERT_TRUE(icns.ok());
  // ICNS data starts with the four letters "icns"; here they come from the real encoder, as the
  // fake loader gave no bytes.
  EXPECT_EQ(icns->substr(0, 4), "icns");
  p.icon_file = "/i/a.png";
  EXPECT_EQ(*ProfileICNS(cache, p), "icns:/i/a.png");
}

namespace {

// Runs a Drives object inside an app harness, with links that write down their calls instead of
// mounting anything. A test calls Start first, acts through Ui, and waits with UntilCall for what
// happens in tasks.
class DrivesTest : public ::testing::Test {
 protected:
  void Start(config::Config cfg) {
    h_ = std::make_unique<AppHarness>(std::move(cfg));
    // The links left unset, such as host and ensure_provider_ready, exercise the paths that do
    // without them.
    DriveLinks links;
    links.start_session = [this](const config::Profile& p, bool quiet) { Note("start " + p.label, quiet); };
    links.remount = [this](const config::Profile& p, bool quiet) { Note("remount " + p.label, quiet); };
    links.stop_session_by_label = [this](const std::string& l, bool forget) {
      Note("stop " + l + (forget ? " forget" : ""), false);
    };
    // Deletion always fails here, so a test can see that removing the drive carries on regardless.
    links.delete_remote = [this](const Context&, const std::string& r) -> Error {
      Note("delete " + r, false);
      return Error::New("rclone config delete: exit status 1: not found");
    };
    links.refresh_accounts = [this] { Note("refresh accounts", false); };
    links.location_dir = [](const std::string& l) { return "/loc/" + l; };
    // Drives needs the App, so it is made in the harness's callback; the view is connected
    // afterwards on the UI side.
    h_->Start([this, links](App& a) { drives_ = std::make_shared<Drives>(a, links, files_.Loader()); });
    ASSERT_TRUE(h_->Ui([this] { drives_->SetView(&view_); }));
  }
  void Note(std::string what, bool quiet) {
    // Links are called from the app's tasks while the test reads the list, so both sides take this
    // lock.
    std::lock_guard lk(mu_);
    calls_.push_back(what + (quiet ? " quiet" : ""));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The list is never cleared: a call that was already recorded earlier satisfies the wait at
  // once.
  bool UntilCall(const std::string& c) {
    return h_->Until([&] {
      auto v = Calls();
      return std::find(v.begin(), v.end(), c) != v.end();
    });
  }
  void Ui(std::function<void()> f) { ASSERT_TRUE(h_->Ui(std::move(f))); }
  // Puts a session in the table without mounting anything, which is enough for ApplySettings to
  // treat the label as live. The recording stop link does not take it out again.
  void MakeLive(const std::string& label) {
    Ui([&] {
      std::lock_guard lk(h_->app->mu);
      Session s;
      s.profile = Drive(label);
      h_->app->sess[label] = s;
    });
  }

  // HOME points into a temporary folder, so "~/Mounts" in these tests never touches the user's
  // own. The folder is declared before the variable that uses its path.
  testutil::TempDir home_{"velmora-drives-home-"};
  testutil::ScopedEnv home_env_{"HOME", home_.Dir()};
  FakeFiles files_;
  FakeDrivesView view_;
  std::shared_ptr<Drives> drives_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::unique_ptr<AppHarness> h_;  // last: the app ends before what its tasks touch
};

}  // namespace

TEST_F(DrivesTest, DemoDriveOnceAndTheCards) {
  Start({});
  // SetView has already refreshed the page, with no profiles to show.
  Ui([&] { EXPECT_TRUE(view_.cards.empty()); });
  Ui([&] { drives_->AddDemo(); });
  // The start runs in a task after the settings are stored, so once it is recorded the saved
  // profile can be checked.
  ASSERT_TRUE(UntilCall("start Demo Drive"));
  config::Config saved = h_->Saved();
  ASSERT_EQ(saved.profiles.size(), 1u);
  EXPECT_EQ(saved.profiles[0].backend, "demo");
  EXPECT_EQ(saved.profiles[0].colour, "Teams purple");
  // The second try stops at the label check: an error is shown and the profile count stays at 1.
  Ui([&] { drives_->AddDemo(); });
  EXPECT_TRUE(h_->ui->Has("error the demo drive already exists"));
  EXPECT_EQ(h_->Saved().profiles.size(), 1u);

  auto cards = drives_->Cards();
  ASSERT_EQ(cards.size(), 1u);
  // The recorded start made no session, so the card still shows the drive as not mounted.
  EXPECT_EQ(cards[0].row.state, "Not mounted");
  EXPECT_EQ(cards[0].row.source, "demo (in-memory)");
  EXPECT_EQ(cards[0].picture.Width(), kCardPicture);
}

TEST_F(DrivesTest, UnmountAndForgetBothRemoveTheDrive) {
  config::Config cfg;
  // An rclone drive with a remote and no account is the one kind whose remote is deleted with it.
  config::Profile own = Drive("Photos", "rclone");
  own.remote = "gd";
  cfg.profiles = {Drive("Team"), own};
  Start(cfg);
  MakeLive("Team");
  Ui([&] {
    std::lock_guard lk(h_->app->mu);
    // Leftovers of earlier failures, which removing the drive has to clear from both tables.
    h_->app->last_err["Photos"] = "x";
    h_->app->failures["Photos"] = 2;
  });
  Ui([&] { drives_->Forget(h_->Saved().profiles[0]); });  // "Unmount" on the live one
  // Refreshing the accounts is the last step of a removal, so waiting for it means the profile is
  // gone as well.
  ASSERT_TRUE(UntilCall("refresh accounts"));
  // Stopping comes first, and with forget set because the drive goes for good.
  EXPECT_EQ(Calls()[0], "stop Team forget");
  Ui([&] { drives_->Forget(own); });
  ASSERT_TRUE(h_->Until([&] { return h_->Saved().profiles.empty(); }));
  // Its own remote goes too; a failed deletion is only logged.
  EXPECT_TRUE(UntilCall("delete gd"));
  EXPECT_NE(h_->logs->Text().find("msg=\"remove remote\" err=\"rclone config delete: exit status 1: not found\""),
            std::string::npos);
  Ui([&] {
    std::lock_guard lk(h_->app->mu);
    EXPECT_TRUE(h_->app->last_err.empty());
    EXPECT_TRUE(h_->app->failures.empty());
  });
}

TEST_F(DrivesTest, SavingSettings) {
  config::Config cfg;
  cfg.accounts = {{.id = "u1", .name = "Ada", .email = "ada@x.com", .remote = "tsy-acct-1"}};
  config::Profile team = Drive("Team");
  team.account = "u1";
  team.source = "Contoso";
  team.path = "Docs";
  cfg.profiles = {team, Drive("Other")};
  Start(cfg);
  MakeLive("Team");
  Ui([&] { drives_->OpenSettings(team); });
  ASSERT_TRUE(view_.save);
  // Cut at the last line break, this leaves the account and source lines; the mount point after it
  // depends on the temporary home, so only its end is compared.
  EXPECT_EQ(view_.edit.details.substr(0, view_.edit.details.rfind('\n')), "ada@x.com\nContoso \u203a /Docs");
  EXPECT_TRUE(view_.edit.details.ends_with("/Mounts/Team"));
  EXPECT_TRUE(view_.edit.read_only_row);

  // Another drive's name in another case: refused beside the name, the dialog stays open, nothing changes.
  auto dialog = std::make_shared<FakeForm>();
  config::Profile edited = team;
  edited.label = "OTHER";
  Ui([&] { view_.save(edited, dialog); });
  EXPECT_EQ(dialog->Lines(), std::vector<std::string>{"problem Name: a drive named \"Other\" already exists"});
  EXPECT_EQ(h_->Saved().profiles[0].label, "Team");

  // A new colour of a live drive: the dialog closes, stored, restarted quietly.
  edited = team;
  edited.colour = "Red";
  // A changed picture restarts a live drive while Finder icons are shown; with the label unchanged
  // the new mount is quiet.
  Ui([&] { view_.save(edited, dialog); });
  EXPECT_EQ(dialog->Last(), "closed");
  ASSERT_TRUE(UntilCall("remount Team quiet"));
  EXPECT_EQ(h_->Saved().profiles[0].colour, "Red");

  // Renamed: the old Location is forgotten, the new one mounted not quietly;
  // the old name's empty mount folder goes.
  ASSERT_FALSE(files::MkdirAll(home_ / "Mounts/Team", 0700));
  config::Profile renamed = edited;
  renamed.label = "Team 2";
  Ui([&] { view_.save(renamed, std::make_shared<FakeForm>()); });
  // The remount is the last step of the restart task, so the stop and the folder's removal are
  // over once it is seen.
  ASSERT_TRUE(UntilCall("remount Team 2"));
  std::vector<std::string> calls = Calls();
  // The colour change above recorded a plain "stop Team"; only the rename adds "forget".
  EXPECT_NE(std::find(calls.begin(), calls.end(), "stop Team forget"), calls.end());
  EXPECT_EQ(h_->Saved().profiles[0].label, "Team 2");
  EXPECT_FALSE(files::Exists(home_ / "Mounts/Team")) << "the old name's mount folder stays";

  // Not live, renamed again: the folder goes at once; one the user filled stays.
  ASSERT_FALSE(files::MkdirAll(home_ / "Mounts/Team 2", 0700));
  ASSERT_FALSE(files::WriteFile(home_ / "Mounts/Team 2/mine.txt", "x", 0600));
  ASSERT_FALSE(files::MkdirAll(home_ / "Mounts/Other", 0700));
  config::Profile other = Drive("Other"), other2 = other;
  other2.label = "Other 2";
  // "Other" has no session, so no task is started and the folder is gone when ApplySettings
  // returns.
  Ui([&] { drives_->ApplySettings(other, other2); });
  EXPECT_FALSE(files::Exists(home_ / "Mounts/Other"));
  config::Profile team3 = renamed;
  team3.label = "Team 3";
  // The session table still holds only "Team", so "Team 2" counts as not live and its folder is
  // tried at once; rmdir refuses because mine.txt is in it.
  Ui([&] { drives_->ApplySettings(renamed, team3); });
  EXPECT_TRUE(files::Exists(home_ / "Mounts/Team 2/mine.txt"));

  // An unusable image: the error names the file.
  EXPECT_EQ(drives_->ChooseImage("/pics/bad.png").message(), "bad.png is not a usable .icns or .png image");
  // ChooseImage drops the cached entry before loading, and an empty error means the image can be
  // used.
  files_.good["/pics/ok.png"] = true;
  EXPECT_FALSE(drives_->ChooseImage("/pics/ok.png"));
}
