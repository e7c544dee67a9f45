// The client against the real `rclone rcd`, started on loopback with a
// credential in its environment and a local alias remote.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "extension/rclone/rclone.h"
#include "rclone/rc.h"

using namespace velmora;
using namespace velmora::extension;

namespace {

// Each test gets its own file tree, daemon, gate and cache, so no listing carries over from one
// test to the next. The client reaches the tree through the alias remote "tree:".
class RcloneDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [path, contents] : files_) {
      ASSERT_FALSE(files::MkdirAll(files::Dir(tree_ / path), 0755));
      ASSERT_FALSE(files::WriteFile(tree_ / path, contents, 0644));
    }
    // The alias points at the temporary tree, so "tree:Docs" in rclone is the folder Docs there.
    ASSERT_FALSE(files::WriteFile(dir_ / "rclone.conf", "[tree]\ntype = alias\nremote = " + tree_.Dir() + "\n", 0600));
    auto rc = ::velmora::rclone::StartRC(Context::Background(), log_);
    // A failure here ends SetUp with rc_ still null; TearDown runs all the same, which is why it
    // tests rc_ first.
    ASSERT_TRUE(rc) << rc.error().message();
    rc_ = *rc;
  }
  void TearDown() override {
    if (rc_) {
      EXPECT_FALSE(rc_->Stop());
    }
  }
  // An empty auth stands for the daemon's own credential. The client gets no Reread, so it keeps
  // this endpoint and a refused connection fails without another attempt.
  Rclone Client(std::string fs, std::string auth = {}) {
    RcloneRuntime rt;
    rt.gate = &gate_;
    rt.cache = &cache_;
    rt.log = [this](std::string_view line) { log_.Info(line); };
    // Goes through the real check, so the address the daemon reports must itself pass as loopback
    // http.
    auto ep = CheckEndpoint(rc_->url, auth.empty() ? rc_->Auth() : auth);
    EXPECT_TRUE(ep) << ep.error().message();
    return Rclone(std::move(fs), ep.value_or(RcloneEndpoint{}), nullptr, rt);
  }

  // The names hold characters with a meaning in URLs or in the file server's bracket syntax: "#",
  // "%", "+", "[" and "]". Each file has its own contents, so a mix-up of two files would show.
  const std::map<std::string, std::string> files_ = {
      {"Docs/My File.txt", "my file"},  {"h#sh.txt", "hash"},          {"100% real.txt", "percent"},
      {"[draft] plan.txt", "bracket"},  {"a+b=c.txt", "plus"},         {"Straße ü.txt", "non-ascii"},
      {"we]ird/inner file.txt", "inner"}, {"we]ird/sub/deep #2.txt", "deep"},
  };
  testutil::TempDir dir_{"velmora-extrc-"};
  testutil::TempDir tree_{"velmora-extrc-tree-"};
  // Set while the fixture is constructed, before SetUp starts the daemon. dir_ must stay declared
  // above, since its path is used here.
  testutil::ScopedEnv config_{"RCLONE_CONFIG", dir_ / "rclone.conf"};
  testutil::ScopedEnv cache_dir_{"RCLONE_CACHE_DIR", dir_ / "cache"};
  std::shared_ptr<log::MemoryWriter> mem_ = std::make_shared<log::MemoryWriter>();
  // Writes to memory at debug level, so a test can search the text logged by both the daemon's
  // start and the client.
  log::Logger log_{mem_, log::Level::kDebug};
  std::shared_ptr<::velmora::rclone::RC> rc_;
  AsyncGate gate_{3};
  ListingCache cache_;
};

TEST_F(RcloneDaemonTest, ListStatAndFetchAwkwardNames) {
  auto c = Client("tree:");
  auto root = c.List(Context::Background(), "");
  ASSERT_TRUE(root) << root.error().message();
  std::set<std::string> names;
  // The slash marks folders, so the comparison below checks is_dir along with the names; a set
  // makes the daemon's order irrelevant.
  for (const auto& e : *root) names.insert(e.name + (e.is_dir ? "/" : ""));
  EXPECT_EQ(names, (std::set<std::string>{"Docs/", "h#sh.txt", "100% real.txt", "[draft] plan.txt", "a+b=c.txt",
                                          "Straße ü.txt", "we]ird/"}));

  testutil::TempDir out;
  for (const auto& [path, contents] : files_) {
    // Files under this folder are left to the next test, which puts the folder into fs.
    if (path.rfind("we]ird/", 0) == 0) continue;
    // For files at the root this is answered from the listing cached above; "Docs/My File.txt"
    // needs a listing of Docs first.
    auto entry = c.Stat(Context::Background(), path);
    ASSERT_TRUE(entry) << path << ": " << entry.error().message();
    ASSERT_TRUE(*entry) << path;
    EXPECT_EQ((*entry)->path, path);
    EXPECT_EQ((*entry)->size, static_cast<int64_t>(contents.size()));
    EXPECT_TRUE(ParseRcloneDate((*entry)->mod_time)) << (*entry)->mod_time.value_or("<none>");
    auto file = c.Download(Context::Background(), (*entry)->path, out.Dir());
    ASSERT_TRUE(file) << path << ": " << file.error().message();
    EXPECT_EQ(files::ReadFile(*file).value_or("<unreadable>"), contents) << path;
  }

  // Not there: the parent's listing lacks it, or the parent is missing too.
  auto none = c.Stat(Context::Background(), "Docs/nothing.txt");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  // Listing "No Folder" fails, so Stat goes on to ask operations/stat, which reports no item.
  auto deeper = c.Stat(Context::Background(), "No Folder/nothing.txt");
  ASSERT_TRUE(deeper) << deeper.error().message();
  EXPECT_FALSE(*deeper);
  // The failed listing was not cached, so this asks the daemon again and shows its 404.
  auto no_folder = c.List(Context::Background(), "No Folder");
  ASSERT_FALSE(no_folder);
  ASSERT_NE(As<RcloneError>(no_folder.error()), nullptr);
  EXPECT_EQ(As<RcloneError>(no_folder.error())->status, 404);
}

// The bracket is now in fs itself. DownloadPath must yield "[tree:]/we]ird/inner file.txt" before
// escaping; inside the brackets, the "]" of the folder would end them early.
TEST_F(RcloneDaemonTest, FolderWithAClosingBracket) {
  auto c = Client("tree:we]ird");
  auto root = c.List(Context::Background(), "");
  ASSERT_TRUE(root) << root.error().message();
  // The file "inner file.txt" and the folder "sub"; the listing does not descend into sub.
  ASSERT_EQ(root->size(), 2u);
  testutil::TempDir out;
  for (const char* path : {"inner file.txt", "sub/deep #2.txt"}) {
    auto entry = c.Stat(Context::Background(), path);
    ASSERT_TRUE(entry && *entry) << path;
    auto file = c.Download(Context::Background(), (*entry)->path, out.Dir());
    ASSERT_TRUE(file) << path << ": " << file.error().message();
    EXPECT_EQ(files::ReadFile(*file).value_or(""), files_.at(std::string("we]ird/") + path));
  }
}

TEST_F(RcloneDaemonTest, WrongCredentialRefused) {
  // Passes the alphabet test of CheckEndpoint, so the refusal comes from the daemon and not from
  // the client.
  auto c = Client("tree:", "dmVsbW9yYXJjZDp3cm9uZw==");
  auto list = c.List(Context::Background(), "");
  ASSERT_FALSE(list);
  ASSERT_NE(As<RcloneError>(list.error()), nullptr);
  EXPECT_EQ(As<RcloneError>(list.error())->status, 401);
  testutil::TempDir out;
  auto file = c.Download(Context::Background(), "h#sh.txt", out.Dir());
  ASSERT_FALSE(file);
  // The text after the status is the client's fixed one, since Download does not keep the body of
  // a refused request.
  EXPECT_EQ(file.error().message(), "rclone rc: 401: download failed");

  // The right credential reaches neither the log nor an error text.
  auto good = Client("tree:");
  auto missing = good.List(Context::Background(), "No Folder");
  ASSERT_FALSE(missing);
  // Covers the log and the errors of both clients; the failing text is printed to show where the
  // credential turned up.
  for (const std::string& text : {mem_->Text(), missing.error().message(), list.error().message()})
    EXPECT_EQ(text.find(rc_->Auth()), std::string::npos) << text;
}

}  // namespace
