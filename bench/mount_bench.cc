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
//     second comes from the page cache);
//   - `cp -r` of the 2,000-file folder out of the mount.
//
//   mount_bench                          # the velmora-attach built beside it
//   mount_bench -attach /path/to/velmora-attach
//   mount_bench -hold                    # keeps the mount until standard input ends
#include <sys/wait.h>
#include <unistd.h>

#include <nfsc/libnfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/flags.h"
#include "base/process.h"
#include "nfs/serve.h"
#include "vfs/memvfs/memvfs.h"

using namespace velmora;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "mount_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs a shell command line and gives its time in seconds.
double Timed(const std::string& line) {
  auto start = Clock::now();
  process::Output out;
  if (Error e = process::Run(Context::Background(), {"/bin/sh", "-c", line}, &out)) {
    Die(line + ": " + e.message() + ": " + out.output);
  }
  return Seconds(start);
}

// Lists `dir` with libnfs (READDIRPLUS: names and attributes), best of three.
double LibnfsListing(const std::string& url, const std::string& dir, int entries) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    nfs_context* nfs = nfs_init_context();
    nfs_url* u = nfs_parse_url_dir(nfs, url.c_str());
    if (!u || nfs_mount(nfs, u->server, u->path) != 0) Die(std::string("libnfs mount: ") + nfs_get_error(nfs));
    nfs_destroy_url(u);
    nfs_set_dircache(nfs, 0);
    auto start = Clock::now();
    nfsdir* d = nullptr;
    if (nfs_opendir(nfs, dir.c_str(), &d) != 0) Die(std::string("opendir: ") + nfs_get_error(nfs));
    int n = 0;
    while (nfsdirent* e = nfs_readdir(nfs, d)) {
      if (std::strcmp(e->name, ".") && std::strcmp(e->name, "..")) ++n;
    }
    nfs_closedir(nfs, d);
    best = std::min(best, Seconds(start));
    nfs_destroy_context(nfs);
    if (n != entries) Die("libnfs listed " + std::to_string(n) + " entries");
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet fl("mount_bench");
  auto& attach = fl.String("attach", VELMORA_ATTACH_PROGRAM, "the velmora-attach program");
  auto& entries = fl.Int("entries", 20000, "files of the listed folder");
  auto& mib = fl.Int("mib", 256, "size of the read file in MiB");
  auto& small = fl.Int("small", 2000, "files of the copied folder");
  auto& hold = fl.Bool("hold", false, "keep the mount after the figures until standard input ends (to profile by hand)");
  if (auto err = fl.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) Die("FUSE is not available here");

  // The server, in a child process: client and server share no allocator or locks.
  int port_pipe[2], stop_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) Die("pipe");
  pid_t server = ::fork();
  if (server < 0) Die("fork");
  if (server == 0) {
    ::close(port_pipe[0]);
    ::close(stop_pipe[1]);
    auto vol = memvfs::New();
    for (int i = 0; i < entries; i++) (void)vol->WriteFile(fmt::format("many/file-{:05}.txt", i), "x");
    (void)vol->WriteFile("big.bin", std::string(static_cast<size_t>(mib) << 20, 'b'));
    for (int i = 0; i < small; i++) (void)vol->WriteFile(fmt::format("small/{:02}/f{:04}.txt", i % 20, i), "small file");
    auto s = nfs::Serve(vol);
    if (!s) Die("serve: " + s.error().message());
    int p = s->listener->Port();
    if (::write(port_pipe[1], &p, sizeof p) != sizeof p) Die("write port");
    char c;
    while (::read(stop_pipe[0], &c, 1) > 0) {
    }
    s->listener->Close();
    s->done.wait();
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(stop_pipe[0]);
  int port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) Die("the server did not start");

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
  double direct = LibnfsListing(url, "/many", static_cast<int>(entries));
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
              ls_local, ls / ls_local, direct, ls / direct);

  const std::string cat = "cat '" + dir + "/big.bin' >/dev/null";
  double first = Timed(cat), second = 1e9;
  for (int round = 0; round < 3; round++) second = std::min(second, Timed(cat));
  std::printf("cat of %lld MiB: first %.3f s (%.0f MiB/s); again unchanged %.3f s (%.0f MiB/s)\n",
              static_cast<long long>(mib), first, mib / first, second, mib / second);

  double cp = 1e9;
  for (int round = 0; round < 3; round++) {
    cp = std::min(cp, Timed("rm -rf '" + out + "/small' && cp -r '" + dir + "/small' '" + out + "/'"));
  }
  std::printf("cp -r of %lld small files: %.3f s\n", static_cast<long long>(small), cp);

  if (hold) {
    std::printf("mounted at %s; end standard input to unmount\n", dir.c_str());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  process::Run(Context::Background(), {"fusermount3", "-u", dir});
  ::close(stop_pipe[1]);
  int status = 0;
  ::waitpid(server, &status, 0);
  process::Run(Context::Background(), {"rm", "-rf", *tmp});
  return 0;
}
