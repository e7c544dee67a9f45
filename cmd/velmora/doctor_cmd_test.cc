// `velmora doctor` and its report.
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

// Runs the real program on whatever machine hosts the test, so lines that depend on the machine
// are checked for their form, and exact text is expected only where the fixture decides the
// outcome.
TEST_F(Velmora, DoctorAlwaysSucceeds) {
  auto out = Run({"doctor", "ignored"});
  EXPECT_EQ(out.exit_code, 0);
  auto lines = SplitLines(out.output);
  // The header, the "os:" line and six checks. ASSERT stops the test here, before the fixed
  // indexes below could run past the end.
  ASSERT_EQ(lines.size(), 8u) << out.output;
  EXPECT_EQ(lines[0], "Velmora doctor");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("  os: linux/(amd64|arm64|386|arm|riscv64)  \\S.*"))) << lines[1];
  // The route this machine attaches by, and what it needs.
  const bool kernel = mount::LinuxSystem::Kernel().All();
  // The test makes the same kernel probe as the program, so it expects the names of the route the
  // program will choose.
  std::vector<std::string> names = kernel ? std::vector<std::string>{"attach: kernel nfs", "mount.nfs", "root"}
                                          : std::vector<std::string>{"attach: velmora-attach", "fusermount3", "/dev/fuse"};
  names.push_back(process::LookPath("dns-sd") ? "dns-sd" : "avahi-publish");
  names.push_back("~/Mounts");
  for (int i = 0; i < 5; i++) {
    // Uses the report's column width of 24, so "root" is followed by 20 blanks of padding and the
    // separating one. The \S requires a detail that is not empty.
    std::string want = fmt::format("  (ok|!!) {:<24} \\S.*", names[i]);
    EXPECT_TRUE(std::regex_match(lines[2 + i], std::regex(want))) << lines[2 + i];
  }
  if (!kernel) {
    EXPECT_EQ(lines[4].substr(0, 4), ::access("/dev/fuse", R_OK | W_OK) == 0 ? "  ok" : "  !!") << lines[4];
  }
  // Can be exact because the home folder is a fresh one where ~/Mounts can be made.
  EXPECT_EQ(lines[6], "  ok ~/Mounts                 mount point parent");
  // The road of Google Drive and S3 volumes with the rclone found.
  EXPECT_TRUE(std::regex_match(lines[7], std::regex(
      "  (ok|!!) rclone                   (rclone \\d+\\.\\d+: network volumes through rclone (mount|serve nfs).*|not installed.*)")))
      << lines[7];
  EXPECT_TRUE(fs::is_directory(Home() / "Mounts"));

  // Failing checks change the marks, never the status.
  fs::remove_all(Home() / "Mounts");
  // A plain file in the folder's place makes the check fail even for root, whom permission bits
  // would not stop.
  ASSERT_FALSE(files::WriteFile((Home() / "Mounts").string(), "", 0644));
  fs::create_directories(root_ / "emptybin");
  // With nothing but an empty folder to search, fusermount3, dns-sd and avahi-publish can't be
  // found, whatever the machine has installed.
  env_["PATH"] = (root_ / "emptybin").string();
  out = Run({"doctor"});
  EXPECT_EQ(out.exit_code, 0);
  lines = SplitLines(out.output);
  ASSERT_EQ(lines.size(), 8u) << out.output;
  if (!kernel) {
    EXPECT_EQ(lines[3], "  !! fusermount3              mounts and unmounts velmora-attach's volumes");
  }
  // Shows that dns-sd was not found either, since its own line would stand here otherwise.
  EXPECT_EQ(lines[5], "  !! avahi-publish            not installed (avahi-utils); volumes show as localhost");
  EXPECT_EQ(lines[6], "  !! ~/Mounts                 mount point parent");
}

// The platforms are filled in by hand, so the result does not depend on the rclone or FUSE of the
// machine that runs the test.
TEST(Doctor, TheRoadOfRcloneDrives) {
  cli::Platform fuse;
  fuse.fusermount3 = fuse.dev_fuse = true;
  struct Case {
    const char* what;
    cli::Platform p;
    std::string line;
  } cases[] = {
      {"no rclone", fuse,
       "  !! rclone                   not installed (sudo apt install rclone); Google Drive and S3 drives need it"},
      {"Debian's 1.60", fuse, "  ok rclone                   rclone 1.60: network volumes through rclone mount"},
      {"1.60 without FUSE", cli::Platform{},
       "  !! rclone                   rclone 1.60: network volumes through rclone mount (needs fusermount3 and "
       "/dev/fuse)"},
      {"1.65", cli::Platform{}, "  ok rclone                   rclone 1.65: network volumes through rclone serve nfs"},
  };
  // These lines address the rows by position: row 0 stays without rclone, and a row inserted
  // before the last would shift the others.
  cases[1].p.rclone = cases[2].p.rclone = cases[3].p.rclone = true;
  // The patch number and the suffix are left out of the report: "1.60.1-DEV" is shown as "1.60".
  cases[1].p.rclone_version = cases[2].p.rclone_version = "1.60.1-DEV";
  cases[3].p.rclone_version = "1.65.0";
  // The last two rows both lack FUSE. Serving NFS makes this one pass, while the one before it
  // fails because rclone's mount needs FUSE.
  cases[3].p.rclone_serves_nfs = true;
  for (const auto& c : cases) {
    auto lines = SplitLines(cli::DoctorReport(cli::ChecksFor(c.p)));
    ASSERT_EQ(lines.size(), 8u) << c.what;
    EXPECT_EQ(lines[7], c.line) << c.what;
  }
}

TEST(Doctor, TheAttachRouteAndWhatItNeeds) {
  cli::Platform kernel;
  kernel.nfs_in_kernel = kernel.mount_nfs = kernel.root = true;
  kernel.dns_sd = true;
  kernel.mounts = true;
  // Copied after dns_sd and mounts were set, so ~/Mounts stays "ok" here, and dns_sd has to be
  // cleared for the Avahi line to appear.
  cli::Platform not_root = kernel;
  not_root.root = false;
  // dev_fuse stays false, so the route and fusermount3 pass while /dev/fuse fails: each need has
  // its own mark.
  not_root.attach = not_root.fusermount3 = true;
  not_root.dns_sd = false;
  not_root.avahi_publish = not_root.avahi_daemon = true;
  cli::Platform bare;
  // With the program present but no daemon, the detail is "does not answer" and not "not
  // installed".
  bare.avahi_publish = true;
  struct Case {
    const char* what;
    cli::Platform p;
    std::vector<std::string> lines;
  } cases[] = {
      {"kernel client", kernel,
       {"  ok attach: kernel nfs       the kernel NFS client attaches the loopback server",
        "  ok mount.nfs                its mount helper", "  ok root                     the kernel client mounts only for root",
        "  ok dns-sd                   names the network entry the file manager shows", "  ok ~/Mounts                 mount point parent"}},
      {"FUSE without root", not_root,
       {"  ok attach: velmora-attach   our NFS client on FUSE attaches the loopback server (kernel client unused: not "
        "root)",
        "  ok fusermount3              mounts and unmounts velmora-attach's volumes",
        "  !! /dev/fuse                the FUSE device velmora-attach serves",
        "  ok avahi-publish            names the volume through the Avahi daemon",
        "  ok ~/Mounts                 mount point parent"}},
      {"nothing", bare,
       {"  !! attach: velmora-attach   our NFS client on FUSE attaches the loopback server (kernel client unused: no "
        "nfs in the kernel, no mount.nfs, not root)",
        "  !! fusermount3              mounts and unmounts velmora-attach's volumes",
        "  !! /dev/fuse                the FUSE device velmora-attach serves",
        "  !! avahi-publish            the Avahi daemon does not answer; volumes show as localhost",
        "  !! ~/Mounts                 mount point parent"}},
  };
  for (auto& k : cases) {
    auto lines = SplitLines(cli::DoctorReport(cli::ChecksFor(k.p)));
    ASSERT_EQ(lines.size(), 8u) << k.what;
    // Leaves out the header and the "os:" line in front and the rclone line at the end, so 8 lines
    // become the 5 of the table.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end() - 1), k.lines) << k.what;
  }
}

// DoctorReport prints whatever checks it is given, in their order, including names that ChecksFor
// never produces.
TEST(Doctor, ReportOfFailedChecks) {
  std::vector<cli::Check> failed = {
      {"mount_nfs", false, "system NFS client; attaches the loopback server"},
      {"dns-sd", false, "names the network entry the file manager shows"},
      {"/Volumes writable", false, "expected to fail on macOS 26; mounts go under ~/Mounts"},
      {"macFUSE absent", false, "not used; a kext-based FUSE install is harmless if present"},
      {"~/Mounts", false, "mount point parent"},
  };
  std::string report = cli::DoctorReport(failed);
  EXPECT_TRUE(HasPrefix(report, "Velmora doctor\n  os: "));
  auto lines = SplitLines(report);
  // Two heading lines and the five checks passed in.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], "  !! mount_nfs                system NFS client; attaches the loopback server");
  EXPECT_EQ(lines[4], "  !! /Volumes writable        expected to fail on macOS 26; mounts go under ~/Mounts");
  for (int i = 2; i < 7; i++) EXPECT_TRUE(HasPrefix(lines[i], "  !! ")) << lines[i];
  // A name longer than the column still keeps one blank before the detail.
  EXPECT_EQ(SplitLines(cli::DoctorReport({{std::string(30, 'n'), true, "d"}}))[2],
            "  ok " + std::string(30, 'n') + " d");
}

}  // namespace
