// A launcher for tests: records what it was asked to open.
#pragma once

#include <mutex>

#include "provider/platform/launcher.h"

namespace velmora::provider::platform {

class FakeLauncher : public Launcher {
 public:
  Error Open(const std::string& target) override {
    std::lock_guard l(mu);
    opened.push_back(target);
    return fail;
  }
  Error OpenExtensionSettings() override {
    std::lock_guard l(mu);
    settings_opened++;
    return fail;
  }

  std::mutex mu;
  std::vector<std::string> opened;
  int settings_opened = 0;
  Error fail;  // returned by every call
};

}  // namespace velmora::provider::platform
