// The whole road of a Google Drive or S3 network volume on this machine:
// rclone's NFS server (here the stand-in serving the demo tree), attached
// with MountPort through velmora-attach and FUSE, detached, and stopped.
#include <unistd.h>

#include "base/testing/programs.h"
#include "mount/mount.h"
#include "mount/system.h"
#include "rclone/serve.h"
#include "rclone/testing/rclone_test.h"

// libnfs 4.0 keeps a few bytes per context after it is destroyed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libnfs.so\n"; }

using namespace velmora;
using namespace velmora::rclone;
using namespace velmora::rclone::testing;

using RoadTest = RcloneTest;

TEST_F(RoadTest, ServeMountUnmountStop) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || !process::LookPath("fusermount3"))
    GTEST_SKIP() << "FUSE is not available here";
  UseProgram(RCLONE_STANDIN);
  auto mem = std::make_shared<log::MemoryWriter>();
  log::Logger logger(mem, log::Level::kDebug);

  auto srv = Serve(Context::Background(), "tsy-acct-1:", ServeOptions{false, logger});
  ASSERT_TRUE(srv) << srv.error().message();

  mount::Options mo;
  mo.label = "Road";
  mo.dir = dir_ / "Road";
  mo.logger = logger;
  mo.system = std::make_shared<mount::LinuxSystem>(mount::LinuxSystem::Config{false, VELMORA_ATTACH_PROGRAM});
  // No Bonjour publisher, whatever this machine has installed: mounted from localhost.
  auto system = velmora::testutil::SystemProgramsWithout(dir_ / "system", {"dns-sd", "avahi-publish"});
  ASSERT_TRUE(system) << system.error().message();
  ScopedEnv path("PATH", *system);
  auto m = mount::MountPort(Context::Background(), (*srv)->port, mo);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(mount::IsMountPoint(mo.dir));
  auto readme = files::ReadFile(mo.dir + "/README.txt");
  EXPECT_TRUE(readme && readme->find("Velmora demo volume.") == 0) << (readme ? *readme : readme.error().message());
  ASSERT_FALSE(files::WriteFile(mo.dir + "/General/new.txt", "through rclone's server", 0644));
  EXPECT_EQ(files::ReadFile(mo.dir + "/General/new.txt").value_or(""), "through rclone's server");

  EXPECT_FALSE((*m)->Unmount(Context::Background()));
  EXPECT_FALSE(mount::IsMountPoint(mo.dir));
  EXPECT_FALSE((*srv)->Stop());
  if (mount::IsMountPoint(mo.dir)) (void)process::Run(Context::Background(), {"fusermount3", "-uz", mo.dir});  // clean-up after a failure
}
