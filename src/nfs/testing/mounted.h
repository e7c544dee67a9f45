// A served volume mounted by libnfs as a real client (NfsMounted), over a
// volume that counts the files it opens and the offsets it reads
// (CountingFS).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nfsc/libnfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nfs/serve.h"
#include "vfs/memvfs/memvfs.h"

namespace velmora::nfs::testing {

// Counts the files a volume opens and closes, and notes the offsets its
// files are read at; a read at hold_at, once set, waits until Release.
class CountingFS : public vfs::FS {
 public:
  explicit CountingFS(std::shared_ptr<vfs::FS> inner) : in(std::move(inner)) {}
  struct CountedFile : vfs::File {
    CountedFile(std::unique_ptr<vfs::File> f, CountingFS* o) : f(std::move(f)), owner(o) {}
    vfs::IoResult ReadAt(std::span<char> b, int64_t off) override {
      // The inner read finishes before the offset is noted. Once WaitRead returns, the data has
      // been fetched, and a held read withholds just its result.
      auto r = f->ReadAt(b, off);
      owner->Noted(off);
      return r;
    }
    vfs::IoResult WriteAt(std::span<const char> b, int64_t off) override { return f->WriteAt(b, off); }
    Error Truncate(int64_t size) override { return f->Truncate(size); }
    Result<vfs::Info> Stat() override { return f->Stat(); }
    Error Close() override {
      // Counted before the inner Close runs, so a Close that fails still counts.
      ++owner->closes;
      return f->Close();
    }
    std::optional<uint64_t> Version() override { return f->Version(); }
    std::unique_ptr<vfs::File> f;
    // Borrowed, not owned: the CountingFS must outlive the files it opened, since each read and
    // close reaches back into it.
    CountingFS* owner;
  };
  void Noted(int64_t off) {
    std::unique_lock lock(mu);
    // Recorded before any hold, so WaitRead(hold_at) can see a read that is still being held.
    reads.push_back(off);
    cv.notify_all();
    // Waiting gives up mu, so reads at other offsets and calls to Release get through meanwhile.
    // Nothing here sets released back to false, so after one Release later reads at hold_at pass
    // straight on.
    if (hold_at == off) cv.wait(lock, [&] { return released; });
  }
  // Waits until a file was read at off.
  bool WaitRead(int64_t off) {
    std::unique_lock lock(mu);
    // A read from before the call counts too, unless ForgetReads cleared it. After ten seconds
    // without one the result is false.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return std::find(reads.begin(), reads.end(), off) != reads.end(); });
  }
  std::vector<int64_t> Reads() {
    std::lock_guard lock(mu);
    return reads;
  }
  void ForgetReads() {
    std::lock_guard lock(mu);
    reads.clear();
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  Result<vfs::Info> Stat(const Context& c, std::string_view p) override { return in->Stat(c, p); }
  Result<std::vector<vfs::Info>> ReadDir(const Context& c, std::string_view p) override { return in->ReadDir(c, p); }
  Result<std::unique_ptr<vfs::File>> OpenFile(const Context& c, std::string_view p, int flags) override {
    auto f = in->OpenFile(c, p, flags);
    if (!f) return f.error();
    // Reached once the inner open has succeeded, so failed opens are not counted.
    ++opens;
    return std::unique_ptr<vfs::File>(std::make_unique<CountedFile>(std::move(*f), this));
  }
  Error Mkdir(const Context& c, std::string_view p) override { return in->Mkdir(c, p); }
  Error Remove(const Context& c, std::string_view p) override { return in->Remove(c, p); }
  Error Rename(const Context& c, std::string_view a, std::string_view b) override { return in->Rename(c, a, b); }
  Result<vfs::Usage> Usage(const Context& c) override { return in->Usage(c); }
  Error SetModTime(const Context& c, std::string_view p, vfs::Time t) override { return in->SetModTime(c, p, t); }
  Error SetMode(const Context& c, std::string_view p, uint32_t perm) override { return in->SetMode(c, p, perm); }

  std::shared_ptr<vfs::FS> in;
  // Atomic because they change without mu, from whichever threads serve the calls.
  std::atomic<int> opens{0}, closes{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> reads;
  // File offsets start at 0, so -1 holds no ordinary read.
  int64_t hold_at = -1;
  bool released = false;
};

// A served volume mounted by libnfs.
class NfsMounted : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = memvfs::Demo();
    counting_ = std::make_shared<CountingFS>(mem_);
    Serve(counting_);
  }
  void Serve(std::shared_ptr<vfs::FS> fs) {
    auto s = nfs::Serve(std::move(fs));
    // A fatal assertion returns from Serve at once, leaving serving_ unset; TearDown looks for a
    // missing listener for that reason.
    ASSERT_TRUE(s.ok()) << s.error().message();
    serving_ = *s;
    nfs_ = Connect();
    ASSERT_NE(nfs_, nullptr);
  }
  // A client that mounted dir, or null (error then holds libnfs' words).
  nfs_context* Connect(std::string_view dir = "/", std::string* error = nullptr) {
    nfs_context* n = nfs_init_context();
    std::string url =
        fmt::format("nfs://127.0.0.1{0}?version=3&nfsport={1}&mountport={1}", dir, serving_.listener->Port());
    nfs_url* u = nfs_parse_url_dir(n, url.c_str());
    EXPECT_NE(u, nullptr) << nfs_get_error(n);
    // An address that did not parse takes the same failure path as a refused mount.
    int rc = u ? nfs_mount(n, u->server, u->path) : -1;
    if (!error) {
      EXPECT_EQ(rc, 0) << nfs_get_error(n);
    }
    if (u) nfs_destroy_url(u);
    if (rc != 0) {
      // The text belongs to the context, so it is copied before the context is destroyed.
      if (error) *error = nfs_get_error(n);
      nfs_destroy_context(n);
      return nullptr;
    }
    return n;
  }
  void TearDown() override {
    // The client goes first, then the listener closes, and then the serving task is expected to
    // finish.
    if (nfs_) nfs_destroy_context(nfs_);
    if (!serving_.listener) return;
    EXPECT_FALSE(serving_.listener->Close());
    // The bounded wait turns a server that does not stop into a test failure; get() alone would
    // block.
    ASSERT_EQ(serving_.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(serving_.done.get()) << "serving ends with the listener's error";
  }

  std::string ReadAll(const char* path) {
    nfsfh* fh = nullptr;
    if (nfs_open(nfs_, path, O_RDONLY, &fh) != 0) return "<" + std::string(nfs_get_error(nfs_)) + ">";
    std::string out;
    char buf[65536];
    while (true) {
      // The bytes gathered so far give the next offset, so short reads leave no gap. With full
      // buffers, a 100000-byte file is read at 0 (65536 bytes), at 65536 (34464 bytes) and at
      // 100000, where 0 ends the loop.
      int n = nfs_pread(nfs_, fh, out.size(), sizeof buf, buf);
      if (n <= 0) break;
      out.append(buf, n);
    }
    nfs_close(nfs_, fh);
    return out;
  }
  void PWriteAll(nfsfh* fh, uint64_t off, std::string_view data) {
    while (!data.empty()) {
      // libnfs may take fewer bytes than offered; the data and the offset move on by what it took.
      // Zero fails the test, since the loop would otherwise not end.
      int n = nfs_pwrite(nfs_, fh, off, data.size(), data.data());
      ASSERT_GT(n, 0) << nfs_get_error(nfs_);
      data.remove_prefix(n);
      off += n;
    }
  }
  std::string VolumeFile(std::string_view path) {
    // Reads mem_ directly, past both NFS and CountingFS, so the check adds nothing to opens,
    // closes or reads.
    auto f = mem_->OpenFile(Context::Background(), path, vfs::kReadOnly);
    if (!f) return "<" + f.error().message() + ">";
    // One read of at most 1 MiB: a longer file comes back cut to its first 1048576 bytes.
    std::string out(1 << 20, '\0');
    auto r = (*f)->ReadAt({out.data(), out.size()}, 0);
    out.resize(r.n);
    EXPECT_FALSE((*f)->Close());
    return out;
  }

  std::shared_ptr<memvfs::FS> mem_;
  std::shared_ptr<CountingFS> counting_;
  Serving serving_;
  nfs_context* nfs_ = nullptr;
};

// The names listed in a folder of the mount (or "<libnfs' error>").
std::set<std::string> List(nfs_context* nfs, const char* path);

}  // namespace velmora::nfs::testing
