/*
 * Prepares and clears away the surroundings of tests that really mount through FUSE. SetUp fills
 * base_ only once the skip check has passed, and TearDown takes an empty base_ to mean that there
 * is nothing to undo.
 */
#include "mount/testing/fuse_test.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/process.h"

namespace velmora::mount::testing {

std::set<std::string> ListNames(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  ::closedir(d);
  return names;
}

void FuseTest::SetUp() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || !process::LookPath("fusermount3")) {
    GTEST_SKIP() << "FUSE is not available here";
  }
  auto made = files::MkdirTemp("", prefix_);
  ASSERT_TRUE(made) << made.error().message();
  base_ = *made;
  // Saved before it is replaced below; an unset PATH is restored as an empty one.
  path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/usr/bin:/bin", 1);
}

void FuseTest::TearDown() {
  if (base_.empty()) return;
  ::setenv("PATH", path_.c_str(), 1);
  // Detaching comes before the removal, which would otherwise descend into a folder still
  // attached.
  for (const std::string& d : detach_) (void)process::Run(Context::Background(), {"fusermount3", "-uz", d});
  std::error_code ec;
  std::filesystem::remove_all(base_, ec);
}

}  // namespace velmora::mount::testing
