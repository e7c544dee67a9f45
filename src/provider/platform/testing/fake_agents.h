// Background agents for tests: the agents enabled, and what each call did.
#pragma once

#include <map>
#include <mutex>

#include "provider/platform/agents.h"

namespace velmora::provider::platform {

class FakeAgents : public Agents {
 public:
  Error Enable(const Context&, const std::string& label, const std::vector<std::string>& argv) override {
    std::lock_guard l(mu);
    calls.push_back("enable " + label);
    if (fail) return fail;
    enabled[label] = argv;
    return {};
  }
  Error Bootout(const Context&, const std::string& label) override {
    std::lock_guard l(mu);
    calls.push_back("bootout " + label);
    enabled.erase(label);
    return {};
  }
  bool Installed(const std::string& label) override {
    std::lock_guard l(mu);
    return enabled.count(label) > 0;
  }

  std::mutex mu;
  std::map<std::string, std::vector<std::string>> enabled;
  std::vector<std::string> calls;
  Error fail;  // when set, Enable fails with it
};

}  // namespace velmora::provider::platform
