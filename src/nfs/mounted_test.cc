// The adapter and the loopback server, spoken to by libnfs as a real client:
// listings, files made, written, renamed and removed, errors, mounts of a
// folder, large transfers, paged listings, stale handles, several clients at
// once, the file system's figures, times and modes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nfsc/libnfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nfs/adapter.h"
#include "nfs/testing/mounted.h"
#include "nfs/volume_handler.h"
#include "vfs/memvfs/memvfs.h"

// libnfs 4.0 keeps 24 bytes per mounted context after nfs_destroy_context.
extern "C" const char* __lsan_default_suppressions() { return "leak:libnfs.so\n"; }

namespace velmora::nfs {
namespace {

using namespace std::chrono_literals;

using testing::List;
using testing::NfsMounted;

// Each root entry is checked twice: its name against the listing, then its attributes against the
// volume's own record. Both name sets receive the dot entries, so the comparison holds whether or
// not List returns them.
TEST_F(NfsMounted, ListsTheVolume) {
  auto want = mem_->ReadDir(Context::Background(), "");
  ASSERT_TRUE(want.ok());
  std::set<std::string> names;
  for (auto& in : *want) names.insert(in.name);
  names.insert(".");  // libnfs adds these itself
  names.insert("..");
  auto got = List(nfs_, "/");
  got.insert(".");
  got.insert("..");
  EXPECT_EQ(got, names);

  // Attributes and file ids follow the volume's records.
  for (auto& in : *want) {
    nfs_stat_64 st{};
    ASSERT_EQ(nfs_stat64(nfs_, ("/" + in.name).c_str(), &st), 0) << nfs_get_error(nfs_);
    // These entries sit in the root, so the name alone is the whole path that FileId takes.
    EXPECT_EQ(st.nfs_ino, FileId(in.name, in.id)) << in.name;
    // PutFattr sends 4096 as the size of every folder, whatever the record says.
    EXPECT_EQ(st.nfs_size, in.IsDir() ? 4096u : static_cast<uint64_t>(in.size)) << in.name;
    // The mask leaves only permission bits, because the file type is kept outside them on both
    // sides.
    EXPECT_EQ(st.nfs_mode & 0777, in.mode & 0777) << in.name;
    EXPECT_EQ(st.nfs_uid, ::getuid());
  }
}

// One file is followed through its whole life, and the steps build on each other. The client's
// view is compared with the volume's, so a change that reached only the server's own tables would
// show.
TEST_F(NfsMounted, CreateWriteReadRenameRemove) {
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs_, "/new.txt", 0644, &fh), 0) << nfs_get_error(nfs_);
  PWriteAll(fh, 0, "hello, ");
  // Offset 7 is the length of "hello, ", so this write continues the first one and the file ends
  // at 12 bytes.
  PWriteAll(fh, 7, "world");
  nfs_close(nfs_, fh);
  EXPECT_EQ(ReadAll("/new.txt"), "hello, world");
  EXPECT_EQ(VolumeFile("new.txt"), "hello, world");

  ASSERT_EQ(nfs_mkdir(nfs_, "/dir"), 0) << nfs_get_error(nfs_);
  ASSERT_EQ(nfs_rename(nfs_, "/new.txt", "/dir/moved.txt"), 0) << nfs_get_error(nfs_);
  EXPECT_EQ(ReadAll("/dir/moved.txt"), "hello, world");
  EXPECT_FALSE(mem_->Stat(Context::Background(), "new.txt").ok());
  EXPECT_EQ(List(nfs_, "/dir").count("moved.txt"), 1u);

  ASSERT_EQ(nfs_truncate(nfs_, "/dir/moved.txt", 5), 0) << nfs_get_error(nfs_);
  EXPECT_EQ(ReadAll("/dir/moved.txt"), "hello");
  // Growing from 5 to 8 bytes must fill the gap with three zero bytes. The expected string is
  // given its length, since a plain C string would end at the first zero.
  ASSERT_EQ(nfs_truncate(nfs_, "/dir/moved.txt", 8), 0) << nfs_get_error(nfs_);
  EXPECT_EQ(ReadAll("/dir/moved.txt"), std::string("hello\0\0\0", 8));

  // The folder still holds moved.txt, so this must fail; after the unlink the same call succeeds.
  EXPECT_EQ(nfs_rmdir(nfs_, "/dir"), -ENOTEMPTY);
  ASSERT_EQ(nfs_unlink(nfs_, "/dir/moved.txt"), 0) << nfs_get_error(nfs_);
  ASSERT_EQ(nfs_rmdir(nfs_, "/dir"), 0) << nfs_get_error(nfs_);
  EXPECT_FALSE(mem_->Stat(Context::Background(), "dir").ok());
}

// libnfs turns the NFS status into a negative errno, so each line pins one status. The folder /d
// and the file /d/f made first are what the later calls collide with.
TEST_F(NfsMounted, ErrorsReachTheClientAsTheirKind) {
  ASSERT_EQ(nfs_mkdir(nfs_, "/d"), 0);
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs_, "/d/f", 0644, &fh), 0);
  nfs_close(nfs_, fh);
  nfs_stat_64 st{};
  EXPECT_EQ(nfs_stat64(nfs_, "/missing", &st), -ENOENT);
  EXPECT_EQ(nfs_open(nfs_, "/missing", O_RDONLY, &fh), -ENOENT);
  EXPECT_EQ(nfs_mkdir(nfs_, "/d"), -EEXIST);
  EXPECT_EQ(nfs_open2(nfs_, "/d/f", O_CREAT | O_EXCL | O_RDWR, 0644, &fh), -EEXIST);
  EXPECT_EQ(nfs_unlink(nfs_, "/d"), -EISDIR);
  EXPECT_EQ(nfs_rmdir(nfs_, "/d/f"), -ENOTDIR);
  EXPECT_EQ(nfs_rmdir(nfs_, "/d"), -ENOTEMPTY);
  // Here a file stands in the middle of the path, which must be told apart from a name that is
  // merely missing.
  EXPECT_EQ(nfs_stat64(nfs_, "/d/f/x", &st), -ENOTDIR);
  EXPECT_EQ(nfs_rename(nfs_, "/d", "/d/inside"), -EINVAL);
  EXPECT_EQ(nfs_mkdir(nfs_, ("/" + std::string(300, 'n')).c_str()), -ENAMETOOLONG);
}

TEST_F(NfsMounted, MountOfAFolderWorksInsideIt) {
  // MountPath reduces this to "Marketing": "." is dropped, ".." takes Campaigns back, and the
  // empty name after the last slash is skipped.
  nfs_context* in = Connect("/Marketing/./Campaigns/../");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(List(in, "/"), (std::set<std::string>{"Brand", "Campaigns"}));
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(in, "/f", 0644, &fh), 0) << nfs_get_error(in);
  ASSERT_EQ(nfs_write(in, fh, 2, "hi"), 2) << nfs_get_error(in);
  nfs_close(in, fh);
  nfs_destroy_context(in);
  EXPECT_EQ(VolumeFile("Marketing/f"), "hi");
  // The client's "/f" must land in Marketing, as its root handle is that folder and not the
  // volume's root.
  EXPECT_FALSE(mem_->Stat(Context::Background(), "f").ok());

  // A file or nothing cannot be mounted.
  struct Case {
    const char* dir;
    const char* status;
  } cases[] = {{"/README.txt", "MNT3ERR_NOTDIR"}, {"/nothing", "MNT3ERR_NOENT"}, {"/General/Welcome.txt/x", "MNT3ERR_NOTDIR"}};
  // README.txt is found by Stat and then refused because it is no folder; for Welcome.txt/x the
  // Stat itself fails, and MountStatus passes that status on.
  for (auto& k : cases) {
    std::string error;
    EXPECT_EQ(Connect(k.dir, &error), nullptr) << k.dir;
    EXPECT_NE(error.find(k.status), std::string::npos) << k.dir << ": " << error;
  }
}

TEST_F(NfsMounted, RoundTripOf64MiB) {
  std::string data(64u << 20, '\0');
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  // The size is a multiple of 8, so the last copy ends exactly at the end of the buffer.
  for (size_t i = 0; i < data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs_, "/big.bin", 0644, &fh), 0) << nfs_get_error(nfs_);
  // Sixteen pieces of 4 MiB, each above the 1 MiB transfer limit checked below, so no piece fits
  // in a single WRITE.
  for (size_t off = 0; off < data.size(); off += 4u << 20) PWriteAll(fh, off, {data.data() + off, 4u << 20});
  nfs_close(nfs_, fh);
  nfs_stat_64 st{};
  ASSERT_EQ(nfs_stat64(nfs_, "/big.bin", &st), 0);
  EXPECT_EQ(st.nfs_size, data.size());

  ASSERT_EQ(nfs_open(nfs_, "/big.bin", O_RDONLY, &fh), 0);
  std::string back(data.size(), '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked, so the loop advances by what came. Zero has to fail
  // the test, or the loop would never end.
  while (got < back.size()) {
    int n = nfs_pread(nfs_, fh, got, back.size() - got, back.data() + got);
    ASSERT_GT(n, 0) << nfs_get_error(nfs_);
    got += n;
  }
  nfs_close(nfs_, fh);
  EXPECT_TRUE(back == data) << "the bytes read back differ";
  EXPECT_EQ(nfs_get_readmax(nfs_), 1u << 20);
  EXPECT_EQ(nfs_get_writemax(nfs_), 1u << 20);
}

// A fattr3 takes 84 bytes, so 3000 entries carry about 252,000 bytes of attributes alone, well
// over the 64 KiB that FsInfo names as the preferred listing size.
TEST_F(NfsMounted, ReadDirPlusPagesThroughAFolderWithCookies) {
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) ASSERT_FALSE(mem_->WriteFile(fmt::format("many/file-{:05d}", i), "x"));
  nfsdir* d = nullptr;
  ASSERT_EQ(nfs_opendir(nfs_, "/many", &d), 0) << nfs_get_error(nfs_);
  std::set<std::string> names;
  // The counter sees repeated entries and the set does not. Both must equal kFiles, so a page that
  // repeats or skips names is caught.
  int count = 0;
  while (nfsdirent* e = nfs_readdir(nfs_, d)) {
    std::string name = e->name;
    if (name == "." || name == "..") continue;
    ++count;
    names.insert(name);
    EXPECT_EQ(e->size, 1u) << name;
  }
  nfs_closedir(nfs_, d);
  EXPECT_EQ(count, kFiles);
  EXPECT_EQ(names.size(), static_cast<size_t>(kFiles));
  EXPECT_TRUE(names.count("file-00000") && names.count("file-02999"));
}

TEST_F(NfsMounted, HandlesOfRemovedFilesAreStale) {
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs_, "/gone.txt", 0644, &fh), 0);
  PWriteAll(fh, 0, "abc");
  ASSERT_EQ(nfs_unlink(nfs_, "/gone.txt"), 0);
  nfs_stat_64 st{};
  // The file is still open in the client, but NFS version 3 has no open state on the server, so
  // the handle alone decides the answer.
  EXPECT_EQ(nfs_fstat64(nfs_, fh, &st), -ESTALE);
  char buf[4];
  EXPECT_LT(nfs_pread(nfs_, fh, 0, 3, buf), 0);
  nfs_close(nfs_, fh);

  // A file removed behind the server's back answers stale too.
  ASSERT_FALSE(mem_->WriteFile("behind.txt", "abc"));
  ASSERT_EQ(nfs_open(nfs_, "/behind.txt", O_RDONLY, &fh), 0);
  // This goes straight to the volume, so no REMOVE call tells the handler to drop the handle
  // obtained by the open above.
  ASSERT_FALSE(mem_->Remove(Context::Background(), "behind.txt"));
  EXPECT_EQ(nfs_fstat64(nfs_, fh, &st), -ESTALE);
  nfs_close(nfs_, fh);
}

// Each thread mounts its own context, since a libnfs context is not meant to be shared between
// threads. Threads only count failures; the main thread checks the count after joining them.
TEST_F(NfsMounted, ConnectionsAreServedConcurrently) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while threads run.
    threads.emplace_back([&, t] {
      nfs_context* n = Connect();
      if (!n) return void(++failures);
      std::string path = fmt::format("/t{}.txt", t);
      nfsfh* fh = nullptr;
      if (nfs_creat(n, path.c_str(), 0644, &fh) != 0) return void(++failures);
      std::string body(100000, static_cast<char>('a' + t));
      // Every round overwrites the same range from offset 0, so the file stays at 100000 bytes.
      for (int i = 0; i < 20; ++i)
        if (nfs_pwrite(n, fh, 0, body.size(), body.data()) != static_cast<int>(body.size())) ++failures;
      nfs_close(n, fh);
      nfs_destroy_context(n);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(VolumeFile(fmt::format("t{}.txt", t)), std::string(100000, static_cast<char>('a' + t)));
}

TEST_F(NfsMounted, FsStatOfAFailingVolumeReportsOneTebibyte) {
  // The fixture's server is replaced by one over a gated volume. The client goes first, then the
  // listener, and the wait lets serving finish before Serve starts again.
  nfs_destroy_context(nfs_);
  nfs_ = nullptr;
  EXPECT_FALSE(serving_.listener->Close());
  serving_.done.wait();
  auto gate = std::make_shared<vfs::Gate>();
  gate->fs = mem_;
  // Atomic because the test flips it while the server may be calling ready.
  std::atomic<bool> up{true};
  gate->ready = [&]() -> Error { return up ? Error() : vfs::ErrOffline; };
  // This is what keeps listings working at the end of the test, when ready reports the volume
  // offline.
  gate->allow_metadata = true;
  Serve(gate);
  struct statvfs sv{};
  ASSERT_EQ(nfs_statvfs(nfs_, "/", &sv), 0) << nfs_get_error(nfs_);
  EXPECT_EQ(static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize, uint64_t{1} << 40);  // the demo tree's size

  // Usage refused: the stand-in answer.
  auto refusing = std::make_shared<vfs::Gate>();
  refusing->fs = mem_;
  refusing->ready = [] { return vfs::ErrOffline; };
  auto h = NewHandler(refusing);
  FsStatInfo info;
  // FsStat needs a file system argument; this one wraps the working volume, while h was built on
  // the refusing one.
  AdapterFS dummy(mem_, 0, 0);
  ASSERT_FALSE(h->FsStat(Context::Background(), dummy, info));
  EXPECT_EQ(info.total_bytes, uint64_t{1} << 40);
  EXPECT_EQ(info.free_bytes, uint64_t{1} << 40);
  EXPECT_EQ(info.avail_bytes, uint64_t{1} << 40);
  EXPECT_EQ(info.total_files, uint64_t{1} << 24);
  EXPECT_EQ(info.invarsec, 60u);

  // While offline, writes fail with NFS3ERR_IO and listings still work.
  up = false;
  nfsfh* fh = nullptr;
  EXPECT_EQ(nfs_creat(nfs_, "/offline.txt", 0644, &fh), -EIO);
  EXPECT_GT(List(nfs_, "/").size(), 2u);
}

TEST_F(NfsMounted, SetattrStoresTheModificationTime) {
  ASSERT_EQ(nfs_mkdir(nfs_, "/dir"), 0) << nfs_get_error(nfs_);
  for (const char* path : {"/README.txt", "/dir"}) {
    // The first entry is the access time and the second the modification time. Only the second has
    // a fraction, so mixing them up would show: 250000 microseconds become 250000000 nanoseconds
    // on the wire.
    struct timeval tv[2] = {{1500000000, 0}, {1500000000, 250000}};
    ASSERT_EQ(nfs_utimes(nfs_, path, tv), 0) << path << ": " << nfs_get_error(nfs_);
    auto in = mem_->Stat(Context::Background(), path);
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(in->mod_time, Time(std::chrono::seconds(1500000000) + std::chrono::milliseconds(250))) << path;
    struct nfs_stat_64 st{};
    ASSERT_EQ(nfs_stat64(nfs_, path, &st), 0) << nfs_get_error(nfs_);
    EXPECT_EQ(st.nfs_mtime, 1500000000u) << path;
    EXPECT_EQ(st.nfs_mtime_nsec, 250000000u) << path;
  }
}

TEST_F(NfsMounted, ModesAreKeptFromCreationOnAndChanged) {
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs_, "/run.sh", 0755, &fh), 0) << nfs_get_error(nfs_);
  nfs_close(nfs_, fh);
  ASSERT_EQ(nfs_mkdir2(nfs_, "/private", 0700), 0) << nfs_get_error(nfs_);
  // An unchecked create of an existing file opens it and leaves its mode.
  ASSERT_EQ(nfs_open2(nfs_, "/README.txt", O_CREAT | O_WRONLY, 0600, &fh), 0) << nfs_get_error(nfs_);
  nfs_close(nfs_, fh);
  ASSERT_EQ(nfs_chmod(nfs_, "/General", 0750), 0) << nfs_get_error(nfs_);
  struct {
    const char* path;
    // The mode as the volume's record holds it, with kModeDir included for folders. PutFattr sends
    // only the low 07777 bits, so the client's side is compared under that mask.
    uint32_t mode;
  } cases[] = {{"/run.sh", 0755}, {"/private", vfs::kModeDir | 0700}, {"/README.txt", 0644},
               {"/General", vfs::kModeDir | 0750}};
  for (const auto& c : cases) {
    EXPECT_EQ(mem_->Stat(Context::Background(), c.path)->mode, c.mode) << c.path;
    struct nfs_stat_64 st{};
    ASSERT_EQ(nfs_stat64(nfs_, c.path, &st), 0) << nfs_get_error(nfs_);
    EXPECT_EQ(st.nfs_mode & 07777, c.mode & 07777) << c.path;
  }
}

}  // namespace
}  // namespace velmora::nfs
