// A launcher for tests: records what it was asked to open.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/desktop.h"

namespace velmora::testutil {

class FakeLauncher : public desktop::Launcher {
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
  // Every call, in order.
  std::vector<Call> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // The targets of every call, in order.
  std::vector<std::string> Targets() const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.target);
    return out;
  }

  Error fail;  // returned by every call

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace velmora::testutil
