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
Error NullRPC(int port, Duration limit);

// The Bonjour name candidates of a label, in the order they are tried.
std::vector<std::string> BonjourCandidates(std::string_view label);

// The processes that keep a Bonjour name published.
using Publication = std::vector<std::unique_ptr<process::Child>>;

// A registered Bonjour name: the host name ("<candidate>.local") and the
// processes that keep it, or an error.
struct Registration {
  std::string host;
  Publication processes;
};

// What publishes Bonjour names here: dns-sd where it is installed, else
// avahi-publish where it is installed and the Avahi daemon answers.
enum class Publisher { kDnsSd, kAvahi };
// The publisher, or an error wrapping ErrNoBonjour that says why there is none.
Result<Publisher> BonjourPublisher(System& sys);
extern const Error ErrNoBonjour;  // "no Bonjour publisher"

// Registers the first free candidate of the label with the publisher: dns-sd
// publishes the service and the host record "<candidate>.local" ->
// 127.0.0.1 in one process, avahi-publish in two (the address, then the
// service on that host).
Result<Registration> RegisterName(std::string_view label, int port, const log::Logger& log, System& sys);
// Kills a registration's processes and reaps them.
void StopBonjour(Publication& p);
void StopBonjour(std::unique_ptr<process::Child>& p);
// Kills this user's dns-sd and avahi-publish processes registering exactly
// `label`, found in one pass over /proc (none when neither publisher is
// installed); the number killed.
int KillStaleBonjour(std::string_view label);
// Whether a command line registers exactly `label`: dns-sd's service, or
// avahi-publish's address or service.
bool IsRegistrationOf(const std::vector<std::string>& argv, std::string_view label);

// Unmounts `dir` when it is a mount point (forcing it when a plain unmount fails).
Error UnmountDir(const Context& ctx, const std::string& dir, System& sys);

}  // namespace velmora::mount
