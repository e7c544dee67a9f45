// An in-memory domain registry for tests.
#pragma once

#include <mutex>

#include "provider/platform/registry.h"

namespace velmora::provider::platform {

// Puts a RegistryState behind a mutex, so tests meet the same rules for adding, renaming and
// refusing domains as other users of that type. Each call takes the lock, returns `fail` when it
// is set, and otherwise works on `state`.
class FakeDomainRegistry : public DomainRegistry {
 public:
  Error Add(const std::string& id, const std::string& display_name) override {
    std::lock_guard l(mu_);
    // Tested before the state is touched, so a call made to fail changes nothing.
    if (fail) return fail;
    return state.Add(id, display_name);
  }
  Error Remove(const std::string& id) override {
    std::lock_guard l(mu_);
    if (fail) return fail;
    return state.Remove(id);
  }
  Result<std::vector<DomainRecord>> List() override {
    std::lock_guard l(mu_);
    if (fail) return fail;
    // Returns a copy, which later changes to the registry do not reach.
    return state.domains;
  }
  Result<bool> Signal(const std::string& id) override {
    std::lock_guard l(mu_);
    if (fail) return fail;
    return state.Signal(id);
  }
  Result<bool> Reimport(const std::string& id) override {
    std::lock_guard l(mu_);
    if (fail) return fail;
    return state.Reimport(id);
  }
  Error SetEnabled(const std::string& id, bool enabled) override {
    std::lock_guard l(mu_);
    if (fail) return fail;
    return state.SetEnabled(id, enabled);
  }
  Result<std::optional<DomainRecord>> TakePending(const std::string& id) override {
    std::lock_guard l(mu_);
    if (fail) return fail;
    return state.TakePending(id);
  }
  Result<bool> ExtensionEnabled() override {
    std::lock_guard l(mu_);
    if (fail) return fail;
    return state.extension_enabled;
  }
  Error SetExtensionEnabled(bool enabled) override {
    std::lock_guard l(mu_);
    if (fail) return fail;
    state.extension_enabled = enabled;
    return {};
  }

  // Open to tests for direct setting and reading. The mutex is private, so do that while no other
  // thread is calling the registry.
  RegistryState state;
  Error fail;  // when set, every call fails with it

 private:
  std::mutex mu_;
};

}  // namespace velmora::provider::platform
