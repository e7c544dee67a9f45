// Per-user background agents (launchd's LaunchAgents, driven by `launchctl`).
//
// On Linux the nearest real thing is a systemd user service: installed and
// enabled it starts at the next login and again whenever it fails (a crash or
// a non-zero exit); a clean exit, such as Quit, leaves it stopped until the
// next login. Without a
// systemd user manager there is no background agent, and Enable says so.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::provider::platform {

class Agents {
 public:
  virtual ~Agents() = default;
  // Lets the agent `label` run `argv` from the next login on, and again
  // whenever it fails (launchctl enable). It is not started now.
  virtual Error Enable(const Context& ctx, const std::string& label, const std::vector<std::string>& argv) = 0;
  // Stops the agent and forgets it (launchctl bootout). A missing agent is no error.
  virtual Error Bootout(const Context& ctx, const std::string& label) = 0;
  // Whether the agent is installed.
  virtual bool Installed(const std::string& label) = 0;
};

class SystemdAgents : public Agents {
 public:
  // `systemctl`: the program (empty: looked up on PATH); `unit_dir`: the
  // folder of user units (empty: $XDG_CONFIG_HOME/systemd/user, default
  // ~/.config/systemd/user, looked up at every call).
  explicit SystemdAgents(std::string systemctl = {}, std::string unit_dir = {});

  // Writes LABEL.service (mode 0600), then runs `systemctl --user
  // daemon-reload` and `systemctl --user enable LABEL.service`. When either
  // fails the unit is removed again and the error reads "the background agent
  // is not available on this system: systemctl --user STEP: CAUSE: OUTPUT".
  Error Enable(const Context& ctx, const std::string& label, const std::vector<std::string>& argv) override;
  // Runs `systemctl --user disable --now LABEL.service` (outcome ignored),
  // removes the unit file (a missing one is fine) and reloads (outcome ignored).
  Error Bootout(const Context& ctx, const std::string& label) override;
  // Whether LABEL.service exists.
  bool Installed(const std::string& label) override;

  // The unit's text for the command line `argv`: started with the graphical
  // session (a tray app has nothing to show before it) and stopped with it.
  // An executable path systemd refuses as it is (one holding a quote, a
  // backslash or a control character) is started through /bin/sh.
  static std::string UnitText(const std::string& label, const std::vector<std::string>& argv);

 private:
  Result<std::string> UnitPath(const std::string& label) const;
  std::string systemctl_;
  std::string unit_dir_;
};

// Quotes one word of a systemd command line: double quotes with "\" and `"`
// escaped when it holds blanks, quotes, backslashes or control characters;
// "%" is written "%%" and "$" "$$" so systemd expands neither.
std::string SystemdArg(std::string_view arg);

}  // namespace velmora::provider::platform
