#include "attach_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace velmora::attach {

using namespace std::chrono_literals;

namespace {

bool CanMountFuse() { return ::access("/dev/fuse", R_OK | W_OK) == 0 && process::LookPath("fusermount3"); }

}  // namespace

void ClientTest::SetUp() {
  vol_ = memvfs::New();
  auto s = nfs::Serve(vol_);
  ASSERT_TRUE(s) << s.error().message();
  serving_ = *s;
}

void ClientTest::TearDown() {
  if (serving_.listener) {
    EXPECT_FALSE(serving_.listener->Close());
    serving_.done.wait_for(3s);
  }
}

std::unique_ptr<Client> ClientTest::Connect(int port, Duration timeout) {
  ClientConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.nfs_port = port;
  cfg.timeout = timeout;
  auto c = std::make_unique<Client>(cfg);
  Error e = c->Mount(me_);
  EXPECT_FALSE(e) << e.message();
  return c;
}

void ProgramTest::SetUp() {
  if (!CanMountFuse()) GTEST_SKIP() << "FUSE is not available here";
  ClientTest::SetUp();
  dir_ = tmp_.Dir();
  ASSERT_FALSE(dir_.empty());
}

void ProgramTest::TearDown() {
  if (!dir_.empty()) {
    (void)process::Run(Context::Background(), {"fusermount3", "-uz", dir_});  // a test may have detached it
    ::rmdir(dir_.c_str());
  }
  ClientTest::TearDown();
}

Error ProgramTest::Attach(std::vector<std::string> extra, process::Output* out) {
  std::vector<std::string> argv = {VELMORA_ATTACH_PROGRAM, "-port", std::to_string(serving_.listener->Port())};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("127.0.0.1:/");
  argv.push_back(dir_);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  Error e = process::Run(ctx, argv, out);
  cancel();
  return e;
}

bool ProgramTest::Mounted() {
  auto info = files::ReadFile("/proc/self/mountinfo");
  return info && info->find(" " + dir_ + " ") != std::string::npos && info->find("fuse.velmora") != std::string::npos;
}

Result<std::string> Shell(const std::string& line, Duration limit) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  process::Output out;
  Error e = process::Run(ctx, {"/bin/sh", "-c", line}, &out);
  cancel();
  if (e) return Errorf("{}: {}: {}", line, e, out.output);
  return out.output;
}

bool Answers(const std::string& dir) {
  struct stat st{};
  return ::stat(dir.c_str(), &st) == 0 || errno != ENOTCONN;
}

}  // namespace velmora::attach
