/*
 * Checks a bounded queue shared by threads: its capacity, its order, and the three events that
 * wake a blocked receiver. The single-threaded tests fill and drain the queue with fixed values.
 * The last test blocks the main thread in Receive while a helper thread acts about 10 ms later, so
 * a missed wake-up would show as a hang.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>

using namespace velmora;
using namespace std::chrono_literals;

TEST(Channel, BoundedAndOrdered) {
  Channel<int> ch(3);
  EXPECT_EQ(ch.Capacity(), 3u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4));  // full: refused at once
  EXPECT_EQ(ch.Size(), 3u);
  EXPECT_EQ(ch.TryReceive(), 1);
  // The slot freed by receiving 1 lets 5 in behind 2 and 3, so the rest come out as 2, 3, 5.
  EXPECT_TRUE(ch.TrySend(5));
  EXPECT_EQ(ch.Receive(Context::Background()), 2);
  EXPECT_EQ(ch.Receive(Context::Background()), 3);
  EXPECT_EQ(ch.Receive(Context::Background()), 5);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(Channel, CloseDrainsThenEnds) {
  Channel<std::string> ch(2);
  ASSERT_TRUE(ch.TrySend("a"));
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.TrySend("b"));
  EXPECT_EQ(ch.Receive(Context::Background()), "a");
  EXPECT_EQ(ch.Receive(Context::Background()), std::nullopt);
}

TEST(Channel, ReceiverWakesOnSendCloseOrContext) {
  auto ch = std::make_shared<Channel<int>>(1);
  std::thread sender([ch] {
    std::this_thread::sleep_for(10ms);
    ch->TrySend(7);
  });
  EXPECT_EQ(ch->Receive(Context::Background()), 7);
  sender.join();

  std::thread closer([ch] {
    std::this_thread::sleep_for(10ms);
    ch->Close();
  });
  EXPECT_EQ(ch->Receive(Context::Background()), std::nullopt);
  closer.join();

  // Nothing is sent or closed here, so only the context or the time limit can end a wait.
  Channel<int> idle(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_EQ(idle.Receive(ctx), std::nullopt);
  canceller.join();
  EXPECT_EQ(idle.Receive(ctx), std::nullopt);  // an ended context returns at once
  EXPECT_EQ(idle.ReceiveFor(Context::Background(), 5ms), std::nullopt);
}
