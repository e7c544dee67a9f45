// `velmora doctor`: what this machine offers for attaching drives.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/files.h"
#include "base/process.h"
#include "commands.h"
#include "doctor.h"

namespace velmora::cli {

namespace {

#if defined(__linux__)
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
constexpr char kArch[] = "riscv64";
#else
constexpr char kArch[] = "unknown";
#endif

#if defined(__clang__)
constexpr char kToolchain[] = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr char kToolchain[] = "g++ " __VERSION__;
#else
constexpr char kToolchain[] = "unknown compiler";
#endif

// The kernel NFS client (its mount helper, which mount(8) also finds in the
// sbin folders that a user's PATH may lack) or our own user-space client.
bool CanAttachNfs() {
  if (process::LookPath("mount.nfs")) return true;
  for (const char* dir : {"/sbin", "/usr/sbin"})
    if (process::LookPath(files::JoinPath(dir, "mount.nfs"))) return true;
  return process::LookPathBeside("velmora-attach").ok();
}

bool MountsParentReady() {
  auto home = files::HomeDir();
  return home && !files::MkdirAll(files::JoinPath(*home, "Mounts"), 0755);
}

bool Missing(const char* path) {
  struct stat st{};
  return ::stat(path, &st) != 0;
}

}  // namespace

std::vector<Check> PlatformChecks() {
  return {
      {"mount_nfs", CanAttachNfs(), "system NFS client; attaches the loopback server"},
      {"dns-sd", process::LookPath("dns-sd").ok(), "names the Finder sidebar entry"},
      {"/Volumes writable", ::access("/Volumes", W_OK) == 0, "expected to fail on macOS 26; mounts go under ~/Mounts"},
      {"macFUSE absent", Missing("/Library/Filesystems/macfuse.fs"),
       "not used; a kext-based FUSE install is harmless if present"},
      {"~/Mounts", MountsParentReady(), "mount point parent"},
  };
}

std::string DoctorReport(const std::vector<Check>& checks) {
  std::string out = fmt::format("Velmora doctor\n  os: {}/{}  {}\n", kOS, kArch, kToolchain);
  for (const auto& c : checks) out += fmt::format("  {} {:<24} {}\n", c.ok ? "ok" : "!!", c.name, c.detail);
  return out;
}

Error RunDoctor(const std::vector<std::string>&) {
  fmt::print(stdout, "{}", DoctorReport(PlatformChecks()));
  return {};
}

}  // namespace velmora::cli
