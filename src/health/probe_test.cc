/*
 * Tries the TCP probe against loopback sockets, alone and inside a monitor, and checks how the
 * default address is chosen. The environment belongs to the whole process, so the test that sets
 * the variable also removes it at its end. The last test blocks the resolver to show that the
 * context decides when a probe ends.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <thread>

#include "health/health.h"
#include "net/socket.h"

using namespace velmora;
using namespace velmora::health;
using namespace std::chrono_literals;

TEST(TCPProbe, ConnectsAndFails) {
  // Port 0 lets the system pick a free port, which LocalPort then reads back.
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
  // New reads the variable when it fills in the network probe, so it has to be set before this
  // line.
  auto m = New(cfg);
  EXPECT_EQ(m->Check(Context::Background()), State::kOnline);
  EXPECT_FALSE(listener->Close());
  // Each check opens a new connection, so closing the listener shows in the next one.
  EXPECT_EQ(m->Check(Context::Background()), State::kOffline);
  ::unsetenv("VELMORA_PROBE_ADDR");
}

TEST(TCPProbe, ALookUpThatNeverAnswersEndsWithTheProbe) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto lookups = std::make_shared<std::atomic<int>>(0);
  // Captures by value, so a look-up still blocked after its probe has ended keeps the future and
  // counter alive.
  net::Resolver hanging = [released, lookups](const std::string&) -> Result<std::vector<std::string>> {
    ++*lookups;
    released.wait();
    return Error::New("answered too late");
  };
  Config cfg;
  cfg.logger = log::Logger();
  cfg.network = TCPProbe("login.example.test:443", hanging);
  cfg.probe_timeout = 200ms;
  auto m = New(cfg);
  EXPECT_EQ(m->Check(Context::Background()), State::kOffline);
  EXPECT_TRUE(Is(m->LastError(), ErrDeadlineExceeded)) << m->LastError().message();

  // Interrupted while a check waits on the resolver: Run returns at once
  // instead of when the probe's limit (an hour here) runs out.
  cfg.probe_timeout = 1h;
  auto slow = New(cfg);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The first monitor's look-up shares this counter, so the second is recognised by a rise above
  // this value.
  const int before = lookups->load();
  std::thread run([&, ctx = ctx] { slow->Run(ctx); });
  for (auto until = Clock::now() + 10s; lookups->load() == before && Clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  cancel();
  run.join();
  EXPECT_EQ(slow->State(), State::kOffline);
  release.set_value();
}
