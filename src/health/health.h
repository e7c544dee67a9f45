// The connectivity monitor: one per process. It probes the network on a
// schedule (every 60 s while online, every 5 s otherwise), holds the current
// state, tells subscribers when the state changes, and answers the readiness
// test that the volume gate asks before every operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "net/socket.h"

namespace velmora::health {

using Time = std::chrono::system_clock::time_point;

enum class State : int { kStarting = 0, kOnline = 1, kDegraded = 2, kOffline = 3, kSignedOut = 4 };

// "starting", "online", "degraded", "offline", "signed-out"; "state(N)" for any other value.
std::string String(State s);

// One check of a dependency: none means it passed.
using Probe = std::function<Error(const Context&)>;

// Time as a monitor sees it. The system clock is the default; tests supply
// their own to run the schedule in milliseconds.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Time Now() = 0;
  // Waits `d`; returns early when `ctx` ends.
  virtual void Sleep(const Context& ctx, Duration d) = 0;
};
std::shared_ptr<TimeSource> SystemTime();

struct Config {
  Probe network;  // unset: TCPProbe(DefaultProbeAddr())
  Probe auth;     // unset: passes
  Probe path;     // unset: passes
  Duration online_interval{0};   // between checks while online; <= 0 means 60 s
  Duration offline_interval{0};  // between checks otherwise; <= 0 means 5 s
  Duration probe_timeout{0};     // limit on each probe; <= 0 means 5 s
  std::optional<log::Logger> logger;  // unset: log::Logger::Default()
  std::shared_ptr<TimeSource> clock;  // unset: SystemTime()
};

// One state change as subscribers receive it.
struct Change {
  State from = State::kStarting;
  State to = State::kStarting;
  Error err;  // the check's error; none when `to` is Online
  Time at;
};

// The Microsoft sign-in service, which the default network probe connects to.
inline constexpr const char* kSignInAddr = "login.microsoftonline.com:443";
// $VELMORA_PROBE_ADDR (host:port) when set, else kSignInAddr.
std::string DefaultProbeAddr();

// A probe that opens a TCP connection to host:port under the probe's context
// (the host name's look-up included) and closes it at once. resolve replaces
// the system resolver when set.
Probe TCPProbe(std::string addr, net::Resolver resolve = {});

class Monitor {
 public:
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  // Closes the channels of the remaining subscribers.
  ~Monitor();

  // The check loop: checks at once, then after the interval of the state
  // reached (or at once after a Kick), until `ctx` ends. Run it in its own thread.
  void Run(const Context& ctx);
  // One check now: the probes in order network, auth, path; the first that
  // fails decides (Offline, SignedOut, Degraded); all passing is Online.
  health::State Check(const Context& ctx);

  health::State State() const;
  // None while Online; else "drive is offline (<state>)", wrapping vfs::ErrOffline.
  Error Ready() const;
  // The error of the latest check (none after a passing one).
  Error LastError() const;
  // Wakes Run for a check now; a kick while Run is checking is kept for after it.
  void Kick();

  // A channel that receives every later change. It holds up to 8 undelivered
  // changes; while it is full the subscriber misses changes, and the monitor
  // never waits for it. The cancel function closes it; a second call does nothing.
  std::pair<std::shared_ptr<Channel<Change>>, CancelFunc> Subscribe();

  static constexpr size_t kSubscriberRoom = 8;

 private:
  friend std::shared_ptr<Monitor> New(Config cfg);
  explicit Monitor(Config cfg);
  void Set(health::State to, const Error& err);

  const Config cfg_;  // defaults filled in
  std::weak_ptr<Monitor> self_;

  mutable std::shared_mutex mu_;  // over the fields below
  health::State state_ = health::State::kStarting;
  Error last_err_;
  std::map<uint64_t, std::shared_ptr<Channel<Change>>> subs_;
  uint64_t next_sub_ = 0;

  std::mutex kick_mu_;  // over the wake-up of Run
  bool kicked_ = false;
  CancelFunc wake_;  // ends Run's current wait
};

// A monitor with the defaults of Config filled in, in the Starting state.
std::shared_ptr<Monitor> New(Config cfg);

}  // namespace velmora::health
