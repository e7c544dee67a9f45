// TCP sockets: dial with a context, listen on loopback, free ports.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace velmora::net {

// An owned file descriptor, closed when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  Error Close();

 private:
  int fd_ = -1;
};

// "host:port" apart; IPv6 hosts in brackets. Error: "address X: missing port in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, int port);

// Connects to host:port (the host looked up by the system resolver) until the
// context ends. Errors read like "dial tcp 127.0.0.1:1: connect: connection refused".
Result<Fd> Dial(const Context& ctx, std::string_view hostport);

// Listens on host:port ("127.0.0.1:0" picks a free port).
Result<Fd> Listen(std::string_view hostport, int backlog = 128);
// The local port of a bound socket, or -1.
int LocalPort(int fd);
// A port on 127.0.0.1 that was free a moment ago.
Result<int> FreePort();

// The addresses of a host name from the system resolver, as text
// ("127.0.0.1", "::1"), without repeats. Gives up when the context ends (the
// lookup itself finishes in the background). Errors read like
// "lookup NAME: no such host".
Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host);

// Full reads and writes on a blocking descriptor; a short read is ErrEOF.
Error ReadFull(int fd, void* buf, size_t n);
Error WriteAll(int fd, const void* buf, size_t n);

}  // namespace velmora::net
