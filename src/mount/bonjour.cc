// The Bonjour name of a volume: dns-sd publishes an NFS service under the
// label together with a host record "<name>.local" → 127.0.0.1.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/text.h"
#include "mount/internal.h"
#include "mount/mount.h"

namespace velmora::mount {

namespace {

bool IsLoopback(const std::string& a) { return a == "127.0.0.1" || a == "::1"; }

// The regular-expression special characters escaped (Go's QuoteMeta).
std::string QuoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Starts dns-sd for one candidate and waits until its host name resolves to
// 127.0.0.1.
Result<std::unique_ptr<process::Child>> startBonjour(const std::string& candidate, const std::string& host, int port,
                                                     System& sys) {
  process::StartOptions so;
  so.stdio = process::Stdio::Null;
  auto child =
      process::Child::Start({"dns-sd", "-P", candidate, "_nfs._tcp", "local", std::to_string(port), host, "127.0.0.1"}, so);
  if (!child) return child.error();
  const auto deadline = Clock::now() + kBonjourWait;
  while (Clock::now() < deadline) {
    auto addrs = sys.LookupHost(Context::Background(), host);
    if (addrs && std::find(addrs->begin(), addrs->end(), "127.0.0.1") != addrs->end()) return std::move(*child);
    if (!(*child)->Alive()) {
      // The registration ended by itself: no use waiting for the name.
      Error end = (*child)->Wait();
      return Error::New(fmt::format("dns-sd -P {} ended: {}", Quote(candidate), end ? end.message() : "exit status 0"));
    }
    std::this_thread::sleep_for(kBonjourPoll);
  }
  stopBonjour(*child);
  return Error::New(fmt::format("{} did not resolve to 127.0.0.1", host));
}

}  // namespace

std::vector<std::string> bonjourCandidates(std::string_view label) {
  std::string l(label);
  return {l, l + " Drive", l + " Files", l + "-2", l + "-3"};
}

Result<Registration> registerName(std::string_view label, int port, const log::Logger& log, System& sys) {
  // Without dns-sd no candidate can be registered; fail them all now rather
  // than look up five ".local" names that nothing answers.
  if (auto found = process::LookPath("dns-sd"); !found) return found.error();
  Error last;
  for (const std::string& candidate : bonjourCandidates(label)) {
    const std::string host = candidate + ".local";
    auto [ctx, cancel] = WithTimeout(Context::Background(), kInUseLookup);
    auto addrs = sys.LookupHost(ctx, host);
    cancel();
    if (addrs && !addrs->empty() && std::none_of(addrs->begin(), addrs->end(), IsLoopback)) {
      const std::string& other = addrs->front();
      log.Info("bonjour name already in use on the network", {{"name", host}, {"address", other}});
      last = Error::New(fmt::format("{} is in use by {}", host, other));
      continue;
    }
    auto p = startBonjour(candidate, host, port, sys);
    if (!p) {
      last = p.error();
      continue;
    }
    if (candidate != label) log.Info("drive registered under an alternate name", {{"label", label}, {"name", host}});
    return Registration{host, std::move(*p)};
  }
  return last;
}

void stopBonjour(std::unique_ptr<process::Child>& p) {
  if (!p) return;
  p->Signal(SIGKILL);
  p->Wait();
  p.reset();
}

std::string bonjourPattern(std::string_view label) {
  return "^dns-sd -P " + QuoteMeta(label) + " _nfs\\._tcp local ";
}

int killStaleBonjour(std::string_view label) {
  process::Output out;
  if (process::Run(Context::Background(), {"pgrep", "-f", bonjourPattern(label)}, &out)) return 0;
  int killed = 0;
  const pid_t self = ::getpid();
  std::string_view rest = out.output;
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t\r\n");
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (field.empty() || field.size() > 9 || !std::all_of(field.begin(), field.end(), ::isdigit)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(std::string(field)));
    if (pid > 0 && pid != self && ::kill(pid, SIGKILL) == 0) killed++;
  }
  return killed;
}

}  // namespace velmora::mount
