// What the attach program's tests share: our own loopback NFS server over an
// in-memory volume with a client of it (ClientTest), the real program
// mounting it at a temporary folder (ProgramTest), and running shell lines
// against the mount.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "nfs/serve.h"
#include "attach/nfs_client.h"
#include "vfs/memvfs/memvfs.h"

namespace velmora::attach {

// Our own server over an in-memory volume, and a client of it.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::unique_ptr<Client> Connect(int port, Duration timeout = std::chrono::seconds(10));

  Cred me_{static_cast<uint32_t>(::getuid()), static_cast<uint32_t>(::getgid()), {}};
  std::shared_ptr<memvfs::FS> vol_;
  nfs::Serving serving_;
};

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
