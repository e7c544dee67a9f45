/*
 * Checks the tool at three depths. The first test calls Run and Dispatch in this process on fakes,
 * which can be told to fail. The ToolBinary tests start a copy of the built tool once per command,
 * so what one command leaves for the next must pass through files below a temporary folder. The
 * last of them goes through the provider functions, which start that same copy, and looks at the
 * registry directly to confirm or change what the tool sees.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "provider/domains.h"
#include "provider/platform/testing/fake_finder_icons.h"
#include "provider/platform/testing/fake_login_item.h"
#include "provider/platform/testing/fake_registry.h"
#include "provider/services.h"
#include "provider/shared_folder.h"
#include "tool.h"

using namespace velmora;
using namespace velmora::provider::platform;
namespace fs = std::filesystem;

namespace {

// What one run leaves behind. It is compared as a whole, so a single EXPECT_EQ also catches stray
// text on the stream that should be empty.
struct Outcome {
  std::string out, err;
  int status = -1;
  bool operator==(const Outcome&) const = default;
};

// PrintToString quotes the text and escapes tabs and line breaks, which keeps them visible in a
// failure message.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{out=" << ::testing::PrintToString(o.out) << ", err=" << ::testing::PrintToString(o.err)
            << ", status=" << o.status << "}";
}

// The commands on fakes, for what the real system cannot be made to do here.
TEST(Tool, CommandsOnFakes) {
  FakeDomainRegistry registry;
  FakeLoginItem login;
  FakeFinderIcons icons;
  tsydomains::System sys{&registry, &login, &icons};
  // Takes its arguments by value because it puts the program's name in front: Dispatch expects the
  // command at args[1].
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "tsy-domains");
    Outcome o;
    o.status = tsydomains::Run(args, sys, &o.out, &o.err);
    return o;
  };

  // The cast 7 matches no case in StatusWord, which must then give its fallback word.
  const std::pair<LoginStatus, std::string> words[] = {
      {LoginStatus::kNotRegistered, "disabled\n"},
      {LoginStatus::kEnabled, "enabled\n"},
      {LoginStatus::kRequiresApproval, "requiresApproval\n"},
      {LoginStatus::kNotFound, "notFound\n"},
      {static_cast<LoginStatus>(7), "unknown\n"},
  };
  for (const auto& [status, word] : words) {
    login.status = status;
    EXPECT_EQ(run({"login"}), (Outcome{word, "", 0}));
    EXPECT_EQ(run({"login", "status"}), (Outcome{word, "", 0}));
    EXPECT_EQ(run({"login", "foo"}), (Outcome{word, "", 0}));
  }
  // The loop above leaves the fake at the cast value 7, so the kEnabled seen next can only come
  // from this command.
  EXPECT_EQ(run({"login", "enable"}), (Outcome{"enabled\n", "", 0}));
  EXPECT_EQ(login.status, LoginStatus::kEnabled);
  EXPECT_EQ(run({"login", "disable"}), (Outcome{"disabled\n", "", 0}));
  // The fake now refuses, and its text must come through unchanged between "error: " and the line
  // break that Run adds.
  login.fail = Error::New("Operation not permitted");
  EXPECT_EQ(run({"login", "enable"}), (Outcome{"", "error: Operation not permitted\n", 1}));

  icons.images = {"/img/ok.png"};
  EXPECT_EQ(run({"icon", "/t", "/img/ok.png"}), (Outcome{"icon set on /t\n", "", 0}));
  EXPECT_EQ(icons.icons["/t"], "/img/ok.png");
  EXPECT_EQ(run({"icon", "/t", "/img/bad.png"}), (Outcome{"", "error: cannot read /img/bad.png\n", 1}));
  // The same command succeeded just above, so only the refusal differs. The flag stays false to
  // the end of the test, and the check for code 4 below depends on it.
  icons.accept = false;
  EXPECT_EQ(run({"icon", "/t", "/img/ok.png"}), (Outcome{"", "error: the file manager refused the icon for /t\n", 1}));

  // The tool's own errors carry their codes.
  auto code = [&](std::vector<std::string> args) {
    // Calls Dispatch itself, since Run reduces an error to its text and status 1, and the code
    // would be lost.
    auto r = tsydomains::Dispatch(args, sys);
    const auto* e = r ? nullptr : As<tsydomains::ToolError>(r.error());
    // 0 covers both a success and an error that is no ToolError; the tool's own codes start at 2.
    return e ? e->code : 0;
  };
  EXPECT_EQ(code({"tsy-domains"}), 2);
  EXPECT_EQ(code({"tsy-domains", "nope"}), 2);
  // Three entries where icon needs four: refused as a wrong command line before the image or the
  // file manager is tried.
  EXPECT_EQ(code({"tsy-domains", "icon", "/t"}), 2);
  EXPECT_EQ(code({"tsy-domains", "icon", "/t", "/img/bad.png"}), 3);
  EXPECT_EQ(code({"tsy-domains", "icon", "/t", "/img/ok.png"}), 4);

  // A failing system service: its own text after "error: ".
  registry.fail = Error::New("the File Provider service is not running");
  EXPECT_EQ(run({"list"}), (Outcome{"", "error: the File Provider service is not running\n", 1}));
  // No domain "a" was ever added, yet the failure of the service is what must be reported, not an
  // unknown domain.
  EXPECT_EQ(run({"reimport", "a"}), (Outcome{"", "error: the File Provider service is not running\n", 1}));
}

// The built tool, run as the main program runs it, with its own home, state
// and configuration folders and a PATH of our choosing.
class ToolBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.Dir().empty());
    root_ = tmp_.Dir();
    // The state and config folders are not made here, so a command that stores something has to
    // cope with their absence.
    for (const char* d : {"home", "bin", "app"}) fs::create_directories(root_ / d);
    // PATH holds only the test's own bin folder, so a gio installed on the machine is not found; a
    // test that wants one writes it there.
    env_ = {{"HOME", Path("home")},
            {"XDG_STATE_HOME", Path("state")},
            {"XDG_CONFIG_HOME", Path("config")},
            {"PATH", Path("bin")}};
    // A copy of the tool in a folder of its own: the main app is what lies beside it.
    tool_ = Path("app/tsy-domains");
    fs::copy_file(TSY_DOMAINS_BINARY, tool_);
  }
  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), tool_);
    process::Options opts;
    // Keeps standard error apart from standard output, so that each can be compared on its own.
    opts.split_stderr = true;
    for (const auto& [k, v] : env_) opts.env[k] = v;
    process::Output out;
    (void)process::Run(Context::Background(), args, &out, opts);
    // A failing exit is an expected outcome here, so the error of process::Run is dropped and the
    // exit code compared instead.
    return Outcome{out.output, out.err, out.exit_code};
  }
  void Script(const std::string& rel, const std::string& body) {
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_FALSE(testutil::WriteScript(Path(rel), body));
  }

  // GoogleTest builds a new fixture for each test, so each starts with an empty folder and no
  // stored domains.
  testutil::TempDir tmp_{"velmora-tsy-domains-"};
  fs::path root_;
  std::map<std::string, std::string> env_;
  std::string tool_;
};

TEST_F(ToolBinary, CommandsAcrossRuns) {
  const std::string usage = "error: usage: tsy-domains add|remove|list|signal\n";
  // The eight bytes are just the PNG signature, which is enough to get past the "cannot read"
  // check: the last step below must fail at the file manager instead.
  ASSERT_FALSE(files::WriteFile(Path("image.png"), std::string("\x89PNG\r\n\x1a\n", 8), 0644));
  // The order matters, because each step is a new process working on the state the earlier ones
  // stored. The first list must show just the two domains whose add succeeded, with the blanks
  // around " Photos " kept; signal and reimport need team-files registered; and photos must be
  // removed before the second list.
  const struct {
    std::vector<std::string> args;
    Outcome want;
  } steps[] = {
      {{}, {"", usage, 1}},
      {{"list"}, {"", "", 0}},
      {{"add", "team-files"}, {"", usage, 1}},
      {{"ADD", "team-files", "Team Files"}, {"", "error: unknown command ADD\n", 1}},
      {{"add", "team-files", "Team Files"}, {"added team-files\n", "", 0}},
      // The mount command's rule for labels, in its words; nothing is stored.
      {{"add", "photos", "Pho\ttos\nand\rmore", "ignored"},
       {"", "error: label \"Pho\\ttos\\nand\\rmore\" may not contain a line break or control character\n", 1}},
      {{"add", "photos", "Two\nlines"},
       {"", "error: label \"Two\\nlines\" may not contain a line break or control character\n", 1}},
      {{"add", "photos", "   "}, {"", "error: label \"   \" is only blanks\n", 1}},
      {{"add", "photos", ""}, {"", "error: label is required\n", 1}},
      {{"add", "photos", "a/b"}, {"", "error: label \"a/b\" may not contain / : or \\\n", 1}},
      {{"add", "photos", " Photos "}, {"added photos\n", "", 0}},
      // One folder per Location: the first registered keeps it.
      {{"add", "teamfiles", "TeamFiles"},
       {"", "error: the name \"TeamFiles\" is too close to the Location \"Team Files\": both would show as the same Location\n", 1}},
      {{"list"}, {"team-files\tTeam Files\tdisabled\nphotos\t Photos \tdisabled\n", "", 0}},
      {{"add", "../x", "X"}, {"", "error: invalid domain identifier \"../x\": contains \"/\"\n", 1}},
      {{"add", "..", "X"}, {"", "error: invalid domain identifier \"..\": not a file name\n", 1}},
      {{"signal", "team-files"}, {"signalled team-files\n", "", 0}},
      {{"signal"}, {"", usage, 1}},
      {{"reimport", "team-files"}, {"reimported team-files\n", "", 0}},
      {{"reimport", "nope"}, {"", "error: unknown domain nope\n", 1}},
      {{"signal", "nope"}, {"", "error: unknown domain nope\n", 1}},
      {{"remove"}, {"", usage, 1}},
      {{"remove", "nope"}, {"", "error: no such File Provider domain \"nope\"\n", 1}},
      {{"remove", "photos"}, {"removed photos\n", "", 0}},
      {{"list"}, {"team-files\tTeam Files\tdisabled\n", "", 0}},
      {{"login"}, {"notFound\n", "", 0}},
      {{"login", "foo"}, {"notFound\n", "", 0}},
      {{"login", "enable"}, {"", "error: login item: no main program at " + Path("app/velmora") + "\n", 1}},
      {{"icon", Path("home")}, {"", usage, 1}},
      {{"icon", Path("home"), "missing.png"}, {"", "error: cannot read missing.png\n", 1}},
      // No gio on PATH: the icon is refused, never claimed.
      {{"icon", Path("home"), Path("image.png")}, {"", "error: the file manager refused the icon for " + Path("home") + "\n", 1}},
  };
  for (const auto& step : steps) {
    std::string what;
    // Quotes each argument, so a failure names its step even when the argument is empty, blank or
    // holds a line break.
    for (const auto& a : step.args) what.append(" ").append(::testing::PrintToString(a));
    EXPECT_EQ(Run(step.args), step.want) << "tsy-domains" << what;
  }

  // The registry kept every request for the extension; the user enables the Location.
  FileDomainRegistry registry(Path("state/velmora/file-provider.json"));
  // The outer value tells whether the registry could be read, the inner one whether it has the
  // domain; both must hold before the counts are read.
  auto pending = registry.TakePending("team-files");
  ASSERT_TRUE(pending && *pending);
  // The steps signalled and re-imported team-files once each, hence 1 and 1; the requests for
  // "nope" were refused and must not show up here.
  EXPECT_EQ((*pending)->pending_signals, 1);
  EXPECT_EQ((*pending)->pending_reimports, 1);
  ASSERT_FALSE(registry.SetEnabled("team-files", true));
  // Enabled by this process and read by a new run of the tool: both must be using the same
  // registry file.
  EXPECT_EQ(Run({"list"}), (Outcome{"team-files\tTeam Files\tenabled\n", "", 0}));
}

TEST_F(ToolBinary, LoginItemBesideMainProgram) {
  // With no program at this path, login gives "notFound", as in the test above. Once the script is
  // there, the same query gives "disabled".
  Script("app/velmora", "exit 0\n");
  std::string entry = Path("config/autostart/one.quorvel.velmora.desktop");
  EXPECT_EQ(Run({"login", "status"}), (Outcome{"disabled\n", "", 0}));
  EXPECT_EQ(Run({"login", "enable"}), (Outcome{"enabled\n", "", 0}));
  // The entry file is checked as well as the printed word, so an "enabled" with nothing written
  // would fail.
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(Run({"login"}), (Outcome{"enabled\n", "", 0}));
  EXPECT_EQ(Run({"login", "disable"}), (Outcome{"disabled\n", "", 0}));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(Run({"login", "status"}), (Outcome{"disabled\n", "", 0}));
}

TEST_F(ToolBinary, IconThroughGio) {
  ASSERT_FALSE(files::WriteFile(Path("image.png"), std::string("\x89PNG\r\n\x1a\n", 8), 0644));
  // Stands in for gio and records its arguments on one line, which lets the test check the exact
  // call. The log's path is in single quotes for the shell.
  Script("bin/gio", "echo \"$@\" > '" + Path("gio.log") + "'\n");
  EXPECT_EQ(Run({"icon", Path("home"), Path("image.png")}), (Outcome{"icon set on " + Path("home") + "\n", "", 0}));
  EXPECT_EQ(*files::ReadFile(Path("gio.log")),
            "set " + Path("home") + " metadata::custom-icon file://" + Path("image.png") + "\n");

  // This gio is found but fails. Its own message must not appear in the tool's output, which gives
  // the same refusal as when there is no gio at all.
  Script("bin/gio", "echo 'gio: Setting attribute metadata::custom-icon not supported' >&2; exit 1\n");
  EXPECT_EQ(Run({"icon", Path("home"), Path("image.png")}),
            (Outcome{"", "error: the file manager refused the icon for " + Path("home") + "\n", 1}));
}

// The main program's calls, answered by the real tool.
TEST_F(ToolBinary, MainProgramCallsTheTool) {
  // The provider functions and FileDomainRegistry() run in this process, so the folders must be
  // set in its own environment, not just in a child's.
  for (const auto& [k, v] : env_)
    if (k != "PATH") ::setenv(k.c_str(), v.c_str(), 1);
  // Nothing exists at this path until the script is written further down; Available and the domain
  // calls must work without it.
  std::string exe = Path("app/velmora");
  // Makes the provider code take this path for the main program. The earlier services are kept and
  // put back at the end.
  auto was = provider::UseServices({[exe]() -> Result<std::string> { return exe; }});
  auto ctx = Context::Background();

  ASSERT_TRUE(provider::Available());
  ASSERT_FALSE(provider::Add(ctx, "Team Files"));
  ASSERT_FALSE(provider::Add(ctx, "Ärger 2024!"));
  auto list = provider::List(ctx);
  ASSERT_TRUE(list) << list.error().message();
  // The identifiers are derived from the labels: "Team Files" gives "team-files", while "Ärger
  // 2024!" loses its "Ä" and "!" and gives "rger-2024". The labels themselves come back unchanged.
  EXPECT_EQ(*list, (std::vector<provider::Domain>{{"team-files", "Team Files", false}, {"rger-2024", "Ärger 2024!", false}}));

  // Done on the registry directly, because the tool has no command that enables a domain.
  ASSERT_FALSE(FileDomainRegistry().SetEnabled("team-files", true));
  // The name is given in lower case and must still find the domain, now with its enabled flag set.
  EXPECT_EQ(provider::Find(ctx, "team files"), (provider::Domain{"team-files", "Team Files", true}));
  ASSERT_FALSE(provider::Reimport(ctx, "Team Files"));
  // Index 0 is team-files, the first one added.
  EXPECT_EQ((*FileDomainRegistry().List())[0].pending_reimports, 1);

  EXPECT_EQ(provider::LoginItem(ctx), "notFound");
  // The caller's error wraps the tool's: the command, its exit status, then the line from standard
  // error without its final line break.
  EXPECT_EQ(provider::SetLoginItem(ctx, true).message(),
            "tsy-domains login: exit status 1: error: login item: no main program at " + exe);
  // With a program now in place, the same call succeeds.
  Script("app/velmora", "exit 0\n");
  ASSERT_FALSE(provider::SetLoginItem(ctx, true));
  EXPECT_EQ(provider::LoginItem(ctx), "enabled");

  ASSERT_TRUE(provider::WriteDrive("tsy-acct-1", config::Profile{.label = "Team Files", .drive_id = "d"}));
  // Both domains are still registered and a drive has been written, so RemoveAll has something to
  // clear; afterwards neither the list nor the shared folder under the home folder may remain.
  ASSERT_FALSE(provider::RemoveAll(ctx));
  EXPECT_TRUE(provider::List(ctx)->empty());
  EXPECT_FALSE(fs::exists(Path("home/Library/Group Containers/QX4TK29LM7.one.quorvel.velmora")));

  provider::UseServices(was);
}

}  // namespace
