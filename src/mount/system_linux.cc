/*
 * Attaches and detaches NFS folders by running command line tools, and watches the program behind
 * a mount. The configuration picks between mount -t nfs and velmora-attach; for the latter, Mount
 * reads the process id from the tool's output and stores it in serving_ under the canonical folder
 * path. WaitDetached looks that id up and waits for the process to end, while Unmount removes it.
 * The unmount calls read the mount table to choose between the fusermount3 and umount commands.
 * The lock mu_ covers only serving_ and is not held while a tool runs.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "mount/mountinfo.h"
#include "mount/system.h"
#include "net/socket.h"

namespace velmora::mount {

namespace {

// The failure of a tool with its trimmed output: "NAME: ERR: OUTPUT".
Error ToolError(std::string_view name, const Error& err, const process::Output& out) {
  return Errorf("{}: {}: {}", name, err, TrimSpace(out.output));
}

bool IsFuse(const std::string& dir) {
  auto m = FindMount(dir);
  return m && HasPrefix(m->fs_type, "fuse");
}

}  // namespace

std::shared_ptr<System> DefaultSystem() {
  // Detection runs at the first call only, so a later change of PATH or of the user id does not
  // alter the choice.
  static const std::shared_ptr<System> kSys = std::make_shared<LinuxSystem>(LinuxSystem::Detect());
  return kSys;
}

LinuxSystem::KernelNeeds LinuxSystem::Kernel() {
  KernelNeeds k;
  if (auto fs = files::ReadFile("/proc/filesystems")) {
    for (const auto& line : SplitLines(*fs)) {
      std::string_view l = TrimSpace(line);
      // A line may carry a word before the name, as in "nodev<tab>nfs". Asking for the separator
      // keeps out a longer name that merely ends in "nfs".
      if (l == "nfs" || HasSuffix(l, "\tnfs") || HasSuffix(l, " nfs")) k.nfs_in_kernel = true;
    }
  }
  const char* path = std::getenv("PATH");
  // The sbin folders are put in front because the PATH of an ordinary login often lacks them.
  k.mount_nfs = process::LookPathIn("mount.nfs", std::string("/sbin:/usr/sbin:") + (path ? path : "")).ok();
  k.root = ::geteuid() == 0;
  return k;
}

LinuxSystem::Config LinuxSystem::Detect() {
  Config c;
  c.kernel_nfs = Kernel().All();
  return c;
}

std::string LinuxSystem::KernelOptions(int port, bool read_only) {
  // NFS and MOUNT share one port, so {0} is used twice: 2049 gives "port=2049,mountport=2049".
  // With soft, requests to a dead server fail in the end instead of hanging forever; retry=0 keeps
  // mount from trying again for minutes.
  std::string o = fmt::format("port={0},mountport={0},proto=tcp,mountproto=tcp,vers=3,soft,nolock,retry=0", port);
  if (read_only) o += ",ro";
  return o;
}

Error LinuxSystem::Mount(const Context& ctx, const NfsMountRequest& req, std::string* output) {
  std::string source = req.host + ":/";
  std::vector<std::string> argv;
  if (cfg_.kernel_nfs) {
    argv = {"mount", "-t", "nfs", "-o", KernelOptions(req.port, req.read_only), source, req.dir};
  } else {
    std::string prog = cfg_.attach_program;
    if (prog.empty()) {
      auto found = process::LookPathBeside("velmora-attach");
      if (!found) return found.error();
      prog = *found;
    }
    // As its owner, this process's end detaches the folder and ends the program.
    argv = {prog, "-port", std::to_string(req.port), "-mountport", std::to_string(req.port), "-owner",
            std::to_string(::getpid())};
    if (req.read_only) argv.push_back("-ro");
    argv.push_back(source);
    argv.push_back(req.dir);
  }
  process::Output out;
  Error e = process::Run(ctx, argv, &out);
  if (output) *output = out.output;
  // Only a successful attach is recorded. If the output named no process the value is 0, which
  // WaitDetached treats like a kernel mount.
  if (!e && !cfg_.kernel_nfs) {
    std::lock_guard lk(mu_);
    serving_[CanonicalMountPath(req.dir)] = AttachPid(out.output);
  }
  return e;
}

pid_t LinuxSystem::AttachPid(std::string_view output) {
  for (const auto& line : SplitLines(output)) {
    std::string_view l = TrimSpace(line);
    if (!HasPrefix(l, "pid ")) continue;
    pid_t pid = 0;
    for (char c : l.substr(4)) {
      // The bound is tested before the multiplication: pid is at most 16777216 here, so the next
      // value is at most 167772169 and fits a 32-bit pid_t.
      if (c < '0' || c > '9' || pid > (1 << 24)) return 0;
      pid = pid * 10 + (c - '0');
    }
    return pid;
  }
  return 0;
}

pid_t LinuxSystem::ServingProcess(const std::string& dir) {
  std::lock_guard lk(mu_);
  auto it = serving_.find(CanonicalMountPath(dir));
  return it == serving_.end() ? 0 : it->second;
}

Error LinuxSystem::WaitDetached(const Context& ctx, const std::string& dir) {
  const pid_t pid = ServingProcess(dir);
  if (pid <= 0) {
    ctx.Wait();
    return {};
  }
  const Error ended = Error::New(fmt::format("velmora-attach (process {}) ended", pid));
  // A pidfd becomes readable when its process ends, even though that process need not be our
  // child. ESRCH means it is already gone.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return ended;
    ctx.Wait();  // cannot watch it (an old kernel): only the context ends the wait
    return {};
  }
  struct pollfd p[2] = {{fd, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
  bool gone = false;
  for (;;) {
    // The context's descriptor is left out when it is negative. With both ready at once, the end
    // of the process wins, as p[0] alone is looked at.
    int n = ::poll(p, p[1].fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (p[0].revents) gone = true;
    break;
  }
  ::close(fd);
  if (!gone) return {};
  // The folder stays a dead mount until it is unmounted.
  return ended;
}

Error LinuxSystem::Unmount(const Context& ctx, const std::string& dir) {
  // Asked before the tool runs, because a successful unmount takes the entry, and with it the file
  // system type, out of the table.
  bool fuse = IsFuse(dir);
  {
    std::lock_guard lk(mu_);
    serving_.erase(CanonicalMountPath(dir));
  }
  std::vector<std::string> argv = fuse ? std::vector<std::string>{"fusermount3", "-u", dir}
                                       : std::vector<std::string>{"umount", dir};
  process::Output out;
  if (Error e = process::Run(ctx, argv, &out)) return ToolError(fuse ? "fusermount3 -u" : "umount", e, out);
  return {};
}

Error LinuxSystem::ForceUnmount(const std::string& dir) {
  const Context bg = Context::Background();
  process::Output out;
  if (IsFuse(dir)) {
    if (Error e = process::Run(bg, {"fusermount3", "-uz", dir}, &out)) return ToolError("fusermount3 -uz", e, out);
    return {};
  }
  Error forced = process::Run(bg, {"umount", "-f", dir}, &out);
  if (!forced) return {};
  // The text is built now, since out is used again for the second attempt; if that fails too, the
  // error carries both.
  Error first = ToolError("umount -f", forced, out);
  // A server that is gone can leave even a forced unmount busy: detach lazily.
  if (Error lazy = process::Run(bg, {"umount", "-l", dir}, &out)) {
    return Errorf("{}; {}", first, ToolError("umount -l", lazy, out));
  }
  return {};
}

bool LinuxSystem::IsMountPoint(const std::string& path) { return FindMount(path).has_value(); }

Result<std::vector<std::string>> LinuxSystem::LookupHost(const Context& ctx, const std::string& host) {
  return net::LookupHost(ctx, host);
}

bool LinuxSystem::AvahiAnswers() {
  for (const char* path : {"/run/avahi-daemon/socket", "/var/run/avahi-daemon/socket"}) {
    net::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (fd.Valid() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  }
  return false;
}

}  // namespace velmora::mount
