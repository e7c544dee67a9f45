#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "net/http.h"
#include "net/socket.h"

using namespace velmora;
using namespace std::chrono_literals;

TEST(Socket, DialRefusedAndListen) {
  auto port = net::FreePort();
  ASSERT_TRUE(port);
  auto d = net::Dial(Context::Background(), "127.0.0.1:" + std::to_string(*port));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "dial tcp 127.0.0.1:" + std::to_string(*port) + ": connect: Connection refused");
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  EXPECT_TRUE(net::Dial(Context::Background(), "127.0.0.1:" + std::to_string(net::LocalPort(l->get()))));
  EXPECT_FALSE(net::SplitHostPort("nohost"));
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.Get("/hello", [](const httplib::Request& r, httplib::Response& w) {
      w.set_header("X-Echo", r.get_header_value("Authorization"));
      w.set_content("hi", "text/plain");
    });
    srv.Get("/slow", [](const httplib::Request&, httplib::Response& w) {
      std::this_thread::sleep_for(3s);
      w.set_content("late", "text/plain");
    });
    srv.Get("/big", [](const httplib::Request&, httplib::Response& w) { w.set_content(std::string(1000, 'x'), "a/b"); });
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    srv.stop();
    th.join();
  }
  std::string Url(const std::string& p) { return "http://127.0.0.1:" + std::to_string(port) + p; }
  httplib::Server srv;
  int port = 0;
  std::thread th;
  net::HttpClient client;
};

TEST_F(HttpTest, GetWithHeaders) {
  net::Request r;
  r.url = Url("/hello");
  r.headers = {{"Authorization", "Bearer t"}};
  auto resp = client.Do(Context::Background(), r);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hi");
  EXPECT_EQ(resp->Header("x-echo"), "Bearer t");
}

TEST_F(HttpTest, CancelWakesAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  }).detach();
  net::Request r;
  r.url = Url("/slow");
  auto start = Clock::now();
  auto resp = client.Do(ctx, r);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrCanceled));
  EXPECT_EQ(resp.error().message(), "Get \"" + r.url + "\": context canceled");
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(HttpTest, BodyCap) {
  net::Request r;
  r.url = Url("/big");
  r.max_body = 100;
  auto resp = client.Do(Context::Background(), r);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), net::ErrBodyTooLarge));
}

TEST(Escape, PathSegmentAndQuery) {
  EXPECT_EQ(net::EscapePathSegment("a b/c?#%"), "a%20b%2Fc%3F%23%25");
  EXPECT_EQ(net::EscapeQuery("a b&c"), "a+b%26c");
}
