/*
 * Starts an NFS server over a new in-memory volume before each test, mounts clients on it, and
 * closes the listener afterwards.
 */
#include "attach/testing/client_fixture.h"

namespace velmora::attach {

using namespace std::chrono_literals;

void ClientTest::SetUp() {
  vol_ = memvfs::New();
  auto s = nfs::Serve(vol_);
  ASSERT_TRUE(s) << s.error().message();
  serving_ = *s;
}

void ClientTest::TearDown() {
  // TearDown runs even when an assertion ended SetUp before serving_ was assigned.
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

}  // namespace velmora::attach
