// The system's settings pane for File Provider extensions.
//
// Linux has none: the extension is switched on through the domain registry.
#pragma once

#include "base/error.h"

namespace velmora::provider::platform {

class SettingsPane {
 public:
  virtual ~SettingsPane() = default;
  // Shows the settings of File Provider extensions; the error says why not.
  virtual Error OpenExtensionSettings() = 0;
};

// Linux. Error: "File Provider extension settings: no such settings pane on this system".
class NoSettingsPane : public SettingsPane {
 public:
  Error OpenExtensionSettings() override;
};

}  // namespace velmora::provider::platform
