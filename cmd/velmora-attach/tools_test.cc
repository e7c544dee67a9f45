// Ordinary use of the mount: tree walks, folder churn and listings beside
// changes, and the tools people run in a drive (git, tar, rsync, make, cp -p).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "attach_fixture.h"
#include "base/files.h"
#include "base/text.h"

namespace velmora::attach {
namespace {

using namespace std::chrono_literals;

using testutil::TempDir;

// Fills the volume through vol_ before attaching, so the mount meets a ready tree it did not write
// itself. The steps then share that one mount, and the last checks ask whether it still answers
// after all of them.
TEST_F(ProgramTest, SurvivesTreeWalksFolderChurnAndConcurrentListings) {
  // Makes 100 folders of 50 files, which is the 5000 that find must count below. The three-digit
  // names d000 to d099 also let the pattern d00? pick exactly ten folders.
  for (int d = 0; d < 100; d++) {
    for (int f = 0; f < 50; f++) ASSERT_FALSE(vol_->WriteFile(fmt::format("tree/d{:03}/f{:02}.txt", d, f), "x"));
  }
  process::Output out;
  ASSERT_FALSE(Attach({}, &out)) << out.output;
  // Quoted for shell command lines only; the direct file calls further down use dir_ as it is.
  const std::string q = Quote(dir_);

  for (int round = 0; round < 2; round++) {
    auto found = Shell("find " + q + "/tree -type f | wc -l");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(TrimSpace(*found), "5000");
  }
  // The same names come back in all 30 rounds, so a folder just removed must be creatable again at
  // once. Without `|| exit 1` the loop would report the status of its last round alone.
  auto churn = Shell("cd " + q + " && for i in $(seq 30); do mkdir -p t/a/b && rm -rf t || exit 1; done");
  EXPECT_TRUE(churn) << churn.error().message();
  // Copies d000 to d009 inside the mount. `${d#copy/}` strips the prefix, so copy/d003 is compared
  // with tree/d003.
  auto diff = Shell("mkdir " + q + "/copy && cp -r " + q + "/tree/d00? " + q + "/copy && cd " + q +
                    " && for d in copy/*; do diff -r tree/${d#copy/} $d || exit 1; done && rm -rf copy");
  EXPECT_TRUE(diff) << diff.error().message();

  // Several threads list one folder while another changes it.
  std::atomic<bool> stop{false};
  // Atomic because the writer and the four readers all add to it; the threads only count, and the
  // test checks the total after they end.
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; !stop; i++) {
      std::string p = fmt::format("{}/tree/d000/new{}.txt", dir_, i % 20);
      if (i % 2 == 0) {
        // The returned error converts to true on failure, so a successful write adds nothing.
        if (files::WriteFile(p, "y", 0644)) failures++;
      } else {
        ::unlink(p.c_str());
      }
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        DIR* d = ::opendir((dir_ + "/tree/d000").c_str());
        if (!d) {
          failures++;
          continue;
        }
        // Reads each listing to its end, so the whole folder is asked for and not just opened.
        while (::readdir(d)) {
        }
        ::closedir(d);
      }
    });
  }
  // The order matters: the readers finish first, so the writer stays active during their 800
  // listings. Joining the writer before setting stop would wait forever.
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(Answers(dir_));
  EXPECT_TRUE(Mounted());
}

// The modification time of a file in the mounted folder, to the nanosecond.
std::string ModTime(const std::string& path) {
  struct stat st{};
  // A failed stat gives the error text in place of a time, so a mismatch prints its reason.
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  // The fraction is padded to nine digits: 5 nanoseconds gives ".000000005", not ".5".
  return fmt::format("{}.{:09}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// What people do in a drive: a repository cloned and checked, an archive
// unpacked and compared, a tree mirrored twice, a program built, run and
// rebuilt, files stamped with chosen times and modes.
TEST_F(ProgramTest, OrdinaryToolsWorkInTheDrive) {
  for (const char* tool : {"git", "tar", "diff", "rsync", "make", "cc"}) {
    if (!process::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  process::Output out;
  ASSERT_FALSE(Attach({}, &out)) << out.output;
  TempDir local("velmora-attach-tools.");
  const std::string src = local.Dir() + "/src", q = Quote(dir_);
  // File i goes to folder i % 10, so d3 holds f3, f13 and so on up to f193. MkdirAll meets each
  // folder twenty times and must accept one that exists.
  for (int i = 0; i < 200; i++) {
    ASSERT_FALSE(files::MkdirAll(fmt::format("{}/d{}", src, i % 10), 0755));
    ASSERT_FALSE(files::WriteFile(fmt::format("{}/d{}/f{}.txt", src, i % 10, i), fmt::format("file {}\n", i), 0644));
  }
  ASSERT_FALSE(files::WriteFile(src + "/run.sh", "#!/bin/sh\necho ran\n", 0755));
  // The identity is given on the command line, so commits need no git configuration on the
  // machine.
  const std::string git = "git -c user.name=Test -c user.email=test@example.invalid";
  auto made = Shell("cd " + Quote(src) + " && " + git + " init -q && " + git + " add -A && " + git + " commit -qm one");
  ASSERT_TRUE(made) << made.error().message();

  // Any line of output fails the check below, so after the second commit and gc, status must see
  // no file as changed.
  auto cloned = Shell("cd " + q + " && " + git + " clone -q " + Quote(src) + " repo && cd repo && " + git +
                      " fsck --full && echo more >> d1/f1.txt && " + git + " commit -qam two && " + git +
                      " gc -q && " + git + " fsck --full && " + git + " status --porcelain");
  ASSERT_TRUE(cloned) << cloned.error().message();
  EXPECT_EQ(*cloned, "");
  auto ran = Shell(q + "/repo/run.sh");  // checked out executable
  EXPECT_TRUE(ran && *ran == "ran\n") << (ran ? *ran : ran.error().message());

  // The archive lies beside src, not in it, so tar does not pack its own output. The .git folder
  // is packed and compared too.
  auto unpacked = Shell("tar -cf " + Quote(local.Dir() + "/src.tar") + " -C " + Quote(local.Dir()) +
                        " src && mkdir " + q + "/untar && tar -xf " + Quote(local.Dir() + "/src.tar") + " -C " + q +
                        "/untar && diff -r " + Quote(src) + " " + q + "/untar/src");
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  // The first ten characters are the whole seconds; the fraction is left out because tar's classic
  // header does not hold it.
  EXPECT_EQ(ModTime(dir_ + "/untar/src/d3/f3.txt").substr(0, 10), ModTime(src + "/d3/f3.txt").substr(0, 10));
  EXPECT_TRUE(Shell(q + "/untar/src/run.sh"));

  // A second mirror finds every file's size, time and mode equal and does nothing.
  const std::string rsync = "rsync -a --exclude .git --out-format=%i:%n " + Quote(src + "/") + " " + q + "/mirror/";
  auto first = Shell(rsync);
  ASSERT_TRUE(first) << first.error().message();
  auto second = Shell(rsync);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "");
  EXPECT_EQ(ModTime(dir_ + "/mirror/d4/f4.txt"), ModTime(src + "/d4/f4.txt"));
  auto same = Shell("diff -r " + Quote(src) + " " + q + "/mirror -x .git");
  EXPECT_TRUE(same) << same.error().message();

  // make rebuilds what changed, and only that.
  ASSERT_FALSE(files::MkdirAll(dir_ + "/build", 0755));
  ASSERT_FALSE(files::WriteFile(dir_ + "/build/main.c", "int f(void);\nint main(void) { return f(); }\n", 0644));
  ASSERT_FALSE(files::WriteFile(dir_ + "/build/f.c", "int f(void) { return 0; }\n", 0644));
  ASSERT_FALSE(files::WriteFile(dir_ + "/build/Makefile",
                                "prog: main.o f.o\n\tcc -o prog main.o f.o\n%.o: %.c\n\tcc -c -o $@ $<\n", 0644));
  // Without this flag make could print directory lines, which would break the exact comparison of
  // its output below.
  const std::string make = "make -C " + q + "/build --no-print-directory";
  auto built = Shell(make);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_NE(built->find("cc -o prog"), std::string::npos) << *built;
  auto again = Shell(make);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->find("is up to date"), std::string::npos) << *again;
  // Only f.c becomes newer than its object, so f.o is compiled and prog linked again, while main.o
  // stays as it is.
  auto touched = Shell("touch " + q + "/build/f.c && " + make);
  ASSERT_TRUE(touched) << touched.error().message();
  EXPECT_EQ(*touched, "cc -c -o f.o f.c\ncc -o prog main.o f.o\n");
  auto run = Shell(q + "/build/prog");
  EXPECT_TRUE(run) << run.error().message();

  // Chosen times are kept to the nanosecond; cp -p copies them.
  auto stamped = Shell("touch -d '2001-02-03 04:05:06.123456789 UTC' " + q + "/stamp && chmod 640 " + q +
                       "/stamp && cp -p " + q + "/stamp " + q + "/copy && cp -p " + Quote(src + "/d5/f5.txt") + " " +
                       q + "/f5.txt && stat -c %a " + q + "/copy");
  ASSERT_TRUE(stamped) << stamped.error().message();
  EXPECT_EQ(*stamped, "640\n");
  EXPECT_EQ(ModTime(dir_ + "/stamp"), "981173106.123456789");
  EXPECT_EQ(ModTime(dir_ + "/copy"), "981173106.123456789");
  EXPECT_EQ(ModTime(dir_ + "/f5.txt"), ModTime(src + "/d5/f5.txt"));
  // Asks the volume and not the mount, so the time must have reached the volume with its
  // nanoseconds.
  EXPECT_EQ(vol_->Stat(Context::Background(), "stamp")->mod_time,
            vfs::Time(std::chrono::seconds(981173106) + std::chrono::nanoseconds(123456789)));
  EXPECT_TRUE(Answers(dir_));
}

}  // namespace
}  // namespace velmora::attach
