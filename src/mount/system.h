// What attaching needs of the platform, behind one interface: the NFS mount
// itself, unmounting, the mount-point test and host name lookups.
//
// LinuxSystem attaches with the kernel's NFS client when the kernel has one
// (and we may mount), otherwise with velmora-attach, our own NFS client on
// FUSE. FakeSystem (testing/fake_system.h) stands in for tests.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace velmora::mount {

// One NFS mount: the server at host:port (NFS and MOUNT on that one port),
// its root exported as "/", attached at `dir`.
struct NfsMountRequest {
  std::string host;
  int port = 0;
  bool read_only = false;
  std::string dir;
};

class System {
 public:
  virtual ~System() = default;
  // Attaches the request; `output` receives what the mount tool wrote.
  virtual Error Mount(const Context& ctx, const NfsMountRequest& req, std::string* output) = 0;
  // Detaches `dir`. The error names the tool: "umount: exit status 1: <output>".
  virtual Error Unmount(const Context& ctx, const std::string& dir) = 0;
  // Detaches `dir` even when it is busy or its server is gone, without a time
  // limit. The error names the tool: "umount -f: exit status 1: <output>".
  virtual Error ForceUnmount(const std::string& dir) = 0;
  // Whether something is mounted exactly on `path`.
  virtual bool IsMountPoint(const std::string& path) = 0;
  // The addresses of a host name, as text.
  virtual Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host) = 0;
  // Whether the Avahi daemon answers (publishes Bonjour names) on this machine.
  virtual bool AvahiAnswers() = 0;
  // Blocks until `ctx` ends (no error) or the program serving the mount that
  // Mount made on `dir` ends: then the folder is no longer attached and the
  // error says which program ended. A mount served by the kernel has no such
  // program: this waits for `ctx`.
  virtual Error WaitDetached(const Context& ctx, const std::string& dir) = 0;

  // True the first time only: warnings about what this machine lacks are
  // logged once, not at every mount.
  bool FirstWarning(std::string_view what) {
    std::lock_guard lk(warned_mu_);
    return warned_.emplace(what).second;
  }

 private:
  std::mutex warned_mu_;
  std::set<std::string, std::less<>> warned_;
};

// The platform's system, made once.
std::shared_ptr<System> DefaultSystem();

class LinuxSystem : public System {
 public:
  struct Config {
    bool kernel_nfs = false;     // mount -t nfs; else velmora-attach
    std::string attach_program;  // empty: velmora-attach beside our executable, else on the PATH
  };
  // The kernel's client when "nfs" is in /proc/filesystems, mount.nfs is
  // installed and we run as root; velmora-attach otherwise.
  static Config Detect();
  // What the kernel's client needs, each as found here.
  struct KernelNeeds {
    bool nfs_in_kernel = false;  // "nfs" in /proc/filesystems
    bool mount_nfs = false;      // mount.nfs in the sbin folders or on the PATH
    bool root = false;
    bool All() const { return nfs_in_kernel && mount_nfs && root; }
  };
  static KernelNeeds Kernel();

  explicit LinuxSystem(Config cfg) : cfg_(std::move(cfg)) {}

  // The option text of a kernel NFS mount.
  static std::string KernelOptions(int port, bool read_only);

  Error Mount(const Context& ctx, const NfsMountRequest& req, std::string* output) override;
  Error Unmount(const Context& ctx, const std::string& dir) override;
  Error ForceUnmount(const std::string& dir) override;
  bool IsMountPoint(const std::string& path) override;
  Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host) override;
  // The daemon's socket (/run/avahi-daemon/socket) accepts a connection.
  bool AvahiAnswers() override;
  Error WaitDetached(const Context& ctx, const std::string& dir) override;

  const Config& GetConfig() const { return cfg_; }

  // The process id that velmora-attach reported in its output ("pid N"), or 0.
  static pid_t AttachPid(std::string_view output);
  // The process serving `dir` (mounted through velmora-attach), or 0.
  pid_t ServingProcess(const std::string& dir);

 private:
  Config cfg_;
  std::mutex mu_;
  std::map<std::string, pid_t> serving_;  // mount folder -> velmora-attach process
};

}  // namespace velmora::mount
