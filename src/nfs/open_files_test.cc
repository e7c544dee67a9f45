// The files the server keeps open between calls: kept across reads, dropped
// by a rename or a truncation, closed when idle, and never kept when opened
// around a rename over them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nfsc/libnfs.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "nfs/testing/mounted.h"
#include "nfs/testing/raw_calls.h"
#include "vfs/memvfs/memvfs.h"

namespace velmora::nfs {
namespace {

using namespace std::chrono_literals;

using testing::NfsMounted;
using testing::RawCalls;

TEST_F(NfsMounted, KeepsAnOpenedFileAcrossReadsUntilRenamed) {
  ASSERT_FALSE(mem_->WriteFile("kept.txt", std::string(10000, 'k')));
  int opens = counting_->opens;
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(nfs_, "/kept.txt", O_RDONLY, &fh), 0);
  char buf[1000];
  for (int i = 0; i < 5; ++i) ASSERT_EQ(nfs_pread(nfs_, fh, i * 1000, 1000, buf), 1000);
  nfs_close(nfs_, fh);
  EXPECT_EQ(counting_->opens - opens, 1) << "five READs open the volume file once";
  int closes = counting_->closes;
  ASSERT_EQ(nfs_rename(nfs_, "/kept.txt", "/kept2.txt"), 0);
  EXPECT_EQ(counting_->closes - closes, 1) << "the rename drops the kept file";
  EXPECT_EQ(ReadAll("/kept2.txt"), std::string(10000, 'k'));

  // A truncation drops it too (and closes its own file at once).
  closes = counting_->closes;
  ASSERT_EQ(nfs_truncate(nfs_, "/kept2.txt", 10), 0);
  EXPECT_EQ(counting_->closes - closes, 2);
  EXPECT_EQ(ReadAll("/kept2.txt"), std::string(10, 'k'));

  // Left alone, a kept file is closed after its idle time.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (counting_->closes < counting_->opens && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counting_->closes, counting_->opens);
}

// A volume whose OpenFile of one path, once armed, waits after opening until
// released: a READ or WRITE is then caught between opening its file and
// keeping it.
class HoldingFS : public vfs::FS {
 public:
  explicit HoldingFS(std::shared_ptr<vfs::FS> inner) : in(std::move(inner)) {}
  Result<vfs::Info> Stat(const Context& c, std::string_view p) override { return in->Stat(c, p); }
  Result<std::vector<vfs::Info>> ReadDir(const Context& c, std::string_view p) override { return in->ReadDir(c, p); }
  Result<std::unique_ptr<vfs::File>> OpenFile(const Context& c, std::string_view p, int flags) override {
    auto f = in->OpenFile(c, p, flags);
    std::unique_lock lock(mu);
    if (p == held && !opened) {
      opened = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    return f;
  }
  Error Mkdir(const Context& c, std::string_view p) override { return in->Mkdir(c, p); }
  Error Remove(const Context& c, std::string_view p) override { return in->Remove(c, p); }
  Error Rename(const Context& c, std::string_view a, std::string_view b) override {
    if (before_rename) before_rename();
    return in->Rename(c, a, b);
  }
  Result<vfs::Usage> Usage(const Context& c) override { return in->Usage(c); }

  void WaitOpened() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return opened; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  std::shared_ptr<vfs::FS> in;
  std::string held;
  std::function<void()> before_rename;
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false, released = false;
};

TEST(NfsRaced, AFileOpenedAroundARenameOverItIsNotKept) {
  // A READ of the old file opens it, and an editor's save renames the new
  // one over it before the READ is done: the READ starting before the RENAME
  // call, or while the server is carrying it out.
  for (bool during : {false, true}) {
    SCOPED_TRACE(during ? "opened during the rename" : "opened before the rename");
    auto mem = memvfs::New();
    ASSERT_FALSE(mem->WriteFile("doc.txt", "old contents"));
    ASSERT_FALSE(mem->WriteFile("doc.txt.tmp", "new contents"));
    auto holding = std::make_shared<HoldingFS>(mem);
    holding->held = "doc.txt";
    RawCalls c(holding);
    std::string root = c.Root();
    ASSERT_FALSE(root.empty());
    std::string doc = c.Lookup(root, "doc.txt");
    ASSERT_FALSE(doc.empty());

    std::string first;
    std::thread reader;
    auto start_read = [&] {
      reader = std::thread([&] { first = c.Read(doc, 0, 100); });
      holding->WaitOpened();
    };
    if (during) holding->before_rename = start_read;
    else start_read();
    EXPECT_EQ(c.Rename(root, "doc.txt.tmp", root, "doc.txt"), kOK);
    holding->Release();
    reader.join();
    EXPECT_EQ(first, "old contents");

    std::string now = c.Lookup(root, "doc.txt");
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(c.Read(now, 0, 100), "new contents");
  }
}

}  // namespace
}  // namespace velmora::nfs
