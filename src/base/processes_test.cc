/*
 * Runs the process listing, Terminate and the path comparison against real children. The process
 * tests copy /bin/sh into a temporary folder under a name of their own, so the path read back
 * belongs to that child alone, and give it a loop that does not end by itself. A child therefore
 * ends only through a signal, and the way it ended shows which signal reached it.
 */
#include "base/processes.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"

namespace velmora::process {
namespace {

using namespace std::chrono_literals;

// Starts a copy of sh at `exe` running `script`; the copy keeps the name.
std::unique_ptr<Child> StartCopy(const std::string& exe, const std::string& script) {
  auto sh = files::ReadFile("/bin/sh");
  EXPECT_TRUE(sh);
  // An Error is true when it holds a failure, so EXPECT_FALSE means the copy was written; mode
  // 0755 lets it be executed.
  EXPECT_FALSE(files::WriteFile(exe, sh.value_or(""), 0755));
  auto child = Child::Start({exe, "-c", script});
  EXPECT_TRUE(child) << child.error().message();
  // Null when the start failed; the tests assert on the pointer before using it.
  return child ? std::move(*child) : nullptr;
}

TEST(Processes, ListsAProgramByItsPathAlsoOnceItsFileIsGone) {
  testutil::TempDir dir("velmora-processes-test-");
  auto child = StartCopy(dir / "helper", "while :; do sleep 1; done");
  ASSERT_TRUE(child);
  auto me = FindRunning(child->Pid());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->exe, dir / "helper");
  EXPECT_FALSE(me->exe_deleted);
  EXPECT_EQ(me->ppid, ::getpid());
  EXPECT_EQ(me->uid, ::getuid());
  EXPECT_EQ(me->args, (std::vector<std::string>{dir / "helper", "-c", "while :; do sleep 1; done"}));

  // Unlinking takes away only the name: the running child keeps its program, so it must still be
  // found, now with exe_deleted set.
  ASSERT_EQ(::unlink((dir / "helper").c_str()), 0);
  me = FindRunning(child->Pid());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->exe, dir / "helper") << "the kernel's mark is not part of the path";
  EXPECT_TRUE(me->exe_deleted);

  ASSERT_FALSE(child->Signal(SIGKILL));
  (void)child->Wait();  // killed on purpose
  EXPECT_FALSE(FindRunning(child->Pid()));
}

TEST(Processes, TerminateEndsTheGentleAndKillsTheStubborn) {
  testutil::TempDir dir("velmora-processes-test-");
  auto gentle = StartCopy(dir / "gentle", "while :; do sleep 1; done");
  auto stubborn = StartCopy(dir / "stubborn", "trap '' TERM; while :; do sleep 1; done");
  ASSERT_TRUE(gentle && stubborn);
  // The stubborn one has set its trap once its first sleep runs.
  for (int i = 0; i < 500; i++) {
    // Each round looks for a child of the stubborn shell, 500 rounds of 10 ms or about 5 s of
    // pauses at most. Without this, SIGTERM could arrive before the trap is set and end the shell
    // the gentle way.
    bool sleeping = false;
    for (const Running& r : ListRunning()) sleeping |= r.ppid == stubborn->Pid();
    if (sleeping) break;
    ::usleep(10 * 1000);
  }
  std::vector<Running> procs = {*FindRunning(gentle->Pid()), *FindRunning(stubborn->Pid())};
  auto left = Terminate(Context::Background(), procs, 1s);
  // The test has not waited for either child yet, so they may be zombies here; those do not count
  // as still running.
  EXPECT_TRUE(left.empty());
  auto gone = gentle->WaitFor(5s), killed = stubborn->WaitFor(5s);
  ASSERT_TRUE(gone && killed);
  // The messages tell the two stages apart: the first shell ended at SIGTERM, the second ignored
  // it through the 1 s grace and needed SIGKILL.
  EXPECT_EQ(gone->message(), "signal: terminated");
  EXPECT_EQ(killed->message(), "signal: killed");
}

TEST(Processes, TerminateLeavesAReusedIdAlone) {
  testutil::TempDir dir("velmora-processes-test-");
  auto child = StartCopy(dir / "other", "while :; do sleep 1; done");
  ASSERT_TRUE(child);
  Running listed = *FindRunning(child->Pid());
  listed.exe = dir / "gone-program";  // what ran under this id before
  EXPECT_TRUE(Terminate(Context::Background(), {listed}, 1s).empty());
  // No result within 200 ms means the child still runs; its loop sets no trap, so a SIGTERM would
  // have ended it.
  EXPECT_FALSE(child->WaitFor(200ms)) << "a process of another program was signalled";
  ASSERT_FALSE(child->Signal(SIGKILL));
  (void)child->Wait();  // killed on purpose
}

// A shared text prefix is not enough: "/a/Velmora.apple" starts with "/a/Velmora.app" yet lies
// outside it. A trailing slash on the folder changes nothing, and an empty folder contains no
// path.
TEST(Processes, InsideComparesWholeFolderNames) {
  struct Case {
    const char* path;
    const char* dir;
    bool inside;
  } cases[] = {
      {"/a/Velmora.app/Contents/MacOS/velmora", "/a/Velmora.app", true},
      {"/a/Velmora.app", "/a/Velmora.app/", true},
      {"/a/Velmora.app.old/Contents/MacOS/velmora", "/a/Velmora.app", false},
      {"/a/Velmora.apple", "/a/Velmora.app", false},
      {"/a/b", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Inside(c.path, c.dir), c.inside) << c.path << " in " << c.dir;
}

}  // namespace
}  // namespace velmora::process
