// The frame of tests that attach folders through FUSE for real (our NFS
// server and velmora-attach).
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velmora::mount::testing {

// The names in `dir` besides "." and ".."; none when it cannot be read.
std::set<std::string> ListNames(const std::string& dir);

// Skips the test where /dev/fuse or fusermount3 is missing. Otherwise gives
// it a private folder, base_, and runs it with PATH "/usr/bin:/bin" (no
// dns-sd: volumes are mounted from localhost). Afterwards puts PATH back,
// detaches every folder of detach_ still attached (fusermount3 -uz) and
// removes base_ with everything in it. A subclass's SetUp calls this one's
// first and returns when IsSkipped() or HasFatalFailure().
class FuseTest : public ::testing::Test {
 protected:
  // `prefix` starts the name of base_.
  explicit FuseTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override;
  void TearDown() override;

  std::string base_;
  std::vector<std::string> detach_;

 private:
  std::string prefix_;
  std::string path_;
};

}  // namespace velmora::mount::testing
