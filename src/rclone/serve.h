// A remote served over NFS version 3 on a loopback port by an rclone child
// (`rclone serve nfs`, which rclone has from version 1.65 on).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"

namespace velmora::rclone {

class LongChild;
class Tail;

// The rclone version that first has `serve nfs`.
inline constexpr std::string_view kServeNFSVersion = "v1.65";
// The installed rclone has no NFS server; the error names its version.
extern const Error ErrNoServeNFS;

struct ServeOptions {
  bool read_only = false;
  std::optional<log::Logger> logger;  // absent: the process's default logger
};

// One running rclone NFS server. Its owner calls Stop once it is no longer
// needed; destroying a server that still runs stops it.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const int port;                // the loopback TCP port it listens on
  const std::string remote_path;  // the <remote>:<path> it serves

  // Stops the child once: SIGTERM, then SIGKILL after 5 s. Gives its exit
  // error; a stop we asked for (death by signal, or rclone's exit status 143
  // after our SIGTERM) is no error, but an exit before Stop is reported as
  // it was. Later calls give nothing; concurrent calls wait for the first.
  Error Stop();

 private:
  friend Result<std::unique_ptr<Server>> Serve(const Context&, std::string_view, ServeOptions);
  Server(int port, std::string remote_path, log::Logger log);

  log::Logger log_;
  std::unique_ptr<Tail> tail_;
  std::unique_ptr<LongChild> child_;  // last: stopped, and its reader ended, before the rest goes
};

// Starts an NFS server for <remote>:<path> on a free loopback port and gives
// it once it accepts connections (at most 15 s). The child is not bound to
// `ctx`: it outlives the call. Errors: ErrNoServeNFS (wrapped, with the
// version found), start rclone: %w, rclone exited: %v\n%s (the exit and the
// last five lines of rclone's standard error), rclone did not start
// listening in time, or the context's error; no server is left running.
Result<std::unique_ptr<Server>> Serve(const Context& ctx, std::string_view remote_path, ServeOptions opts = {});

}  // namespace velmora::rclone
