// What the benchmark programs share: their clock arithmetic, how they give up,
// shell lines timed as whole processes, our NFS server in a child process and
// a folder listed with libnfs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "vfs/vfs.h"

namespace velmora::bench {

inline constexpr int64_t kMiB = 1 << 20;  // bytes in a mebibyte

// The seconds since `since`.
double Seconds(Clock::time_point since);

// Prints "<program>: <what>" on standard error and exits with status 1.
[[noreturn]] void Die(const std::string& what);

// Runs a shell line (through /bin/sh) and gives the seconds it took, output
// and all; dies when it fails.
double Timed(const std::string& line);

// Our NFS server over a volume, in a child process of its own: client and
// server then share no allocator, address space or locks. The destructor
// stops it.
class ServerProcess {
 public:
  // Forks; the child makes its volume with `volume` and serves it on a free
  // loopback port. An error when the child could not start serving.
  static Result<std::unique_ptr<ServerProcess>> Start(std::function<std::shared_ptr<vfs::FS>()> volume);
  ~ServerProcess();

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The port of both NFS and MOUNT.
  int Port() const { return port_; }

  // Tells the child to close its listener, waits for its connections to end
  // and for it to exit.
  void Stop();

 private:
  ServerProcess(pid_t pid, int to_child, int port) : pid_(pid), to_child_(to_child), port_(port) {}

  pid_t pid_;
  int to_child_;  // the child stops when this end closes
  int port_;
};

// Lists `dir` of the server at `url` (an nfs:// address) with libnfs
// (READDIRPLUS: names and attributes, libnfs's folder cache off), the best of
// three rounds in seconds. An error when a step fails or the listing holds
// other than `entries` names besides "." and "..".
Result<double> LibnfsListing(const std::string& url, const std::string& dir, int entries);

}  // namespace velmora::bench
