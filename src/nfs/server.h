// The NFS version 3 server: NFS, MOUNT and the RPC NULL procedure on one TCP
// port, answering for a handler stack.
//
// Only the server's own user and root (the kernel's NFS client) are served:
// every other connection is closed as it is accepted, and never counts against
// the connection limit. AUTH_SYS credentials are the caller's own words, so
// the owner of the connecting socket is asked of the kernel instead.
//
// Connections are served concurrently, and so are the requests of one
// connection (replies go out in the order they are ready); a client that
// sends one request at a time has each answered on the thread that read it,
// and its READs going on through a file have the next range read ahead
// (files whose version the file system tells only; see File::Version).
// Input is bounded:
// a record larger than max_record closes its connection, a connection holds
// at most max_inflight requests (and max_inflight_bytes of them) at a time,
// and at most max_connections connections are served at once. Held sockets
// cannot lock clients out: a connection that sent part of a record and then
// nothing for partial_record_limit is closed, and when the table is full a
// new connection takes the place of the one idle longest, with no request
// outstanding, past idle_limit.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "nfs/handler.h"

namespace velmora::nfs {

// The user id that owns the other end of a connected loopback TCP socket, as
// the kernel reports it: the socket diagnostics netlink interface, else
// /proc/net/tcp and /proc/net/tcp6.
Result<uint32_t> PeerOwner(int fd);

struct ServerOptions {
  size_t max_record = 4u << 20;
  int max_inflight = 32;
  size_t max_inflight_bytes = 16u << 20;
  int max_connections = 128;
  // The owner of an accepted connection's other end; a connection is served
  // when it is the server's own user (owner) or root, and refused when it is
  // anyone else or cannot be told. Refusals are logged once per user id.
  std::function<Result<uint32_t>(int fd)> peer_owner = PeerOwner;
  uint32_t owner = ::geteuid();
  // A connection that sent part of a record and then nothing for this long
  // is closed.
  std::chrono::milliseconds partial_record_limit{30000};
  // When the table is full, a connection idle this long with no request
  // outstanding gives its place to a new one.
  std::chrono::milliseconds idle_limit{120000};
  // The clock that idle_limit is measured by; unset: the steady clock (a
  // test moves its own past the limit instead of waiting it out).
  std::function<Clock::time_point()> idle_clock;
  // How long a file opened for READ or WRITE stays open without use, and how
  // many are kept.
  std::chrono::milliseconds open_file_idle{3000};
  size_t max_open_files = 64;
  // A worker thread of a connection ends after this long without work.
  std::chrono::milliseconds worker_idle{5000};
};

// The largest READ and WRITE offered to clients (FSINFO rtmax and wtmax).
constexpr uint32_t kMaxTransfer = 1u << 20;

extern const Error ErrServerClosed;  // "nfs: server closed"

class Server {
 public:
  explicit Server(std::shared_ptr<Handler> handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on the listening socket until the socket is shut
  // down or fails (that error is returned), or Close is called
  // (ErrServerClosed). Before it returns, every connection is ended and every
  // kept file closed. The caller keeps owning the descriptor.
  Error Serve(int listener);
  // Stops Serve.
  void Close();

  // Answers one RPC record as a connection would: false when it is dropped
  // (no reply), else the whole reply record, record mark included.
  bool Answer(std::span<const char> record, std::string& reply);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::nfs
