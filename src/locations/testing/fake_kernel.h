// A kernel that mounts nothing: it records the folders "mounted", what it
// was asked to forget and stale mounts it was asked to detach.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "locations/kernel.h"

namespace velmora::locations::testing {

class FakeKernel : public Kernel, public std::enable_shared_from_this<FakeKernel> {
 public:
  bool Available() override { return available; }
  Result<std::unique_ptr<MountedFolder>> Mount(const std::string& dir, std::shared_ptr<Presenter> p) override;
  bool IsMountPoint(const std::string& dir) override;
  Error DetachStale(const std::string& dir) override;
  void Drain(Duration limit) override;

  // Test controls and records.
  bool available = true;
  Error mount_error;
  std::set<std::string> stale;  // folders an earlier run left mounted
  // Ends the folder's session as an unmount by someone else would.
  void EndOnItsOwn(const std::string& dir);
  std::vector<std::string> Calls();              // "mount D", "unmount D", "detach D", "drain"
  std::vector<Invalidation> Invalidations(const std::string& dir);
  std::set<std::string> Mounted();

 private:
  class Folder;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::vector<Invalidation>> invalidations_;
  std::set<std::string> mounted_, ended_;
};

}  // namespace velmora::locations::testing
