/*
 * Plays the mount system in memory: calls are logged as text, and a set of canonical paths stands
 * for the mounted folders. Mount and Unmount consult the results and hooks a test has set before
 * they change that set. Detach stores an error that WaitDetached picks up by polling; it leaves
 * the folder marked as mounted, like a dead mount. The one mutex mu covers the log, the tables and
 * the controls.
 */
#include "mount/mountinfo.h"
#include "mount/testing/fake_system.h"

namespace velmora::mount {

Error FakeSystem::Mount(const Context& ctx, const NfsMountRequest& req, std::string* output) {
  std::function<Error(const NfsMountRequest&, std::string*)> result;
  {
    std::lock_guard lk(mu);
    calls_.push_back(fmt::format("mount {}:/ {} port={}{}", req.host, req.dir, req.port, req.read_only ? ",ro" : ""));
    // Copied under the lock but run after its release: mu is not recursive, so a callback that
    // calls SetMounted or Calls would otherwise deadlock.
    result = mount_result;
  }
  if (auto e = ctx.Err()) return e;
  if (result) {
    if (Error e = result(req, output)) return e;
  }
  SetMounted(req.dir, true);
  return {};
}

Error FakeSystem::Unmount(const Context& ctx, const std::string& dir) {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu);
    hook = unmount_hook;
  }
  if (hook) hook();
  std::lock_guard lk(mu);
  calls_.push_back("umount " + dir);
  // A set error leaves the folder mounted, though the call is already logged.
  if (unmount_error) return unmount_error;
  mounted_.erase(CanonicalMountPath(dir));
  return {};
}

Error FakeSystem::ForceUnmount(const std::string& dir) {
  std::lock_guard lk(mu);
  calls_.push_back("umount -f " + dir);
  if (force_error) return force_error;
  mounted_.erase(CanonicalMountPath(dir));
  return {};
}

bool FakeSystem::IsMountPoint(const std::string& path) {
  std::lock_guard lk(mu);
  return mounted_.count(CanonicalMountPath(path)) > 0;
}

Result<std::vector<std::string>> FakeSystem::LookupHost(const Context& ctx, const std::string& host) {
  std::lock_guard lk(mu);
  auto it = hosts.find(host);
  if (it == hosts.end()) return Error::New(fmt::format("lookup {}: no such host", host));
  return it->second;
}

Error FakeSystem::WaitDetached(const Context& ctx, const std::string& dir) {
  for (;;) {
    {
      std::lock_guard lk(mu);
      // The stored error is not removed, so later waits on the same folder return it at once.
      if (auto it = detached_.find(CanonicalMountPath(dir)); it != detached_.end()) return it->second;
    }
    if (ctx.WaitFor(std::chrono::milliseconds(20))) return {};
  }
}

void FakeSystem::Detach(const std::string& dir, Error err) {
  std::lock_guard lk(mu);
  detached_[CanonicalMountPath(dir)] = std::move(err);
}

std::vector<std::string> FakeSystem::Calls() {
  std::lock_guard lk(mu);
  return calls_;
}

void FakeSystem::SetMounted(const std::string& dir, bool on) {
  std::lock_guard lk(mu);
  if (on) {
    mounted_.insert(CanonicalMountPath(dir));
  } else {
    mounted_.erase(CanonicalMountPath(dir));
  }
}

}  // namespace velmora::mount
