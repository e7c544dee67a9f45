// A launcher for tests: records what it was asked to open.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "opener/launcher.h"

namespace velmora::opener {

class FakeLauncher : public Launcher {
 public:
  struct Call {
    std::string app;
    std::string target;
    bool operator==(const Call&) const = default;
  };

  Error Open(const std::string& app, const std::string& target) override {
    std::lock_guard l(mu_);
    calls_.push_back({app, target});
    return fail;
  }
  std::vector<Call> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

  Error fail;  // returned by every call

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace velmora::opener
