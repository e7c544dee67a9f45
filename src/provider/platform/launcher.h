// Opening a folder or address with the user's default application (the
// system's `open`), and the settings pane of File Provider extensions.
//
// On Linux `open` is `xdg-open`. There is no settings pane for File Provider
// extensions: the extension is switched on through the domain registry.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::provider::platform {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens a folder, file or address. The error says why it was not opened.
  virtual Error Open(const std::string& target) = 0;
  // Opens the system's settings for File Provider extensions.
  virtual Error OpenExtensionSettings() = 0;
};

class XdgLauncher : public Launcher {
 public:
  // `xdg_open`: the program; empty: looked up on PATH at every call.
  // `wait`: how long Open waits to learn how the opener fared.
  explicit XdgLauncher(std::string xdg_open = {}, Duration wait = std::chrono::seconds(10));

  // Starts xdg-open with the target (no shell, its own session, output
  // discarded) and waits up to `wait` for it: its failure is returned as
  // "xdg-open: exit status N (its meaning)"; one still running then is left to finish on
  // its own (it has handed the target to an application that stays).
  // Without xdg-open: "open TARGET: xdg-open is not installed (Debian package xdg-utils): CAUSE".
  Error Open(const std::string& target) override;
  // Error: "File Provider extension settings: no such settings pane on this system".
  Error OpenExtensionSettings() override;

 private:
  std::string xdg_open_;
  Duration wait_;
};

}  // namespace velmora::provider::platform
