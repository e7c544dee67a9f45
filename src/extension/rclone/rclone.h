// The extension's client of the rclone remote-control daemon that the main
// program runs on a loopback port: folder listings and single entries through
// POST calls, file contents through the daemon's file server.
//
// Calls pass a process-wide gate of three slots (first come, first served),
// listings are cached for 120 s per fs and folder, and a call whose
// connection is lost or whose host name does not resolve is retried every
// 2 s (15 requests at most) with the daemon's address read again from the
// drive descriptor each time, so that a daemon started anew on another port
// is used by the next attempt. A connection the daemon's port refuses is not
// waited for: nothing listens there (the app that runs the daemon has quit,
// or is starting it again), so the call is tried again at once only when the
// descriptor names another address, and otherwise fails with ErrDaemonDown.
//
// The daemon's credential unlocks the whole rclone configuration: it is sent
// only to http addresses on the loopback interface and appears in no log
// line and no error text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "extension/rclone/cache.h"
#include "extension/rclone/entry.h"
#include "extension/rclone/gate.h"
#include "net/http.h"

namespace velmora::extension {

// Where the daemon listens and the credential it wants: the drive
// descriptor's rc_url and rc_auth.
struct RcloneEndpoint {
  std::string url;   // "http://127.0.0.1:PORT"
  std::string auth;  // Base64 of "user:password", sent as "Basic " + auth
};

// The endpoint of a descriptor's rc_url and rc_auth, when both are present
// and the address is an http address of the loopback interface (127.0.0.0/8,
// ::1 or localhost) without user information. ErrUnusableEndpoint otherwise;
// its text never holds the credential.
extern const Error ErrUnusableEndpoint;

// The cause of a request whose connection the daemon's loopback port
// refused: the daemon is not running. It carries EHOSTDOWN, what a network
// drive whose server is gone answers, and the transport failure
// (kCannotConnect) of the refused connection.
extern const Error ErrDaemonDown;
Result<RcloneEndpoint> CheckEndpoint(const std::optional<std::string>& rc_url,
                                     const std::optional<std::string>& rc_auth);

// What a client shares with the process and how it tells time and waits;
// tests put in their own.
struct RcloneRuntime {
  AsyncGate* gate = &AsyncGate::Shared();
  ListingCache* cache = &ListingCache::Shared();
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Waits between attempts; ends early when the context ends.
  std::function<void(const Context&, Duration)> sleep = [](const Context& ctx, Duration d) { (void)SleepFor(ctx, d); };
  // Where the line of each call goes ("rc operations/list Docs: 0.12s").
  std::function<void(std::string_view line)> log = [](std::string_view line) { log::Logger::Default().Info(line); };
  // Told after every request whether the daemon was there: an ErrDaemonDown
  // error when its port refused the connection, an empty one when it
  // answered (with any status). Other failures say nothing of it.
  std::function<void(const Error& down)> daemon;
};

class Rclone {
 public:
  // A request fails when no byte has moved for this long.
  static constexpr Duration kRequestTimeout = std::chrono::seconds(60);
  static constexpr Duration kRetryDelay = std::chrono::seconds(2);
  static constexpr int kMaxRetries = 14;  // after the first request

  // Reads the drive descriptor again before a retry and gives its endpoint,
  // or none when the descriptor cannot be read or has no usable endpoint (the
  // client then keeps the one it has).
  using Reread = std::function<std::optional<RcloneEndpoint>()>;

  // A client for one request of the system. `fs` is rclone's name of the
  // drive's root ("remote:folder"), sent with every call; `endpoint` comes
  // from CheckEndpoint.
  Rclone(std::string fs, RcloneEndpoint endpoint, Reread reread = nullptr, RcloneRuntime runtime = {});
  Rclone(const Rclone&) = delete;
  Rclone& operator=(const Rclone&) = delete;

  // The entries of the folder `path` below fs ("" is its root), in the
  // daemon's order; answered from the listing cache when it holds a fresh one.
  Result<std::vector<RcloneEntry>> List(const Context& ctx, std::string_view path);
  // The entry at `path`, or none when the daemon knows no such path. Looked
  // up in a fresh listing of the parent folder (cached, or listed now), then
  // asked of the daemon on its own when the listing fails or lacks it.
  Result<std::optional<RcloneEntry>> Stat(const Context& ctx, std::string_view path);
  // Told, after each piece of a download is written, the file it goes into
  // (a hidden name until the download is complete) and the bytes it holds.
  using Written = std::function<void(const std::string& file, int64_t bytes)>;

  // Fetches the file at `path` into a new file of `folder`, named by a fresh
  // upper-case UUID, and gives that file's path. Not gated, cached or retried.
  // Errors: the transport's; ErrDaemonDown; RcloneError (status, "download
  // failed") for an answer other than a success; the file system's.
  Result<std::string> Download(const Context& ctx, std::string_view path, const std::string& folder,
                               const Written& written = nullptr);

  const std::string& Fs() const { return fs_; }
  // The endpoint now in use (it changes when a retry finds a new one).
  const RcloneEndpoint& Endpoint() const { return endpoint_; }

 private:
  // One remote-control call: POST base/method with `params` as JSON, through
  // the gate and the retry loop; the reply is handed to `decode`.
  Error Call(const Context& ctx, std::string_view method, const nlohmann::json& params,
             const std::function<Error(const nlohmann::json&)>& decode);
  // Whether to try again after `failure` of attempt number `attempt`; waits
  // the retry delay and takes a changed endpoint first. A refused connection
  // is tried again, at once, only with a changed endpoint.
  bool Reconnect(const Context& ctx, const Error& failure, int attempt);
  // The failure of a request: ErrDaemonDown for a refused connection (told
  // to the runtime's daemon watcher), else `err` unchanged.
  Error Failed(const Error& err) const;
  void Answered() const;
  nlohmann::json Params(std::string_view path) const;

  const std::string fs_;
  RcloneEndpoint endpoint_;
  Reread reread_;
  RcloneRuntime rt_;
  net::HttpClient http_;
};

}  // namespace velmora::extension
