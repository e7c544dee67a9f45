// The NFS version 3 server: NFS, MOUNT and the RPC NULL procedure on one TCP
// port, answering for a handler stack.
//
// Connections are served concurrently, and so are the requests of one
// connection (replies go out in the order they are ready). Input is bounded:
// a record larger than max_record closes its connection, a connection holds
// at most max_inflight requests (and max_inflight_bytes of them) at a time,
// and at most max_connections connections are served at once.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "nfs/handler.h"

namespace velmora::nfs {

struct ServerOptions {
  size_t max_record = 4u << 20;
  int max_inflight = 32;
  size_t max_inflight_bytes = 16u << 20;
  int max_connections = 128;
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
