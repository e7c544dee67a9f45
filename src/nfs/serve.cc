#include "nfs/serve.h"

#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "nfs/server.h"
#include "nfs/volume_handler.h"

namespace velmora::nfs {

Error Listener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  // Shutting the socket down wakes the accept loop; the descriptor is closed
  // when the last owner lets go, after the server has stopped using it.
  if (::shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) return Error::FromErrno(errno);
  return {};
}

Result<Serving> Serve(std::shared_ptr<vfs::FS> volume) {
  auto fd = net::Listen("127.0.0.1:0");
  if (!fd) return fd.error();
  auto listener = std::make_shared<Listener>(std::move(*fd));
  listener->port_ = net::LocalPort(listener->Fd());
  auto done = std::make_shared<std::promise<Error>>();
  Serving s{listener, done->get_future().share()};
  std::thread([volume = std::move(volume), listener, done] {
    Server server(NewHandler(volume));
    done->set_value(server.Serve(listener->Fd()));
  }).detach();
  return s;
}

}  // namespace velmora::nfs
