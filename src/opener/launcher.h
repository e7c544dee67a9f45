// Handing a web address or a local file to an application.
//
// The Office applications named by the opener (Word, Excel, PowerPoint) do
// not exist on Linux: there the address or file goes to the desktop's default
// handler through xdg-open, and the application that was asked for is logged.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace velmora::opener {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens `target` (an address, or an absolute file path) in the application
  // named `app`, or with the default handler when `app` is empty.
  virtual Error Open(const std::string& app, const std::string& target) = 0;
};

// Linux: xdg-open, started directly (no shell) in its own session with its
// output discarded.
class XdgLauncher : public Launcher {
 public:
  // `program`: the opener to run; empty: "xdg-open" looked up on PATH at each
  // call. `wait`: how long Open waits to learn how the opener fared.
  explicit XdgLauncher(log::Logger log, std::string program = {},
                       Duration wait = std::chrono::seconds(20));

  // Logs at info "no Office app on this system; using the default handler"
  // with `app` and `target` when an application was asked for. Waits up to
  // `wait`: a failed opener gives "xdg-open: exit status N (its meaning)"; one
  // still running then has handed the target on and is left to finish.
  // Without an opener: "no program to open files and addresses with:
  // xdg-open is not installed (Debian package xdg-utils)".
  Error Open(const std::string& app, const std::string& target) override;

 private:
  log::Logger log_;
  std::string program_;
  Duration wait_;
};

}  // namespace velmora::opener
