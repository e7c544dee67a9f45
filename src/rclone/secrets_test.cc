// Tokens, keys and client secrets never reach a command line, which every
// local user can read in /proc.
#include <unistd.h>

#include "rclone/remotes.h"
#include "rclone/testing/rclone_test.h"
#include "rclone/token.h"

using namespace velmora;
using namespace velmora::rclone;
using namespace velmora::rclone::testing;
using namespace std::chrono_literals;

namespace {

const Context& Background() {
  static const Context kBackground = Context::Background();
  return kBackground;
}

// Real rclone behind a script that, before it becomes rclone, records what
// another user sees of it: its /proc/PID/cmdline, and its environment, which
// that user must not be able to read. As root the reading is done as the
// user nobody; otherwise by the script itself.
class SecretsTest : public RcloneTest {
 protected:
  void SetUp() override {
    auto real = Path();
    ASSERT_TRUE(real) << real.error().message();
    const std::string as_other = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    UseScript(
        "seen=\"$0.seen\"\n" + as_other + "cat /proc/$$/cmdline | tr '\\0' ' ' >> \"$seen\"\n" +
        "echo >> \"$seen\"\n" + (as_other.empty() ? "" : as_other + "cat /proc/$$/environ >> \"$seen\" 2>/dev/null\n") +
        "exec '" + *real + "' \"$@\"\n");
  }
  std::string Seen() { return files::ReadFile(dir_ / "bin/rclone.seen").value_or(""); }
  std::string TokenJSON(const std::string& tag, Duration left) {
    auto expiry = std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now()) + left;
    return nlohmann::json{{"access_token", "access-" + tag},
                          {"token_type", "Bearer"},
                          {"refresh_token", "refresh-" + tag},
                          {"expiry", FormatRFC3339(expiry)}}
        .dump();
  }
};

}  // namespace

TEST_F(SecretsTest, NeverOnACommandLine) {
  // An S3 key.
  S3Options s3{"Minio", "AKIA", "s3-secret-key", "us-east-1", "http://127.0.0.1:1"};
  ASSERT_FALSE(CreateS3Remote(Background(), "tsy-acct-1", s3));
  // A Google sign-in with a client of the user's own.
  ASSERT_FALSE(CreateDriveRemote(Background(), "tsy-acct-2", TokenJSON("google", 1h), "id.apps", "client-secret"));
  // A Microsoft sign-in whose token is renewed at a fake sign-in service:
  // the stored token is marked expired, rclone renews it.
  FakeTokenService oauth;
  ASSERT_FALSE(CreateRemote(Background(), "tsy-acct-3", "onedrive",
                            {"token=" + TokenJSON("microsoft", 100s), "drive_id=abc", "drive_type=personal",
                             "token_url=" + oauth.URL("/token"), "auth_url=" + oauth.URL("/auth")}));
  auto fresh = FreshToken(Background(), "tsy-acct-3");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->token.access_token, "fresh-1");

  // Everything reached rclone...
  auto conf = Dump();
  EXPECT_EQ(conf["tsy-acct-1"].value("secret_access_key", ""), "s3-secret-key");
  EXPECT_EQ(conf["tsy-acct-2"].value("client_secret", ""), "client-secret");
  EXPECT_NE(conf["tsy-acct-2"].value("token", "").find("access-google"), std::string::npos);
  EXPECT_NE(conf["tsy-acct-3"].value("token", "").find("fresh-1"), std::string::npos);
  // ...through runs another user saw, without a secret on their command lines.
  const std::string seen = Seen();
  EXPECT_NE(seen.find(" listremotes"), std::string::npos) << "no run was seen:\n" << seen;
  EXPECT_NE(seen.find(" rcd --rc-addr 127.0.0.1:"), std::string::npos) << seen;
  EXPECT_NE(seen.find(" about tsy-acct-3:"), std::string::npos) << seen;
  for (const char* secret : {"s3-secret-key", "client-secret", "access-google", "refresh-google", "access-microsoft",
                             "refresh-microsoft", "RCLONE_RC_PASS"})
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " was readable:\n" << seen;
}
