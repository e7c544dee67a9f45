/*
 * Checks Whoami against a local HTTP server that gives a prepared status and body and records what
 * it was sent. Each test builds its own server, sets the answer, calls Whoami with the server's
 * base address and then compares the result or the error text.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "gdrive/gdrive.h"

using namespace velmora;

namespace {

// A stand-in for the Drive API on loopback answering the about call.
class FakeDrive {
 public:
  FakeDrive() {
    // Runs on a thread of the server's and fills last_auth and last_fields before the reply goes
    // out, so tests read them after Whoami has returned.
    srv_.Get("/drive/v3/about", [this](const httplib::Request& req, httplib::Response& res) {
      last_auth = req.get_header_value("Authorization");
      last_fields = req.get_param_value("fields");
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Binding comes before the thread starts, so Base() has its port number as soon as the
    // constructor is done.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeDrive() {
    // Makes listen_after_bind return; without it the join below would wait forever.
    srv_.stop();
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Answer(int status, std::string body) {
    status_ = status;
    body_ = std::move(body);
  }
  std::string last_auth, last_fields;

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  int status_ = 200;
  std::string body_;
};

}  // namespace

TEST(Whoami, UserOfToken) {
  FakeDrive fake;
  fake.Answer(200, R"({"user":{"kind":"drive#user","displayName":"Ada","emailAddress":"ada@example.org",)"
                   R"("permissionId":"0123"}})");
  auto u = gdrive::Whoami(Context::Background(), "tok-1", fake.Base());
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->display_name, "Ada");
  EXPECT_EQ(u->email, "ada@example.org");
  EXPECT_EQ(u->permission_id, "0123");
  EXPECT_EQ(fake.last_auth, "Bearer tok-1");
  EXPECT_EQ(fake.last_fields, "user");
}

TEST(Whoami, Failures) {
  FakeDrive fake;
  struct Case {
    int status;
    // A display name without a permission id does not count as a user. The empty bodies show that
    // the status is judged before the body is parsed.
    std::string body, error;
  } cases[] = {
      {200, R"({"user":{"displayName":"Ada"}})", "google drive: no user in reply"},
      {200, R"({})", "google drive: no user in reply"},
      {401, R"({"error":{"code":401}})", "google drive: Unauthorized"},
      {403, "", "google drive: Forbidden"},
      {429, "", "google drive: Too Many Requests"},
  };
  for (const auto& c : cases) {
    fake.Answer(c.status, c.body);
    auto u = gdrive::Whoami(Context::Background(), "t", fake.Base());
    ASSERT_FALSE(u) << c.body;
    EXPECT_EQ(u.error().message(), c.error);
  }
  fake.Answer(200, "not json");
  EXPECT_FALSE(gdrive::Whoami(Context::Background(), "t", fake.Base()));
  // Nobody listening: the send failure comes back as it is.
  auto refused = gdrive::Whoami(Context::Background(), "t", "http://127.0.0.1:1");
  ASSERT_FALSE(refused);
  // rfind with position 0 finds only a match at the start, so this tests the prefix and leaves the
  // system's own wording after it open.
  EXPECT_EQ(refused.error().message().rfind("Get \"http://127.0.0.1:1/drive/v3/about?fields=user\"", 0), 0u)
      << refused.error().message();
}
