// What the attach program's tests share: the real program mounting the NFS
// client tests' loopback server at a temporary folder (ProgramTest), and
// running shell lines against the mount.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "attach/testing/client_fixture.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"

namespace velmora::attach {

// The real program mounting our server at a temporary folder.
class ProgramTest : public ClientTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs the program with `extra` flags before the source and the folder.
  Error Attach(std::vector<std::string> extra, process::Output* out);
  // Whether the folder has the program's FUSE mount.
  bool Mounted();

  testutil::TempDir tmp_{"velmora-attach-test."};
  std::string dir_;
};

// Runs a shell command line; its output, or the failure with the output.
Result<std::string> Shell(const std::string& line, Duration limit = std::chrono::seconds(120));

// Whether the serving program still answers for the folder: a dead one leaves
// "Transport endpoint is not connected" behind.
bool Answers(const std::string& dir);

}  // namespace velmora::attach
