// Files through the mount: truncating opens, a removed or replaced file kept
// for whoever holds it open, times the protocol cannot carry, missing names
// remembered for a while, and reads at any offset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "attach_fixture.h"
#include "base/files.h"
#include "base/text.h"
#include "mount/testing/fuse_test.h"

namespace velmora::attach {
namespace {

using namespace std::chrono_literals;
using mount::testing::ListNames;

using testutil::TempDir;

TEST_F(ProgramTest, OpeningWithTruncateDropsTheOldTail) {
  process::Output out;
  ASSERT_FALSE(Attach({}, &out)) << out.output;
  const std::string f = Quote(dir_ + "/f");
  auto sizes = Shell("head -c 1000 /dev/urandom > " + f + "; printf xy > " + f + "; stat -c %s " + f);
  ASSERT_TRUE(sizes) << sizes.error().message();
  EXPECT_EQ(TrimSpace(*sizes), "2");
  EXPECT_TRUE(*files::ReadFile(dir_ + "/f") == "xy");
  auto st = vol_->Stat(Context::Background(), "f");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 2);

  // O_TRUNC on a file opened read-write, and an empty overwrite.
  ASSERT_FALSE(files::WriteFile(dir_ + "/g", std::string(5000, 'g'), 0644));
  int fd = ::open((dir_ + "/g").c_str(), O_RDWR | O_TRUNC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct stat fs{};
  ASSERT_EQ(::fstat(fd, &fs), 0);
  EXPECT_EQ(fs.st_size, 0);
  ::close(fd);
  ASSERT_TRUE(Shell(": > " + Quote(dir_ + "/g")));
  EXPECT_EQ(vol_->Stat(Context::Background(), "g")->size, 0);
}

// The names that the server holds in its root folder.
std::set<std::string> ServerNames(memvfs::FS& vol) {
  std::set<std::string> names;
  if (auto list = vol.ReadDir(Context::Background(), "")) {
    for (const auto& e : *list) names.insert(e.name);
  }
  return names;
}

// The server's root names once they are `want`, or as they are after a few
// seconds: the kernel sends the last close of a file after close(2) returns.
std::set<std::string> ServerNamesBecome(memvfs::FS& vol, const std::set<std::string>& want) {
  for (int i = 0; i < 50 && ServerNames(vol) != want; i++) std::this_thread::sleep_for(100ms);
  return ServerNames(vol);
}

// Points XDG_STATE_HOME (where the program records its hidden files' runs)
// at a folder of the test while it lives.
struct StateHome {
  explicit StateHome(std::string d) : dir(std::move(d) + "/state") {
    const char* old = std::getenv("XDG_STATE_HOME");
    if (old) saved = old;
    had = old != nullptr;
    ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
  }
  ~StateHome() {
    if (had) ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_STATE_HOME");
  }
  std::string dir, saved;
  bool had = false;
};

TEST_F(ProgramTest, AnOpenFileOutlivesItsNameUntilTheLastClose) {
  ASSERT_FALSE(vol_->WriteFile("keep.txt", "kept"));
  // What a crashed run left: a hidden name of a recorded run that no running
  // program holds. Names of the same look that no run of ours made are the
  // user's: kept and listed.
  TempDir state_dir("velmora-attach-state.");
  StateHome state(state_dir.Dir());
  ASSERT_FALSE(files::MkdirAll(state.dir + "/velmora", 0700));
  ASSERT_FALSE(files::WriteFile(state.dir + "/velmora/attach-hidden-files", "00112233445566aa\n", 0600));
  ASSERT_FALSE(vol_->WriteFile(".velmora-hidden-00112233445566aa-0-1", "left over"));
  const std::set<std::string> users = {".velmora-hidden-0-1", ".velmora-hidden-ffffffffffffffff-0-1", "keep.txt"};
  ASSERT_FALSE(vol_->WriteFile(".velmora-hidden-0-1", "the user's"));
  ASSERT_FALSE(vol_->WriteFile(".velmora-hidden-ffffffffffffffff-0-1", "the user's too"));
  process::Output out;
  ASSERT_FALSE(Attach({}, &out)) << out.output;
  EXPECT_EQ(ServerNames(*vol_), users);  // the leftover cleaned at the mount
  EXPECT_EQ(ListNames(dir_), users);
  ASSERT_EQ(::unlink((dir_ + "/.velmora-hidden-0-1").c_str()), 0);
  ASSERT_EQ(::unlink((dir_ + "/.velmora-hidden-ffffffffffffffff-0-1").c_str()), 0);

  // Removed while open: still written and read through the descriptor, gone from the folder at once.
  const std::string a = dir_ + "/a.txt";
  ASSERT_FALSE(files::WriteFile(a, "first", 0644));
  int fd = ::open(a.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  int second = ::open(a.c_str(), O_RDONLY);
  ASSERT_GE(second, 0);
  ASSERT_EQ(::unlink(a.c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(files::Exists(a));
  auto listed = Shell("ls -A " + Quote(dir_));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, "keep.txt\n");
  ASSERT_EQ(::pwrite(fd, "FIRST, then more", 16, 0), 16) << std::strerror(errno);
  char buf[64] = {};
  ASSERT_EQ(::pread(second, buf, sizeof buf, 0), 16) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, 16), "FIRST, then more");
  struct stat st{};
  ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 16);
  ::close(fd);
  EXPECT_EQ(::pread(second, buf, 5, 0), 5) << std::strerror(errno);  // the last holder still reads
  ::close(second);
  EXPECT_EQ(ServerNamesBecome(*vol_, {"keep.txt"}), std::set<std::string>{"keep.txt"});  // removed at the last close

  // Renamed over while open: the holder keeps the old file.
  ASSERT_FALSE(files::WriteFile(dir_ + "/old.txt", "old contents", 0644));
  ASSERT_FALSE(files::WriteFile(dir_ + "/new.txt", "new", 0644));
  fd = ::open((dir_ + "/old.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::rename((dir_ + "/new.txt").c_str(), (dir_ + "/old.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(*files::ReadFile(dir_ + "/old.txt"), "new");
  std::memset(buf, 0, sizeof buf);
  ASSERT_EQ(::pread(fd, buf, sizeof buf, 0), 12) << std::strerror(errno);
  EXPECT_EQ(std::string(buf), "old contents");
  EXPECT_EQ(ServerNames(*vol_).size(), 3u);  // keep.txt, old.txt and the hidden one
  ::close(fd);
  EXPECT_EQ(ServerNamesBecome(*vol_, {"keep.txt", "old.txt"}), (std::set<std::string>{"keep.txt", "old.txt"}));
}

TEST_F(ProgramTest, TimesTheProtocolCannotCarryAreRefused) {
  process::Output out;
  ASSERT_FALSE(Attach({}, &out)) << out.output;
  const std::string f = dir_ + "/t.txt";
  ASSERT_FALSE(files::WriteFile(f, "t", 0644));
  struct Case {
    const char* name;
    int64_t seconds;
    bool ok;
  } cases[] = {
      {"2^32 seconds", int64_t{1} << 32, false},
      {"before 1970", -1, false},
      {"the last second", 0xffffffffLL, true},
      {"an ordinary time", 1700000000, true},
  };
  for (const auto& c : cases) {
    struct timespec ts[2] = {{1600000000, 0}, {static_cast<time_t>(c.seconds), 0}};
    int rc = ::utimensat(AT_FDCWD, f.c_str(), ts, 0);
    if (c.ok) {
      EXPECT_EQ(rc, 0) << c.name << ": " << std::strerror(errno);
      auto st = vol_->Stat(Context::Background(), "t.txt");
      ASSERT_TRUE(st);
      EXPECT_EQ(st->mod_time, vfs::Time(std::chrono::seconds(c.seconds))) << c.name;  // stored, not dropped
    } else {
      EXPECT_EQ(rc, -1) << c.name;
      EXPECT_EQ(errno, EOVERFLOW) << c.name;
    }
  }
}
// The server's volume, counting the look-ups of the names ending in `name`.
class CountingFS : public vfs::FS {
 public:
  CountingFS(std::shared_ptr<vfs::FS> inner, std::string name) : inner_(std::move(inner)), name_(std::move(name)) {}
  int Count() const { return count_; }

  Result<vfs::Info> Stat(const Context& ctx, std::string_view path) override {
    if (HasSuffix(path, name_)) count_++;
    return inner_->Stat(ctx, path);
  }
  Result<std::vector<vfs::Info>> ReadDir(const Context& ctx, std::string_view path) override {
    return inner_->ReadDir(ctx, path);
  }
  Result<std::unique_ptr<vfs::File>> OpenFile(const Context& ctx, std::string_view path, int flags) override {
    return inner_->OpenFile(ctx, path, flags);
  }
  Error Mkdir(const Context& ctx, std::string_view path) override { return inner_->Mkdir(ctx, path); }
  Error Remove(const Context& ctx, std::string_view path) override { return inner_->Remove(ctx, path); }
  Error Rename(const Context& ctx, std::string_view a, std::string_view b) override { return inner_->Rename(ctx, a, b); }
  Result<vfs::Usage> Usage(const Context& ctx) override { return inner_->Usage(ctx); }

 private:
  std::shared_ptr<vfs::FS> inner_;
  std::string name_;
  std::atomic<int> count_{0};
};

TEST_F(ProgramTest, AMissingNameIsAskedForOnceWithinTheAttributeTime) {
  auto counting = std::make_shared<CountingFS>(vol_, "missing.txt");
  EXPECT_FALSE(serving_.listener->Close());
  serving_.done.wait_for(3s);
  auto s = nfs::Serve(counting);
  ASSERT_TRUE(s) << s.error().message();
  serving_ = *s;
  process::Output out;
  ASSERT_FALSE(Attach({}, &out)) << out.output;
  const std::string missing = dir_ + "/missing.txt";
  struct stat st{};
  for (int i = 0; i < 20; i++) EXPECT_NE(::stat(missing.c_str(), &st), 0);
  EXPECT_LE(counting->Count(), 3);  // one look-up, or a few if the attribute time ran out meanwhile
  // Made through the mount, the name is there at once.
  ASSERT_FALSE(files::WriteFile(missing, "now here", 0644));
  EXPECT_EQ(*files::ReadFile(missing), "now here");
}

TEST_F(ProgramTest, ReadsGiveTheFilesBytesAtAnyOffset) {
  const size_t size = 5 * (1 << 20) + 333;
  std::mt19937_64 rnd(7);
  std::string data(size, '\0');
  for (auto& ch : data) ch = static_cast<char>(rnd());
  ASSERT_FALSE(vol_->WriteFile("big.bin", data));
  process::Output out;
  ASSERT_FALSE(Attach({}, &out)) << out.output;
  auto whole = files::ReadFile(dir_ + "/big.bin");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_TRUE(*whole == data);
  int fd = ::open((dir_ + "/big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<std::pair<size_t, size_t>> reads = {{0, 1}, {size - 1, 10}, {(1 << 20) - 7, 14}, {size, 5}};
  for (int i = 0; i < 30; i++) reads.emplace_back(rnd() % size, 1 + rnd() % (3 << 20));
  std::string buf;
  for (const auto& [off, n] : reads) {
    buf.assign(n, '\0');
    ssize_t got = ::pread(fd, buf.data(), n, static_cast<off_t>(off));
    ASSERT_GE(got, 0) << std::strerror(errno);
    EXPECT_TRUE(buf.substr(0, static_cast<size_t>(got)) == data.substr(std::min(off, size), n)) << off << "+" << n;
  }
  ::close(fd);
}

}  // namespace
}  // namespace velmora::attach
