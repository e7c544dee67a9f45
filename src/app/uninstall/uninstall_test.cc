// The uninstall worker with a fake world, the dialog texts, and the Trash in a
// temporary home folder.
#include "app/uninstall/uninstall.h"

#include <sys/stat.h>
#include <time.h>

#include <set>

#include <gtest/gtest.h>

#include "app/uninstall/trash.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"

namespace velmora::app {
namespace {

class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::tzset();
    ASSERT_FALSE(files::MkdirAll(tmp_ / "home/.config/Velmora", 0755));
    ASSERT_FALSE(files::WriteFile(tmp_ / "home/.config/Velmora/config.json", "{}", 0600));
    ASSERT_FALSE(files::MkdirAll(tmp_ / "home/Library/Logs/Velmora", 0755));
    ASSERT_FALSE(files::WriteFile(tmp_ / "home/Library/Logs/Velmora/app.log", "x", 0600));
    ASSERT_FALSE(files::MkdirAll(tmp_ / "Apps/Velmora.app/Contents/MacOS", 0755));
  }
  void TearDown() override { ::tzset(); }

  UninstallEnv Env() {
    UninstallEnv e;
    e.log = log::Logger(logs_, log::Level::kDebug);
    e.stop_drives = [this](const Context& ctx) {
      calls_.push_back("stop drives");
      EXPECT_TRUE(ctx.Deadline().has_value()) << "the worker's own 120 s limit";
      return std::vector<config::Account>{{.id = "a1", .email = "ann@example.com", .remote = "tsy-a1"},
                                          {.id = "a2", .email = "bob@example.com", .remote = "tsy-a2"}};
    };
    e.tool_present = true;
    e.remove_locations = [this](const Context&) { return Fail("locations"); };
    e.delete_remote = [this](const Context&, const std::string& r) { return Fail("delete " + r); };
    e.list_remotes = [this](const Context&) -> Result<std::vector<std::string>> {
      calls_.push_back("list remotes");
      if (fail_.count("list remotes")) return Error::New("rclone is missing");
      return std::vector<std::string>{"tsy-auth", "photos", "tsy-acct-7", "tessa"};
    };
    e.set_login_item = [this](const Context&, bool on) { return Fail(on ? "login on" : "login off"); };
    e.set_service = [this](const Context&, bool on) { return Fail(on ? "service on" : "service off"); };
    e.settings_path = [this]() -> Result<std::string> { return tmp_ / "home/.config/Velmora/config.json"; };
    e.log_dir = [this]() -> Result<std::string> { return tmp_ / "home/Library/Logs/Velmora"; };
    e.home = [this]() -> Result<std::string> { return tmp_ / "home"; };
    e.bundle = tmp_ / "Apps/Velmora.app";
    e.trash = [this]() -> Result<std::string> { return tmp_ / "home/.local/share/Trash"; };
    e.now = [] { return *ParseRFC3339("2026-03-05T14:07:09Z"); };
    e.label = [this](const std::string& l) { labels_.push_back(l); };
    return e;
  }
  Error Fail(const std::string& call) {
    calls_.push_back(call);
    return fail_.count(call) ? Error::New(call + " failed") : Error();
  }

  testutil::TempDir tmp_{"velmora-uninstall-test-"};
  testutil::ScopedEnv tz_{"TZ", "UTC"};
  std::shared_ptr<log::MemoryWriter> logs_ = std::make_shared<log::MemoryWriter>();
  std::vector<std::string> calls_, labels_;
  std::set<std::string> fail_;
};

TEST_F(UninstallTest, EveryStepInOrder) {
  ASSERT_FALSE(files::MkdirAll(tmp_ / "home/Mounts/Demo", 0755));
  ASSERT_FALSE(files::WriteFile(tmp_ / "home/Mounts/stray.txt", "x", 0644));
  auto problems = Uninstall(Env());
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop drives", "locations", "delete tsy-a1", "delete tsy-a2",
                                               "list remotes", "delete tsy-auth", "delete tsy-acct-7", "login off",
                                               "service off"}))
      << "photos and tessa are not ours";
  EXPECT_EQ(labels_, (std::vector<std::string>{"Removing Finder Locations…", "Signing out…",
                                                "Removing the login item…", "Deleting settings and logs…",
                                                "Moving the app to the Trash…"}));
  EXPECT_FALSE(files::Exists(tmp_ / "home/.config/Velmora"));
  EXPECT_TRUE(files::Exists(tmp_ / "home/.config")) << "only the settings' own folder goes";
  EXPECT_FALSE(files::Exists(tmp_ / "home/Library/Logs/Velmora"));
  EXPECT_FALSE(files::Exists(tmp_ / "home/Mounts"));
  EXPECT_FALSE(files::Exists(tmp_ / "Apps/Velmora.app"));
  EXPECT_TRUE(files::IsDir(tmp_ / "home/.local/share/Trash/files/Velmora.app"));
  EXPECT_EQ(files::ReadFile(tmp_ / "home/.local/share/Trash/info/Velmora.app.trashinfo").value_or(""),
            "[Trash Info]\nPath=" + TrashInfoPath(tmp_ / "Apps/Velmora.app") +
                "\nDeletionDate=2026-03-05T14:07:09\n");
}

TEST_F(UninstallTest, EveryProblemIsListedAndTheStepsGoOn) {
  fail_ = {"locations", "delete tsy-a1", "delete tsy-a2", "delete tsy-auth", "delete tsy-acct-7", "login off",
           "service off"};
  UninstallEnv env = Env();
  env.log_dir = []() -> Result<std::string> { return Error::New("no home folder"); };  // passed over
  env.trash = []() -> Result<std::string> { return Error::New("home folder is not an absolute path: \"x\""); };
  auto problems = Uninstall(env);
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "locations: locations failed",
                          "sign out ann@example.com: delete tsy-a1 failed",
                          "sign out bob@example.com: delete tsy-a2 failed",
                          "remove remote tsy-auth: delete tsy-auth failed",
                          "remove remote tsy-acct-7: delete tsy-acct-7 failed",
                          "login item: login off failed",
                          "background service: service off failed",
                          "trash app: home folder is not an absolute path: \"x\"",
                      }));
  EXPECT_TRUE(files::Exists(tmp_ / "Apps/Velmora.app")) << "a bundle that cannot be moved stays";
  std::string text = logs_->Text();
  EXPECT_NE(text.find("level=WARN msg=\"uninstall: sign out ann@example.com\" err=\"delete tsy-a1 failed\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"uninstall: trash app\""), std::string::npos);

  EXPECT_TRUE(HasPrefix(UninstallResultText(problems),
                        "Velmora has been removed from this computer. Thanks for trying it.\n\n"
                        "Some steps did not complete:\nlocations: locations failed\nsign out "));
  EXPECT_TRUE(HasSuffix(UninstallResultText(problems), "\nbackground service: service off failed\ntrash app: "
                                                        "home folder is not an absolute path: \"x\""));
  EXPECT_EQ(UninstallResultText({}), "Velmora has been removed from this computer. Thanks for trying it.");
}

TEST_F(UninstallTest, WithoutTheToolOrABundle) {
  fail_ = {"list remotes"};
  UninstallEnv env = Env();
  env.tool_present = false;
  env.bundle = "";
  ASSERT_FALSE(files::MkdirAll(tmp_ / "home/Mounts/Busy/inside", 0755));
  ASSERT_FALSE(files::MkdirAll(tmp_ / "home/Mounts/Empty", 0755));
  auto problems = Uninstall(env);
  EXPECT_EQ(problems, std::vector<std::string>{}) << "a failing remote list is passed over";
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop drives", "delete tsy-a1", "delete tsy-a2", "list remotes"}));
  EXPECT_EQ(labels_, (std::vector<std::string>{"Signing out…", "Removing the login item…",
                                                "Deleting settings and logs…"}));
  EXPECT_TRUE(files::Exists(tmp_ / "Apps/Velmora.app"));
  EXPECT_TRUE(files::IsDir(tmp_ / "home/Mounts/Busy/inside")) << "a folder still in use stays, and Mounts with it";
  EXPECT_FALSE(files::Exists(tmp_ / "home/Mounts/Empty"));

  EXPECT_EQ(UninstallStepsText(false),
            "•  Remove every drive from Finder\n"
            "•  Sign out of all accounts (the saved sign-ins and keys are deleted; nothing in the cloud changes)\n"
            "•  Delete Velmora settings and logs\n"
            "•  Stop opening at login and remove the background service\n"
            "•  Quit\n");
  EXPECT_TRUE(HasSuffix(UninstallStepsText(true), "•  Move the Velmora app to the Trash and quit\n"));
}

TEST_F(UninstallTest, TrashNameClash) {
  std::string trash = tmp_ / "home/.local/share/Trash";
  const SysTime now = *ParseRFC3339("2026-03-05T14:07:09Z");
  ASSERT_FALSE(files::MkdirAll(tmp_ / "a/Velmora.app", 0755));
  ASSERT_FALSE(files::MkdirAll(tmp_ / "b/Velmora.app", 0755));
  ASSERT_FALSE(files::MkdirAll(tmp_ / "c/Velmora.app", 0755));
  auto first = MoveToTrash(tmp_ / "a/Velmora.app", trash, now);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, trash + "/files/Velmora.app");
  auto second = MoveToTrash(tmp_ / "b/Velmora.app/", trash, now);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, trash + "/files/Velmora.app 1772719629");
  EXPECT_TRUE(files::Exists(trash + "/info/Velmora.app 1772719629.trashinfo"));
  // Only a record left by someone else also counts as taken.
  ASSERT_FALSE(files::WriteFile(trash + "/info/Other.app.trashinfo", "x", 0600));
  ASSERT_FALSE(files::MkdirAll(tmp_ / "d/Other.app", 0755));
  auto other = MoveToTrash(tmp_ / "d/Other.app", trash, now);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, trash + "/files/Other.app 1772719629");

  // A failed move leaves the path where it was and no record behind.
  auto missing = MoveToTrash(tmp_ / "gone/Velmora 2.app", trash, now);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(files::Exists(trash + "/info/Velmora 2.app.trashinfo"));
  EXPECT_EQ(TrashInfoPath("/home/ann/My Apps/Vélmora.app"), "/home/ann/My%20Apps/V%C3%A9lmora.app");

  testutil::ScopedEnv data("XDG_DATA_HOME", "/data/x");
  EXPECT_EQ(UserTrash().value_or(""), "/data/x/Trash");
}

}  // namespace
}  // namespace velmora::app
