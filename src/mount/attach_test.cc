// The real attach path of this machine: our NFS server, velmora-attach and
// FUSE, used through the mounted folder with ordinary file calls.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "internal.h"
#include "mount/mountinfo.h"
#include "mount/mount.h"
#include "mount/testing/fuse_test.h"
#include "vfs/memvfs/memvfs.h"

// libnfs 4.0 keeps a few bytes per context after it is destroyed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libnfs.so\n"; }

namespace velmora::mount {
namespace {

using namespace std::chrono_literals;

using testing::ListNames;

class AttachTest : public testing::FuseTest {
 protected:
  AttachTest() : FuseTest("velmora-attach-e2e.") {}

  void SetUp() override {
    FuseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    sys_ = std::make_shared<LinuxSystem>(LinuxSystem::Config{false, VELMORA_ATTACH_PROGRAM});
    logs_ = std::make_shared<log::MemoryWriter>();
    // A label of this process only: the stale-registration cleanup looks for
    // dns-sd processes of the label machine-wide.
    opts_.label = fmt::format("Demo{}", ::getpid());
    opts_.dir = base_ + "/Demo";
    opts_.logger = log::Logger(logs_, log::Level::kDebug);
    opts_.system = sys_;
    detach_ = {opts_.dir};
  }

  std::shared_ptr<LinuxSystem> sys_;
  std::shared_ptr<log::MemoryWriter> logs_;
  Options opts_;
};

// Changes are made through the folder with ordinary file calls and checked against the volume
// object behind it, so a wrong answer on either side shows up as a difference between the two.
TEST_F(AttachTest, TheDemoTreeWorksThroughTheFolder) {
  auto demo = memvfs::Demo();
  auto m = MountFS(Context::Background(), demo, opts_);
  ASSERT_TRUE(m) << m.error().message();
  const std::string dir = (*m)->Dir();
  EXPECT_EQ((*m)->Host(), "localhost");
  ASSERT_TRUE(IsMountPoint(dir));
  auto entry = FindMount(dir);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->fs_type, "fuse.velmora");
  EXPECT_EQ(entry->source, "localhost:/");

  // List: the demo tree's root as the volume lists it.
  auto want = demo->ReadDir(Context::Background(), "");
  ASSERT_TRUE(want);
  std::set<std::string> names;
  for (const auto& i : *want) names.insert(i.name);
  // Both sides are sets, so the order in which the folder lists its entries does not matter.
  EXPECT_EQ(ListNames(dir), names);

  // Read a demo file (the first file found in the tree).
  std::string file;
  for (const auto& p : std::filesystem::recursive_directory_iterator(dir)) {
    if (p.is_regular_file()) {
      file = p.path().string();
      break;
    }
  }
  ASSERT_FALSE(file.empty());
  auto text = files::ReadFile(file);
  ASSERT_TRUE(text) << text.error().message();
  // The volume wants a path relative to its root: with dir "/x/Demo", the file "/x/Demo/a/b.txt"
  // becomes "a/b.txt", the extra 1 dropping the slash.
  auto direct = demo->OpenFile(Context::Background(), file.substr(dir.size() + 1), 0);
  ASSERT_TRUE(direct);
  // Ten bytes more than the folder returned: had the mount cut the file short, the direct read
  // would bring the missing bytes and the comparison would fail.
  std::string buf(text->size() + 10, '\0');
  auto got = (*direct)->ReadAt(buf, 0);
  EXPECT_FALSE((*direct)->Close());
  EXPECT_EQ(buf.substr(0, got.n), *text);

  // Write, rename, make a folder, remove.
  ASSERT_FALSE(files::WriteFile(dir + "/new.txt", "written through the mount", 0644));
  EXPECT_EQ(*files::ReadFile(dir + "/new.txt"), "written through the mount");
  ASSERT_EQ(::rename((dir + "/new.txt").c_str(), (dir + "/renamed.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(files::Exists(dir + "/new.txt"));
  auto st = demo->Stat(Context::Background(), "renamed.txt");
  ASSERT_TRUE(st);
  // "written through the mount" is 25 bytes, so the volume has the whole text under the new name.
  EXPECT_EQ(st->size, 25);
  ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0755), 0);
  ASSERT_EQ(::rename((dir + "/renamed.txt").c_str(), (dir + "/folder/moved.txt").c_str()), 0);
  EXPECT_EQ(ListNames(dir + "/folder"), std::set<std::string>{"moved.txt"});
  // The folder still holds moved.txt. The volume's refusal has to come back through the server and
  // the mount as the proper errno, not as a general I/O error.
  EXPECT_EQ(::rmdir((dir + "/folder").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(::unlink((dir + "/folder/moved.txt").c_str()), 0);
  ASSERT_EQ(::rmdir((dir + "/folder").c_str()), 0);
  EXPECT_FALSE(demo->Stat(Context::Background(), "folder"));
  EXPECT_EQ(::open((dir + "/missing.txt").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);

  EXPECT_FALSE((*m)->Unmount(Context::Background()));
  EXPECT_FALSE(IsMountPoint(dir));
  // Unmount does its work once; a repeated call skips it and returns an empty Error.
  EXPECT_FALSE((*m)->Unmount(Context::Background()));
}

// Uses MountPort instead of MountFS so that the test keeps the server in its own hands and can end
// it while the folder stays mounted.
TEST_F(AttachTest, ACallFailsWithinSecondsOnceTheServerIsGone) {
  auto vol = memvfs::New();
  ASSERT_FALSE(vol->WriteFile("a.txt", "hello"));
  auto s = nfs::Serve(vol);
  ASSERT_TRUE(s);
  auto m = MountPort(Context::Background(), s->listener->Port(), opts_);
  ASSERT_TRUE(m) << m.error().message();
  const std::string dir = (*m)->Dir();
  EXPECT_EQ(*files::ReadFile(dir + "/a.txt"), "hello");

  EXPECT_FALSE(s->listener->Close());  // the server ends, and with it every connection
  s->done.wait_for(3s);
  // While cached attributes are still valid, the kernel could answer the stat below by itself and
  // the dead server would go unnoticed.
  std::this_thread::sleep_for(1500ms);  // past the kernel's attribute time

  auto t0 = Clock::now();
  struct stat st{};
  int rc = ::stat((dir + "/a.txt").c_str(), &st);
  // Saved at once, because later calls may overwrite errno before it is checked.
  int err = errno;
  auto took = Clock::now() - t0;
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, EIO);
  EXPECT_LT(took, 15s);  // seconds, not a hang
  // Creating a file has to fail too, not only looking up one that was known before.
  EXPECT_EQ(::open((dir + "/b.txt").c_str(), O_CREAT | O_WRONLY, 0644), -1);

  // Detaching must work without a server to answer.
  EXPECT_FALSE((*m)->Unmount(Context::Background()));
  EXPECT_FALSE(IsMountPoint(dir));
}

TEST_F(AttachTest, AMountLeftByACrashedRunIsReplaced) {
  auto old = nfs::Serve(memvfs::New());
  ASSERT_TRUE(old);
  // The mount below goes straight to the system and skips the steps of MountFS, so the mount point
  // has to be made here.
  ASSERT_FALSE(files::MkdirAll(opts_.dir, 0755));
  std::string out;
  // No Mount object is created for this one, so nothing in the process would take it off again,
  // just as after a crash.
  ASSERT_FALSE(sys_->Mount(Context::Background(), {"127.0.0.1", old->listener->Port(), false, opts_.dir}, &out)) << out;
  EXPECT_FALSE(old->listener->Close());  // the run that made it is gone
  old->done.wait_for(3s);
  // Guards the premise: closing the server must leave the mount point in place, or there would be
  // nothing stale to replace.
  ASSERT_TRUE(IsMountPoint(opts_.dir));

  auto vol = memvfs::New();
  ASSERT_FALSE(vol->WriteFile("fresh.txt", "new server"));
  auto m = MountFS(Context::Background(), vol, opts_);
  ASSERT_TRUE(m) << m.error().message();
  // This line is logged by Cleanup, which proves that the old mount was found and forced off
  // rather than having gone by itself.
  EXPECT_NE(logs_->Text().find("stale mount found, forcing unmount"), std::string::npos);
  EXPECT_EQ(*files::ReadFile(opts_.dir + "/fresh.txt"), "new server");
  EXPECT_FALSE((*m)->Unmount(Context::Background()));
}

TEST_F(AttachTest, WaitEndsWhenTheAttachProgramDies) {
  auto m = MountFS(Context::Background(), memvfs::New(), opts_);
  ASSERT_TRUE(m) << m.error().message();
  const pid_t serving = sys_->ServingProcess((*m)->Dir());
  ASSERT_GT(serving, 0);

  // Nothing ends while the program serves: the context ends the wait.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  // The end of the context is not reported as a loss: Wait returns an empty Error while the drive
  // is still attached.
  EXPECT_FALSE((*m)->Wait(ctx));
  cancel();

  // SIGKILL cannot be caught, so the program has no chance to unmount or tidy up before it ends.
  ASSERT_EQ(::kill(serving, SIGKILL), 0);
  auto t0 = Clock::now();
  // The context has no deadline, so only the loss of the drive can end this wait.
  Error lost = (*m)->Wait(Context::Background());
  EXPECT_LT(Clock::now() - t0, 10s);
  ASSERT_TRUE(lost);
  // Mount::Wait supplies the text up to the folder, and the system adds the reason with the
  // process id, which must be the one killed above.
  EXPECT_EQ(lost.message(), fmt::format("the drive is no longer attached at {}: velmora-attach (process {}) ended",
                                        (*m)->Dir(), serving));
  EXPECT_FALSE((*m)->Unmount(Context::Background()));  // the dead mount is cleared
  EXPECT_FALSE(IsMountPoint((*m)->Dir()));
}

TEST_F(AttachTest, AMissingAttachProgramFailsTheMount) {
  // Replaces the fixture's system for this test alone; the path lies in the test's own folder,
  // where no such file was made.
  opts_.system = std::make_shared<LinuxSystem>(LinuxSystem::Config{false, base_ + "/no-such-program"});
  auto m = MountFS(Context::Background(), memvfs::New(), opts_);
  ASSERT_FALSE(m);
  // Searched for as a part, since the steps of attaching put their own text around the cause.
  EXPECT_NE(m.error().message().find("no such executable file"), std::string::npos) << m.error().message();
  EXPECT_FALSE(IsMountPoint(opts_.dir));
}

}  // namespace
}  // namespace velmora::mount
