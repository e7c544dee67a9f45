// The steps of attaching, exposed for the package's tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/process.h"
#include "base/result.h"
#include "mount/system.h"

namespace velmora::mount {

// The 44-byte RPC NULL call of the probe (xid "TSY1").
std::string NullCall();
// Calls NULL on 127.0.0.1:port within `limit`; a reply must carry the xid
// and the reply message type.
Error nullRPC(int port, Duration limit);

// The Bonjour name candidates of a label, in the order they are tried.
std::vector<std::string> bonjourCandidates(std::string_view label);

// A registered Bonjour name: the host name ("<candidate>.local") and the
// dns-sd process that keeps it, or an error.
struct Registration {
  std::string host;
  std::unique_ptr<process::Child> process;
};
Result<Registration> registerName(std::string_view label, int port, const log::Logger& log, System& sys);
// Kills a registration's process and reaps it.
void stopBonjour(std::unique_ptr<process::Child>& p);
// Kills the dns-sd processes registering exactly `label`; the number killed.
int killStaleBonjour(std::string_view label);
// The pgrep pattern that matches a registration of exactly `label`.
std::string bonjourPattern(std::string_view label);

// Unmounts `dir` when it is a mount point (forcing it when a plain unmount fails).
Error unmount(const Context& ctx, const std::string& dir, System& sys);

}  // namespace velmora::mount
