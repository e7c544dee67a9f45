// A mount system for tests: records what it was asked and keeps the mounted
// folders in memory.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mount/system.h"

namespace velmora::mount {

// A system that only records: mounts "succeed" (unless mount_result says
// otherwise) and mark the folder as mounted; unmounts clear it.
class FakeSystem : public System {
 public:
  Error Mount(const Context& ctx, const NfsMountRequest& req, std::string* output) override;
  Error Unmount(const Context& ctx, const std::string& dir) override;
  Error ForceUnmount(const std::string& dir) override;
  bool IsMountPoint(const std::string& path) override;
  Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host) override;
  bool AvahiAnswers() override { return avahi; }
  Error WaitDetached(const Context& ctx, const std::string& dir) override;

  // Test controls (set before use, or under mu).
  bool avahi = false;  // the Avahi daemon answers
  std::function<Error(const NfsMountRequest&, std::string* output)> mount_result;  // unset: success
  Error unmount_error, force_error;
  std::function<void()> unmount_hook;  // runs inside Unmount (tests of concurrent callers)
  // Host name table; a name missing from it does not resolve.
  std::map<std::string, std::vector<std::string>> hosts;
  // Ends WaitDetached of `dir` with `err` (the serving program ended).
  void Detach(const std::string& dir, Error err);

  // What happened, in order: "mount HOST:/ DIR port=P[,ro]", "umount DIR", "umount -f DIR".
  std::vector<std::string> Calls();
  void SetMounted(const std::string& dir, bool on);

  std::mutex mu;

 private:
  std::vector<std::string> calls_;
  std::set<std::string> mounted_;
  std::map<std::string, Error> detached_;
};

}  // namespace velmora::mount
