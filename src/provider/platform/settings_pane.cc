/*
 * Answers each request to show the extension settings with one fixed error.
 */
#include "provider/platform/settings_pane.h"

namespace velmora::provider::platform {

Error NoSettingsPane::OpenExtensionSettings() {
  return Error::New("File Provider extension settings: no such settings pane on this system");
}

}  // namespace velmora::provider::platform
