// What the NFS client's tests and the attach program's tests share: our own
// loopback NFS server over an in-memory volume, and a client of it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "attach/nfs_client.h"
#include "nfs/serve.h"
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

}  // namespace velmora::attach
