// extension_rclone_bench: listings through the extension's rclone client, from
// the stand-in daemon on loopback answering every call after -delay ms.
//
// Figures, one line each:
//   gate:  -folders listings of different folders started at once through the
//          process's gate of three slots; the bar is ceil(folders / 3) delays
//          (0.6 s for nine folders at 200 ms), not one delay per folder;
//          also the most calls the daemon saw at once (at most 3);
//   cache: the same folders listed again at once: the requests sent (bar: 0)
//          and the time taken.
//
//   extension_rclone_bench                  # 9 folders, 200 ms per call
//   extension_rclone_bench -folders 30 -delay 100
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "extension/rclone/rclone.h"
#include "extension/rclone/testing/fake_daemon.h"
#include "harness.h"

using namespace velmora;
using namespace velmora::extension;
using bench::Seconds;

namespace {

// Lists every folder at once, each through a client of its own as the
// extension makes one per request; gives the failures.
int ListAll(testing::FakeDaemon& daemon, int folders) {
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < folders; i++) {
    threads.emplace_back([&, i] {
      Rclone c("bench:", daemon.Endpoint());
      auto list = c.List(Context::Background(), "folder " + std::to_string(i));
      if (!list || list->size() != 1) failed++;
    });
  }
  for (auto& t : threads) t.join();
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet fl("extension_rclone_bench");
  auto& folders = fl.Int("folders", 9, "folders listed at once");
  auto& delay = fl.Int("delay", 200, "milliseconds the daemon takes for every call");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto err = fl.Parse(args)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  log::Logger::SetDefault(log::Logger());  // one line per call would drown the figures

  testing::FakeDaemon daemon;
  for (int i = 0; i < folders; i++) {
    std::string folder = "folder " + std::to_string(i);
    daemon.AddFolder(folder, {{folder + "/f.txt", "f.txt", 1, "2024-05-01T10:20:30Z", false}});
  }
  daemon.SetDelay(std::chrono::milliseconds(delay));
  const int n = static_cast<int>(folders);
  const double bar = static_cast<double>((n + 2) / 3) * static_cast<double>(delay) / 1000.0;
  std::printf("extension_rclone_bench: %d folders, %lld ms per call, 3 slots\n", n, static_cast<long long>(delay));

  auto start = Clock::now();
  int failed = ListAll(daemon, n);
  double first = Seconds(start);
  size_t sent = daemon.Calls().size();
  std::printf("gate:  %.3f s for %d listings (bar %.3f s; %.3f s if serialised), %zu requests, at most %d at once%s\n",
              first, n, bar, n * delay / 1000.0, sent, daemon.MaxInFlight(), failed ? ", FAILURES" : "");

  start = Clock::now();
  failed += ListAll(daemon, n);
  double second = Seconds(start);
  std::printf("cache: %.3f s for the same %d listings again, %zu requests sent (bar 0)%s\n", second, n,
              daemon.Calls().size() - sent, failed ? ", FAILURES" : "");
  return failed ? 1 : 0;
}
