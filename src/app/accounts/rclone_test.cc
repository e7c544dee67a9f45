// The Accounts page with the real rclone: a Microsoft sign-in through
// `rclone authorize` whose browser part the test plays on loopback (the
// sign-in and token services and Microsoft Graph stand in on 127.0.0.1),
// and S3 storage probed against a loopback S3 stand-in.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/accounts/accounts.h"
#include "app/accounts/testing/fake_view.h"
#include "app/accounts/testing/harness.h"
#include "app/shell/testing/fake_form.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "graph/testing/fake_graph.h"

using namespace velmora;
using namespace velmora::app;
using namespace velmora::app::testing;
using velmora::testutil::ScopedEnv;
using velmora::testutil::TempDir;

namespace {

// rclone's authorize waits for the browser on this fixed port.
constexpr int kAuthorizePort = 53682;

// An HTTP server on 127.0.0.1 at a free port, serving until it goes.
class Loopback {
 public:
  Loopback() = default;
  ~Loopback() {
    srv.stop();
    if (th_.joinable()) th_.join();
  }
  void Serve() {
    port_ = srv.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string URL(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  httplib::Server srv;

 private:
  int port_ = 0;
  std::thread th_;
};

// Whether a listener could take 127.0.0.1:port now.
bool PortFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class RealRcloneTest : public ::testing::Test {
 protected:
  RealRcloneTest() {
    // A browser that only notes the address it was asked to open.
    (void)testutil::WriteScript(dir_ / "bin/xdg-open", "echo \"$1\" >> \"$(dirname \"$0\")/opened\"\n");
    path_.emplace("PATH", dir_ / "bin" + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
  }
  bool HaveRclone() { return !RcloneServices()->Installed(); }
  nlohmann::json Dump() {
    process::Output out;
    process::Options o;
    o.split_stderr = true;
    if (process::Run(Context::Background(), {"rclone", "config", "dump"}, &out, o)) return nullptr;
    return nlohmann::json::parse(out.output, nullptr, false);
  }
  void Start(std::shared_ptr<AccountServices> services) {
    h_ = std::make_unique<AppHarness>();
    h_->Start([this, services](App& a) { acc_ = std::make_shared<Accounts>(a, services); });
    ASSERT_TRUE(h_->Ui([this] { acc_->SetView(&view_); }));
  }

  TempDir dir_{"velmora-accounts-"};
  ScopedEnv config_{"RCLONE_CONFIG", dir_ / "rclone.conf"};
  ScopedEnv cache_{"RCLONE_CACHE_DIR", dir_ / "cache"};
  ScopedEnv ca_{"AWS_CA_BUNDLE", std::nullopt};
  std::optional<ScopedEnv> path_;
  FakeAccountsView view_;
  std::shared_ptr<Accounts> acc_;
  std::unique_ptr<AppHarness> h_;  // last: the app ends before what its tasks touch
};

}  // namespace

TEST_F(RealRcloneTest, MicrosoftSignInThroughTheBrowser) {
  if (!HaveRclone()) GTEST_SKIP() << "rclone is not installed";
  // Another test's short-lived connection can hold the port for a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!PortFree(kAuthorizePort) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!PortFree(kAuthorizePort)) GTEST_SKIP() << "port 53682 is in use";
  // Microsoft's sign-in and token services: the sign-in page sends the
  // browser straight back to rclone with a code; the code buys the token
  // that the Graph stand-in accepts.
  Loopback oauth;
  std::string code_seen;
  oauth.srv.Get("/authorize", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(kAuthorizePort) + "/?code=c0de&state=" +
                     req.get_param_value("state"));
  });
  oauth.srv.Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
    code_seen = req.get_param_value("code");
    res.set_content(std::string(R"({"access_token":")") + graph::testing::FakeGraph::kToken +
                        R"(","token_type":"Bearer","refresh_token":"refresh-1","expires_in":3600})",
                    "application/json");
  });
  oauth.Serve();
  ScopedEnv auth_url("RCLONE_ONEDRIVE_AUTH_URL", oauth.URL("/authorize"));
  ScopedEnv token_url("RCLONE_ONEDRIVE_TOKEN_URL", oauth.URL("/token"));
  graph::testing::FakeGraph graph;

  Start(RcloneServices(graph.BaseURL()));
  ASSERT_TRUE(h_->Ui([&] { acc_->StartSignIn("microsoft"); }));
  ASSERT_TRUE(h_->Until([&] { return view_.reopen; }, std::chrono::seconds(60))) << h_->logs->Text();
  // The app, not rclone, opened the desktop's browser on the address; Reopen opens it again.
  auto opened = [&] { return files::ReadFile(dir_ / "bin/opened").value_or(""); };
  ASSERT_TRUE(h_->Until([&] { return !opened().empty(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(h_->Ui([&] { acc_->ReopenSignIn(); }));
  ASSERT_TRUE(h_->Until(
      [&] {
        std::string o = opened();
        return std::count(o.begin(), o.end(), '\n') == 2;
      },
      std::chrono::seconds(30)))
      << opened();
  std::string address = opened().substr(0, opened().find('\n'));
  ASSERT_EQ(address.rfind("http://127.0.0.1:53682/auth?state=", 0), 0u) << address;

  // The browser: follows rclone's address to the sign-in page and back. rclone
  // may close its server as soon as the code has come, so the last answer is
  // not waited for.
  httplib::Client to_rclone("http://127.0.0.1:" + std::to_string(kAuthorizePort));
  auto first = to_rclone.Get(address.substr(address.find("/auth")));
  ASSERT_TRUE(first) << httplib::to_string(first.error());
  ASSERT_EQ(first->status / 100, 3);
  std::string sign_in_page = first->get_header_value("Location");
  ASSERT_EQ(sign_in_page.rfind(oauth.URL("/authorize"), 0), 0u) << sign_in_page;
  httplib::Client to_oauth(oauth.URL());
  auto second = to_oauth.Get(sign_in_page.substr(oauth.URL().size()));
  ASSERT_TRUE(second) << httplib::to_string(second.error());
  std::string back = second->get_header_value("Location");
  ASSERT_EQ(back.rfind("http://127.0.0.1:53682/?code=c0de&state=", 0), 0u) << back;
  (void)to_rclone.Get(back.substr(back.find("/?")));

  ASSERT_TRUE(h_->Until([&] { return h_->ui->Has("page add"); }, std::chrono::seconds(60))) << h_->logs->Text();
  EXPECT_EQ(code_seen, "c0de");
  config::Config saved = h_->Saved();
  ASSERT_EQ(saved.accounts.size(), 1u);
  EXPECT_EQ(saved.accounts[0], (config::Account{.id = "user-1", .name = "Ada Lovelace", .email = "ada@contoso.example",
                                                .remote = "tsy-acct-1", .kind = "microsoft"}));
  nlohmann::json remote = Dump()["tsy-acct-1"];
  EXPECT_EQ(remote["type"], "onedrive");
  EXPECT_EQ(remote["drive_id"], graph::testing::FakeGraph::kDriveID);
  EXPECT_NE(remote["token"].get<std::string>().find("refresh-1"), std::string::npos);
  EXPECT_EQ(opened(), address + "\n" + address + "\n") << "opened by the app alone, twice";
  EXPECT_EQ(h_->logs->Text().find("refresh-1"), std::string::npos) << "the token reached the log";
}

TEST_F(RealRcloneTest, S3StorageProbedAgainstALoopbackService) {
  if (!HaveRclone()) GTEST_SKIP() << "rclone is not installed";
  // Keys "ONEBUCKET" may not list the buckets, only the bucket "photos".
  Loopback s3;
  auto one_bucket = [](const httplib::Request& req) {
    return req.get_header_value("Authorization").find("Credential=ONEBUCKET/") != std::string::npos;
  };
  s3.srv.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    if (one_bucket(req)) {
      res.status = 403;
      res.set_content(R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>AccessDenied</Code>)"
                      R"(<Message>Access Denied</Message></Error>)",
                      "application/xml");
      return;
    }
    res.set_content(R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    R"(<ListAllMyBucketsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
                    R"(<Owner><ID>o</ID><DisplayName>o</DisplayName></Owner><Buckets>)"
                    R"(<Bucket><Name>photos</Name><CreationDate>2026-01-01T00:00:00.000Z</CreationDate></Bucket>)"
                    R"(</Buckets></ListAllMyBucketsResult>)",
                    "application/xml");
  });
  s3.srv.Get("/photos", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>photos</Name>)"
                    R"(<Prefix></Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys><Delimiter>/</Delimiter>)"
                    R"(<IsTruncated>false</IsTruncated><CommonPrefixes><Prefix>2026/</Prefix></CommonPrefixes>)"
                    R"(</ListBucketResult>)",
                    "application/xml");
  });
  s3.Serve();

  Start(RcloneServices());
  S3Form form{.service = "MinIO", .access_key = "ONEBUCKET", .secret_key = "s3cr3t-key", .endpoint = s3.URL()};
  auto dialog = std::make_shared<FakeForm>();
  ASSERT_TRUE(h_->Ui([&] { acc_->ConnectS3(form, dialog); }));
  ASSERT_TRUE(h_->Until([&] { return dialog->Last().starts_with("problem "); }, std::chrono::seconds(60)));
  std::string error = dialog->Last();
  EXPECT_EQ(error.rfind("problem : could not list buckets: ", 0), 0u) << error;
  EXPECT_NE(error.find("If the keys only allow one bucket, enter its name"), std::string::npos) << error;
  EXPECT_EQ(error.find("s3cr3t-key"), std::string::npos);
  EXPECT_TRUE(Dump().empty()) << Dump().dump();  // the remote went again
  EXPECT_TRUE(h_->Saved().accounts.empty());

  form.bucket = "photos";
  form.name = "Photos";
  ASSERT_TRUE(h_->Ui([&] { acc_->ConnectS3(form, dialog); }));
  ASSERT_TRUE(h_->Until([&] { return h_->ui->Has("page add"); }, std::chrono::seconds(60))) << h_->logs->Text();
  config::Config saved = h_->Saved();
  ASSERT_EQ(saved.accounts.size(), 1u);
  EXPECT_EQ(saved.accounts[0].id, "s3-tsy-acct-1");
  EXPECT_EQ(saved.accounts[0].detail, "MinIO \u00b7 " + s3.URL().substr(7) + " \u00b7 bucket photos");
  EXPECT_EQ(Dump()["tsy-acct-1"]["endpoint"], s3.URL());
  EXPECT_EQ(h_->logs->Text().find("s3cr3t-key"), std::string::npos);
  EXPECT_EQ(dialog->Last(), "closed");
}

TEST_F(RealRcloneTest, AnS3EndpointThatRefusesFailsAtOnceWithRclonesWords) {
  if (!HaveRclone()) GTEST_SKIP() << "rclone is not installed";
  // A loopback port nothing listens on: rclone's defaults would retry for a minute and a half.
  Loopback closed;
  closed.Serve();
  const std::string url = closed.URL();
  closed.srv.stop();
  Start(RcloneServices());
  auto dialog = std::make_shared<FakeForm>();
  S3Form form{.service = "MinIO", .access_key = "AK", .secret_key = "s3cr3t-key", .endpoint = url, .bucket = "b"};
  ASSERT_TRUE(h_->Ui([&] { acc_->ConnectS3(form, dialog); }));
  // Well before the app's own 20 s limit, which this clock never reaches.
  ASSERT_TRUE(h_->Until([&] { return dialog->Last().starts_with("problem "); }, std::chrono::seconds(15)));
  EXPECT_NE(dialog->Last().find("connection refused"), std::string::npos) << dialog->Last();
  EXPECT_TRUE(Dump().empty()) << Dump().dump();
}
