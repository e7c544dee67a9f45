// The real program's life: it mounts, detaches, refuses writes when asked,
// follows its owner, and outlives a server that fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "attach_fixture.h"
#include "base/files.h"
#include "base/text.h"

namespace velmora::attach {
namespace {

using namespace std::chrono_literals;

// The server is changed through vol_ and the folder is read through the mount, so each check
// crosses the whole path. Helpers that return an Error give a true value on failure, which is why
// success is asserted with ASSERT_FALSE.
TEST_F(ProgramTest, MountsDetachesAndShowsServerChanges) {
  ASSERT_FALSE(vol_->WriteFile("notes/a.txt", "one"));
  process::Output out;
  Error e = Attach({}, &out);
  ASSERT_FALSE(e) << e.message() << ": " << out.output;
  EXPECT_EQ(out.output, "");  // the background process keeps nothing of ours open
  ASSERT_TRUE(Mounted());

  auto text = files::ReadFile(dir_ + "/notes/a.txt");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "one");

  // A change made on the server shows up once the short attribute time has passed.
  ASSERT_FALSE(vol_->WriteFile("notes/a.txt", "one two three"));
  bool seen = false;
  // At most 100 rounds of 100 ms, about 10 s. The size tells the versions apart: "one" has 3
  // bytes, "one two three" has 3+1+3+1+5 = 13, so an old cached attribute keeps the loop going.
  for (int i = 0; i < 100 && !seen; i++) {
    struct stat st{};
    seen = ::stat((dir_ + "/notes/a.txt").c_str(), &st) == 0 && st.st_size == 13;
    if (!seen) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(seen);
  text = files::ReadFile(dir_ + "/notes/a.txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "one two three");

  // The kernel may still be letting go of the file just read: a busy unmount is tried again for up to 5 s.
  Error unmounted = process::Run(Context::Background(), {"fusermount3", "-u", dir_});
  for (int i = 0; i < 50 && unmounted; i++) {
    std::this_thread::sleep_for(100ms);
    unmounted = process::Run(Context::Background(), {"fusermount3", "-u", dir_});
  }
  ASSERT_FALSE(unmounted) << unmounted.message();
  EXPECT_FALSE(Mounted());
}

TEST_F(ProgramTest, ReadOnlyMountRefusesWrites) {
  ASSERT_FALSE(vol_->WriteFile("a.txt", "one"));
  process::Output out;
  ASSERT_FALSE(Attach({"-ro"}, &out)) << out.output;
  ASSERT_TRUE(Mounted());
  EXPECT_EQ(*files::ReadFile(dir_ + "/a.txt"), "one");
  int fd = ::open((dir_ + "/a.txt").c_str(), O_WRONLY);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EROFS);
  // Reached only when the open wrongly succeeded; a descriptor left open would keep the mount
  // busy.
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(::mkdir((dir_ + "/new").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
}

// ------------------------------------------------------- ordinary use of the mount
TEST_F(ProgramTest, TheProgramOutlivesAServerThatDiesDuringReadsAndListings) {
  ASSERT_FALSE(vol_->WriteFile("big.bin", std::string(64 << 20, 'b')));
  for (int i = 0; i < 200; i++) ASSERT_FALSE(vol_->WriteFile(fmt::format("list/f{:03}", i), "x"));
  for (int trial = 0; trial < 3; trial++) {
    SCOPED_TRACE(trial);
    // The trial before closed its server, so later trials detach the old mount and serve the same
    // volume afresh. The first one uses the server already in serving_.
    if (trial > 0) {
      EXPECT_FALSE(process::Run(Context::Background(), {"fusermount3", "-uz", dir_}));
      auto s = nfs::Serve(vol_);
      ASSERT_TRUE(s);
      serving_ = *s;
    }
    process::Output out;
    ASSERT_FALSE(Attach({"-timeout", "2s"}, &out)) << out.output;
    std::atomic<bool> stop{false};
    // Two commands with two threads each give four loops: two reading the 64 MiB file and two
    // listing the 200 files.
    std::vector<std::thread> load;
    for (const std::string& line : {"cat " + Quote(dir_ + "/big.bin") + " >/dev/null",
                                    "ls -l " + Quote(dir_ + "/list") + " >/dev/null"}) {
      for (int t = 0; t < 2; t++) {
        // The command is captured by value because the loop's string is gone before the thread
        // ends; stop can be a reference since the threads are joined within the trial.
        load.emplace_back([&stop, line] {
          while (!stop) (void)Shell(line, 30s);
        });
      }
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(serving_.listener->Close());  // the server dies under the reads
    serving_.done.wait_for(3s);
    // The load goes on against the closed server for a while, so new calls fail as well as those
    // under way.
    std::this_thread::sleep_for(1500ms);
    stop = true;
    for (auto& t : load) t.join();
    EXPECT_TRUE(Answers(dir_));  // EIO from a live program, not a dead one
    EXPECT_TRUE(Mounted());
  }
}

// Whether process `pid` runs (a zombie counts as ended).
bool Runs(pid_t pid) {
  // The state letter follows the command name in parentheses. The name may itself hold a ')', so
  // the last one is searched: in "42 (sleep) Z 1" it is at index 9 and the state at 11.
  auto stat = files::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

TEST_F(ProgramTest, WhenItsOwnerEndsTheProgramDetachesAndExits) {
  ASSERT_FALSE(vol_->WriteFile("a.txt", "one"));
  for (bool hold_open : {false, true}) {
    SCOPED_TRACE(hold_open ? "a file held open" : "nothing open");
    auto owner = process::Child::Start({"sleep", "600"});
    ASSERT_TRUE(owner);
    process::Output out;
    ASSERT_FALSE(Attach({"-owner", std::to_string((*owner)->Pid())}, &out)) << out.output;
    ASSERT_TRUE(HasPrefix(out.output, "pid ")) << out.output;
    // Skips the four characters of "pid "; atoi stops at the first character that is no digit.
    const pid_t serving = std::atoi(out.output.c_str() + 4);
    ASSERT_TRUE(Runs(serving));
    // An open file would make an ordinary unmount fail as busy, so this round passes only with a
    // lazy detach.
    int fd = hold_open ? ::open((dir_ + "/a.txt").c_str(), O_RDONLY) : -1;

    ASSERT_FALSE((*owner)->Signal(SIGKILL));
    // Wait gives an error for a child ended by a signal, which is the expected outcome here.
    EXPECT_TRUE((*owner)->Wait()) << "killed";
    bool detached = false, ended = false;
    // Up to 20 s for both signs, well beyond the 5 s of kOwnerGoneGrace that the program may stay
    // after the detach when a file is still open.
    for (int i = 0; i < 200 && !(detached && ended); i++) {
      detached = !Mounted();
      ended = !Runs(serving);
      if (!(detached && ended)) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(detached);
    EXPECT_TRUE(ended);
    // Closed only after the checks: the program has to end while the file is still held.
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(ProgramTest, AnOwnerThatDoesNotRunIsRefused) {
  auto owner = process::Child::Start({"true"});
  ASSERT_TRUE(owner);
  const pid_t gone = (*owner)->Pid();
  // Once waited for, the child is no longer even a zombie, so its pid names no process.
  EXPECT_FALSE((*owner)->Wait());
  process::Output out;
  ASSERT_TRUE(Attach({"-owner", std::to_string(gone)}, &out));
  EXPECT_NE(out.output.find(fmt::format("owner process {}", gone)), std::string::npos) << out.output;
  EXPECT_FALSE(Mounted());
}

TEST_F(ProgramTest, FailsBeforeDetachingWhenTheServerIsMissing) {
  EXPECT_FALSE(serving_.listener->Close());
  serving_.done.wait_for(3s);
  process::Output out;
  Error e = Attach({}, &out);
  ASSERT_TRUE(e);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.output.find("velmora-attach: 127.0.0.1:/: mount service: connect to 127.0.0.1"), std::string::npos)
      << out.output;
  // A failed start must leave the folder as it was, not covered by a mount that cannot answer.
  EXPECT_FALSE(Mounted());
}

}  // namespace
}  // namespace velmora::attach
