// `velmora doctor`: what this machine offers for attaching drives.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>

#include "base/files.h"
#include "base/process.h"
#include "commands.h"
#include "doctor.h"
#include "mount/system.h"
#include "rclone/mount.h"

namespace velmora::cli {

namespace {

#if defined(__linux__)
// These names are chosen at compile time, so the report's "os:" line tells what the binary was
// built for, for example "linux/amd64".
constexpr char kOS[] = "linux";
#elif defined(__APPLE__)
constexpr char kOS[] = "darwin";
#else
constexpr char kOS[] = "unknown";
#endif

#if defined(__x86_64__)
constexpr char kArch[] = "amd64";
#elif defined(__aarch64__)
constexpr char kArch[] = "arm64";
#elif defined(__i386__)
constexpr char kArch[] = "386";
#elif defined(__arm__)
constexpr char kArch[] = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
// __riscv is defined for 32-bit targets too; the width test leaves those to "unknown".
constexpr char kArch[] = "riscv64";
#else
constexpr char kArch[] = "unknown";
#endif

#if defined(__clang__)
// Clang defines __GNUC__ as well, so it has to be tested first or it would be reported as g++.
constexpr char kToolchain[] = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr char kToolchain[] = "g++ " __VERSION__;
#else
constexpr char kToolchain[] = "unknown compiler";
#endif

// False when the home folder is unknown or the folder can't be made, for example because a plain
// file has its name.
bool MountsParentReady() {
  auto home = files::HomeDir();
  return home && !files::MkdirAll(files::JoinPath(*home, "Mounts"), 0755);
}

}  // namespace

Platform FindPlatform() {
  Platform p;
  auto kernel = mount::LinuxSystem::Kernel();
  p.nfs_in_kernel = kernel.nfs_in_kernel;
  p.mount_nfs = kernel.mount_nfs;
  p.root = kernel.root;
  p.attach = process::LookPathBeside("velmora-attach").ok();
  p.fusermount3 = process::LookPath("fusermount3").ok();
  // The device has to be open to this user for both reading and writing; that it exists is not
  // enough.
  p.dev_fuse = ::access("/dev/fuse", R_OK | W_OK) == 0;
  p.dns_sd = process::LookPath("dns-sd").ok();
  p.avahi_publish = process::LookPath("avahi-publish").ok();
  // The daemon is asked only when avahi-publish was found, so avahi_daemon is never true without
  // avahi_publish.
  p.avahi_daemon = p.avahi_publish && mount::DefaultSystem()->AvahiAnswers();
  p.mounts = MountsParentReady();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  // When the examination fails, whatever the cause, the fields keep their defaults and the report
  // says "not installed".
  if (auto found = rclone::Examine(ctx)) {
    p.rclone = true;
    p.rclone_version = found->version;
    p.rclone_serves_nfs = found->road == rclone::Road::kServeNFS;
  }
  cancel();
  return p;
}

// Works from `p` alone, so tests can pass any combination. Each branch below adds a fixed number
// of checks, three for the route and one each for the name, ~/Mounts and rclone, and callers can
// rely on six.
std::vector<Check> ChecksFor(const Platform& p) {
  std::vector<Check> checks;
  if (p.nfs_in_kernel && p.mount_nfs && p.root) {
    checks = {
        {"attach: kernel nfs", true, "the kernel NFS client attaches the loopback server"},
        {"mount.nfs", true, "its mount helper"},
        {"root", true, "the kernel client mounts only for root"},
    };
  } else {
    // At least one of the three is missing in this branch, so the list is never empty. A machine
    // that lacks only root gives "(kernel client unused: not root)".
    std::vector<std::string> lacks;
    if (!p.nfs_in_kernel) lacks.push_back("no nfs in the kernel");
    if (!p.mount_nfs) lacks.push_back("no mount.nfs");
    if (!p.root) lacks.push_back("not root");
    checks = {
        {"attach: velmora-attach", p.attach,
         fmt::format("our NFS client on FUSE attaches the loopback server (kernel client unused: {})",
                     fmt::join(lacks, ", "))},
        {"fusermount3", p.fusermount3, "mounts and unmounts velmora-attach's volumes"},
        {"/dev/fuse", p.dev_fuse, "the FUSE device velmora-attach serves"},
    };
  }
  if (p.dns_sd) {
    checks.push_back({"dns-sd", true, "names the network entry the file manager shows"});
  } else if (p.avahi_publish && p.avahi_daemon) {
    checks.push_back({"avahi-publish", true, "names the volume through the Avahi daemon"});
  } else {
    // Also the name reported when neither tool is there; the detail tells a silent daemon from a
    // missing program.
    checks.push_back({"avahi-publish", false,
                      p.avahi_publish ? "the Avahi daemon does not answer; volumes show as localhost"
                                      : "not installed (avahi-utils); volumes show as localhost"});
  }
  checks.push_back({"~/Mounts", p.mounts, "mount point parent"});
  if (!p.rclone) {
    checks.push_back({"rclone", false, "not installed (sudo apt install rclone); Google Drive and S3 drives need it"});
  } else {
    // Rebuilt from the plain fields so that the wording comes from Found::Text, as in "rclone
    // 1.60: network volumes through rclone mount".
    rclone::Found found{p.rclone_version, p.rclone_serves_nfs ? rclone::Road::kServeNFS : rclone::Road::kMount};
    if (p.rclone_serves_nfs) {
      checks.push_back({"rclone", true, found.Text()});
    } else {
      // rclone's own FUSE mount needs what velmora-attach needs.
      bool fuse = p.fusermount3 && p.dev_fuse;
      checks.push_back({"rclone", fuse, found.Text() + (fuse ? "" : " (needs fusermount3 and /dev/fuse)")});
    }
  }
  return checks;
}

std::vector<Check> PlatformChecks() { return ChecksFor(FindPlatform()); }

std::string DoctorReport(const std::vector<Check>& checks) {
  std::string out = fmt::format("Velmora doctor\n  os: {}/{}  {}\n", kOS, kArch, kToolchain);
  // The name is padded to 24 columns but never cut, and the blank after it is part of the format.
  for (const auto& c : checks) out += fmt::format("  {} {:<24} {}\n", c.ok ? "ok" : "!!", c.name, c.detail);
  return out;
}

// Failed checks appear only as "!!" marks. The returned error is empty either way, so the exit
// status stays 0.
Error RunDoctor(const std::vector<std::string>&) {
  fmt::print(stdout, "{}", DoctorReport(PlatformChecks()));
  return {};
}

}  // namespace velmora::cli
