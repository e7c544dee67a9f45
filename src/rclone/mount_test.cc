// rclone's own FUSE mount of a remote, with the real rclone and FUSE.
#include "rclone/mount.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/process.h"
#include "base/testing/wait.h"
#include "base/text.h"
#include "mount/mount.h"
#include "mount/mountinfo.h"
#include "mount/testing/fuse_test.h"
#include "rclone/remotes.h"
#include "rclone/testing/rclone_test.h"

using namespace velmora;
using namespace velmora::rclone;
using namespace velmora::rclone::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const Context& Background() {
  static const Context kBackground = Context::Background();
  return kBackground;
}

// Polls `cond` for up to 10 s.
bool Eventually(const std::function<bool()>& cond) {
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(20ms))
    if (cond()) return true;
  return cond();
}

std::string Read(const std::string& path) { return files::ReadFile(path).value_or("<unreadable>"); }

// The rclone child that mounts `dir`, found among the processes.
pid_t MounterOf(const std::string& dir) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    if (args.size() > 3 && args[1] == "mount" && args[3] == dir) return std::stoi(name);
  }
  return -1;
}

// A local folder as the remote "tsy-acct-1" (an alias), mounted at mnt_.
// Skipped where FUSE cannot be used.
class MountTest : public RcloneTest {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || !process::LookPath("fusermount3").ok())
      GTEST_SKIP() << "FUSE is not usable here";
    if (!Path().ok()) GTEST_SKIP() << "rclone is not installed";
    fs::create_directories(tree_ + "/docs");
    ASSERT_FALSE(files::WriteFile(tree_ + "/docs/a.txt", "alpha\n", 0644));
    ASSERT_FALSE(CreateRemote(Background(), "tsy-acct-1", "alias", {"remote=" + tree_}));
  }
  void TearDown() override {
    process::Output out;
    if (mount::IsMountPoint(mnt_)) (void)process::Run(Background(), {"fusermount3", "-uz", mnt_}, &out);
  }
  Result<std::unique_ptr<MountedRemote>> Start(bool read_only = false) {
    MountOptions o;
    o.label = "Team Files";
    o.dir = mnt_;
    o.read_only = read_only;
    o.logger = log_;
    o.progress = [this](const Uploads& u) {
      std::lock_guard lk(mu_);
      told_.push_back(UploadingText(u));
    };
    return Mount(Background(), "tsy-acct-1:", o);
  }
  std::vector<std::string> Told() {
    std::lock_guard lk(mu_);
    return told_;
  }
  // Writes `size` random bytes through the drive as docs/NAME, like a shell's `>`.
  std::string WriteThrough(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    EXPECT_FALSE(files::WriteFile(mnt_ + "/docs/" + name, bytes, 0644));
    return bytes;
  }

  const std::string tree_ = dir_ / "tree";
  const std::string mnt_ = dir_ / "mnt";
  std::shared_ptr<log::MemoryWriter> mem_ = std::make_shared<log::MemoryWriter>();
  log::Logger log_{mem_, log::Level::kDebug};
  std::mutex mu_;
  std::vector<std::string> told_;  // guarded by mu_
};

// Uploads slowed to 1 MiB/s (rclone reads its flags from the environment).
class SlowUploadTest : public MountTest {
 protected:
  ScopedEnv bwlimit_{"RCLONE_BWLIMIT", "1M"};
};

}  // namespace

TEST(Found, TextNamesTheRoad) {
  EXPECT_EQ((Found{"1.60.1-DEV", Road::kMount}).Text(), "rclone 1.60: network volumes through rclone mount");
  EXPECT_EQ((Found{"1.65.0", Road::kServeNFS}).Text(), "rclone 1.65: network volumes through rclone serve nfs");
  EXPECT_EQ((Found{"1.66-beta", Road::kServeNFS}).Short(), "1.66");
  EXPECT_EQ((Found{"2", Road::kMount}).Short(), "2");
}

TEST_F(MountTest, DebiansRcloneTakesTheMountRoad) {
  auto found = Examine(Background());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(std::regex_match(found->Short(), std::regex(R"(\d+\.\d+)"))) << found->version;
  // The stand-in of the NFS tests has `serve nfs`; Debian 12's 1.60 has not.
  if (found->Short() == "1.60") {
    EXPECT_EQ(found->road, Road::kMount);
  }
}

TEST_F(MountTest, ListReadWriteRenameDeleteAndUnmount) {
  auto m = Start();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->Dir(), mnt_);
  EXPECT_TRUE(mount::IsMountPoint(mnt_));
  auto entry = mount::FindMount(mnt_);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->fs_type, "fuse.rclone");
  EXPECT_EQ(entry->source, "Team Files");  // the volume's name

  // List and read.
  EXPECT_EQ(mount::testing::ListNames(mnt_ + "/docs"), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(Read(mnt_ + "/docs/a.txt"), "alpha\n");

  // A written file reaches the remote's folder once it is closed.
  {
    std::ofstream out(mnt_ + "/docs/new.txt");
    out << "written through the drive\n";
  }
  EXPECT_TRUE(Eventually([&] { return Read(tree_ + "/docs/new.txt") == "written through the drive\n"; }));

  // Folders, renames and deletes.
  ASSERT_EQ(::mkdir((mnt_ + "/docs/sub").c_str(), 0755), 0) << std::strerror(errno);
  EXPECT_TRUE(Eventually([&] { return fs::is_directory(tree_ + "/docs/sub"); }));
  ASSERT_EQ(::rename((mnt_ + "/docs/new.txt").c_str(), (mnt_ + "/docs/sub/moved.txt").c_str()), 0)
      << std::strerror(errno);
  EXPECT_TRUE(Eventually([&] {
    return !fs::exists(tree_ + "/docs/new.txt") && Read(tree_ + "/docs/sub/moved.txt") == "written through the drive\n";
  }));
  ASSERT_EQ(::unlink((mnt_ + "/docs/a.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(Eventually([&] { return !fs::exists(tree_ + "/docs/a.txt"); }));

  // Unmounted first, then rclone ends.
  EXPECT_FALSE((*m)->Unmount(Background()));
  EXPECT_FALSE(mount::IsMountPoint(mnt_));
  EXPECT_FALSE((*m)->Serving());
  EXPECT_EQ(MounterOf(mnt_), -1);
  EXPECT_FALSE((*m)->Unmount(Background()));  // once
  EXPECT_NE(mem_->Text().find("msg=unmounted"), std::string::npos) << mem_->Text();
}

TEST_F(MountTest, ReadOnlyDriveRefusesWrites) {
  auto m = Start(true);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(Read(mnt_ + "/docs/a.txt"), "alpha\n");
  struct Case {
    const char* what;
    std::function<int()> op;
  } cases[] = {
      {"create", [&] { return ::open((mnt_ + "/docs/b.txt").c_str(), O_WRONLY | O_CREAT, 0644); }},
      {"write", [&] { return ::open((mnt_ + "/docs/a.txt").c_str(), O_WRONLY); }},
      {"mkdir", [&] { return ::mkdir((mnt_ + "/docs/sub").c_str(), 0755); }},
      {"rename", [&] { return ::rename((mnt_ + "/docs/a.txt").c_str(), (mnt_ + "/docs/b.txt").c_str()); }},
      {"delete", [&] { return ::unlink((mnt_ + "/docs/a.txt").c_str()); }},
  };
  for (const auto& c : cases) {
    errno = 0;
    int rc = c.op();
    if (rc >= 0 && std::string(c.what) != "mkdir" && std::string(c.what) != "rename" &&
        std::string(c.what) != "delete")
      ::close(rc);
    EXPECT_EQ(rc, -1) << c.what;
    EXPECT_EQ(errno, EROFS) << c.what << ": " << std::strerror(errno);
  }
  EXPECT_EQ(mount::testing::ListNames(tree_ + "/docs"), (std::set<std::string>{"a.txt"}));
}

TEST_F(MountTest, RcloneEndingIsNoticedAndItsDeadMountCleared) {
  auto m = Start();
  ASSERT_TRUE(m) << m.error().message();
  pid_t pid = MounterOf(mnt_);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  Error ended = (*m)->Wait(Background());
  EXPECT_TRUE(HasPrefix(ended.message(), "rclone mount ended: signal: killed")) << ended.message();
  EXPECT_FALSE((*m)->Serving());
  // The folder is left a dead mount: unmounting clears it.
  EXPECT_TRUE(mount::IsMountPoint(mnt_));
  EXPECT_FALSE((*m)->Unmount(Background()));
  EXPECT_FALSE(mount::IsMountPoint(mnt_));
}

TEST_F(MountTest, DeadMountOfACrashedRunIsClearedAtTheNextStart) {
  // rclone of a run that crashed, then killed: its folder is a dead mount.
  fs::create_directories(mnt_);
  auto pid = process::StartDetached({*Path(), "mount", "tsy-acct-1:", mnt_});
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_TRUE(Eventually([&] { return mount::IsMountPoint(mnt_); }));
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] {
    struct stat st{};
    return ::stat((mnt_ + "/docs").c_str(), &st) == -1 && errno == ENOTCONN;
  }));

  auto m = Start();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(Read(mnt_ + "/docs/a.txt"), "alpha\n");
  EXPECT_NE(mem_->Text().find("stale mount found"), std::string::npos) << mem_->Text();
}

TEST_F(MountTest, BusyDriveIsDetachedLazilyAndSaysSo) {
  auto m = Start();
  ASSERT_TRUE(m) << m.error().message();
  int fd = ::open((mnt_ + "/docs/a.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  auto [ctx, cancel] = WithTimeout(Background(), 15s);
  EXPECT_FALSE((*m)->Unmount(ctx));
  cancel();
  ::close(fd);
  EXPECT_FALSE(mount::IsMountPoint(mnt_));
  EXPECT_FALSE((*m)->Serving());
  EXPECT_NE(mem_->Text().find("drive was busy; detached lazily"), std::string::npos) << mem_->Text();
}

TEST_F(MountTest, StartFailureGivesRclonesLastLines) {
  MountOptions o;
  o.label = "Nowhere";
  o.dir = mnt_;
  auto m = Mount(Background(), "nosuch:", o);
  ASSERT_FALSE(m);
  EXPECT_TRUE(HasPrefix(m.error().message(), "rclone exited: exit status 1\n")) << m.error().message();
  EXPECT_NE(m.error().message().find("nosuch"), std::string::npos) << m.error().message();
  EXPECT_FALSE(mount::IsMountPoint(mnt_));
  EXPECT_EQ(MounterOf(mnt_), -1);
  EXPECT_EQ(Mount(Background(), "tsy-acct-1:", MountOptions{"a/b", mnt_}).error().message(),
            "mount: label \"a/b\" may not contain / : or \\");
}

// An S3 bucket (a stand-in service on loopback) listed and read through the
// volume rclone mounts.
TEST_F(MountTest, S3BucketIsListedAndReadThroughTheVolume) {
  const std::string body = "a photo's bytes\n";
  httplib::Server s3;
  s3.Get("/photos", [](const httplib::Request& req, httplib::Response& res) {
    std::string prefix = req.get_param_value("prefix");
    std::string contents =
        prefix.empty() ? R"(<Contents><Key>a.txt</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>)"
                         R"(<ETag>"8e714f6339dd56e2667311c62df78807"</ETag><Size>16</Size><StorageClass>STANDARD</StorageClass></Contents>)"
                       : "";
    res.set_content(R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>photos</Name>)"
                    "<Prefix>" + prefix + "</Prefix><KeyCount>" + (prefix.empty() ? "1" : "0") +
                        "</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>" + contents +
                        "</ListBucketResult>",
                    "application/xml");
  });
  s3.Get("/photos/a.txt", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Last-Modified", "Thu, 01 Jan 2026 00:00:00 GMT");
    res.set_header("ETag", "\"8e714f6339dd56e2667311c62df78807\"");  // the MD5 of the body
    res.set_content(body, "application/octet-stream");  // not compressed by the server
  });
  int port = s3.bind_to_any_port("127.0.0.1");
  std::thread th([&] { s3.listen_after_bind(); });
  while (!s3.is_running()) std::this_thread::sleep_for(1ms);

  S3Options o{"Minio", "AKIA", "secret", "us-east-1", "http://127.0.0.1:" + std::to_string(port)};
  ASSERT_FALSE(CreateS3Remote(Background(), "tsy-acct-2", o));
  MountOptions mo;
  mo.label = "Photos";
  mo.dir = mnt_;
  mo.logger = log_;
  auto m = Mount(Background(), "tsy-acct-2:photos", mo);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(mount::testing::ListNames(mnt_), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(Read(mnt_ + "/a.txt"), body) << mem_->Text();
  EXPECT_FALSE((*m)->Unmount(Background()));
  s3.stop();
  th.join();
}

TEST(Uploads, Texts) {
  EXPECT_EQ(UploadingText(Uploads{}), "");
  EXPECT_EQ(UploadingText(Uploads{{"a.bin"}, 1'000'000'000, 0}), "Uploading 1 file (1.0 GB)…");
  EXPECT_EQ(UploadingText(Uploads{{"a", "b"}, 12'345'678, 0}), "Uploading 2 files (12.3 MB)…");
  EXPECT_EQ(SizeText(999), "999 bytes");
  EXPECT_EQ(SizeText(1'073'741'824), "1.1 GB");
  EXPECT_EQ(SizeText(999'960), "1.0 MB");
  EXPECT_EQ(LeftText(Uploads{{"docs/a.bin"}, 2'000, 0}),
            "1 file not uploaded (2.0 KB): docs/a.bin; rclone sends it at the next mount of the drive");
  Uploads many;
  for (int i = 0; i < 12; i++) many.files.push_back("f" + std::to_string(i));
  EXPECT_NE(LeftText(many).find("f9 and 2 more;"), std::string::npos) << LeftText(many);
}

// A file still uploading when the drive goes is waited for: it is on the
// remote, whole, when Unmount returns, and the progress was told.
TEST_F(SlowUploadTest, UnmountWaitsForTheUploadToFinish) {
  auto m = Start();
  ASSERT_TRUE(m) << m.error().message();
  const std::string bytes = WriteThrough("big.bin", 12 << 20);  // about 12 s at 1 MiB/s
  // The kernel tells rclone of the close after close() returns: the file is
  // waited for as pending, not expected the moment the writer is done.
  Uploads pending;
  testutil::WaitFor([&] {
    pending = (*m)->Pending(Background());
    return pending.bytes == 12 << 20;
  }, 8s);
  EXPECT_EQ(pending.files, std::vector<std::string>{"docs/big.bin"});
  EXPECT_EQ(pending.bytes, 12 << 20);

  auto began = Clock::now();
  EXPECT_FALSE((*m)->Unmount(Background())) << mem_->Text();
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
  EXPECT_EQ(files::ReadFile(tree_ + "/docs/big.bin").value_or(""), bytes) << "waited " << waited.count() << " s";
  EXPECT_FALSE(mount::IsMountPoint(mnt_));
  EXPECT_EQ(MounterOf(mnt_), -1);
  auto told = Told();
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front(), "Uploading 1 file (12.6 MB)…");
  EXPECT_NE(mem_->Text().find("msg=\"waiting for uploads\""), std::string::npos) << mem_->Text();
  EXPECT_NE(mem_->Text().find("msg=unmounted"), std::string::npos) << mem_->Text();
  std::fprintf(stderr, "upload of 12 MiB at 1 MiB/s waited for: %lld s\n", static_cast<long long>(waited.count()));
}

// A stop that cannot wait names the files left behind and fails; the next
// mount uploads them before the folder appears (waited for while they move,
// past the 15 s a silent start gets) and names them as left by an
// interrupted session.
TEST_F(SlowUploadTest, StopLeavesFilesNamedAndTheNextMountSendsThem) {
  std::string bytes;
  {
    auto m = Start();
    ASSERT_TRUE(m) << m.error().message();
    bytes = WriteThrough("left.bin", 20 << 20);  // about 20 s at 1 MiB/s
    auto [ctx, cancel] = WithTimeout(Background(), 1s);
    Error e = (*m)->Unmount(ctx);
    cancel();
    EXPECT_TRUE(Is(e, ErrUploadsLeft)) << e.message();
    EXPECT_NE(e.message().find("1 file not uploaded (21.0 MB): docs/left.bin"), std::string::npos) << e.message();
    EXPECT_FALSE(mount::IsMountPoint(mnt_));
    EXPECT_EQ(MounterOf(mnt_), -1);
    EXPECT_EQ(mem_->Text().find("msg=unmounted "), std::string::npos) << mem_->Text();
    EXPECT_NE(mem_->Text().find("unmounted with files not uploaded"), std::string::npos) << mem_->Text();
  }
  EXPECT_NE(files::ReadFile(tree_ + "/docs/left.bin").value_or(""), bytes);

  auto m = Start();
  ASSERT_TRUE(m) << m.error().message() << "\n" << mem_->Text();
  EXPECT_EQ((*m)->Interrupted(), std::vector<std::string>{"docs/left.bin"});
  EXPECT_NE(mem_->Text().find("uploading files from an interrupted session"), std::string::npos) << mem_->Text();
  EXPECT_FALSE(Told().empty());
  EXPECT_TRUE(Eventually([&] { return files::ReadFile(tree_ + "/docs/left.bin").value_or("") == bytes; }));
  EXPECT_FALSE((*m)->Unmount(Background()));
}

// What a program wrote into the mount folder while no drive was mounted is
// moved aside, not hidden under the drive; once the drive is gone (rclone
// killed here) the folder refuses writes, also of its owner.
TEST_F(MountTest, UnmountedFolderIsReadOnlyAndFilesFoundInItAreMovedAside) {
  fs::create_directories(mnt_ + "/notes");
  ASSERT_FALSE(files::WriteFile(mnt_ + "/notes/draft.txt", "written while away\n", 0644));
  auto m = Start();
  ASSERT_TRUE(m) << m.error().message();
  const std::string aside = mnt_ + " (not uploaded)";
  EXPECT_EQ((*m)->MovedAside(), aside);
  EXPECT_EQ(Read(aside + "/notes/draft.txt"), "written while away\n");
  EXPECT_EQ(mount::testing::ListNames(mnt_), (std::set<std::string>{"docs"}));
  EXPECT_NE(mem_->Text().find("moved aside"), std::string::npos) << mem_->Text();

  pid_t pid = MounterOf(mnt_);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(HasPrefix((*m)->Wait(Background()).message(), "rclone mount ended"));
  EXPECT_FALSE((*m)->Unmount(Background()));
  ASSERT_FALSE(mount::IsMountPoint(mnt_));
  struct stat st{};
  ASSERT_EQ(::stat(mnt_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  // The folder's owner (a user other than root, for whom modes count) cannot write into it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(mnt_.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(std::string(dir_ / "").c_str(), 0755), 0);
    process::Output out;
    Error e = process::Run(Background(),
                           {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                            "echo lost > '" + mnt_ + "/later.txt'"},
                           &out);
    EXPECT_TRUE(e) << out.output;
    EXPECT_NE(out.output.find("Permission denied"), std::string::npos) << out.output;
    ASSERT_EQ(::chown(mnt_.c_str(), 0, 0), 0);
  } else {
    EXPECT_FALSE(files::WriteFile(mnt_ + "/later.txt", "lost\n", 0644).message().empty());
  }
  EXPECT_FALSE(fs::exists(mnt_ + "/later.txt"));

  // The next mount works on the read-only folder, and a second aside folder gets a number.
  ASSERT_EQ(::chmod(mnt_.c_str(), 0755), 0);
  ASSERT_FALSE(files::WriteFile(mnt_ + "/again.txt", "x", 0644));
  ASSERT_EQ(::chmod(mnt_.c_str(), 0555), 0);
  auto again = Start();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->MovedAside(), mnt_ + " (not uploaded) 2");
  EXPECT_EQ(Read(mnt_ + "/docs/a.txt"), "alpha\n");
  EXPECT_FALSE((*again)->Unmount(Background()));
}
