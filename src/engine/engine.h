// The background drive engine of `service run`: it mounts every drive set to
// mount at start, checks the live drives every 5 s, and retries failed mounts
// after 10, 30, 60 and 120 s and then every 300 s. It mounts through the
// mount layer of winfsp.h, which on this platform refuses every mount, so
// here it logs and retries and never mounts anything.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "drives/drives.h"
#include "engine/winfsp.h"

namespace velmora::engine {

using namespace std::chrono_literals;

inline constexpr Duration kTick = 5s;              // between checks of the live drives and due retries
inline constexpr Duration kMountLimit = 60s;       // one mount attempt
inline constexpr Duration kGoneUnmountLimit = 10s; // unmounting a drive that disappeared
inline constexpr Duration kStopUnmountLimit = 15s; // unmounting each live drive at the end
inline constexpr Duration kRemountDelay = 5s;      // before a disappeared drive is mounted again

// The engine's clock: the time now and waiting for a moment. Tests pass a
// clock whose time moves only when the engine waits.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point Now() = 0;
  // Waits until `t` or until ctx ends; false when ctx has ended.
  virtual bool SleepUntil(const Context& ctx, Clock::time_point t) = 0;
};
// The steady clock and real waiting.
TimeSource& SystemTime();

struct Options {
  std::optional<log::Logger> logger;   // unset: log::Logger::Default()
  bool everyone = false;               // passed to the mount layer
  std::shared_ptr<MountLayer> mounts;  // unset: PlatformMountLayer()
  TimeSource* time = nullptr;          // unset: SystemTime()
};

// The wait before the next attempt after this many failures in a row.
using velmora::drives::Backoff;

// Runs the engine over the settings as they are now (they are not reloaded)
// until ctx ends, then unmounts the live drives and returns ctx's error.
// Mount failures are logged ("mount failed" with label, err and retry_in) and
// retried, a drive set to manual remount only at start; they never end Run.
Error Run(const Context& ctx, const config::Config& settings, Options opts = {});

}  // namespace velmora::engine
