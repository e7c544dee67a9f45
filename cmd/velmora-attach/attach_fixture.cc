/*
 * Runs the real attach program against the loopback server that ClientTest starts, and gives tests
 * ways to look at the result. SetUp must succeed before Attach, which takes the port from the
 * running server; TearDown unmounts the folder before it stops that server. Mounted asks the
 * kernel's mount table, while Answers asks the serving program.
 */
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

void ProgramTest::SetUp() {
  // The skip leaves dir_ empty, which tells TearDown that there is nothing to unmount.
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
  // The spaces around the folder make it match a whole field, so /tmp/ab is not taken for /tmp/a.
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
