// Google Drive and S3 drives through the host: listings, item lookups and
// fetches answered from the rclone daemon (a stand-in, and the real `rclone rcd`).
#include "extension/rclone_backend.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "extension/rclone/testing/fake_daemon.h"
#include "fileprovider/errors.h"
#include "fileprovider/identifiers.h"
#include "net/socket.h"
#include "providerhost/testing/host_fixture.h"
#include "rclone/rc.h"

namespace velmora::extension {
namespace {

using fileprovider::Bridge;
using fileprovider::kRootContainer;
using providerhost::testing::HostFixture;
using testing::FakeDaemon;

// Etags carry this text unchanged, while the modification date is parsed from it.
constexpr char kMod[] = "2024-05-01T10:20:30.123456789Z";

// The host with rclone drives served through the client, its own cache and
// gate, and retries that do not wait.
class RcloneDriveTest : public ::testing::Test {
 protected:
  RcloneDriveTest() : fixture_(MakeOptions()) {}
  Options MakeOptions() {
    Options o;
    // The lambda only stores `this` while fixture_ is being built; it uses the gate and the cache
    // later, when a request needs a backend.
    o.rclone = [this](const Extension& ext, const DriveConfig& cfg) {
      RcloneRuntime rt;
      rt.gate = &gate_;
      rt.cache = &cache_;
      // Retries go on at once, so a test of a failure does not wait.
      rt.sleep = [](const Context&, Duration) {};
      return RcloneBackend::Make(ext, cfg, rt);
    };
    return o;
  }
  // Writes the descriptor of the one domain these tests use. An absent argument leaves its member
  // out of the JSON, and a second call replaces the descriptor, which the next request reads.
  void WriteDrive(std::optional<std::string> fs, std::optional<std::string> url, std::optional<std::string> auth) {
    json::Value v = json::Value::object();
    v["path"] = "";
    v["label"] = "Drive G";
    v["backend"] = "rclone";
    if (fs) v["fs"] = *fs;
    if (url) v["rc_url"] = *url;
    if (auth) v["rc_auth"] = *auth;
    fixture_.WriteDescriptor("team-files", json::Marshal(v));
  }

  // The gate and the cache stand before fixture_ because the host's backends hold pointers to
  // them: members are destroyed in reverse order, so both outlive the host.
  AsyncGate gate_{3};
  ListingCache cache_;
  HostFixture fixture_;
  FakeDaemon daemon_;
};

TEST_F(RcloneDriveTest, ListsLooksUpAndFetches) {
  daemon_.AddFolder("", {{"Sub", "Sub", -1, kMod, true}, {"a.txt", "a.txt", 12, kMod, false}});
  // The listing states 999 bytes; the file served holds 5.
  daemon_.AddFolder("Sub", {{"Sub/b c.txt", "b c.txt", 999, std::nullopt, false}});
  // The daemon serves a file under its fs in square brackets, percent-encoded: this is
  // "/[gd:]/Docs/Sub/b c.txt", with the drive's folder Docs between the remote and the item's
  // path.
  daemon_.AddFile("/%5Bgd:%5D/Docs/Sub/b%20c.txt", "hello");
  WriteDrive("gd:Docs", daemon_.URL(), daemon_.Endpoint().auth);
  providerhost::Host& h = *fixture_.host;

  auto root = h.ListPage("team-files", kRootContainer);
  ASSERT_TRUE(root) << root.error().message();
  ASSERT_FALSE(root->error) << root->error.message();
  ASSERT_EQ(root->items.size(), 2u);
  const auto& sub = *root->items[0];
  EXPECT_EQ(sub.Identifier(), "Sub");
  EXPECT_EQ(sub.Parent(), kRootContainer);
  EXPECT_FALSE(sub.DocumentSize()) << "a folder has no size";
  // The folder's size of -1 is hidden from DocumentSize but stays in the etag, which therefore
  // starts with "-1-".
  EXPECT_EQ(sub.ItemVersion().content, "-1-" + std::string(kMod));
  const auto& a = *root->items[1];
  EXPECT_EQ(a.DocumentSize(), 12);
  EXPECT_EQ(a.ItemVersion().content, "12-" + std::string(kMod));
  EXPECT_TRUE(a.ContentModificationDate());
  EXPECT_FALSE(root->next) << "an rclone folder is one page";
  EXPECT_EQ(daemon_.Calls()[0].remote, "") << "the root container is the fs's root";

  auto inner = h.ListPage("team-files", "Sub");
  ASSERT_TRUE(inner && !inner->error);
  ASSERT_EQ(inner->items.size(), 1u);
  EXPECT_EQ(inner->items[0]->Parent(), "Sub");
  // This entry has no ModTime, so its etag ends after the hyphen.
  EXPECT_EQ(inner->items[0]->ItemVersion().content, "999-");

  auto item = h.Item("team-files", "Sub/b c.txt");
  ASSERT_TRUE(item);
  ASSERT_TRUE(item->answer.item) << item->answer.error.message();
  EXPECT_EQ(item->answer.item->Filename(), "b c.txt");
  // The two calls are the listings of the root and of Sub. A third would mean that the lookup had
  // gone to the daemon.
  EXPECT_EQ(daemon_.Calls().size(), 2u) << "the lookup was answered from the cached listing";

  auto fetched = h.Fetch("team-files", "Sub/b c.txt");
  ASSERT_TRUE(fetched);
  ASSERT_FALSE(fetched->answer.error) << fetched->answer.error.message();
  EXPECT_EQ(files::Dir(fetched->answer.path), fixture_.ManagerDir());
  EXPECT_EQ(files::ReadFile(fetched->answer.path).value_or(""), "hello");
  EXPECT_EQ(fetched->answer.item->DocumentSize(), 5) << "the size of the file written";

  // Gone: no such item in both entries, and no error line.
  for (const char* gone : {"Sub/gone.txt", "gone.txt"}) {
    // One path lies in a subfolder and the other at the top level, so both kinds of parent are
    // covered.
    auto i = h.Item("team-files", gone);
    ASSERT_TRUE(i);
    EXPECT_EQ(Bridge(i->answer.error).code, fileprovider::kNoSuchItem) << gone;
    auto f = h.Fetch("team-files", gone);
    ASSERT_TRUE(f);
    EXPECT_EQ(Bridge(f->answer.error).code, fileprovider::kNoSuchItem) << gone;
  }
  EXPECT_FALSE(fixture_.Logged("item Sub/gone.txt:"));
  EXPECT_FALSE(fixture_.Logged("fetch gone.txt:"));
  EXPECT_TRUE(fixture_.Logged("default one.quorvel.velmora.provider extension: rc operations/list Sub: "));
  // Calls are logged, as the line above shows, but the credential must not appear in the log.
  EXPECT_FALSE(fixture_.Logged(daemon_.Endpoint().auth));
}

TEST_F(RcloneDriveTest, UnusableDescriptorsAreAMissingDrive) {
  // The port is free, so nothing is expected to answer there: the cases must be refused for their
  // descriptor, before a connection matters.
  auto port = net::FreePort();
  ASSERT_TRUE(port);
  const std::string good = "http://127.0.0.1:" + std::to_string(*port);
  // Each case spoils one member and leaves the other two usable, so the refusal can only come from
  // that member.
  struct Case {
    std::optional<std::string> fs, url, auth;
  } cases[] = {
      {"gd:", std::nullopt, "dXNlcjpwYXNz"},
      {"gd:", "not a url", "dXNlcjpwYXNz"},
      {"gd:", "http://192.0.2.1:5572", "dXNlcjpwYXNz"},  // the credential never leaves the machine
      {"gd:", "https://127.0.0.1:5572", "dXNlcjpwYXNz"},
      {std::nullopt, good, "dXNlcjpwYXNz"},
      {"gd:", good, std::nullopt},
  };
  for (const auto& c : cases) {
    WriteDrive(c.fs, c.url, c.auth);
    auto page = fixture_.host->ListPage("team-files", kRootContainer);
    ASSERT_TRUE(page);
    // The argument is the label, not the identifier "team-files". This shows that the descriptor
    // was read and decoded, and then refused by RcloneBackend::Make rather than by the store.
    EXPECT_EQ(page->error.message(), "missingDrive(\"Drive G\")") << c.url.value_or("<no url>");
    EXPECT_EQ(Bridge(page->error).domain, kStoreErrorDomain);
  }
  EXPECT_FALSE(fixture_.Logged("dXNlcjpwYXNz"));
}

TEST_F(RcloneDriveTest, FailuresReachTheSystemInTheirDomains) {
  // This is not the daemon's own credential, so the daemon replies with 401. A reply, even a
  // refusal, is an RcloneError and not a transport failure.
  WriteDrive("gd:", daemon_.URL(), "d3Jvbmc6Y3JlZA==");
  auto refused = fixture_.host->ListPage("team-files", kRootContainer);
  ASSERT_TRUE(refused);
  auto info = Bridge(refused->error);
  EXPECT_EQ(info.domain, kRcloneErrorDomain);
  EXPECT_EQ(info.code, 1);
  ASSERT_NE(As<RcloneError>(refused->error), nullptr);
  EXPECT_EQ(As<RcloneError>(refused->error)->status, 401);
  EXPECT_TRUE(fixture_.Logged("children of " + std::string(kRootContainer)));

  // No daemon at all: the URL-loading error, at once. Its absence is logged
  // once, not by every request, and so is its coming back.
  auto count = [&](const std::string& text) {
    // Counts lines, not occurrences: a line holding the text twice adds one.
    int n = 0;
    for (const auto& line : fixture_.LogLines()) n += line.find(text) != std::string::npos;
    return n;
  };
  // The refused listing above may have logged such lines already, so the later check compares with
  // this number instead of zero.
  const int enumerations = count("enumerate ");
  auto port = net::FreePort();
  ASSERT_TRUE(port);
  // The same domain now points at a port where nothing listens. The host stays the same, so its
  // DaemonWatch carries its state through the rest of the test.
  WriteDrive("gd:", "http://127.0.0.1:" + std::to_string(*port), "dXNlcjpwYXNz");
  auto item = fixture_.host->Item("team-files", "x.txt");
  ASSERT_TRUE(item);
  info = Bridge(item->answer.error);
  EXPECT_EQ(info.domain, fileprovider::kURLErrorDomain);
  EXPECT_EQ(info.code, fileprovider::kURLCannotConnectToHost);
  EXPECT_EQ(item->answer.error.Errno(), EHOSTDOWN);
  // With the lookup above, these make three refused requests of different kinds, which together
  // must log a single line.
  ASSERT_TRUE(fixture_.host->ListPage("team-files", kRootContainer));
  ASSERT_TRUE(fixture_.host->Fetch("team-files", "x.txt"));
  EXPECT_EQ(count("team-files: the rclone daemon is not running: "), 1) << fixture_.log->Text();
  EXPECT_EQ(count("item x.txt: "), 0);
  EXPECT_EQ(count("fetch x.txt: "), 0);
  EXPECT_EQ(count("enumerate "), enumerations);
  // An empty root folder is enough for the next listing to succeed.
  daemon_.AddFolder("", {});
  WriteDrive("gd:", daemon_.URL(), daemon_.Endpoint().auth);
  // The first answer after the refusals turns the watch back, which logs the second of its two
  // lines.
  auto back = fixture_.host->ListPage("team-files", kRootContainer);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->error) << back->error.message();
  EXPECT_EQ(count("team-files: the rclone daemon answers again"), 1) << fixture_.log->Text();
}

// Runs `rclone rcd` on a temporary tree whose names are hard to quote: a closing bracket inside
// the fs, and a space, "#", "%", "+", brackets and a non-ASCII letter in the file name. The
// identifier must come back unescaped and still fetch the file.
TEST_F(RcloneDriveTest, TheRealDaemon) {
  testutil::TempDir tree;
  ASSERT_FALSE(files::MkdirAll(tree / "we]ird", 0755));
  ASSERT_FALSE(files::WriteFile(tree / "we]ird/Straße #1 [draft] 100%+.txt", "awkward", 0644));
  // Set before StartRC so that the daemon finds this configuration and not the user's own.
  testutil::ScopedEnv config("RCLONE_CONFIG", fixture_.tmp / "rclone.conf");
  // The alias makes "tree:" stand for the temporary directory, so "tree:we]ird" is the folder made
  // above.
  ASSERT_FALSE(files::WriteFile(fixture_.tmp / "rclone.conf", "[tree]\ntype = alias\nremote = " + tree.Dir() + "\n", 0600));
  auto rc = ::velmora::rclone::StartRC(Context::Background(), log::Logger());
  ASSERT_TRUE(rc) << rc.error().message();
  WriteDrive("tree:we]ird", (*rc)->url, (*rc)->Auth());

  auto root = fixture_.host->ListPage("team-files", kRootContainer);
  ASSERT_TRUE(root && !root->error);
  ASSERT_EQ(root->items.size(), 1u);
  const std::string id = root->items[0]->Identifier();
  EXPECT_EQ(id, "Straße #1 [draft] 100%+.txt");
  auto fetched = fixture_.host->Fetch("team-files", id);
  ASSERT_TRUE(fetched);
  ASSERT_FALSE(fetched->answer.error) << fetched->answer.error.message();
  EXPECT_EQ(files::ReadFile(fetched->answer.path).value_or(""), "awkward");
  // "awkward" is 7 bytes long.
  EXPECT_EQ(fetched->answer.item->DocumentSize(), 7);
  EXPECT_FALSE((*rc)->Stop());
}

}  // namespace
}  // namespace velmora::extension
