// The rclone remote-control daemon (`rclone rcd`) on a loopback port, which
// the File Provider extension queries for listings and file contents.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "net/http.h"

namespace velmora::rclone {

class LongChild;

// The fixed user name of the daemon's basic authentication.
inline constexpr std::string_view kRCUser = "velmorarcd";

// One running daemon. Its password (32 lower-case hex digits from 16 secure
// random bytes, new at every start) lives only here, in the child's
// environment and in Auth(); nothing logs it.
class RC {
 public:
  ~RC();
  RC(const RC&) = delete;
  RC& operator=(const RC&) = delete;

  const std::string url;  // "http://127.0.0.1:PORT", no trailing slash

  // The rc credential: standard Base64 of "user:password", the credential
  // part of an HTTP Basic authorization header.
  std::string Auth() const;
  // Whether the daemon process still runs.
  bool Alive() const;
  // One authenticated remote-control call: POST URL/METHOD with `params` as
  // JSON; gives the reply object. Error: rclone rc METHOD: %s.
  Result<nlohmann::json> Call(const Context& ctx, std::string_view method,
                              const json::Value& params = json::Value::object(), Duration timeout = {}) const;
  // Stops the daemon once (SIGTERM, SIGKILL after 5 s); a stop we asked for
  // is no error, an exit before it is reported. Later calls give nothing.
  Error Stop();

 private:
  friend Result<std::shared_ptr<RC>> StartDaemon(const Context&, log::Logger, bool);
  friend Result<nlohmann::json> ConfigCall(const Context&, std::string_view, const json::Value&);
  friend std::shared_ptr<RC> ClientOf(std::string url, std::string pass);
  RC(std::string url, std::string pass, log::Logger log);
  // Call without the method's prefix on its errors: rclone's own words.
  Result<nlohmann::json> CallBare(const Context& ctx, std::string_view method, const json::Value& params,
                                  Duration timeout) const;

  const std::string user_;
  const std::string pass_;
  log::Logger log_;
  net::HttpClient http_;
  std::unique_ptr<LongChild> child_;  // last: stopped, and its reader ended, before the rest goes
};

// Starts `rclone rcd` on a free loopback port with a fresh password (passed
// only in the child's environment) and gives it once an authenticated no-op
// call answers and the port is the child's own (at most 15 s). Errors: those
// of Path, FreePort and the random source unchanged; start rclone rcd: %w;
// rclone rcd exited: %v (rclone's own words are logged as "rclone rcd"); the
// context's error; rclone rcd did not start listening in time. A failed
// start leaves no child running.
Result<std::shared_ptr<RC>> StartRC(const Context& ctx, std::optional<log::Logger> log = std::nullopt);

// The one daemon of an app run: started on first need, started again when
// the one it held has ended, stopped at shutdown. Safe for concurrent use.
class Daemon {
 public:
  explicit Daemon(std::optional<log::Logger> log = std::nullopt) : log_(std::move(log)) {}
  ~Daemon() { (void)Stop(); }

  // The running daemon; starts one when there is none or the last has ended.
  Result<std::shared_ptr<RC>> Get(const Context& ctx);
  // Stops the daemon held, if any, and forgets it.
  Error Stop();

 private:
  std::mutex mu_;
  std::optional<log::Logger> log_;
  std::shared_ptr<RC> rc_;
};

}  // namespace velmora::rclone
