#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "health/health.h"
#include "net/socket.h"

using namespace velmora;
using namespace velmora::health;
using namespace std::chrono_literals;

TEST(TCPProbe, ConnectsAndFails) {
  auto listener = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  const std::string up = "127.0.0.1:" + std::to_string(net::LocalPort(listener->get()));
  EXPECT_FALSE(TCPProbe(up)(Context::Background()));

  auto free_port = net::FreePort();
  ASSERT_TRUE(free_port.ok());
  Error down = TCPProbe("127.0.0.1:" + std::to_string(*free_port))(Context::Background());
  EXPECT_TRUE(down);
  EXPECT_FALSE(TCPProbe("no port")(Context::Background()).ok());
}

TEST(TCPProbe, DefaultTargetAndItsReplacement) {
  ::unsetenv("VELMORA_PROBE_ADDR");
  EXPECT_EQ(DefaultProbeAddr(), "login.microsoftonline.com:443");
  ::setenv("VELMORA_PROBE_ADDR", "", 1);
  EXPECT_EQ(DefaultProbeAddr(), "login.microsoftonline.com:443");

  // A monitor made with only a logger probes the replacement target.
  auto listener = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  const std::string up = "127.0.0.1:" + std::to_string(net::LocalPort(listener->get()));
  ::setenv("VELMORA_PROBE_ADDR", up.c_str(), 1);
  EXPECT_EQ(DefaultProbeAddr(), up);
  Config cfg;
  cfg.logger = log::Logger();
  auto m = New(cfg);
  EXPECT_EQ(m->Check(Context::Background()), State::Online);
  listener->Close();
  EXPECT_EQ(m->Check(Context::Background()), State::Offline);
  ::unsetenv("VELMORA_PROBE_ADDR");
}
