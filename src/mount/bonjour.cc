// The Bonjour name of a volume: an NFS service under the label together with
// a host record "<name>.local" → 127.0.0.1, published by dns-sd, or on
// machines without it by avahi-publish through the Avahi daemon.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/text.h"
#include "internal.h"
#include "mount/mount.h"

namespace velmora::mount {

namespace {

bool IsLoopback(const std::string& a) { return a == "127.0.0.1" || a == "::1"; }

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

// The arguments of a process of this user, or nothing when it belongs to
// another user, has ended or is a kernel thread.
std::optional<std::vector<std::string>> OwnArgv(int proc, const char* pid, uid_t uid) {
  struct stat st;
  if (::fstatat(proc, pid, &st, 0) != 0 || st.st_uid != uid) return std::nullopt;
  const std::string path = std::string(pid) + "/cmdline";
  int fd = ::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // A registration's command line is short; a longer one is not ours.
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  std::vector<std::string> argv;
  std::string_view rest(buf, static_cast<size_t>(n));
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    argv.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return argv;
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

bool IsRegistrationOf(const std::vector<std::string>& argv, std::string_view label) {
  if (argv.empty()) return false;
  const std::string_view prog = std::string_view(argv[0]).substr(argv[0].rfind('/') + 1);
  // The arguments after the program start with `want`, and `more` follow them.
  auto args = [&](std::initializer_list<std::string_view> want, size_t more) {
    return argv.size() == 1 + want.size() + more && std::equal(want.begin(), want.end(), argv.begin() + 1);
  };
  const std::string host = std::string(label) + ".local";
  if (prog == "dns-sd") return args({"-P", label, "_nfs._tcp", "local"}, 3);  // port, host, address
  if (prog != "avahi-publish") return false;
  return args({"-a", "-R", host, "127.0.0.1"}, 0) || args({"-s", "-H", host, label, "_nfs._tcp"}, 1);  // port
}

int KillStaleBonjour(std::string_view label) {
  // Without a publisher installed nothing can have registered the label.
  if (!process::LookPath("dns-sd") && !process::LookPath("avahi-publish")) return 0;
  // Only this user's registrations: as root, another user's drive may be
  // published under the same label.
  const uid_t uid = ::geteuid();
  const pid_t self = ::getpid();
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  DIR* dir = ::fdopendir(proc);
  if (!dir) {
    ::close(proc);
    return 0;
  }
  int killed = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.empty() || name.size() > 9 || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(name)));
    if (pid == self) continue;
    auto argv = OwnArgv(proc, e->d_name, uid);
    if (argv && IsRegistrationOf(*argv, label) && ::kill(pid, SIGKILL) == 0) killed++;
  }
  ::closedir(dir);
  return killed;
}

}  // namespace velmora::mount
