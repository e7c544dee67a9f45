/*
 * Stands in for the kernel by keeping sets and a call log in place of real mounts. Mount hands out
 * a Folder that holds the kernel by shared_ptr and writes its unmount and invalidations back into
 * the same records, under the same mutex. Mount uses shared_from_this, so the kernel itself must
 * be owned by a shared_ptr.
 */
#include "locations/testing/fake_kernel.h"

namespace velmora::locations::testing {

class FakeKernel::Folder : public MountedFolder {
 public:
  Folder(std::shared_ptr<FakeKernel> k, std::string dir) : k_(std::move(k)), dir_(std::move(dir)) {}
  ~Folder() override { (void)Unmount(); }  // never fails
  const std::string& Dir() const override { return dir_; }
  void Invalidate(const Invalidation& inv) override {
    std::lock_guard lk(k_->mu_);
    k_->invalidations_[dir_].push_back(inv);
  }
  Error Unmount() override {
    std::lock_guard lk(k_->mu_);
    // The destructor calls this again after an explicit Unmount. Without the flag, an old Folder
    // destroyed late would erase a newer mount of the same path.
    if (done_) return {};
    done_ = true;
    k_->calls_.push_back("unmount " + dir_);
    k_->mounted_.erase(dir_);
    return {};
  }
  bool Ended() override {
    std::lock_guard lk(k_->mu_);
    return k_->ended_.count(dir_) != 0;
  }

 private:
  std::shared_ptr<FakeKernel> k_;
  std::string dir_;
  bool done_ = false;
};

Result<std::unique_ptr<MountedFolder>> FakeKernel::Mount(const std::string& dir, std::shared_ptr<Presenter>) {
  std::lock_guard lk(mu_);
  calls_.push_back("mount " + dir);
  // The call is logged first, so a refused mount still shows in Calls().
  if (mount_error) return mount_error;
  mounted_.insert(dir);
  // A remounted folder must not inherit the end of its earlier session.
  ended_.erase(dir);
  return std::unique_ptr<MountedFolder>(new Folder(shared_from_this(), dir));
}

bool FakeKernel::IsMountPoint(const std::string& dir) {
  std::lock_guard lk(mu_);
  return mounted_.count(dir) || stale.count(dir);
}

Error FakeKernel::DetachStale(const std::string& dir) {
  std::lock_guard lk(mu_);
  calls_.push_back("detach " + dir);
  stale.erase(dir);
  return {};
}

void FakeKernel::Drain(Duration) {
  std::lock_guard lk(mu_);
  calls_.push_back("drain");
}

void FakeKernel::EndOnItsOwn(const std::string& dir) {
  std::lock_guard lk(mu_);
  ended_.insert(dir);
  mounted_.erase(dir);
}

std::vector<std::string> FakeKernel::Calls() {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<Invalidation> FakeKernel::Invalidations(const std::string& dir) {
  std::lock_guard lk(mu_);
  return invalidations_[dir];
}

std::set<std::string> FakeKernel::Mounted() {
  std::lock_guard lk(mu_);
  return mounted_;
}

}  // namespace velmora::locations::testing
