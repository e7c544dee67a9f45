// TCP sockets: dial with a context, listen on loopback, free ports.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"

namespace velmora::net {

// An owned file descriptor, closed when destroyed (base/fd.h).
using Fd = velmora::Fd;

// "host:port" apart; IPv6 hosts in brackets. Error: "address X: missing port in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, int port);

// A blocking look-up of a host name: its addresses as text ("127.0.0.1",
// "::1"), or an error whose text is the reason ("no such host").
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
// The system resolver (getaddrinfo).
Result<std::vector<std::string>> SystemResolve(const std::string& host);

// Connects to host:port until the context ends; a host name is looked up with
// LookupHost (resolve, or the system resolver when unset), so a look-up that
// does not answer also ends with the context. Errors read like
// "dial tcp 127.0.0.1:1: connect: connection refused" and
// "dial tcp: lookup NAME: no such host".
Result<Fd> Dial(const Context& ctx, std::string_view hostport, const Resolver& resolve = {});

// Local (Unix-domain) stream sockets at a path. ListenUnix replaces nothing:
// a file already at the path makes it fail. Errors read like
// "dial unix /run/x.sock: connect: connection refused".
Result<Fd> DialUnix(const std::string& path);
Result<Fd> ListenUnix(const std::string& path, int backlog = 16);

// Listens on host:port ("127.0.0.1:0" picks a free port).
Result<Fd> Listen(std::string_view hostport, int backlog = 128);
// The local port of a bound socket, or -1.
int LocalPort(int fd);
// A port on 127.0.0.1 that was free a moment ago.
Result<int> FreePort();

// The addresses of a host name from resolve (unset: the system resolver), as
// text ("127.0.0.1", "::1"), without repeats. Gives up when the context ends
// (the look-up itself finishes in the background). Errors read like
// "lookup NAME: no such host" and "lookup NAME: context deadline exceeded".
Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host, const Resolver& resolve = {});

// Full reads and writes on a blocking descriptor; a short read is ErrEOF.
Error ReadFull(int fd, void* buf, size_t n);
Error WriteAll(int fd, const void* buf, size_t n);

}  // namespace velmora::net
