// The network probe and the system clock.
#include <cstdlib>

#include "health/health.h"
#include "net/socket.h"

namespace velmora::health {

std::string DefaultProbeAddr() {
  const char* env = std::getenv("VELMORA_PROBE_ADDR");
  // A variable set to the empty string counts as unset.
  return env && *env ? std::string(env) : std::string(kSignInAddr);
}

Probe TCPProbe(std::string addr, net::Resolver resolve) {
  // The closure owns the address and resolver, so the probe can outlive this call.
  return [addr = std::move(addr), resolve = std::move(resolve)](const Context& ctx) -> Error {
    auto conn = net::Dial(ctx, addr, resolve);
    if (!conn.ok()) return conn.error();
    return conn->Close();
  };
}

namespace {
class System : public TimeSource {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  // The result is dropped because Run tests its context after each wait.
  void Sleep(const Context& ctx, Duration d) override { (void)SleepFor(ctx, d); }
};
}  // namespace

std::shared_ptr<TimeSource> SystemTime() {
  // Built on first use, which C++ makes thread-safe, then shared by all callers.
  static const auto kClock = std::make_shared<System>();
  return kClock;
}

}  // namespace velmora::health
