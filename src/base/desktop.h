// Handing a folder, file or address to an application: on Linux the
// desktop's default handler (xdg-open).
//
// The applications that callers name (Word, Excel, PowerPoint) do not exist on
// Linux: there the target goes to the default handler, and the application
// that was asked for is logged.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace velmora::desktop {

// Carries ENOENT, so it also answers Is(err, ErrNotExist).
inline const Error ErrNoOpener = Error::FromErrno(ENOENT, "xdg-open is not installed (Debian package xdg-utils)");

// Starts `program` (empty: "xdg-open" on PATH) with the target as its one
// argument: no shell, its own session, output discarded. Waits up to `wait`
// for its verdict: a failure reads "xdg-open: exit status N (its meaning)";
// an opener still running then (an application that stays in the foreground)
// is left to finish and reaped when it ends. ErrNoOpener when it is missing.
Error Open(const std::string& target, const std::string& program = {},
           Duration wait = std::chrono::seconds(10));

// Opens folders, files and addresses. Tests use FakeLauncher
// (base/testing/fake_launcher.h).
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens `target` (an address, or an absolute path) in the application named
  // `app`, or with the default handler when `app` is empty. The error says
  // why it was not opened.
  virtual Error Open(const std::string& app, const std::string& target) = 0;
};

// Linux: xdg-open through desktop::Open.
class XdgLauncher : public Launcher {
 public:
  // `program`: the opener to run; empty: "xdg-open" looked up on PATH at each
  // call. `wait`: how long Open waits to learn how the opener fared.
  explicit XdgLauncher(log::Logger log = {}, std::string program = {}, Duration wait = std::chrono::seconds(20));

  // Logs at info "no Office app on this system; using the default handler"
  // with `app` and `target` when an application was asked for. A failed
  // opener gives "xdg-open: exit status N (its meaning)"; one still running
  // after `wait` has handed the target on and is left to finish. Without an
  // opener: ErrNoOpener, "xdg-open is not installed (Debian package
  // xdg-utils): CAUSE".
  Error Open(const std::string& app, const std::string& target) override;

 private:
  log::Logger log_;
  std::string program_;
  Duration wait_;
};

}  // namespace velmora::desktop
