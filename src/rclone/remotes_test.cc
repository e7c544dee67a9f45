/*
 * Checks creating, listing and deleting remotes, partly against an rclone that keeps a real
 * configuration and partly against shell scripts that play rclone. The tests read results back
 * through ListRemotes and HasRemote, and through Dump and ConfigText for what was stored. An Error
 * is true when it holds a failure, so ASSERT_FALSE around a call means that it must succeed, and
 * EXPECT_TRUE that it must be refused.
 */
#include "rclone/remotes.h"

#include "base/text.h"
#include "rclone/listing.h"
#include "rclone/token.h"
#include "rclone/testing/rclone_test.h"

using namespace velmora;
using namespace velmora::rclone;
using namespace velmora::rclone::testing;

namespace {

using RemotesTest = RcloneTest;

// One context shared by the tests; being static, it outlives every call that takes the reference.
const Context& Background() {
  static const Context kBackground = Context::Background();
  return kBackground;
}

}  // namespace

// Walks one configuration through its life, so the steps depend on each other: the numbers that
// FreeRemoteName offers follow from the remotes made and deleted before.
TEST_F(RemotesTest, CreateListDeleteWithRealRclone) {
  auto empty = ListRemotes(Background());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(*FreeRemoteName(Background(), kAccountPrefix), "tsy-acct-1");

  ASSERT_FALSE(CreateRemote(Background(), "tsy-acct-1", "local", {}));
  // Number 2 is skipped to leave a gap for FreeRemoteName to find below.
  ASSERT_FALSE(CreateRemote(Background(), "tsy-acct-3", "alias", {"remote=" + dir_.Dir()}));
  EXPECT_EQ(*ListRemotes(Background()), (std::vector<std::string>{"tsy-acct-1", "tsy-acct-3"}));
  EXPECT_TRUE(HasRemote(Background(), "tsy-acct-3"));
  // "tsy-acct" is only the beginning of the listed names, and HasRemote must match whole names.
  EXPECT_FALSE(HasRemote(Background(), "tsy-acct"));
  EXPECT_EQ(*FreeRemoteName(Background(), kAccountPrefix), "tsy-acct-2");

  ASSERT_FALSE(DeleteRemote(Background(), "tsy-acct-1"));
  EXPECT_EQ(*ListRemotes(Background()), (std::vector<std::string>{"tsy-acct-3"}));
  // Deleting number 1 makes it the lowest free number again, although 3 is still in use.
  EXPECT_EQ(*FreeRemoteName(Background(), kAccountPrefix), "tsy-acct-1");
}

TEST_F(RemotesTest, OneDriveAndDriveRemotesHoldTheirToken) {
  // Kept as text, because the configuration must give back the same string and not merely equal
  // JSON.
  const std::string token = R"({"access_token":"a1","token_type":"Bearer","refresh_token":"r1","expiry":"2030-01-01T00:00:00Z"})";
  // Five arguments choose the OneDrive overload, which supplies the backend name itself.
  ASSERT_FALSE(CreateRemote(Background(), "tsy-acct-1", token, "b!xyz", "business"));
  ASSERT_FALSE(CreateDriveRemote(Background(), "tsy-acct-2", token, "", ""));
  ASSERT_FALSE(CreateDriveRemote(Background(), "tsy-acct-3", token, "id.apps", "sec"));
  auto conf = Dump();
  EXPECT_EQ(conf["tsy-acct-1"], (nlohmann::json{{"type", "onedrive"}, {"token", token}, {"drive_id", "b!xyz"},
                                                {"drive_type", "business"}}));
  // Whole objects are compared, so this also proves that an empty client ID leaves no client_id or
  // client_secret key behind.
  EXPECT_EQ(conf["tsy-acct-2"], (nlohmann::json{{"type", "drive"}, {"token", token}, {"scope", "drive"}}));
  EXPECT_EQ(conf["tsy-acct-3"], (nlohmann::json{{"type", "drive"}, {"token", token}, {"scope", "drive"},
                                                {"client_id", "id.apps"}, {"client_secret", "sec"}}));
}

TEST_F(RemotesTest, ControlCharactersCannotInjectARemote) {
  // A line break in a value would end the remote's section in rclone's
  // configuration file and start one of the caller's choosing.
  S3Options o{"Other", "AKIA", "secret", "us-east-1\n[evil]\ntype = local", "http://127.0.0.1:1"};
  // The key and endpoint are harmless here; the line breaks in the region alone must cause the
  // refusal.
  Error e = CreateS3Remote(Background(), "tsy-acct-1", o);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "rclone config create: region holds a control character");
  o.region = "us-east-1";
  // The length 7 counts the NUL inside. Without it the string would end at "se" and hold no
  // control character.
  o.secret_key = std::string("se\0cret", 7);
  e = CreateS3Remote(Background(), "tsy-acct-1", o);
  ASSERT_TRUE(e);
  // The value itself, maybe a secret, is not shown.
  EXPECT_EQ(e.message(), "rclone config create: secret_access_key holds a control character");
  // The same refusal for a token, a remote name and a name to delete, and for a name with a
  // leading dash.
  EXPECT_TRUE(CreateRemote(Background(), "tsy-acct-1", "{}\n[evil]", "d", "personal"));
  EXPECT_TRUE(CreateDriveRemote(Background(), "bad\nname", "{}", "", ""));
  EXPECT_TRUE(CreateRemote(Background(), "-x", "local", {}));
  EXPECT_TRUE(DeleteRemote(Background(), "tsy-acct-1\n"));
  // The refused calls must leave no trace, neither a listed remote nor any text in the
  // configuration file.
  EXPECT_TRUE(ListRemotes(Background())->empty());
  EXPECT_EQ(ConfigText().find("evil"), std::string::npos);
}

// Runs the same remote twice with AWS_CA_BUNDLE set: started directly, rclone must fail; through
// ListDirs, it must work.
TEST_F(RemotesTest, S3RemoteWorksWhateverAWS_CA_BUNDLESays) {
  // A stand-in for an S3 service on loopback that lists one bucket.
  httplib::Server s3;
  s3.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    R"(<ListAllMyBucketsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
                    R"(<Owner><ID>o</ID><DisplayName>o</DisplayName></Owner><Buckets>)"
                    R"(<Bucket><Name>photos</Name><CreationDate>2026-01-01T00:00:00.000Z</CreationDate></Bucket>)"
                    R"(</Buckets></ListAllMyBucketsResult>)",
                    "application/xml");
  });
  // Binding comes before the thread starts, so the port number is known and already held when the
  // endpoint is built from it.
  int port = s3.bind_to_any_port("127.0.0.1");
  std::thread th([&] { s3.listen_after_bind(); });
  while (!s3.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  S3Options o{"Minio", "AKIA", "secret", "us-east-1", "http://127.0.0.1:" + std::to_string(port)};
  ASSERT_FALSE(CreateS3Remote(Background(), "tsy-acct-1", o));
  // env_auth was sent as KEY=VALUE text, so it is stored as the string "false" and not as a
  // boolean.
  EXPECT_EQ(Dump()["tsy-acct-1"],
            (nlohmann::json{{"type", "s3"}, {"provider", "Minio"}, {"env_auth", "false"}, {"access_key_id", "AKIA"},
                            {"secret_access_key", "secret"}, {"region", "us-east-1"}, {"endpoint", o.endpoint}}));

  // rclone 1.60's S3 client fails on any custom CA bundle; ours never get one.
  ScopedEnv bundle("AWS_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt");
  process::Output direct;
  // Must fail: this shows that the variable does reach a plain run, without which the success of
  // ListDirs below would prove nothing.
  ASSERT_TRUE(process::Run(Background(), {*Path(), "lsjson", "tsy-acct-1:"}, &direct));
  EXPECT_NE(direct.output.find("LoadCustomCABundleError"), std::string::npos) << direct.output;
  auto buckets = ListDirs(Background(), "tsy-acct-1:");
  ASSERT_TRUE(buckets) << buckets.error().message();
  ASSERT_EQ(buckets->size(), 1u);
  EXPECT_EQ((*buckets)[0].name, "photos");
  // Stopping makes listen_after_bind return; join would wait forever before that.
  s3.stop();
  th.join();
}

// Feeds ListRemotes awkward output from a script, including a line on standard error that must not
// turn up as a name.
TEST_F(RemotesTest, OutputOfStandIns) {
  // listremotes: names trimmed, blank lines skipped, one trailing colon dropped.
  UseScript("case \"$1\" in listremotes) printf 'a:\\n\\n  b:  \\nc::\\n'; echo noise >&2;; esac\n");
  EXPECT_EQ(*ListRemotes(Background()), (std::vector<std::string>{"a", "b", "c:"}));
  EXPECT_TRUE(HasRemote(Background(), "b"));
  SetLocationsForTesting(std::nullopt);
}

TEST_F(RemotesTest, FailuresGiveRclonesOwnWords) {
  // The daemon answers as rclone; listremotes knows only "other".
  UseScript(
      "case \"$1 $2\" in\n"
      "  'config delete') echo 'Error: remote is locked'; exit 2;;\n"
      "  'listremotes ') echo other:;;\n"
      "  rcd*) exec '" RCLONE_STANDIN "' \"$@\";;\n"
      "esac\n");
  ScopedEnv calls_file("VELMORA_STANDIN_CALLS", dir_ / "calls");
  Error e = CreateRemote(Background(), "broken", "nosuch", {"k=v"});
  EXPECT_EQ(e.message(), "rclone config create: didn't find backend called \"nosuch\"");
  // rclone saying yes but keeping nothing is a failure too.
  e = CreateRemote(Background(), "gone", "local", {"a=b=c"});
  EXPECT_EQ(e.message(), "rclone config create: remote \"gone\" was not saved");
  // Refused before the daemon is called, so the record below holds two calls and not three.
  EXPECT_EQ(CreateRemote(Background(), "gone", "local", {"novalue"}).message(),
            "rclone config create: \"novalue\" has no value");
  EXPECT_EQ(DeleteRemote(Background(), "x").message(), "rclone config delete: exit status 2: Error: remote is locked");
  // The exact calls: the values as given, answered without questions.
  auto calls = files::ReadFile(dir_ / "calls");
  ASSERT_TRUE(calls);
  // The value "b=c" shows that only the first "=" of "a=b=c" separates key and value.
  EXPECT_EQ(*calls,
            "/config/create "
            R"({"name":"broken","type":"nosuch","parameters":{"k":"v"},"opt":{"nonInteractive":true}})"
            "\n/config/create "
            R"({"name":"gone","type":"local","parameters":{"a":"b=c"},"opt":{"nonInteractive":true}})"
            "\n");

  // No rclone at all.
  Locations none;
  // With no directories left to search, the lookup must fail even on a machine that has rclone
  // installed.
  none.system_dirs.clear();
  SetLocationsForTesting(none);
  // The message has no "rclone config create:" prefix, because this error is passed on unchanged.
  EXPECT_EQ(CreateRemote(Background(), "a", "local", {}).message(), "rclone is not installed (sudo apt install rclone)");
  EXPECT_TRUE(Is(DeleteRemote(Background(), "a"), ErrNotInstalled));
  EXPECT_TRUE(Is(ListRemotes(Background()).error(), ErrNotInstalled));
  // HasRemote has no way to report an error, so a failed listing reads as "no such remote".
  EXPECT_FALSE(HasRemote(Background(), "a"));
}

// Pins positions as well as values, so reordering the presets breaks this test. Amazon S3, at
// index 0, is the only one that needs no endpoint.
TEST(S3Providers, Table) {
  const auto& p = S3Providers();
  ASSERT_EQ(p.size(), 7u);
  EXPECT_EQ(p[0].name, "Amazon S3");
  EXPECT_EQ(p[0].value, "AWS");
  EXPECT_FALSE(p[0].needs_endpoint);
  EXPECT_EQ(p[2].name, "Backblaze B2");
  EXPECT_EQ(p[2].value, "Other");
  EXPECT_EQ(p[5].value, "Minio");
  for (size_t i = 1; i < p.size(); i++) EXPECT_TRUE(p[i].needs_endpoint) << p[i].name;
}
