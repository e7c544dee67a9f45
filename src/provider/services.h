// What the package reaches outside its own process through: the running main
// executable and the platform facilities (platform/). Each is the Linux one
// unless tests replace it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "provider/platform/agents.h"
#include "base/desktop.h"
#include "provider/platform/registry.h"
#include "provider/platform/settings_pane.h"

namespace velmora::provider {

struct Services {
  // The absolute path of the running main executable.
  std::function<Result<std::string>()> executable;
  // The File Provider service: the extension's enabled state.
  std::shared_ptr<platform::DomainRegistry> registry;
  // The system's `open`.
  std::shared_ptr<desktop::Launcher> launcher;
  // `launchctl`: the background agent.
  std::shared_ptr<platform::Agents> agents;
  // The settings pane of File Provider extensions.
  std::shared_ptr<platform::SettingsPane> settings;
};

// The user's home folder. A relative one is refused, so no path made from it
// can land in the working folder. Error: home folder is not an absolute path: "X".
Result<std::string> HomeDir();

// The services in use, every member set.
Services CurrentServices();
// Replaces the services; members left empty are the Linux ones. Returns the
// services in use before.
Services UseServices(Services s);

}  // namespace velmora::provider
