// Serving a volume over loopback NFS: a server on a fresh port of 127.0.0.1,
// run by a task of its own until its listener is closed.
#pragma once

#include <future>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "net/socket.h"
#include "vfs/vfs.h"

namespace velmora::nfs {

// The listening socket of a served volume. Close stops the server, which then
// reports on its completion future.
class Listener {
 public:
  explicit Listener(net::Fd fd) : fd_(std::move(fd)) {}
  int Port() const { return port_; }
  int Fd() const { return fd_.get(); }
  Error Close();

 private:
  friend Result<struct Serving> Serve(std::shared_ptr<vfs::FS> volume);
  std::mutex mu_;
  net::Fd fd_;
  int port_ = -1;
  bool closed_ = false;
};

struct Serving {
  std::shared_ptr<Listener> listener;  // its port is the NFS and MOUNT port
  std::shared_future<Error> done;      // the error serving ended with
};

// Listens on 127.0.0.1 with a port the system chooses and serves the volume
// there from a task of its own until the listener is closed. A listen failure
// is returned.
Result<Serving> Serve(std::shared_ptr<vfs::FS> volume);

}  // namespace velmora::nfs
