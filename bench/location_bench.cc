// location_bench: a Location of the fake Graph server on loopback, mounted
// through FUSE in this process, used by the ls and cat programs, against the
// host's own calls into the extension in the same run.
//
// Figures, one line each:
//   - `ls -l` of a folder of 5,000 items through the folder, against the
//     host listing all its pages (bar: at most 1.5 times as long, and 0.3 s),
//     with the CPU time of this process during the `ls -l` split into the
//     stand-in server's threads and ours (the presenter, the extension and
//     its Graph client) beside that of `ls` itself; the stand-in sends its
//     pages uncompressed unless -compressed;
//   - the first `cat` of a 256 MiB file through the folder (fetched on open),
//     against the host's direct fetch of it (bar: at least 0.8 of its rate);
//   - the second `cat` of the unchanged file: download requests sent (bar: 0);
//   - the time to the first byte of a file of `-ttfb-mib` MiB whose download
//     the server paces at `-rate` MiB/s (open, then a read of one byte),
//     and to its last byte (bar: the first byte within a tenth of the whole).
// Best of the rounds each. Needs /dev/fuse.
//
//   location_bench                     # 5,000 items, 256 MiB, 3 rounds
//   location_bench -items 500 -mib 64 -rounds 5
//   location_bench -only-ttfb -ttfb-mib 200 -rate 50
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>
#include <thread>

#include "base/files.h"
#include "base/flags.h"
#include "base/process.h"
#include "extension/extension.h"
#include "harness.h"
#include "locations/presentations.h"
#include "providerhost/testing/host_fixture.h"

using namespace velmora;
using bench::Die;
using bench::kMiB;
using bench::Seconds;
using bench::Timed;

namespace {

double SecondsOf(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// CPU seconds of this process (user and system), and of its waited-for children.
double ProcessCpu(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return SecondsOf(u.ru_utime) + SecondsOf(u.ru_stime);
}

// CPU seconds of this process's threads named `name`.
double ThreadsCpu(const std::string& name) {
  double total = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    auto comm = files::ReadFile(task + "/comm");
    if (!comm || comm->substr(0, comm->find('\n')) != name) continue;
    auto stat = files::ReadFile(task + "/stat");
    if (!stat) continue;
    // The fields after the command's closing parenthesis: state is the 3rd, utime the 14th, stime the 15th.
    std::string_view rest = std::string_view(*stat).substr(stat->rfind(')') + 2);
    std::vector<std::string_view> fields;
    for (size_t at = 0; at <= rest.size() && fields.size() < 13;) {
      size_t end = rest.find(' ', at);
      if (end == std::string_view::npos) end = rest.size();
      fields.push_back(rest.substr(at, end - at));
      at = end + 1;
    }
    if (fields.size() < 13) continue;
    total += (std::stod(std::string(fields[11])) + std::stod(std::string(fields[12]))) / tick;
  }
  ::closedir(d);
  return total;
}

}  // namespace


int main(int argc, char** argv) {
  flags::FlagSet fs("location_bench");
  int64_t& items = fs.Int("items", 5000, "items of the listed folder");
  int64_t& mib = fs.Int("mib", 256, "size of the read file in MiB");
  int64_t& rounds = fs.Int("rounds", 3, "rounds of each measure (the best counts)");
  int64_t& ttfb_mib = fs.Int("ttfb-mib", 200, "size in MiB of the file read for its first byte");
  int64_t& rate = fs.Int("rate", 50, "MiB/s at which the server sends that file");
  bool& only_ttfb = fs.Bool("only-ttfb", false, "measure only the time to the first byte");
  bool& compressed = fs.Bool("compressed", false, "the stand-in compresses its answers as the client accepts");
  if (fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;
  if (::access("/dev/fuse", R_OK | W_OK) != 0) Die("no /dev/fuse here");

  providerhost::testing::HostFixture f;
  f.graph.SetPlainBodies(!compressed);
  f.graph.AddFolder("many");
  for (int64_t i = 0; i < items; i++) f.graph.AddFile(fmt::format("many/item {:05}.txt", i), 1000 + i);
  f.graph.AddFolder("bench");
  std::vector<std::string> big_ids;  // a file per round: each read is a first read
  for (int64_t r = 0; r < rounds; r++) big_ids.push_back(f.graph.AddFile(fmt::format("bench/big-{}.bin", r), mib * kMiB));
  for (int64_t r = 0; r < rounds; r++) f.graph.AddFile(fmt::format("bench/slow-{}.bin", r), ttfb_mib * kMiB);
  const std::string many_id = f.graph.IDOf("many");
  f.WriteGraphDrive();

  locations::PresentationsOptions o;
  o.registry = f.registry;
  o.kernel = locations::FuseKernel();
  o.open = [&f](const provider::platform::DomainRecord& d) -> Result<std::shared_ptr<locations::ExtensionPort>> {
    auto ext = f.host->Open(d.id);
    if (!ext) return ext.error();
    return locations::HostedExtension(*ext);
  };
  const std::string dir = f.tmp.Path("CloudStorage/Velmora-TeamFiles");
  o.dir_of = [&dir](const std::string&) { return dir; };
  o.presenter.fresh = std::chrono::seconds(0);  // the second read asks for the item: the worst case
  o.poll = std::chrono::milliseconds(50);
  auto [ctx, cancel] = WithCancel(Context::Background());
  locations::Presentations presentations(o);
  std::thread runner([&, ctx = ctx] { presentations.Run(ctx); });
  for (int i = 0; i < 200 && presentations.Presented().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (presentations.Presented().empty()) Die("the folder was not mounted");
  Timed("ls '" + dir + "' >/dev/null");  // the root's listing, for the look-ups below
  Timed("ls '" + dir + "/bench' >/dev/null");

  // The first byte of a file whose download is paced, and its last.
  f.graph.SetDownloadRate(rate * kMiB);
  double best_first = 1e30, best_last = 1e30;
  for (int64_t r = 0; r < rounds; r++) {
    const std::string slow = fmt::format("{}/bench/slow-{}.bin", dir, r);
    auto t0 = Clock::now();
    int fd = ::open(slow.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die("open " + slow + ": " + std::strerror(errno));
    char byte;
    if (::read(fd, &byte, 1) != 1) Die("read " + slow);
    best_first = std::min(best_first, Seconds(t0));
    std::vector<char> buf(1 << 20);
    int64_t total = 1;
    for (ssize_t n; (n = ::pread(fd, buf.data(), buf.size(), total)) > 0;) total += n;
    best_last = std::min(best_last, Seconds(t0));
    ::close(fd);
    if (total != ttfb_mib * kMiB) Die("short read of " + slow);
  }
  f.graph.SetDownloadRate(0);
  std::printf("paced file:    %lld MiB at %lld MiB/s, best of %lld rounds\n", static_cast<long long>(ttfb_mib),
              static_cast<long long>(rate), static_cast<long long>(rounds));
  std::printf("first byte:    %.3f s\n", best_first);
  std::printf("last byte:     %.3f s\n", best_last);
  std::printf("ratio:         %.3f (bar 0.1) %s\n", best_first / best_last,
              best_first <= 0.1 * best_last ? "ok" : "ABOVE");
  if (only_ttfb) {
    cancel();
    runner.join();
    return 0;
  }

  // ls -l of the big folder, against the host's listing of all pages.
  double best_host_list = 1e30, best_ls = 1e30;
  double cpu_ours = 0, cpu_standin = 0, cpu_ls = 0;  // of the best ls -l
  for (int64_t r = 0; r < rounds; r++) {
    auto t0 = Clock::now();
    auto pages = f.host->ListAll("team-files", many_id);
    best_host_list = std::min(best_host_list, Seconds(t0));
    if (!pages || pages->empty() || pages->back().error) Die("host listing failed");
    const double self0 = ProcessCpu(RUSAGE_SELF), standin0 = ThreadsCpu(graph::testing::FakeGraph::kThreadName),
                 children0 = ProcessCpu(RUSAGE_CHILDREN);
    const double ls = Timed("ls -l '" + dir + "/many' >/dev/null");
    const double standin = ThreadsCpu(graph::testing::FakeGraph::kThreadName) - standin0;
    if (ls < best_ls) {
      best_ls = ls;
      cpu_standin = standin;
      cpu_ours = ProcessCpu(RUSAGE_SELF) - self0 - standin;
      cpu_ls = ProcessCpu(RUSAGE_CHILDREN) - children0;
    }
  }

  // The first read of a file, against the host's fetch of it.
  double best_fetch = 1e30, best_cat = 1e30;
  std::string file;
  for (int64_t r = 0; r < rounds; r++) {
    auto t0 = Clock::now();
    auto got = f.host->Fetch("team-files", big_ids[r]);
    best_fetch = std::min(best_fetch, Seconds(t0));
    if (!got || got->answer.error) Die("host fetch failed");
    ::unlink(got->answer.path.c_str());
    file = fmt::format("{}/bench/big-{}.bin", dir, r);
    best_cat = std::min(best_cat, Timed("cat '" + file + "' >/dev/null"));
  }
  size_t downloads = f.graph.RequestsMatching("/dl/").size();
  double second = Timed("cat '" + file + "' >/dev/null");
  size_t again = f.graph.RequestsMatching("/dl/").size() - downloads;

  cancel();
  runner.join();

  double list_ratio = best_ls / best_host_list;
  double read_ratio = best_fetch / best_cat;  // rates: folder / host
  std::printf("folder:        %lld items, best of %lld rounds\n", static_cast<long long>(items),
              static_cast<long long>(rounds));
  std::printf("host list all: %.3f s\n", best_host_list);
  std::printf("ls -l:         %.3f s\n", best_ls);
  std::printf("ratio:         %.2f (bar 1.5) %s; ls -l within 0.3 s: %s\n", list_ratio,
              list_ratio <= 1.5 ? "ok" : "ABOVE", best_ls <= 0.3 ? "ok" : "ABOVE");
  std::printf("ls -l CPU:     ours %.3f s (%.0f %% of its time), the stand-in %.3f s (%s), ls itself %.3f s\n",
              cpu_ours, 100 * cpu_ours / best_ls, cpu_standin, compressed ? "compressing" : "plain", cpu_ls);
  std::printf("file:          %lld MiB\n", static_cast<long long>(mib));
  std::printf("host fetch:    %.1f MiB/s\n", static_cast<double>(mib) / best_fetch);
  std::printf("cat, 1st:      %.1f MiB/s\n", static_cast<double>(mib) / best_cat);
  std::printf("ratio:         %.2f (bar 0.8) %s\n", read_ratio, read_ratio >= 0.8 ? "ok" : "BELOW");
  std::printf("cat, 2nd:      %.1f MiB/s, %zu download requests (bar 0) %s\n", static_cast<double>(mib) / second,
              again, again == 0 ? "ok" : "ABOVE");
  return 0;
}
