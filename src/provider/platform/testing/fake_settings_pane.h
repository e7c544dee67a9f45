// A settings pane for tests: counts how often it was opened.
#pragma once

#include <atomic>

#include "provider/platform/settings_pane.h"

namespace velmora::provider::platform {

class FakeSettingsPane : public SettingsPane {
 public:
  Error OpenExtensionSettings() override {
    opened++;
    return fail;
  }

  std::atomic<int> opened{0};
  Error fail;  // returned by every call
};

}  // namespace velmora::provider::platform
