// One running app per user. A later start of the app hands its `-show` page
// to the app already running and ends, instead of two apps fighting over the
// same mounts.
//
// LinuxInstance keeps a lock file and a local socket in the user's runtime
// folder; FakeInstance stands in for tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace velmora::app {

class Instance {
 public:
  virtual ~Instance() = default;
  // Makes this process the running app (true), or hands `show` to the app
  // already running (false: this process should end).
  virtual Result<bool> Claim(const Context& ctx, std::string_view show) = 0;
  // After a claim that gave true: calls `on_show` with the `-show` text of
  // every later start, on the serving thread, until `ctx` ends.
  virtual void Serve(const Context& ctx, std::function<void(std::string show)> on_show) = 0;
};

// The longest `-show` text handed over; longer texts are cut.
inline constexpr size_t kMaxShowText = 256;

// $XDG_RUNTIME_DIR/velmora when that variable holds an absolute path, else
// "run" in the user's state folder (~/.local/state/velmora/run); created
// (mode 0700) when missing. A folder that another user owns, or that others
// may enter, is refused: the app then does not start.
Result<std::string> RuntimeDir();

// The lock file "app.lock" and the socket "app.sock" in `dir`. The running app
// holds the lock for its whole life; a later start that finds it taken sends
// its `-show` text and a line end over the socket and waits for "ok", which
// the running app sends once its handler has taken the text. Only
// connections of our own user are served.
std::shared_ptr<Instance> LinuxInstance(std::string dir);

// Claims as told by `running`; records what it was handed and what it serves.
class FakeInstance : public Instance {
 public:
  Result<bool> Claim(const Context& ctx, std::string_view show) override;
  void Serve(const Context& ctx, std::function<void(std::string show)> on_show) override;

  // Delivers `show` as a later start would (once Serve runs).
  void Deliver(const std::string& show);

  std::mutex mu;
  bool another_running = false;     // Claim gives false
  std::vector<std::string> handed;  // what Claim handed to the running app

 private:
  std::function<void(std::string)> on_show_;
  std::vector<std::string> pending_;
};

}  // namespace velmora::app
