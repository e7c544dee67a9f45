// `velmora open`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/programs.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"
#include "cli_fixture.h"
#include "commands.h"
#include "config/config.h"
#include "doctor.h"
#include "graph/testing/fake_graph.h"
#include "image/codec.h"
#include "mount/system.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using cli::testing::Velmora;

// `open` against a Graph server on loopback, with rclone holding the sign-in
// and a stand-in for xdg-open that records what it was given.
class Open : public Velmora {
 protected:
  // Builds everything one run of `open` touches: the server's folder tree, the settings, the
  // rclone sign-in, a recording xdg-open and the environment that points the command at them. The
  // tests below change single pieces of this and run the command again.
  void SetUp() override {
    Velmora::SetUp();
    graph_.AddFolder("Reports");
    graph_.AddFolder("Reports/Q1");
    graph_.AddFile("Reports/Q1/plan.xlsx", 100);
    graph_.AddFile("Reports/Q1/notes.pdf", 100);

    // The drive's root is the server folder "Reports", so a path below the mount gains that prefix
    // on the server: Mounts/Team/Q1/plan.xlsx is looked up as Reports/Q1/plan.xlsx.
    config::Config settings;
    config::Account acct;
    acct.id = "a1";
    acct.remote = "tsy-acct-1";
    settings.accounts = {acct};
    config::Profile team;
    team.label = "Team";
    team.backend = "graph";
    team.account = "a1";
    team.drive_id = graph::testing::FakeGraph::kDriveID;
    team.path = "Reports";
    // A copy of Team whose account "a9" is not in the accounts list. Files under Mounts/Gone
    // therefore belong to a known drive with no sign-in, which FailuresAreLoggedAndExplained
    // relies on.
    config::Profile gone = team;
    gone.label = "Gone";
    gone.account = "a9";
    settings.profiles = {team, gone};
    fs::create_directories(root_ / "xdg" / "Velmora");
    ASSERT_FALSE(files::WriteFile((root_ / "xdg" / "Velmora" / "config.json").string(), config::Encode(settings), 0600));

    // The expiry lies far ahead so that the stored access token still counts as valid and reaches
    // the server unchanged. The section name written below must equal acct.remote, as the token is
    // looked up by remote.
    std::string token = R"({"access_token":"fake-token","token_type":"Bearer","refresh_token":"r","expiry":"2999-01-01T00:00:00Z"})";
    ASSERT_FALSE(files::WriteFile((root_ / "rclone.conf").string(),
                                  "[tsy-acct-1]\ntype = onedrive\ntoken = " + token + "\n", 0600));
    fs::create_directories(root_ / "bin");
    // The script appends each argument on a line of its own to "opened" in its own folder, so
    // several runs within one test add up in order.
    ASSERT_FALSE(files::WriteFile((root_ / "bin" / "xdg-open").string(),
                                  "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/opened\"\n", 0755));
    env_["PATH"] = (root_ / "bin").string() + ":/usr/bin:/bin";
    env_["RCLONE_CONFIG"] = (root_ / "rclone.conf").string();
    env_["VELMORA_GRAPH_URL"] = graph_.BaseURL();
  }

  std::string Opened() { return files::ReadFile((root_ / "bin" / "opened").string()).value_or(""); }
  std::string Log() { return files::ReadFile((LogDir() / "opener.log").string()).value_or(""); }
  // The mount folder that follows from the label "Team". These tests put no files there; a path
  // below it is enough for `open` to tell the drive.
  fs::path Mounts() const { return Home() / "Mounts" / "Team"; }

  graph::testing::FakeGraph graph_;
};

// Standard error is dropped so that the output can be compared whole: it holds just the two lines
// RunOpen prints before launching.
TEST_F(Open, DocumentOnAMountedDriveOpensItsWebAddress) {
  auto out = Run({"open", (Mounts() / "Q1" / "plan.xlsx").string()}, "2>/dev/null");
  EXPECT_EQ(out.exit_code, 0);
  std::string url = "https://contoso.example/Shared%20Documents/Reports/Q1/plan.xlsx";
  EXPECT_EQ(out.output, "Opening " + url + "\n  in Microsoft Excel\n");
  EXPECT_EQ(Opened(), url + "\n");
  std::string log = Log();
  // The line for the user still names Microsoft Excel although xdg-open does the opening; the log
  // is where the fallback to the default handler shows.
  for (std::string want : std::vector<std::string>{"level=INFO msg=open path=", "msg=resolved url=" + url + " app=\"Microsoft Excel\"",
                           "msg=\"no Office app on this system; using the default handler\" app=\"Microsoft Excel\"",
                           "msg=launched app=\"Microsoft Excel\""})
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  // at(0) throws if no request named the file, so this also proves that the server was asked. The
  // token is the one from rclone.conf.
  EXPECT_EQ(graph_.RequestsMatching("plan.xlsx").at(0).Header("authorization"), "Bearer fake-token");
}

// A document no Office application opens goes to the web address's handler,
// and the line says so instead of naming no application.
TEST_F(Open, ADocumentNotOfOfficeOpensInTheBrowser) {
  auto out = Run({"open", (Mounts() / "Q1" / "notes.pdf").string()}, "2>/dev/null");
  EXPECT_EQ(out.exit_code, 0);
  std::string url = "https://contoso.example/Shared%20Documents/Reports/Q1/notes.pdf";
  EXPECT_EQ(out.output, "Opening " + url + "\n  in your web browser\n");
  EXPECT_EQ(Opened(), url + "\n");
}

// Covers both branches of RunOpen that end in LaunchLocal: a path on no drive is logged as INFO, a
// file the server does not know as WARN. Each still exits with 0.
TEST_F(Open, FilesOffTheDriveOrUnknownThereOpenLocally) {
  // On no drive, named like an option: handed on by its absolute path.
  auto out = Run({"open", "-notes.docx"});
  EXPECT_EQ(out.exit_code, 0) << out.output;
  // Known to the drive's folder but not to the server: the drive copy.
  out = Run({"open", (Mounts() / "Q1" / "gone.docx").string()});
  EXPECT_EQ(out.exit_code, 0) << out.output;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The first path was given relative and is expected under this process's working directory. Made
  // absolute, it no longer begins with "-", so the opener cannot take it for an option. The log
  // keeps the path as typed.
  EXPECT_EQ(Opened(), std::string(cwd) + "/-notes.docx\n" + (Mounts() / "Q1" / "gone.docx").string() + "\n");
  std::string log = Log();
  EXPECT_NE(log.find("msg=\"not on a drive; opening locally\" path=-notes.docx"), std::string::npos) << log;
  EXPECT_NE(log.find("level=WARN msg=\"not found in SharePoint; opening the drive copy\""), std::string::npos) << log;

  // A local file without an Office type.
  out = Run({"open", "/tmp/photo.jpg"});
  // A local file needs an Office type, unlike notes.pdf on the drive, which has a web address to
  // fall back on.
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(HasSuffix(out.output, "error: no Office app for photo.jpg\n")) << out.output;
}

// The odd drive is inserted before Team, so the lookup meets it first. A label with a slash cannot
// name a single folder; it must be passed over without ending the search, both for a file on no
// drive and for one on Team.
TEST_F(Open, ADriveLabelThatIsNoFolderNameIsNotThisDrive) {
  auto settings = config::Decode(*files::ReadFile((root_ / "xdg" / "Velmora" / "config.json").string()));
  ASSERT_TRUE(settings) << settings.error().message();
  config::Profile odd = settings->profiles[0];
  odd.label = "Sales/EU";
  settings->profiles.insert(settings->profiles.begin(), odd);
  ASSERT_FALSE(files::WriteFile((root_ / "xdg" / "Velmora" / "config.json").string(), config::Encode(*settings), 0600));

  auto out = Run({"open", "/tmp/a.docx"});
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_EQ(Opened(), "/tmp/a.docx\n");
  out = Run({"open", (Mounts() / "Q1" / "plan.xlsx").string()}, "2>/dev/null");
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_EQ(Opened(), "/tmp/a.docx\nhttps://contoso.example/Shared%20Documents/Reports/Q1/plan.xlsx\n");
}

// Standard output is dropped here instead, which leaves the error text as the output and removes
// the "Opening" lines that precede a failed launch.
TEST_F(Open, FailuresAreLoggedAndExplained) {
  // Standard error is no terminal here, so the texts are the explained ones.
  auto out = Run({"open", (Home() / "Mounts" / "Gone" / "a.docx").string()}, ">/dev/null");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(HasSuffix(out.output,
                        "error: This drive's Microsoft account is signed out. Open Velmora and sign in again.\n"))
      << out.output;
  EXPECT_NE(Log().find("level=ERROR msg=\"open failed\" path="), std::string::npos);
  // The log holds the original cause, since RunOpen's `fail` logs the error before turning it into
  // the text for the user.
  EXPECT_NE(Log().find("err=\"the drive's Microsoft account is signed out\""), std::string::npos) << Log();

  // No opener on this system: a search path without one, whatever this machine has installed.
  fs::remove(root_ / "bin" / "xdg-open");
  auto system = testutil::SystemProgramsWithout((root_ / "system").string(), {"xdg-open"});
  ASSERT_TRUE(system) << system.error().message();
  env_["PATH"] = (root_ / "bin").string() + ":" + *system;
  out = Run({"open", (Mounts() / "Q1" / "plan.xlsx").string()}, ">/dev/null");
  EXPECT_EQ(out.exit_code, 1);
  // The "launching Microsoft Excel" prefix is added by RunOpen after the address was resolved, so
  // this failure comes from the launch alone.
  EXPECT_TRUE(HasSuffix(out.output,
                        "error: launching Microsoft Excel: no program to open files and addresses with: xdg-open is "
                        "not installed (Debian package xdg-utils): exec: \"xdg-open\": executable file not found in "
                        "$PATH\n"))
      << out.output;

  // The server cannot be reached.
  graph_.Stop();
  // xdg-open is still missing in this run. Getting the connection text instead of the launch error
  // shows that the command stops at resolving and does not try the local copy.
  out = Run({"open", (Mounts() / "Q1" / "plan.xlsx").string()}, ">/dev/null");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(HasSuffix(out.output,
                        "error: Velmora can't reach Microsoft 365 right now, so the document can't be opened. Check "
                        "your connection and try again.\n"))
      << out.output;
  // The record is a separate file and outlives the removed script, so a launch by the first run
  // would still show here.
  EXPECT_EQ(Opened(), "");
}

}  // namespace
