// `velmora mount`: the icon overlay, and the built program mounting the demo
// tree through FUSE until it is interrupted.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"
#include "finder/volume_icon.h"
#include "graph/testing/fake_graph.h"
#include "image/codec.h"
#include "mount/mount.h"
#include "mount_cmd.h"
#include "net/socket.h"
#include "vfs/memvfs/memvfs.h"

namespace velmora::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testutil::TempDir;

// What WithIcon wrote to its warning stream.
class Warnings {
 public:
  // The stream has no name on disk and goes away when it is closed, so a test leaves nothing
  // behind. WithIcon writes to it as it would to standard error.
  Warnings() : f_(std::tmpfile()) {}
  ~Warnings() { std::fclose(f_); }
  std::FILE* File() { return f_; }
  // Reads from the beginning on each call, so a later call returns the earlier warnings again
  // together with the newer ones. The flush and the rewind also make the switch from writing to
  // reading valid, which stdio requires on one stream.
  std::string Text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, f_)) s.append(buf, n);
    return s;
  }

 private:
  std::FILE* f_;
};

// Root names as a set, so listings that come in different orders still compare equal. A failed
// listing gives an empty set, which then fails the comparison in the calling test instead of
// crashing it.
std::set<std::string> Names(vfs::FS& fs) {
  std::set<std::string> out;
  auto list = fs.ReadDir(Context::Background(), "");
  if (list) {
    for (const auto& i : *list) out.insert(i.name);
  }
  return out;
}

TEST(WithIcon, AddsTheVolumeIconFilesOrLeavesTheVolumeAlone) {
  TempDir tmp("velmora-mount-cmd.");
  std::string dir = tmp.Dir();
  auto demo = memvfs::Demo();
  // Held as the interface type so that the comparisons below are between pointers of one type.
  // They test identity: an equal pointer means that no overlay was put around the volume.
  std::shared_ptr<vfs::FS> base = demo;
  Warnings w;
  EXPECT_EQ(WithIcon(base, "", "", w.File()), base);

  // An icon that cannot be read: the "icon:" line, and the volume unchanged.
  EXPECT_EQ(WithIcon(base, dir + "/missing.png", "", w.File()), base);
  // rfind with position 0 can match at the start of the text alone, so this is a prefix test. The
  // next check shows that the message also names the file.
  EXPECT_EQ(w.Text().rfind("icon: ", 0), 0u) << w.Text();
  EXPECT_NE(w.Text().find("missing.png"), std::string::npos);

  // A real image, encoded as PNG, is needed here because the icon loader must succeed before an
  // overlay is built.
  image::Image img(32, 32);
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++) img.Set(x, y, {200, 40, 40, 255});
  auto png = image::EncodePNG(img);
  ASSERT_TRUE(png);
  // WriteFile returns an Error that is true when something failed, so ASSERT_FALSE means that the
  // write succeeded. The same reading applies to Signal below.
  ASSERT_FALSE(files::WriteFile(dir + "/icon.png", *png, 0644));
  auto with = WithIcon(base, dir + "/icon.png", "", w.File());
  ASSERT_NE(with, base);
  std::set<std::string> names = Names(*with);
  EXPECT_TRUE(names.count(".VolumeIcon.icns"));
  EXPECT_TRUE(names.count("._."));
  auto sidecar = with->Stat(Context::Background(), "._.");
  ASSERT_TRUE(sidecar);
  // The size of the generated file, which the last check of this test uses to recognise it. The
  // custom text written below has 18 bytes, so the two cannot be confused.
  EXPECT_EQ(sidecar->size, 4096);
  // The mask drops the file type bits and leaves the permissions: readable by all, writable by
  // none.
  EXPECT_EQ(sidecar->mode & 0777, 0444u);

  // A sidecar file replaces the generated "._."; an unreadable one is ignored.
  ASSERT_FALSE(files::WriteFile(dir + "/sidecar", "custom finder info", 0644));
  auto custom = WithIcon(base, dir + "/icon.png", dir + "/sidecar", w.File());
  auto f = custom->OpenFile(Context::Background(), "._.", 0);
  ASSERT_TRUE(f);
  // Larger than the 18 bytes expected, so extra data after the custom text would be read too and
  // make the comparison fail. r.n cuts off the unused zero bytes.
  std::string buf(100, '\0');
  auto r = (*f)->ReadAt(buf, 0);
  EXPECT_EQ(buf.substr(0, r.n), "custom finder info");
  // A sidecar that cannot be read leaves the generated entry in the table, and unlike a bad icon
  // it produces no warning. The size of 4096 shows which of the two is served.
  auto ignored = WithIcon(base, dir + "/icon.png", dir + "/no-sidecar", w.File());
  auto st = ignored->Stat(Context::Background(), "._.");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 4096);
}

// The velmora-attach processes serving `dir`.
std::vector<pid_t> AttachProcesses(const std::string& dir) {
  std::vector<pid_t> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Processes are the entries of /proc with purely numeric names; the others, such as "self" or
    // "meminfo", are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = files::ReadFile(e.path().string() + "/cmdline");
    // A process can end between the directory listing and this read, so a failure skips the entry
    // and is no error.
    if (!cmdline) continue;
    std::vector<std::string> argv;
    // The kernel separates arguments with zero bytes and normally ends the last one with another.
    // For "a\0b\0", 4 bytes long, the loop takes "a" at 0 and "b" at 2, then stops at 4.
    for (size_t at = 0; at < cmdline->size();) {
      size_t end = cmdline->find('\0', at);
      // A last argument without its closing zero byte still counts, up to the end of the data.
      if (end == std::string::npos) end = cmdline->size();
      argv.push_back(cmdline->substr(at, end - at));
      at = end + 1;
    }
    // The program may have been started by a full path, hence the suffix test. The last argument
    // must be this folder, which keeps mounts of other tests out. Some processes have an empty
    // command line, and the first condition guards both element accesses.
    if (!argv.empty() && HasSuffix(argv[0], "velmora-attach") && argv.back() == dir) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

// The built program, run with a temporary home until it is interrupted.
class MountCommand : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, but GoogleTest still calls
  // TearDown. That is why TearDown checks both child_ and root_ before it uses them.
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || !process::LookPath("fusermount3")) {
      GTEST_SKIP() << "FUSE is not available here";
    }
    root_ = tmp_.Dir();
    ASSERT_FALSE(root_.empty());
    // The space in the name is deliberate test input: the folder has to pass through command lines
    // and messages as one piece.
    dir_ = root_ + "/Demo Drive";
  }
  void TearDown() override {
    // A test that stopped at a failed assertion can leave the command running. SIGKILL gives it no
    // chance to unmount, so the folder is detached separately below.
    if (child_ && child_->Alive()) {
      (void)child_->Signal(SIGKILL);  // it may end on its own meanwhile
      (void)child_->Wait();
    }
    // The "z" asks for a lazy unmount, which detaches the folder even if something still has it
    // open. It runs before the fixture's members are destroyed, and its result is ignored because
    // most tests have already unmounted.
    if (!root_.empty()) (void)process::Run(Context::Background(), {"fusermount3", "-uz", dir_});  // mounted or not
  }

  // Starts `velmora mount` with the health probe aimed at `probe` (and the
  // further flags and environment given) and waits for its "Mounted" line.
  void Start(const std::string& probe, const std::vector<std::string>& flags = {},
             const std::map<std::string, std::optional<std::string>>& env = {}) {
    process::StartOptions so;
    so.stdio = process::Stdio::kPipe;
    // HOME moves the log file and other per-user paths below root_, where the tests look for them.
    so.env = {{"HOME", root_},
              {"VELMORA_PROBE_ADDR", probe},
              {"PATH", files::Dir(VELMORA_ATTACH_PROGRAM) + ":/usr/bin:/bin"}};
    // Entries given by a test replace the defaults with the same key. A test that passes PATH
    // therefore loses the folder of the attach program unless it adds that folder itself.
    for (const auto& [k, v] : env) so.env[k] = v;
    std::vector<std::string> argv = {VELMORA_BIN, "mount", "-label", label_, "-dir", dir_};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto c = process::Child::Start(argv, so);
    ASSERT_TRUE(c) << c.error().message();
    child_ = std::move(*c);
    // The command prints this line after the volume is attached, so the folder can be used once
    // Start returns. A failed assertion in here ends Start but not the calling test, which goes on
    // to its own checks.
    ASSERT_TRUE(ReadUntil("Press Ctrl-C to unmount.\n", 60s)) << output_;
  }

  // Reads the child's output until it holds `want` or the time is up.
  bool ReadUntil(const std::string& want, Duration limit) {
    auto end = Clock::now() + limit;
    // The search covers everything collected so far, so text that arrived during an earlier call
    // is found at once. A test that starts a second child has to clear output_ first.
    while (output_.find(want) == std::string::npos) {
      if (Clock::now() >= end) return false;
      struct pollfd p = {child_->OutputFd(), POLLIN, 0};
      // Waiting in steps of 100 ms lets the deadline be checked while the child is silent. A
      // timeout and an interrupted poll are both simply tried again.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(child_->OutputFd(), buf, sizeof buf);
      // The pipe has ended or failed, so no more output can come and waiting out the limit would
      // be pointless.
      if (n <= 0) return output_.find(want) != std::string::npos;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  TempDir tmp_{"velmora-mount-cmd."};
  std::string root_, dir_, output_;
  // A label of this process only: the stale-registration cleanup looks for
  // dns-sd processes of the label machine-wide.
  const std::string label_ = fmt::format("Demo Drive {}", ::getpid());
  // Declared after tmp_, so it is destroyed before the temporary folder that the child works in.
  std::unique_ptr<process::Child> child_;
};

TEST_F(MountCommand, ServesTheDemoTreeUntilInterruptedAndAbsorbsLaterSignals) {
  // Nothing in the test accepts connections. The kernel completes them for a listening socket, and
  // port 0 lets it pick a free port, which LocalPort then reports.
  auto probe = net::Listen("127.0.0.1:0");  // "the network" is up
  ASSERT_TRUE(probe);
  Start(fmt::format("127.0.0.1:{}", net::LocalPort(probe->get())));
  EXPECT_NE(output_.find("Mounted \"" + label_ + "\" at " + dir_ + " (from localhost:/). Press Ctrl-C to unmount.\n"),
            std::string::npos)
      << output_;
  ASSERT_TRUE(mount::IsMountPoint(dir_));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  // Without -icon there is no overlay, so the mounted root must hold exactly the names of the demo
  // tree.
  EXPECT_EQ(names, Names(*memvfs::Demo()));

  // Written through the mount once the monitor is online.
  bool written = false;
  // The gate refuses writes until the monitor reports ready, which can be later than the "Mounted"
  // line. The loop tries 100 times, 100 ms apart, so it gives up after roughly 10 s.
  for (int i = 0; i < 100 && !written; i++) {
    written = !files::WriteFile(dir_ + "/hello.txt", "hi", 0644);
    if (!written) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(written);
  EXPECT_EQ(*files::ReadFile(dir_ + "/hello.txt"), "hi");

  ASSERT_FALSE(child_->Signal(SIGINT));
  // Waiting for this line places the next two signals after the first one has been handled, while
  // the command is unmounting.
  ASSERT_TRUE(ReadUntil("\nUnmounting...\n", 30s)) << output_;
  (void)child_->Signal(SIGINT);  // absorbed: the unmount goes on (or is already over)
  (void)child_->Signal(SIGTERM);
  // Two results in one: `end` is empty if the child is still running after the limit, and `*end`
  // is its Error, which is false for exit status 0.
  auto end = child_->WaitFor(30s);
  ASSERT_TRUE(end) << "still running";
  EXPECT_FALSE(*end) << end->message() << "\n" << output_;
  EXPECT_FALSE(mount::IsMountPoint(dir_));
  EXPECT_TRUE(fs::is_regular_file(root_ + "/Library/Logs/Velmora/app.log"));
}

TEST_F(MountCommand, WhileOfflineFoldersListButFilesDoNotOpen) {
  auto port = net::FreePort();  // nothing listens: the monitor goes offline
  ASSERT_TRUE(port);
  // The mount itself succeeds offline, because the gate is consulted per operation and not when
  // the volume is attached.
  Start(fmt::format("127.0.0.1:{}", *port));
  EXPECT_FALSE(fs::is_empty(dir_));
  std::string file;
  // Walking the tree needs names and attributes only, which the gate lets through offline because
  // allow_metadata is set. One regular file is enough for the read below.
  for (const auto& p : fs::recursive_directory_iterator(dir_)) {
    if (p.is_regular_file()) {
      file = p.path().string();
      break;
    }
  }
  ASSERT_FALSE(file.empty());
  auto text = files::ReadFile(file);
  ASSERT_FALSE(text);
  // Offline reads must fail with a plain I/O error that programs understand, not hang or return
  // empty contents.
  EXPECT_EQ(text.error().Errno(), EIO) << text.error().message();

  // SIGTERM is watched together with SIGINT and leads to the same orderly unmount and exit status
  // 0.
  ASSERT_FALSE(child_->Signal(SIGTERM));
  auto end = child_->WaitFor(30s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end) << end->message();
  EXPECT_FALSE(mount::IsMountPoint(dir_));
}

TEST_F(MountCommand, EndsWithAnErrorWhenTheAttachProgramDies) {
  auto probe = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(probe);
  Start(fmt::format("127.0.0.1:{}", net::LocalPort(probe->get())));
  auto pids = AttachProcesses(dir_);
  ASSERT_EQ(pids.size(), 1u);
  // SIGKILL cannot be caught, so the attach program gets no chance to unmount or report anything.
  // The command has to notice the loss by itself.
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  auto end = child_->WaitFor(30s);
  ASSERT_TRUE(end) << "still running after its attach program died";
  ASSERT_TRUE(*end);
  EXPECT_EQ(end->message(), "exit status 1");
  // Used to drain the pipe: it returns when the output ends or after 1 s, and the result does not
  // matter.
  ReadUntil("\n\n", 1s);  // the rest of the output
  // RunMount returns the error from Wait, and Dispatch prints it after "error: " and exits with 1.
  // The process number shows that the message is about the process killed above.
  EXPECT_NE(output_.find(fmt::format("error: the drive is no longer attached at {}: velmora-attach (process {}) ended",
                                     dir_, pids[0])),
            std::string::npos)
      << output_;
  auto log = files::ReadFile(root_ + "/Library/Logs/Velmora/app.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("msg=\"drive lost\""), std::string::npos) << *log;
  // RunMount leaves early on this path, so it is the destructor of Attached that clears the
  // folder.
  EXPECT_FALSE(mount::IsMountPoint(dir_));  // no dead mount left behind
}

TEST_F(MountCommand, AKilledMountTakesItsAttachProgramAlong) {
  auto probe = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(probe);
  Start(fmt::format("127.0.0.1:{}", net::LocalPort(probe->get())));
  auto pids = AttachProcesses(dir_);
  ASSERT_EQ(pids.size(), 1u);
  // Killed this way, the command runs no destructors, so the cleanup checked below cannot come
  // from its own unmount code.
  ASSERT_FALSE(child_->Signal(SIGKILL));
  EXPECT_TRUE(child_->Wait()) << "killed";
  bool gone = false;
  for (int i = 0; i < 200 && !gone; i++) {
    // Both must hold in the same pass: the process has ended and the folder is no longer a mount
    // point. With 200 passes of 100 ms the wait is about 20 s at most.
    gone = AttachProcesses(dir_).empty() && !mount::IsMountPoint(dir_);
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "the attach program outlived its owner";
}

// A plain TEST without the fixture, so it also runs where FUSE is missing: the label is refused
// before a mount is tried.
TEST(MountFlags, BadLabelsAreRefusedFirst) {
  TempDir tmp("velmora-mount-cmd.");
  std::string home = tmp.Dir();
  process::Options o;
  o.env = {{"HOME", home}, {"VELMORA_PROBE_ADDR", "127.0.0.1:1"}};
  process::Output out;
  // One round for each source: the demo tree, a Graph drive and an rclone remote. RunMount
  // validates the label before it looks at the source, so all three must give the same output.
  for (auto form : std::vector<std::vector<std::string>>{{}, {"-drive", "b!123"}, {"-rclone", "gd:"}}) {
    std::vector<std::string> argv = {VELMORA_BIN, "mount", "-label", ".."};
    argv.insert(argv.end(), form.begin(), form.end());
    (void)process::Run(Context::Background(), argv, &out, o);  // its exit code is checked next
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.output, "error: mount: label \"..\" is not a folder name: not a file name\n");
  }
  // The default mount point is ~/Mounts/<label>, so the label ".." would lead back to the home
  // folder itself.
  EXPECT_FALSE(fs::exists(home + "/Mounts"));  // refused before anything was made
}

// `mount -rclone` with an rclone that has no NFS server (Debian 12's 1.60):
// rclone mounts the remote itself; writes reach it; an interrupt unmounts
// the folder and ends rclone.
TEST_F(MountCommand, RcloneWithoutAnNFSServerMountsTheRemoteItself) {
  auto real = process::LookPath("rclone");
  if (!real) GTEST_SKIP() << "rclone is not installed";
  const std::string tree = root_ + "/tree";
  fs::create_directories(tree);
  ASSERT_FALSE(files::WriteFile(tree + "/a.txt", "alpha\n", 0644));
  auto probe = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(probe);
  // ":local:" makes rclone treat a plain folder as the remote, so the test can inspect the far
  // side directly through `tree`.
  Start(fmt::format("127.0.0.1:{}", net::LocalPort(probe->get())), {"-rclone", ":local:" + tree},
        {{"PATH", files::Dir(*real) + ":/usr/bin:/bin"},
         {"RCLONE_CONFIG", root_ + "/rclone.conf"},
         {"RCLONE_CACHE_DIR", root_ + "/cache"}});
  // Which road was taken shows only in the "Mounted" line, since MountByRclone adds "rclone mount"
  // to it. TearDown ends the running child after the skip.
  if (output_.find("rclone mount") == std::string::npos) GTEST_SKIP() << "this rclone serves NFS: " << output_;
  ASSERT_TRUE(mount::IsMountPoint(dir_));
  EXPECT_EQ(*files::ReadFile(dir_ + "/a.txt"), "alpha\n");
  ASSERT_FALSE(files::WriteFile(dir_ + "/b.txt", "bravo\n", 0644));
  auto end_by = Clock::now() + 10s;
  // A write to the mount returns before rclone has passed it on, so the remote side is polled for
  // up to 10 s. A file that does not exist yet reads as "" and the loop goes on.
  while (files::ReadFile(tree + "/b.txt").value_or("") != "bravo\n" && Clock::now() < end_by)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(files::ReadFile(tree + "/b.txt").value_or(""), "bravo\n");

  ASSERT_FALSE(child_->Signal(SIGINT));
  auto end = child_->WaitFor(30s);
  ASSERT_TRUE(end) << "still running";
  EXPECT_FALSE(*end) << end->message() << "\n" << output_;
  EXPECT_FALSE(mount::IsMountPoint(dir_));
  process::Output out;
  (void)process::Run(Context::Background(), {"pgrep", "-f", "rclone mount :local:" + tree}, &out);
  // pgrep -f matches whole command lines, and the temporary path in the pattern limits it to this
  // test's rclone. Empty output means that none is left.
  EXPECT_EQ(out.output, "");
}

// `mount -rclone` on the rclone mount road with uploads slowed to 1 MiB/s: a
// Ctrl-C waits for the file written just before it, which is on the remote
// when the command exits 0; a second Ctrl-C stops without the upload, names
// the file left and exits non-zero.
TEST_F(MountCommand, RcloneMountWaitsForUploadsUntilASecondInterrupt) {
  auto real = process::LookPath("rclone");
  if (!real) GTEST_SKIP() << "rclone is not installed";
  const std::string tree = root_ + "/tree";
  fs::create_directories(tree);
  auto probe = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(probe);
  const std::map<std::string, std::optional<std::string>> env{{"PATH", files::Dir(*real) + ":/usr/bin:/bin"},
                                                              {"RCLONE_CONFIG", root_ + "/rclone.conf"},
                                                              {"RCLONE_CACHE_DIR", root_ + "/cache"},
                                                              {"RCLONE_BWLIMIT", "1M"}};
  // 10 << 20 is 10485760 bytes, which the messages below give in decimal units as 10.5 MB. At 1
  // MiB/s the upload takes about 10 s, long enough for signals to arrive in the middle of it.
  std::string bytes(10 << 20, '\0');
  // The shifted term changes the pattern with each 4096-byte block: byte 0 is 0, while byte 4096
  // is 28672 + 1, which is 1 in the low 8 bits. A block that lands next to its proper place is
  // therefore noticed.
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7 + (i >> 12));

  for (bool stop_anyway : {false, true}) {
    SCOPED_TRACE(stop_anyway ? "second Ctrl-C" : "one Ctrl-C");
    // Otherwise the "Mounted" line of the first round would satisfy Start at once in the second.
    output_.clear();
    Start(fmt::format("127.0.0.1:{}", net::LocalPort(probe->get())), {"-rclone", ":local:" + tree}, env);
    if (output_.find("rclone mount") == std::string::npos) GTEST_SKIP() << "this rclone serves NFS: " << output_;
    const std::string name = stop_anyway ? "left.bin" : "whole.bin";
    ASSERT_FALSE(files::WriteFile(dir_ + "/" + name, bytes, 0644));  // about 10 s to send
    ASSERT_FALSE(child_->Signal(SIGINT));
    ASSERT_TRUE(ReadUntil("Uploading 1 file (10.5 MB)…", 30s)) << output_;
    if (stop_anyway) {
      // UploadLines adds the hint to the first line it prints after Stopping(), in the same write
      // as the progress text.
      EXPECT_NE(output_.find("(Ctrl-C again stops without them)"), std::string::npos) << output_;
      // The first signal ended the context that Wait uses; this one ends Now(), which was handed
      // to Unmount, so the wait for uploads is cut short.
      ASSERT_FALSE(child_->Signal(SIGINT));
    }
    auto end = child_->WaitFor(60s);
    ASSERT_TRUE(end) << "still running";
    (void)ReadUntil("\n\n\n", 1s);  // what is left of the output
    EXPECT_FALSE(mount::IsMountPoint(dir_));
    process::Output out;
    (void)process::Run(Context::Background(), {"pgrep", "-f", "rclone mount :local:" + tree}, &out);
    EXPECT_EQ(out.output, "");
    if (stop_anyway) {
      EXPECT_TRUE(*end) << output_;
      // Unmount's error becomes the outcome of the command, so the list of files left behind
      // reaches the user together with a non-zero status.
      EXPECT_NE(output_.find("1 file not uploaded (10.5 MB): " + name), std::string::npos) << output_;
    } else {
      EXPECT_FALSE(*end) << end->message() << "\n" << output_;
      // The contents are compared without polling: once the command has exited with 0, the upload
      // must already be complete.
      EXPECT_EQ(files::ReadFile(tree + "/" + name).value_or(""), bytes);
    }
  }
}

// A remote that cannot serve the drive is refused before anything is
// mounted: exit status 1 with rclone's reason.
TEST_F(MountCommand, RcloneRemoteThatFailsTheCheckIsNotMounted) {
  auto real = process::LookPath("rclone");
  if (!real) GTEST_SKIP() << "rclone is not installed";
  process::Output out;
  process::Options o;
  o.env = {{"HOME", root_},
           {"PATH", files::Dir(*real) + ":/usr/bin:/bin"},
           {"RCLONE_CONFIG", root_ + "/rclone.conf"}};
  // Run directly and not through Start, which would wait for a "Mounted" line that must not appear
  // here.
  Error e = process::Run(Context::Background(),
                         {VELMORA_BIN, "mount", "-label", label_, "-dir", dir_, "-rclone", ":local:" + root_ + "/none"},
                         &out, o);
  ASSERT_TRUE(e);
  EXPECT_EQ(out.exit_code, 1) << out.output;
  EXPECT_NE(out.output.find("directory not found"), std::string::npos) << out.output;
  EXPECT_EQ(out.output.find("Mounted"), std::string::npos) << out.output;
  EXPECT_FALSE(mount::IsMountPoint(dir_));
}

// `mount -drive` against a Graph server on loopback, signed in through the
// legacy rclone remote holding a token.
TEST_F(MountCommand, ServesAGraphDriveFolderReadOnly) {
  graph::testing::FakeGraph graph;
  graph.AddSampleDrive();
  // The expiry lies far in the future, so the token counts as current. The header check further
  // down expects it to reach Graph unchanged.
  const std::string token =
      R"({"access_token":"fake-token","token_type":"Bearer","refresh_token":"r","expiry":"2999-01-01T00:00:00Z"})";
  ASSERT_FALSE(files::WriteFile(root_ + "/rclone.conf", "[tsy-auth]\ntype = onedrive\ntoken = " + token + "\n", 0600));
  auto probe = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(probe);
  // -drive wins over -rclone, which is not used.
  Start(fmt::format("127.0.0.1:{}", net::LocalPort(probe->get())),
        {"-drive", graph::testing::FakeGraph::kDriveID, "-path", "Documents", "-rclone", "gd:"},
        {{"RCLONE_CONFIG", root_ + "/rclone.conf"}, {"VELMORA_GRAPH_URL", graph.BaseURL()}});
  ASSERT_TRUE(mount::IsMountPoint(dir_));

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  // The names cover characters with a special meaning in URLs and non-ASCII UTF-8, so wrong
  // escaping would show up here or in the reads below. The extra parentheses keep the commas of
  // the list from splitting the macro's arguments.
  EXPECT_EQ(names, (std::set<std::string>{"Report 2024.docx", "a#b%c+d e.txt", "Caf\xC3\xA9.txt",
                                          "R\xC3\xA9sum\xC3\xA9", "empty.txt", "null-folder.txt"}));
  EXPECT_EQ(fs::file_size(dir_ + "/Report 2024.docx"), 12345u);
  EXPECT_TRUE(fs::is_directory(dir_ + "/R\xC3\xA9sum\xC3\xA9"));
  EXPECT_EQ(*files::ReadFile(dir_ + "/Report 2024.docx"), graph.Content("Documents/Report 2024.docx", 0, 12345));
  EXPECT_EQ(*files::ReadFile(dir_ + "/a#b%c+d e.txt"), graph.Content("Documents/a#b%c+d e.txt", 0, 1000));
  EXPECT_EQ(*files::ReadFile(dir_ + "/R\xC3\xA9sum\xC3\xA9/cv.pdf"),
            graph.Content("Documents/R\xC3\xA9sum\xC3\xA9/cv.pdf", 0, 2048));
  // Read-only: nothing reaches Graph that would change the drive.
  EXPECT_TRUE(files::WriteFile(dir_ + "/new.txt", "x", 0644));
  EXPECT_FALSE(fs::exists(dir_ + "/new.txt"));

  auto listed = graph.RequestsMatching("/root:/Documents:/children");
  // Stops the test when no listing was recorded, since the next line reads the first element.
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0].Header("authorization"), "Bearer fake-token");
  // Checked over all recorded requests, so the refused write above must not have sent anything but
  // reads either.
  for (const auto& r : graph.Requests()) EXPECT_EQ(r.method, "GET") << r.target;

  ASSERT_FALSE(child_->Signal(SIGINT));
  auto end = child_->WaitFor(30s);
  ASSERT_TRUE(end) << "still running";
  EXPECT_FALSE(*end) << end->message() << "\n" << output_;
  EXPECT_FALSE(mount::IsMountPoint(dir_));
}

// `mount -rclone`: rclone (here a stand-in serving the demo tree) serves the
// volume; no gate, no icon; an interrupt unmounts it and then stops rclone.
TEST_F(MountCommand, MountsWhatRcloneServesAndStopsIt) {
  fs::create_directories(root_ + "/bin");
  // The link is named "rclone" and its folder comes first in PATH, so the command finds this
  // program before an installed rclone.
  fs::create_symlink(RCLONE_STANDIN, root_ + "/bin/rclone");
  const std::string args_file = root_ + "/rclone-args";
  auto probe = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(probe);
  Start(fmt::format("127.0.0.1:{}", net::LocalPort(probe->get())),
        {"-rclone", "gd:Team Files", "-ro", "-icon", root_ + "/missing.png"},
        {{"PATH", root_ + "/bin:" + files::Dir(VELMORA_ATTACH_PROGRAM) + ":/usr/bin:/bin"},
         {"VELMORA_STANDIN_ARGS", args_file}});
  ASSERT_TRUE(mount::IsMountPoint(dir_));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, Names(*memvfs::Demo()));  // no icon files
  // WithIcon would print an "icon: " line for the missing file given above. Its absence shows that
  // the rclone form never reaches the overlay code.
  EXPECT_EQ(output_.find("icon"), std::string::npos) << output_;

  std::string args = files::ReadFile(args_file).value_or("");
  EXPECT_NE(args.find("serve"), std::string::npos) << args;
  EXPECT_NE(args.find("gd:Team Files"), std::string::npos) << args;
  EXPECT_NE(args.find("--read-only"), std::string::npos) << args;
  auto at = args.find("127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << args;
  // Takes the address up to the next space or line break. If neither follows, find_first_of gives
  // npos and substr stops at the end of the text.
  std::string addr = args.substr(at, args.find_first_of(" \n", at) - at);

  // On the way out RunMount unmounts first, and the destructor of Volume then stops the server, so
  // the volume is not left attached to a server that has gone.
  ASSERT_FALSE(child_->Signal(SIGINT));
  auto end = child_->WaitFor(30s);
  ASSERT_TRUE(end) << "still running";
  EXPECT_FALSE(*end) << end->message() << "\n" << output_;
  EXPECT_FALSE(mount::IsMountPoint(dir_));
  // rclone is gone: nothing answers on its port any more.
  EXPECT_FALSE(net::Dial(Context::Background(), addr)) << addr;
}

}  // namespace
}  // namespace velmora::cli
