// The launcher over xdg-open, stood in for by scripts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/desktop.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"

using namespace velmora;
using desktop::XdgLauncher;
namespace fs = std::filesystem;

namespace {

// xdg-open stood in for by a script that records its arguments.
class Xdg : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.Dir(); }

  // Writes the fake opener and returns its path for use as the launcher's program. Each call in a
  // test writes the same path, so a launcher must be used before the next Script call replaces its
  // body.
  std::string Script(const std::string& body) {
    auto path = (root_ / "xdg-open").string();
    EXPECT_FALSE(testutil::WriteScript(path, body));
    return path;
  }
  // The script writes `args` next to itself; if it never ran, the missing file reads as empty.
  std::string Args() { return files::ReadFile((root_ / "args").string()).value_or(""); }

  testutil::TempDir tmp_{"velmora-desktop-xdg-"};
  fs::path root_;
};

TEST_F(Xdg, HandsTheTargetOverAsOneArgumentAndLogsTheApp) {
  auto mem = std::make_shared<log::MemoryWriter>();
  XdgLauncher l(log::Logger(mem, log::Level::kInfo),
                Script("for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$(dirname \"$0\")/args\"; done\n"));
  // A shell would split this at the space and act on the quote, the semicolon and the $(...). One
  // bracketed line in the file shows it arrived whole, as a single argument.
  std::string url = "https://contoso.example/a b;$(touch x)'.docx";
  EXPECT_FALSE(l.Open("Microsoft Word", url));
  EXPECT_EQ(Args(), "[" + url + "]\n");
  auto lines = mem->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"no Office app on this system; using the default handler\" app=\"Microsoft Word\""),
            std::string::npos)
      << lines[0];

  EXPECT_FALSE(l.Open("", "/tmp/-a.pdf"));  // no application asked for: nothing logged
  EXPECT_EQ(mem->Lines().size(), 1u);
}

TEST_F(Xdg, FailuresAndNoOpener) {
  XdgLauncher three(log::Logger(), Script("exit 3\n"));
  EXPECT_EQ(three.Open("", "https://a.example/").message(),
            "xdg-open: exit status 3 (no tool to open it with was found)");
  // Status 9 has no entry in the table of meanings, so no brackets follow.
  XdgLauncher nine(log::Logger(), Script("exit 9\n"));
  EXPECT_EQ(nine.Open("", "https://a.example/").message(), "xdg-open: exit status 9");

  XdgLauncher none(log::Logger(), (root_ / "missing" / "xdg-open").string());
  Error e = none.Open("Microsoft Word", "https://a.example/");
  EXPECT_TRUE(HasPrefix(e.message(), "xdg-open is not installed (Debian package xdg-utils)")) << e.message();
  EXPECT_TRUE(Is(e, desktop::ErrNoOpener))
      << e.message();
}

TEST_F(Xdg, AnOpenerThatStaysIsLeftRunning) {
  // The script stays (as a browser started in the foreground would); Open returns after its wait.
  XdgLauncher l(log::Logger(), Script("echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 60\n"),
                std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(l.Open("", "https://a.example/"));
  // The wait is 300 ms and the script lasts 60 s, so a bound of 30 s tells the two apart even on a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  std::string pid;
  // Open can return before the script has written its pid, so this polls up to 200 times at 50 ms,
  // about 10 s.
  for (int i = 0; i < 200 && pid.empty(); i++) {
    pid = std::string(TrimSpace(files::ReadFile((root_ / "pid").string()).value_or("")));
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(pid.empty());
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(::kill(std::stoi(pid), 0), 0);  // still running, in its own session
  // exec keeps the shell's pid for sleep, and a process that leads its session has a session id
  // equal to its pid.
  EXPECT_EQ(::getsid(std::stoi(pid)), std::stoi(pid));
  ::kill(std::stoi(pid), SIGKILL);
}

TEST_F(Xdg, OpensFoldersAndSaysWhyNot) {
  std::string log = (root_ / "open.log").string();
  XdgLauncher ok(log::Logger(), Script("echo \"$@\" > '" + log + "'\n"));
  ASSERT_FALSE(ok.Open("", "/home/u/Library/CloudStorage/Velmora-Team"));
  EXPECT_EQ(files::ReadFile(log).value_or(""), "/home/u/Library/CloudStorage/Velmora-Team\n");

  XdgLauncher failing(log::Logger(), Script("exit 3\n"));
  EXPECT_EQ(failing.Open("", "/x").message(), "xdg-open: exit status 3 (no tool to open it with was found)");

  XdgLauncher missing(log::Logger(), (root_ / "no-xdg-open").string());
  Error e = missing.Open("", "/x");
  EXPECT_TRUE(velmora::HasPrefix(e.message(), "xdg-open is not installed (Debian package xdg-utils): exec: "))
      << e.message();
  EXPECT_TRUE(Is(e, ErrNotExist));

  // An opener that stays (it became the application) is left to run on its own.
  XdgLauncher staying(log::Logger(), Script("sleep 1\n"), std::chrono::milliseconds(50));
  // The wait of 50 ms ends before the script's 1 s, so there is no failure to report and the error
  // is empty.
  EXPECT_FALSE(staying.Open("", "/x"));
}

}  // namespace
