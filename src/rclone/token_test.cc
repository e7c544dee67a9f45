#include "rclone/token.h"

#include "rclone/remotes.h"
#include "rclone/testing/rclone_test.h"

using namespace velmora;
using namespace velmora::rclone;
using namespace velmora::rclone::testing;
using namespace std::chrono_literals;

namespace {

// OneDrive remotes whose sign-in service is a fake on loopback: rclone renews
// their tokens there. Everything else of OneDrive is out of reach, so `about`
// itself fails after the renewal, as it does on a machine whose Graph service
// is unreachable.
class TokenTest : public RcloneTest {
 protected:
  std::string TokenJSON(std::string access, Duration left) {
    auto expiry = std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now()) + left;
    return nlohmann::json{{"access_token", access},
                          {"token_type", "Bearer"},
                          {"refresh_token", "refresh-" + access},
                          {"expiry", FormatRFC3339(expiry)}}
        .dump();
  }
  void MakeRemote(const std::string& name, const std::string& token_json) {
    ASSERT_FALSE(CreateRemote(Context::Background(), name, "onedrive",
                              {"token=" + token_json, "drive_id=abc", "drive_type=personal",
                               "token_url=" + oauth_.URL("/token"), "auth_url=" + oauth_.URL("/auth")}));
  }
  // Changes the stored token behind rclone's back, as another process would.
  void StoreToken(const std::string& name, const std::string& token_json) {
    process::Output out;
    ASSERT_FALSE(process::Run(Context::Background(),
                              {*Path(), "config", "update", name, "token=" + token_json, "--non-interactive"}, &out))
        << out.output;
  }
  std::string StoredJSON(const std::string& name) {
    auto d = Dump();
    return d.contains(name) ? d[name].value("token", "") : "";
  }
  FakeTokenService oauth_;
};

}  // namespace

TEST_F(TokenTest, ReadToken) {
  const std::string tok = TokenJSON("acc-1", 1h);
  MakeRemote("tsy-acct-1", tok);
  ASSERT_FALSE(CreateRemote(Context::Background(), "plain", "local", {}));
  auto got = ReadToken(Context::Background(), "tsy-acct-1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->json, tok);
  EXPECT_EQ(got->token.access_token, "acc-1");
  EXPECT_EQ(got->token.token_type, "Bearer");
  EXPECT_EQ(ReadToken(Context::Background(), "nosuch").error().message(), "remote \"nosuch\" not found");
  EXPECT_EQ(ReadToken(Context::Background(), "plain").error().message(), "remote \"plain\" has no usable token");
  StoreToken("tsy-acct-1", R"({"access_token":"","expiry":"2030-01-01T00:00:00Z"})");
  EXPECT_EQ(ReadToken(Context::Background(), "tsy-acct-1").error().message(),
            "remote \"tsy-acct-1\" has no usable token");
  StoreToken("tsy-acct-1", R"({"access_token":"a","expiry":"next week"})");
  EXPECT_FALSE(ReadToken(Context::Background(), "tsy-acct-1"));
  EXPECT_EQ(oauth_.Posts(), 0);
}

TEST_F(TokenTest, FreshTokenRenewsAtTwoMinutes) {
  // 150 s left: given as stored, nothing renewed.
  const std::string keep = TokenJSON("keep", 150s);
  MakeRemote("tsy-acct-1", keep);
  auto got = FreshToken(Context::Background(), "tsy-acct-1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->json, keep);
  EXPECT_EQ(oauth_.Posts(), 0);

  // 100 s left: rclone alone would not renew it yet (it waits for the last
  // seconds); the renewal is forced, and taken although `about` then fails.
  StoreToken("tsy-acct-1", TokenJSON("near", 100s));
  got = FreshToken(Context::Background(), "tsy-acct-1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->token.access_token, "fresh-1");
  EXPECT_EQ(oauth_.Posts(), 1);
  EXPECT_NE(oauth_.LastBody().find("refresh_token=refresh-near"), std::string::npos) << oauth_.LastBody();
  EXPECT_GT(Until(got->token.expiry, SysTime(std::chrono::system_clock::now().time_since_epoch())), 50min);
  EXPECT_EQ(StoredJSON("tsy-acct-1"), got->json);

  // Already expired: renewed the same way.
  StoreToken("tsy-acct-1", TokenJSON("old", -1h));
  got = FreshToken(Context::Background(), "tsy-acct-1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->token.access_token, "fresh-2");
}

TEST_F(TokenTest, FailedRenewalKeepsStoredToken) {
  const std::string near = TokenJSON("near", 100s);
  MakeRemote("tsy-acct-1", near);
  oauth_.Fail(true);
  auto got = FreshToken(Context::Background(), "tsy-acct-1");
  ASSERT_FALSE(got);
  const std::string msg = got.error().message();
  EXPECT_EQ(msg.rfind("token refresh failed: ", 0), 0u) << msg;
  EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;  // one line of rclone's, not its whole output
  EXPECT_EQ(msg.find("refresh-near"), std::string::npos) << msg;
  EXPECT_NE(msg.find("invalid_grant"), std::string::npos) << msg;
  EXPECT_GE(oauth_.Posts(), 1);  // rclone tries more than once
  // The stored token is as it was, true expiry included.
  EXPECT_EQ(StoredJSON("tsy-acct-1"), near);
}

TEST_F(TokenTest, TokenSourceCachesAndSerialises) {
  EXPECT_EQ(TokenSourceFor("")(Context::Background()).error().message(), "no account: sign in again");

  MakeRemote("tsy-acct-1", TokenJSON("long", 1h));
  TokenFunc src = TokenSourceFor("tsy-acct-1");
  EXPECT_EQ(*src(Context::Background()), "long");
  // Reused while more than 180 s remain: a change behind its back is not seen.
  StoreToken("tsy-acct-1", TokenJSON("other", 1h));
  EXPECT_EQ(*src(Context::Background()), "long");
  // Sources share nothing.
  EXPECT_EQ(*TokenSourceFor("tsy-acct-1")(Context::Background()), "other");

  // Between 180 s and 120 s: read again each time, the same token back.
  MakeRemote("tsy-acct-2", TokenJSON("mid", 150s));
  TokenFunc mid = TokenSourceFor("tsy-acct-2");
  EXPECT_EQ(*mid(Context::Background()), "mid");
  StoreToken("tsy-acct-2", TokenJSON("mid2", 150s));
  EXPECT_EQ(*mid(Context::Background()), "mid2");
  EXPECT_EQ(oauth_.Posts(), 0);

  // Concurrent callers of one source wait for one renewal and share it.
  MakeRemote("tsy-acct-3", TokenJSON("near", 60s));
  TokenFunc near = TokenSourceFor("tsy-acct-3");
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); i++)
    threads.emplace_back([&, i] { got[i] = near(Context::Background()).value_or("<error>"); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "fresh-1");
  EXPECT_EQ(oauth_.Posts(), 1);

  // A failed renewal leaves the cache alone and is tried again next time.
  MakeRemote("tsy-acct-4", TokenJSON("dying", 60s));
  TokenFunc dying = TokenSourceFor("tsy-acct-4");
  oauth_.Fail(true);
  EXPECT_FALSE(dying(Context::Background()));
  oauth_.Fail(false);
  int before = oauth_.Posts();
  EXPECT_EQ(*dying(Context::Background()), "fresh-" + std::to_string(before + 1));
}

TEST_F(TokenTest, CheckByKind) {
  ASSERT_FALSE(CreateRemote(Context::Background(), "tsy-acct-1", "alias", {"remote=" + dir_.Dir()}));
  std::filesystem::create_directories(dir_ / "bucket/folder");
  EXPECT_FALSE(Check(Context::Background(), "tsy-acct-1", "s3", "bucket"));
  EXPECT_TRUE(Check(Context::Background(), "tsy-acct-1", "s3", "nobucket"));
  // Other kinds need a usable token.
  EXPECT_EQ(Check(Context::Background(), "tsy-acct-1", "google", "").message(),
            "remote \"tsy-acct-1\" has no usable token");
  MakeRemote("tsy-acct-2", TokenJSON("ok", 1h));
  EXPECT_FALSE(Check(Context::Background(), "tsy-acct-2", "microsoft", ""));
}
