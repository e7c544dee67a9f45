// The opener against a Graph server on loopback, with a launcher that records
// what it was asked to open.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/files.h"
#include "base/testing/fake_launcher.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"
#include "graph/records.h"
#include "graph/testing/fake_graph.h"
#include "net/http.h"
#include "opener/opener.h"

using namespace velmora;
using namespace velmora::opener;
using graph::testing::FakeGraph;
using testutil::FakeLauncher;
namespace fs = std::filesystem;

namespace {

// The path is the folder inside the Graph drive that the mount shows. An empty mount_dir leaves
// the place to the fixture's mount_point, which picks home_/Mounts/<label>.
config::Profile Drive(std::string label, std::string backend, std::string drive_id, std::string path = "",
                      std::string mount_dir = "", std::string account = "") {
  config::Profile p;
  p.label = std::move(label);
  p.backend = std::move(backend);
  p.drive_id = std::move(drive_id);
  p.path = std::move(path);
  p.mount_dir = std::move(mount_dir);
  p.account = std::move(account);
  return p;
}

// A profile refers to an account by id; the remote is the name the token function is then asked
// for.
config::Account Acct(std::string id, std::string remote) {
  config::Account a;
  a.id = std::move(id);
  a.remote = std::move(remote);
  return a;
}

TEST(AppFor, OfficeTypesByExtension) {
  struct Case {
    std::string name, app;
  } cases[] = {
      {"a.docx", "Microsoft Word"},       {"/x/y/B.DOCX", "Microsoft Word"},   {"notes.rtf", "Microsoft Word"},
      {"t.dotm", "Microsoft Word"},       {"plan.xlsx", "Microsoft Excel"},    {"data.CSV", "Microsoft Excel"},
      {"m.xlsb", "Microsoft Excel"},      {"deck.pptx", "Microsoft PowerPoint"}, {"t.potx", "Microsoft PowerPoint"},
      {"a.tar.xls", "Microsoft Excel"},   {".docx", "Microsoft Word"},         {"report.pdf", ""},
      {"README", ""},                     {"dir.docx/README", ""},             {"a.docx.bak", ""},
      {"a.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AppFor(c.name), c.app) << c.name;
}

// The result is optional so that "." (the folder itself) and no value (outside it) stay distinct.
TEST(Paths, BelowAFolderOnlyWhenNoElementLeavesIt) {
  struct Case {
    std::string dir, path;
    std::optional<std::string> rel;
  } cases[] = {
      {"/h/Mounts/Team", "/h/Mounts/Team/Q1/plan.xlsx", "Q1/plan.xlsx"},
      {"/h/Mounts/Team", "/h/Mounts/Team", "."},
      {"/h/Mounts/Team", "/h/Mounts/Team/..notes.docx", "..notes.docx"},  // a name, not a step up
      {"/h/Mounts/Team", "/h/Mounts/Team/...", "..."},
      {"/h/Mounts/Team", "/h/Mounts/TeamFiles/a.docx", std::nullopt},  // a sibling sharing the prefix
      {"/h/Mounts/Team", "/h/Mounts/a.docx", std::nullopt},
      {"/h/Mounts/Team", "/h/Mounts", std::nullopt},
      {"/", "/etc/a.docx", "etc/a.docx"},
  };
  for (const auto& c : cases) EXPECT_EQ(Below(c.dir, c.path), c.rel) << c.dir << " " << c.path;

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // In the root folder the prefix must be empty, or the expected path would start with two
  // slashes.
  std::string here = cwd == std::string("/") ? "" : cwd;
  EXPECT_EQ(*AbsPath("-notes.docx"), here + "/-notes.docx");
  EXPECT_EQ(*AbsPath("/a//b/./c/../d/"), "/a/b/d");
  // There is nothing above the root, so a ".." there is dropped.
  EXPECT_EQ(*AbsPath("/../x"), "/x");
  EXPECT_EQ(*AbsPath("/"), "/");
}

TEST(CheckWebAddress, HttpsOnlyAndPlainHttpToThisComputer) {
  for (const char* ok : {"https://contoso.sharepoint.com/Shared%20Documents/a.docx", "http://127.0.0.1:8080/a",
                         "http://localhost/x", "HTTPS://Contoso.example/a"})
    EXPECT_FALSE(CheckWebAddress(ok)) << ok;
  for (const char* bad : {"http://contoso.example/a.docx", "file:///etc/passwd", "javascript:alert(1)",
                          "-a/Applications/Calculator.app", "", "https://", "smb://host/share"}) {
    Error e = CheckWebAddress(bad);
    // Comparing the whole message also catches a wrongly accepted address, whose error would not
    // carry this text.
    EXPECT_EQ(e.message(), fmt::format("refusing to open {}: not an https address", Quote(bad)));
  }
}

// A home with a settings file's worth of Microsoft drives, served by one fake Graph drive.
class Resolving : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Dir();
    graph_.AddFolder("Reports");
    graph_.AddFolder("Reports/Q1");
    graph_.AddFile("Reports/Q1/plan.xlsx", 100);
    // This name and the next hold the characters whose escaping FileOnAMountedDrive checks.
    graph_.AddFile("Reports/Q1/Budget 2024's.docx", 10);
    graph_.AddFile("Reports/Q1/a$&+:=@;,.docx", 10);
    graph_.AddFile("Reports/..notes.docx", 10);
    graph_.AddFile("Reports/scan.pdf", 10);
    graph_.AddFolder("Reports/inner");
    // The same file name exists here and under Other, so the nested-drive test can tell from the
    // address which profile was chosen.
    graph_.AddFile("Reports/inner/f.docx", 10);
    graph_.AddFolder("Other");
    graph_.AddFile("Other/f.docx", 10);
    graph_.AddFile("loc.pptx", 10);

    settings_.accounts = {Acct("a1", "tsy-acct-1")};
    // The mount shows Reports, not the whole drive: the local Team/Q1/plan.xlsx stands for
    // Reports/Q1/plan.xlsx in Graph.
    settings_.profiles = {Drive("Team", "graph", FakeGraph::kDriveID, "Reports", "", "a1")};

    places_.mount_point = [this](const config::Profile& p) -> Result<std::string> {
      if (!p.mount_dir.empty()) return p.mount_dir;
      return (home_ / "Mounts" / p.label).string();
    };
    places_.location_dir = [this](const std::string& label) {
      std::string name = label;
      // Blanks are dropped from the folder name: the label "Team Files" gives "Velmora-TeamFiles".
      std::erase(name, ' ');
      return (home_ / "Library" / "CloudStorage" / ("Velmora-" + name)).string();
    };
    places_.graph_base = graph_.BaseURL();
    token_ = [this](const Context&, const std::string& remote) -> Result<std::string> {
      // Noted before the error check, so remotes_ also lists requests that failed. An empty
      // remotes_ therefore means that no token was asked for.
      remotes_.push_back(remote);
      if (token_error_) return token_error_;
      return std::string(FakeGraph::kToken);
    };
  }

  Result<Target> Resolve(const fs::path& p) {
    // The qualified name is needed, as this method hides the function of the same name.
    return opener::Resolve(Context::Background(), settings_, token_, p.string(), places_);
  }
  fs::path Mounts(const std::string& label = "Team") const { return home_ / "Mounts" / label; }

  testutil::TempDir tmp_{"velmora-opener-home-"};
  FakeGraph graph_;
  fs::path home_;
  config::Config settings_;
  Places places_;
  TokenFunc token_;
  std::vector<std::string> remotes_;
  // Unset means success. The token function reads it at each call, so a test can set it midway.
  Error token_error_;
  const std::string web_ = "https://contoso.example/Shared%20Documents/";
};

TEST_F(Resolving, FileOnAMountedDrive) {
  auto t = Resolve(Mounts() / "Q1" / "plan.xlsx");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->url, web_ + "Reports/Q1/plan.xlsx");
  EXPECT_EQ(t->app, "Microsoft Excel");
  // One look-up asks for one token. The list grows with each later Resolve, so this is checked
  // before the others.
  EXPECT_EQ(remotes_, std::vector<std::string>{"tsy-acct-1"});
  // The item was looked up by its path under the drive's folder, with the token.
  auto reqs = graph_.RequestsMatching("plan.xlsx");
  // Exactly one request may name the file; a repeated look-up would fail here.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("authorization"), std::string("Bearer ") + FakeGraph::kToken);

  // Per-segment escaping: blanks and apostrophes encoded, $ & + : = @ kept, ; and , encoded.
  t = Resolve(Mounts() / "Q1" / "Budget 2024's.docx");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->url, web_ + "Reports/Q1/Budget%202024%27s.docx");
  EXPECT_EQ(t->app, "Microsoft Word");
  t = Resolve(Mounts() / "Q1" / "a$&+:=@;,.docx");
  ASSERT_TRUE(t) << t.error().message();
  // Of the special characters just ";" and "," change, to %3B and %2C.
  EXPECT_EQ(t->url, web_ + "Reports/Q1/a$&+:=@%3B%2C.docx");

  // A name that begins with ".." lies on the drive like any other.
  t = Resolve(Mounts() / "..notes.docx");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->url, web_ + "Reports/..notes.docx");

  // Relative paths and unclean ones are taken from the working folder and cleaned.
  t = Resolve(Mounts() / "Q1" / ".." / "Q1" / "." / "plan.xlsx");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->url, web_ + "Reports/Q1/plan.xlsx");

  // A PDF has no Office application: its address goes to the default handler.
  t = Resolve(Mounts() / "scan.pdf");
  ASSERT_TRUE(t) << t.error().message();
  // An empty app is a valid result, not a failure: Resolve still gives the address.
  EXPECT_EQ(t->app, "");

  // The mount folder itself names the drive's folder.
  t = Resolve(Mounts());
  ASSERT_TRUE(t) << t.error().message();
  // Below gives "." for the mount folder, and the address ends at the drive's folder with no "/."
  // added.
  EXPECT_EQ(t->url, web_ + "Reports");
}

TEST_F(Resolving, FileInALocationFolderAndTheFirstOfNestedDrives) {
  settings_.profiles[0].label = "Team Files";
  // With no folder inside the drive, the mount shows the drive's root, so loc.pptx follows the web
  // address directly.
  settings_.profiles[0].path = "";
  auto t = Resolve(home_ / "Library" / "CloudStorage" / "Velmora-TeamFiles" / "loc.pptx");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->url, web_ + "loc.pptx");
  EXPECT_EQ(t->app, "Microsoft PowerPoint");

  // Two drives whose folders nest: the first in the settings' order wins.
  auto outer = home_ / "m";
  // Both mounts hold m/inner/f.docx. Seen from Outer it is inner/f.docx under Reports; seen from
  // Inner it is f.docx under Other. Both items exist on the server, so the order alone decides.
  settings_.profiles = {
      Drive("Outer", "graph", FakeGraph::kDriveID, "Reports", outer.string()),
      Drive("Inner", "graph", FakeGraph::kDriveID, "Other", (outer / "inner").string()),
  };
  t = Resolve(outer / "inner" / "f.docx");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->url, web_ + "Reports/inner/f.docx");
  std::swap(settings_.profiles[0], settings_.profiles[1]);
  t = Resolve(outer / "inner" / "f.docx");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->url, web_ + "Other/f.docx");
}

TEST_F(Resolving, FileOnNoMicrosoftDrive) {
  // Each profile fails in its own way: no drive id, two backends other than "graph", and a drive
  // letter, which holds no local file here.
  settings_.profiles = {
      Drive("Team", "graph", "", "Reports", "", "a1"),  // no drive id
      Drive("Photos", "rclone", "x"),
      Drive("Demo", "demo", "x"),
      Drive("Letter", "graph", FakeGraph::kDriveID, "", "X:"),
  };
  // The last path cleans to Mounts/a.docx, outside the Team folder. "X:/a.docx" is a relative path
  // on Linux and so lands under the working folder.
  for (auto p : {Mounts("Team") / "Q1" / "plan.xlsx", Mounts("Photos") / "a.docx", Mounts("Demo") / "a.docx",
                 home_ / "Documents" / "a.docx", fs::path("X:/a.docx"), Mounts() / ".." / "a.docx"}) {
    auto t = Resolve(p);
    ASSERT_FALSE(t) << p;
    EXPECT_TRUE(Is(t.error(), ErrNotOnDrive)) << t.error().message();
  }
  // The answer comes from the settings alone: neither a token nor the server was asked.
  EXPECT_TRUE(remotes_.empty());
  EXPECT_TRUE(graph_.Requests().empty());

  // A mount folder that cannot be found fails the look-up.
  settings_.profiles = {Drive("Team", "graph", FakeGraph::kDriveID)};
  // This failure is not ErrInvalid, so it ends the look-up and comes back unchanged; ErrInvalid
  // would merely pass over the profile.
  places_.mount_point = [](const config::Profile&) -> Result<std::string> { return Error::New("$HOME is not defined"); };
  auto t = Resolve(Mounts() / "a.docx");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "$HOME is not defined");
}

TEST_F(Resolving, SignedOutDrivesAndTheRemoteRule) {
  // The profile's account is gone.
  settings_.profiles[0].account = "a9";
  auto t = Resolve(Mounts() / "Q1" / "plan.xlsx");
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), ErrSignedOut));
  EXPECT_EQ(Explain(t.error()), "This drive's Microsoft account is signed out. Open Velmora and sign in again.");
  EXPECT_TRUE(remotes_.empty());

  // No account named: the first account's remote; no accounts at all: the legacy sign-in.
  settings_.profiles[0].account = "";
  // Put ahead of "a1", so that the result shows the first account being taken and not the one used
  // before.
  settings_.accounts.insert(settings_.accounts.begin(), Acct("a0", "tsy-acct-7"));
  ASSERT_TRUE(Resolve(Mounts() / "Q1" / "plan.xlsx"));
  settings_.accounts.clear();
  ASSERT_TRUE(Resolve(Mounts() / "Q1" / "plan.xlsx"));
  // Two entries, not three: the signed-out look-up above ended before asking for a token.
  EXPECT_EQ(remotes_, (std::vector<std::string>{"tsy-acct-7", "tsy-auth"}));

  // The token function's failure comes back as it is.
  token_error_ = Error::New("rclone config dump: exit status 1");
  t = Resolve(Mounts() / "Q1" / "plan.xlsx");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "rclone config dump: exit status 1");
  // Explain picks this text because the message contains "rclone", and adds the original in
  // brackets.
  EXPECT_EQ(Explain(t.error()),
            "Velmora can't read your sign-in. Open Velmora and sign in again. (rclone config dump: exit status 1)");
}

TEST_F(Resolving, MissingItemRefusalAndNetworkFailure) {
  auto t = Resolve(Mounts() / "Q1" / "gone.docx");
  ASSERT_FALSE(t);
  EXPECT_TRUE(NotFound(t.error())) << t.error().message();
  // The prefix is the path below the mount folder, without the drive's own "Reports".
  EXPECT_TRUE(HasPrefix(t.error().message(), "Q1/gone.docx: graph: 404")) << t.error().message();

  // A refused token.
  graph_.SetToken("another");
  // The server now expects another token while the token function still hands out the old one, so
  // the request itself is refused.
  t = Resolve(Mounts() / "Q1" / "plan.xlsx");
  ASSERT_FALSE(t);
  EXPECT_FALSE(NotFound(t.error()));
  EXPECT_EQ(Explain(t.error()), "Microsoft 365 refused the request. Open Velmora and sign in again.");
  graph_.SetToken(FakeGraph::kToken);

  // A refused drive (403, wrapped on the way) explains the same way.
  EXPECT_EQ(Explain(Errorf("open: {}", graph::Error{403, "accessDenied", "no"}.ToError())),
            "Microsoft 365 refused the request. Open Velmora and sign in again.");

  // The server is gone.
  graph_.Stop();
  t = Resolve(Mounts() / "Q1" / "plan.xlsx");
  ASSERT_FALSE(t);
  EXPECT_FALSE(NotFound(t.error()));
  EXPECT_EQ(Explain(t.error()),
            "Velmora can't reach Microsoft 365 right now, so the document can't be opened. Check your connection "
            "and try again.");

  // A deadline passed on the way, and texts of failed look-ups, read as network failures too.
  for (Error e : {Errorf("resolve: {}", ErrDeadlineExceeded), Error::New("dial tcp: lookup x: no such host"),
                  Error::New("remote error: TLS handshake failure")})
    EXPECT_TRUE(HasPrefix(Explain(e), "Velmora can't reach Microsoft 365")) << e.message();
  // An error that fits no case is shown in its own words.
  EXPECT_EQ(Explain(Error::New("something else")), "something else");
}

TEST_F(Resolving, WebAddressMustBeHttps) {
  // Replaces the server's answer to the drive look-up, so that a test chooses the drive's web
  // address. Doubled braces are fmt's escape for single ones.
  auto drive_reply = [&](const std::string& web) {
    graph_.Inject({.match = "webUrl,owner",
                   .status = 200,
                   .body = fmt::format(R"({{"id":"{}","name":"Docs","webUrl":"{}"}})", FakeGraph::kDriveID, web)});
  };
  drive_reply("http://contoso.example/Docs/");
  auto t = Resolve(Mounts() / "Q1" / "plan.xlsx");
  ASSERT_FALSE(t);
  // The message quotes the whole document address, which shows that the check runs on the joined
  // address and not on the drive's alone.
  EXPECT_EQ(t.error().message(),
            "refusing to open \"http://contoso.example/Docs/Reports/Q1/plan.xlsx\": not an https address");

  // Plain http passes because the host is this computer. The three trailing slashes shrink to one
  // before the item's path is added.
  drive_reply("http://127.0.0.1:1/Docs///");
  t = Resolve(Mounts() / "Q1" / "plan.xlsx");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->url, "http://127.0.0.1:1/Docs/Reports/Q1/plan.xlsx");
}

TEST(Launching, TargetsAndLocalFiles) {
  FakeLauncher l;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the launch
  // succeeded.
  EXPECT_FALSE(Launch(l, {"https://contoso.example/a.xlsx", "Microsoft Excel"}));
  EXPECT_FALSE(Launch(l, {"https://contoso.example/a.pdf", ""}));
  EXPECT_EQ(Launch(l, {"http://contoso.example/a.pdf", ""}).message(),
            "refusing to open \"http://contoso.example/a.pdf\": not an https address");

  // A local file is handed on by its absolute path, so "-x" is never an option.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string here = cwd == std::string("/") ? "" : cwd;
  EXPECT_FALSE(LaunchLocal(l, "-a.docx"));
  EXPECT_FALSE(LaunchLocal(l, "/tmp/x/../Plan.PPTX"));
  EXPECT_EQ(LaunchLocal(l, "/tmp/photo.jpg").message(), "no Office app for photo.jpg");
  // Comparing the full list also proves that the refused http address and the photo did not reach
  // the launcher. The second path arrives cleaned, from "/tmp/x/../Plan.PPTX" to "/tmp/Plan.PPTX".
  EXPECT_EQ(l.Calls(), (std::vector<FakeLauncher::Call>{
                           {"Microsoft Excel", "https://contoso.example/a.xlsx"},
                           {"", "https://contoso.example/a.pdf"},
                           {"Microsoft Word", here + "/-a.docx"},
                           {"Microsoft PowerPoint", "/tmp/Plan.PPTX"},
                       }));

  l.fail = Error::New("The application cannot be opened.");
  // A launcher error other than a missing opener passes through with its text unchanged.
  EXPECT_EQ(LaunchLocal(l, "/tmp/a.docx").message(), "The application cannot be opened.");
}

TEST(Launching, NoOpenerIsSaidInTheUsersWords) {
  testutil::TempDir tmp{"velmora-opener-xdg-"};
  // The program is named inside a fresh temporary folder where nothing exists, so the result does
  // not depend on whether this machine has xdg-open.
  desktop::XdgLauncher none(log::Logger(), tmp.Path("missing/xdg-open"));
  Error e = Launch(none, {"https://a.example/", "Microsoft Word"});
  EXPECT_TRUE(HasPrefix(e.message(),
                        "no program to open files and addresses with: xdg-open is not installed (Debian package "
                        "xdg-utils)"))
      << e.message();
  // The added words must not hide the kind of error from callers that test for it.
  EXPECT_TRUE(Is(e, desktop::ErrNoOpener));
}

}  // namespace
