// The Bonjour name of a volume: an NFS service under the label together with
// a host record "<name>.local" → 127.0.0.1, published by dns-sd, or on
// machines without it by avahi-publish through the Avahi daemon.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/text.h"
#include "internal.h"
#include "mount/mount.h"

namespace velmora::mount {

namespace {

bool IsLoopback(const std::string& a) { return a == "127.0.0.1" || a == "::1"; }

// The text with every regular-expression special character escaped.
std::string QuoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The command lines that publish one candidate.
std::vector<std::vector<std::string>> PublishCommands(Publisher with, const std::string& candidate,
                                                      const std::string& host, int port) {
  const std::string p = std::to_string(port);
  if (with == Publisher::kDnsSd) return {{"dns-sd", "-P", candidate, "_nfs._tcp", "local", p, host, "127.0.0.1"}};
  return {{"avahi-publish", "-a", "-R", host, "127.0.0.1"},
          {"avahi-publish", "-s", "-H", host, candidate, "_nfs._tcp", p}};
}

// Starts the publishing processes of one candidate and waits until its host
// name resolves to 127.0.0.1.
Result<Publication> StartBonjour(Publisher with, const std::string& candidate, const std::string& host, int port,
                                 System& sys) {
  auto commands = PublishCommands(with, candidate, host, port);
  Publication procs;
  process::StartOptions so;
  so.stdio = process::Stdio::kNull;
  for (const auto& argv : commands) {
    auto child = process::Child::Start(argv, so);
    if (!child) {
      StopBonjour(procs);
      return child.error();
    }
    procs.push_back(std::move(*child));
  }
  const auto deadline = Clock::now() + kBonjourWait;
  while (Clock::now() < deadline) {
    auto addrs = sys.LookupHost(Context::Background(), host);
    if (addrs && std::find(addrs->begin(), addrs->end(), "127.0.0.1") != addrs->end()) return procs;
    for (size_t i = 0; i < procs.size(); ++i) {
      if (procs[i]->Alive()) continue;
      // A registration ended by itself: no use waiting for the name.
      Error end = procs[i]->Wait();
      std::string what = with == Publisher::kDnsSd ? fmt::format("dns-sd -P {}", Quote(candidate))
                                                   : fmt::format("avahi-publish {} {}", commands[i][1], Quote(host));
      StopBonjour(procs);
      return Error::New(fmt::format("{} ended: {}", what, end ? end.message() : "exit status 0"));
    }
    std::this_thread::sleep_for(kBonjourPoll);
  }
  StopBonjour(procs);
  return Error::New(fmt::format("{} did not resolve to 127.0.0.1", host));
}

// Kills the processes whose ids pgrep listed, never this one; the number killed.
int KillListed(std::string_view listed) {
  int killed = 0;
  const pid_t self = ::getpid();
  std::string_view rest = listed;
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

}  // namespace

std::vector<std::string> BonjourCandidates(std::string_view label) {
  std::string l(label);
  return {l, l + " Drive", l + " Files", l + "-2", l + "-3"};
}

const Error ErrNoBonjour = Error::New("no Bonjour publisher");

Result<Publisher> BonjourPublisher(System& sys) {
  auto dnssd = process::LookPath("dns-sd");
  if (dnssd) return Publisher::kDnsSd;
  auto avahi = process::LookPath("avahi-publish");
  if (!avahi) return Errorf("{}: {}; {}", ErrNoBonjour, dnssd.error(), avahi.error());
  if (!sys.AvahiAnswers()) return Errorf("{}: {}; the Avahi daemon does not answer", ErrNoBonjour, dnssd.error());
  return Publisher::kAvahi;
}

Result<Registration> RegisterName(std::string_view label, int port, const log::Logger& log, System& sys) {
  // Without a publisher no candidate can be registered; fail them all now
  // rather than look up five ".local" names that nothing answers.
  auto with = BonjourPublisher(sys);
  if (!with) return with.error();
  Error last;
  for (const std::string& candidate : BonjourCandidates(label)) {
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
    auto p = StartBonjour(*with, candidate, host, port, sys);
    if (!p) {
      last = p.error();
      continue;
    }
    if (candidate != label) log.Info("drive registered under an alternate name", {{"label", label}, {"name", host}});
    return Registration{host, std::move(*p)};
  }
  return last;
}

void StopBonjour(std::unique_ptr<process::Child>& p) {
  if (!p) return;
  (void)p->Signal(SIGKILL);  // it may have ended already
  (void)p->Wait();
  p.reset();
}

void StopBonjour(Publication& p) {
  for (auto& child : p) StopBonjour(child);
  p.clear();
}

std::string BonjourPattern(std::string_view label) {
  return "^dns-sd -P " + QuoteMeta(label) + " _nfs\\._tcp local ";
}

std::vector<std::string> AvahiPatterns(std::string_view label) {
  const std::string host = QuoteMeta(label) + "\\.local";
  return {"^avahi-publish -a -R " + host + " 127\\.0\\.0\\.1$",
          "^avahi-publish -s -H " + host + " " + QuoteMeta(label) + " _nfs\\._tcp "};
}

int KillStaleBonjour(std::string_view label) {
  int killed = 0;
  std::vector<std::string> patterns = AvahiPatterns(label);
  patterns.insert(patterns.begin(), BonjourPattern(label));
  for (const auto& pattern : patterns) {
    process::Output out;
    if (process::Run(Context::Background(), {"pgrep", "-f", pattern}, &out)) continue;
    killed += KillListed(out.output);
  }
  return killed;
}

}  // namespace velmora::mount
