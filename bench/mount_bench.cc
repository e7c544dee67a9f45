// mount_bench: our NFS server attached through FUSE by velmora-attach, used
// with ordinary programs, against the same server read with libnfs directly.
//
// The server runs in a child process over an in-memory volume holding a
// folder of 20,000 files, a 256 MiB file and a folder of 2,000 small files.
// Figures, one line each (the best of three rounds, whole processes unless
// said otherwise):
//   - `ls -l` of the 20,000-file folder through the mount, beside `nfs-ls` of
//     it (libnfs's own lister, package libnfs-utils), `ls -l` of a local
//     folder of as many files (what `ls` itself costs), and the listing with
//     libnfs inside this process (READDIRPLUS only, nothing printed);
//   - `cat` of the 256 MiB file, the first time and again unchanged (the
//     second comes from the page cache), beside `nfs-cat` of it, with the
//     mount's read-ahead: velmora-attach raises it where it may (as root);
//     for another user the kernel keeps it at 128 KiB and the first cat is
//     slower;
//   - `cp -r` of the 2,000-file folder out of the mount;
//   - `cp -r` of a source tree (-tree, this program's own sources by default)
//     into the mount.
//
//   mount_bench                          # the velmora-attach built beside it
//   mount_bench -attach /path/to/velmora-attach
//   mount_bench -hold                    # keeps the mount until standard input ends
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/flags.h"
#include "base/process.h"
#include "harness.h"
#include "vfs/memvfs/memvfs.h"

using namespace velmora;

using bench::Die;
using bench::Timed;

// The read-ahead of the file system mounted at `dir`, as its device's sysfs entry gives it.
std::string ReadAheadOf(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return "unknown";
  auto kb = files::ReadFile(fmt::format("/sys/class/bdi/{}:{}/read_ahead_kb", major(st.st_dev), minor(st.st_dev)));
  if (!kb) return "unknown";
  return fmt::format("{} KiB", kb->substr(0, kb->find('\n')));
}

int main(int argc, char** argv) {
  flags::FlagSet fl("mount_bench");
  auto& attach = fl.String("attach", VELMORA_ATTACH_PROGRAM, "the velmora-attach program");
  auto& entries = fl.Int("entries", 20000, "files of the listed folder");
  auto& mib = fl.Int("mib", 256, "size of the read file in MiB");
  auto& small = fl.Int("small", 2000, "files of the copied folder");
  auto& tree = fl.String("tree", VELMORA_SOURCE_TREE, "the folder copied into the mount");
  auto& hold = fl.Bool("hold", false, "keep the mount after the figures until standard input ends (to profile by hand)");
  if (auto err = fl.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) Die("FUSE is not available here");

  // The server, in a child process: client and server share no allocator or locks.
  auto server = bench::ServerProcess::Start([&] {
    auto vol = memvfs::New();
    for (int i = 0; i < entries; i++) (void)vol->WriteFile(fmt::format("many/file-{:05}.txt", i), "x");
    (void)vol->WriteFile("big.bin", std::string(static_cast<size_t>(mib) << 20, 'b'));
    for (int i = 0; i < small; i++) (void)vol->WriteFile(fmt::format("small/{:02}/f{:04}.txt", i % 20, i), "small file");
    return vol;
  });
  if (!server) Die(server.error().message());
  const int port = (*server)->Port();

  auto tmp = files::MkdirTemp("", "mount_bench.");
  if (!tmp) Die(tmp.error().message());
  const std::string dir = *tmp + "/mnt", out = *tmp + "/out";
  if (files::MkdirAll(dir, 0755) || files::MkdirAll(out, 0755)) Die("mkdir");
  process::Output o;
  // As its owner, this process's end (even a crash) detaches the folder.
  if (Error e = process::Run(Context::Background(),
                             {attach, "-port", std::to_string(port), "-owner", std::to_string(::getpid()),
                              "127.0.0.1:/", dir},
                             &o)) {
    Die("attach: " + e.message() + ": " + o.output);
  }

  const std::string url = fmt::format("nfs://127.0.0.1/?version=3&nfsport={0}&mountport={0}", port);
  auto direct = bench::LibnfsListing(url, "/many", static_cast<int>(entries));
  if (!direct) Die(direct.error().message());
  // The same names on the local disk: the part of `ls -l` that any folder costs.
  const std::string local = *tmp + "/local";
  if (files::MkdirAll(local, 0755)) Die("mkdir");
  for (int i = 0; i < entries; i++) {
    if (files::WriteFile(fmt::format("{}/file-{:05}.txt", local, i), "x", 0644)) Die("write " + local);
  }
  double ls = 1e9, ls_local = 1e9, nfs_ls = 1e9;
  const bool have_nfs_ls = process::LookPath("nfs-ls").ok();
  for (int round = 0; round < 3; round++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past the kernel's attribute time
    ls = std::min(ls, Timed("LC_ALL=C ls -l '" + dir + "/many' >/dev/null"));
    ls_local = std::min(ls_local, Timed("LC_ALL=C ls -l '" + local + "' >/dev/null"));
    if (have_nfs_ls) {
      nfs_ls = std::min(nfs_ls, Timed(fmt::format("nfs-ls 'nfs://127.0.0.1/many?version=3&nfsport={0}&mountport={0}' "
                                                  ">/dev/null",
                                                  port)));
    }
  }
  std::printf("ls -l of %lld files through the mount: %.3f s; ", static_cast<long long>(entries), ls);
  if (have_nfs_ls) {
    std::printf("nfs-ls: %.3f s (ratio %.2f); ", nfs_ls, ls / nfs_ls);
  } else {
    std::printf("nfs-ls: not installed (libnfs-utils); ");
  }
  std::printf("ls -l of a local folder: %.3f s (ratio %.2f); libnfs listing in process: %.3f s (ratio %.2f)\n",
              ls_local, ls / ls_local, *direct, ls / *direct);

  const std::string cat = "cat '" + dir + "/big.bin' >/dev/null";
  double first = Timed(cat), second = 1e9;
  for (int round = 0; round < 3; round++) second = std::min(second, Timed(cat));
  std::printf("cat of %lld MiB (the mount reads ahead %s): first %.3f s (%.0f MiB/s); "
              "again unchanged %.3f s (%.0f MiB/s)",
              static_cast<long long>(mib), ReadAheadOf(dir).c_str(), first, mib / first, second, mib / second);
  if (process::LookPath("nfs-cat")) {
    double nfs_cat = 1e9;
    for (int round = 0; round < 3; round++) {
      nfs_cat = std::min(nfs_cat, Timed(fmt::format("nfs-cat 'nfs://127.0.0.1//big.bin?version=3&nfsport={0}&mountport={0}' "
                                                    ">/dev/null",
                                                    port)));
    }
    std::printf("; nfs-cat: %.3f s (%.0f MiB/s; first cat at %.2f of it)", nfs_cat, mib / nfs_cat, nfs_cat / first);
  }
  std::printf("\n");
  std::fflush(stdout);

  double cp = 1e9;
  for (int round = 0; round < 3; round++) {
    cp = std::min(cp, Timed("rm -rf '" + out + "/small' && cp -r '" + dir + "/small' '" + out + "/'"));
  }
  std::printf("cp -r of %lld small files: %.3f s\n", static_cast<long long>(small), cp);

  double cp_in = 1e9;
  for (int round = 0; round < 3; round++) {
    cp_in = std::min(cp_in, Timed("rm -rf '" + dir + "/tree' && cp -r '" + tree + "' '" + dir + "/tree'"));
  }
  auto count = process::Output{};
  if (Error e = process::Run(Context::Background(), {"find", tree, "-type", "f"}, &count)) Die("find: " + e.message());
  std::printf("cp -r of a source tree (%zu files) into the mount: %.3f s\n",
              static_cast<size_t>(std::count(count.output.begin(), count.output.end(), '\n')), cp_in);

  if (hold) {
    std::printf("mounted at %s; end standard input to unmount\n", dir.c_str());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  if (Error e = process::Run(Context::Background(), {"fusermount3", "-u", dir})) Die("unmount: " + e.message());
  (*server)->Stop();
  if (Error e = process::Run(Context::Background(), {"rm", "-rf", *tmp})) Die("remove: " + e.message());
  return 0;
}
