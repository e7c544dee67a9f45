/*
 * Tests the way from rclone's sign-in output to a parsed token: the decoder with its accepted
 * forms, the search for the paste block, and AuthorizeBackend as a whole. The first two work on
 * plain strings. The last runs a shell script in place of rclone, which records its arguments and
 * client variables in files and picks its behaviour by the backend name, so a test chooses the
 * outcome through the name it passes. The decoder cases and the script share one token text, so
 * results can be compared byte for byte.
 */
#include "base/base64.h"
#include "base/log.h"
#include "rclone/testing/rclone_test.h"
#include "rclone/token.h"

using namespace velmora;
using namespace velmora::rclone;
using namespace velmora::rclone::testing;

namespace {

// The expiry has a fraction and an offset: 03:04:05.5+01:00 must come out as 02:04:05.5Z. Both
// token values contain "secret", the word that the log check looks for.
const std::string kToken =
    R"({"access_token":"EwB-secret","token_type":"Bearer","refresh_token":"M.R3-secret","expiry":"2030-01-02T03:04:05.5+01:00"})";

}  // namespace

TEST(DecodeAuthorizeOutput, EveryForm) {
  // dump() quotes and escapes the text, so here the token is a JSON string that holds JSON; the
  // next line nests it as an object.
  const std::string wrapped_string = R"({"token":)" + nlohmann::json(kToken).dump() + "}";
  const std::string wrapped_object = R"({"token":)" + kToken + "}";
  // Bytes whose Base64 holds "-" and "_" in the URL-safe alphabet ("+" and "/" in the standard one).
  const std::string url_only = R"({"pad":"ÿþû>?","token":)" + nlohmann::json(kToken).dump() + "}";
  // Guards the test data: without "-" or "_" in the encoded text, the standard alphabet would
  // accept it and the URL-safe cases would prove nothing.
  ASSERT_NE(base64::Encode(url_only, base64::kURLEncoding).find_first_of("-_"), std::string::npos);
  // want_json is the exact text the decoder must hand back. For the nested object that is a fresh
  // dump, whose keys are sorted and so stand in another order than in kToken. In the last case
  // even the trailing blank is kept.
  struct Case {
    std::string name, block, want_json;
  } cases[] = {
      {"plain JSON", kToken, kToken},
      {"Base64 of an object whose token is a string", base64::Encode(wrapped_string), kToken},
      {"Base64 of an object whose token is an object", base64::Encode(wrapped_object),
       nlohmann::json::parse(kToken).dump()},
      {"Base64 of the token itself", base64::Encode(kToken), kToken},
      {"unpadded", base64::Encode(wrapped_string, base64::kRawStdEncoding), kToken},
      {"URL-safe", base64::Encode(url_only, base64::kURLEncoding), kToken},
      {"URL-safe unpadded", base64::Encode(url_only, base64::kRawURLEncoding), kToken},
      {"Base64 of the token with a blank", base64::Encode(kToken + " ", base64::kRawURLEncoding), kToken + " "},
  };
  for (const auto& c : cases) {
    auto got = DecodeAuthorizeOutput(c.block);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->json, c.want_json) << c.name;
    EXPECT_EQ(got->token.access_token, "EwB-secret") << c.name;
    EXPECT_EQ(got->token.refresh_token, "M.R3-secret") << c.name;
    EXPECT_EQ(FormatRFC3339(got->token.expiry), "2030-01-02T02:04:05.5Z") << c.name;
  }
}

TEST(DecodeAuthorizeOutput, Failures) {
  // The cases reach ever later steps of the decoder: Base64, JSON, object, token. The number 42 is
  // dumped as the text "42", which ParseToken refuses as no object, so it gives the same message
  // as an empty access token.
  struct Case {
    std::string block, error;
  } cases[] = {
      {"not base64 !", "rclone authorize: unrecognised token format"},
      // An empty block decodes to an empty blob, which is no JSON.
      {"", "rclone authorize: decode blob: invalid JSON"},
      // Begins with "{" but has no access token: tried as Base64 next, which fails.
      {R"({"access_token":""})", "rclone authorize: unrecognised token format"},
      {base64::Encode("[1,2]"), "rclone authorize: decode blob: json: cannot unmarshal array into an object"},
      {base64::Encode(R"({"token":"{\"access_token\":\"\"}"})"), "rclone authorize: token JSON invalid"},
      {base64::Encode(R"({"token":42})"), "rclone authorize: token JSON invalid"},
      {base64::Encode(R"({"other":1})"), "rclone authorize: blob has no token"},
  };
  for (const auto& c : cases) {
    auto got = DecodeAuthorizeOutput(c.block);
    ASSERT_FALSE(got) << c.block;
    EXPECT_EQ(got.error().message(), c.error) << c.block;
  }
}

TEST(PasteBlock, Finding) {
  EXPECT_EQ(*PasteBlock("Paste the following into your remote machine --->\n  abc \n<---End paste\n"), "abc");
  // Of two blocks the first is taken, and it ends at the nearest marker.
  EXPECT_EQ(*PasteBlock("x --->a<---End paste b --->c<---End paste"), "a");
  // Of the four dashes the last three belong to the arrow. The line breaks are trimmed away,
  // leaving an empty block, which is still a found one and not nullopt.
  EXPECT_EQ(*PasteBlock("---->\n\n<---End paste"), "");
  EXPECT_FALSE(PasteBlock("--->abc"));
  EXPECT_FALSE(PasteBlock("abc<---End paste"));
}

namespace {

class AuthorizeTest : public RcloneTest {
 protected:
  // The script must be in place before any call of AuthorizeBackend. It writes its files with ">",
  // so they show the latest run only, and its `case` looks at the second argument, the backend.
  // The "-" in the variable references turns an unset variable into empty text.
  void SetUp() override {
    // Answers as rclone authorize does: the sign-in address on standard
    // error, the token on standard output once the browser is done.
    UseScript(
        "echo \"$@\" > \"$0.args\"\n"
        "echo \"${RCLONE_DRIVE_CLIENT_ID-}|${RCLONE_DRIVE_CLIENT_SECRET-}\" > \"$0.env\"\n"
        "echo 'NOTICE: If your browser does not open automatically go to the following link: "
        "http://127.0.0.1:53682/auth?state=Xy_z1' >&2\n"
        "echo '  NOTICE: Log in and authorize rclone for access' >&2\n"
        "case \"$2\" in\n"
        "  wait) exec sleep 30;;\n"
        "  fail) echo 'ERROR: auth failed: access_denied' >&2; echo ' ' >&2; exit 1;;\n"
        "  empty) echo 'all done';;\n"
        "  *) printf 'Paste the following into your remote machine --->\\n" +
        std::string(kToken) + "\\n<---End paste\\n';;\n"
        "esac\n");
  }
  std::string Args() { return files::ReadFile(dir_ / "bin/rclone.args").value_or("<none>"); }
  std::string Env() { return files::ReadFile(dir_ / "bin/rclone.env").value_or("<none>"); }
};

}  // namespace

TEST_F(AuthorizeTest, TokenAndSignInAddress) {
  auto mem = std::make_shared<log::MemoryWriter>();
  // At debug level the lines of rclone's standard error are logged too, so the search for "secret"
  // below covers them.
  log::Logger logger(mem, log::Level::kDebug);
  std::vector<std::string> urls;
  auto got = AuthorizeBackend(Context::Background(), "onedrive", logger,
                              [&](const std::string& u) { urls.push_back(u); });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->json, kToken);
  // The script prints two notices, but only the first holds an address, so the callback runs once.
  EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1:53682/auth?state=Xy_z1"}));
  EXPECT_EQ(Args(), "authorize onedrive\n");
  std::string text = mem->Text();
  EXPECT_NE(text.find("msg=\"rclone authorize\""), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"sign-in complete\" backend=onedrive expires=2030-01-02T02:04:05.5Z"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << "a token reached the log: " << text;

  // The caller opens the browser itself: rclone is told not to.
  ASSERT_TRUE(AuthorizeBackend(Context::Background(), "onedrive", std::nullopt, nullptr, {}, false));
  EXPECT_EQ(Args(), "authorize onedrive --auth-no-open-browser\n");
}

TEST_F(AuthorizeTest, ClientPassedOnlyAsAPairInTheEnvironment) {
  // The client secret in the environment, never on the command line.
  struct Case {
    // Only the first case is a full pair. In the others both variables stay empty, which the
    // script records as a lone "|".
    std::vector<std::string> client;
    std::string env;
  } cases[] = {
      {{"id", "sec"}, "id|sec\n"},
      {{"", "sec"}, "|\n"},
      {{"id"}, "|\n"},
      {{"id", "sec", "x"}, "|\n"},
      {{}, "|\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(AuthorizeBackend(Context::Background(), "drive", std::nullopt, nullptr, c.client));
    // The same in every case: the client leaves no trace among the arguments.
    EXPECT_EQ(Args(), "authorize drive\n");
    EXPECT_EQ(Env(), c.env);
  }
  // The id passes its check, then the line break in the secret stops the call before rclone
  // starts. The message names the field and not its value.
  EXPECT_EQ(AuthorizeBackend(Context::Background(), "drive", std::nullopt, nullptr, {"id", "se\ncret"})
                .error()
                .message(),
            "rclone authorize: client_secret holds a control character");
  EXPECT_EQ(AuthorizeBackend(Context::Background(), "DRIVE_X", std::nullopt, nullptr).error().message(),
            "rclone authorize: invalid backend \"DRIVE_X\"");
}

TEST_F(AuthorizeTest, Failures) {
  auto failed = AuthorizeBackend(Context::Background(), "fail", std::nullopt, nullptr);
  // The script prints a line holding just a blank after the error; the expected text shows that
  // this line is passed over.
  EXPECT_EQ(failed.error().message(), "rclone authorize: exit status 1: ERROR: auth failed: access_denied");
  EXPECT_EQ(AuthorizeBackend(Context::Background(), "empty", std::nullopt, nullptr).error().message(),
            "rclone authorize: no token in output");
  // Cancelled while waiting for the browser (once the address came): the
  // context's own error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> urls;
  // Cancelling from inside the callback frees the test from timing: the address has been printed
  // and the script sleeps for 30 seconds, so the cancel is what ends the run. The capture is
  // spelled out because cancel is a structured binding, which a lambda cannot capture implicitly
  // before C++20.
  auto waited = AuthorizeBackend(ctx, "wait", std::nullopt, [&, cancel = cancel](const std::string& u) {
    urls.push_back(u);
    cancel();
  });
  ASSERT_FALSE(waited);
  // SameAs asks for the context's bare error, without the "rclone authorize" prefix that other
  // failures carry.
  EXPECT_TRUE(waited.error().SameAs(ErrCanceled)) << waited.error().message();
  EXPECT_EQ(urls.size(), 1u);  // the address came while rclone still waited
}
