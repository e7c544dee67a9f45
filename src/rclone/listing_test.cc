/*
 * Exercises ListDirs, Stat and CheckRemote from the outside, through results and error texts. The
 * first tests use an alias remote over a small local folder tree, so real listings need no
 * network. One test puts a shell script in rclone's place to force outputs and exit codes that are
 * hard to get otherwise. The last one points S3 remotes at loopback endpoints that refuse, stay
 * silent or are closed, and measures how long the check takes.
 */
#include "rclone/listing.h"

#include "net/socket.h"
#include "rclone/remotes.h"
#include "rclone/testing/rclone_test.h"

using namespace velmora;
using namespace velmora::rclone;
using namespace velmora::rclone::testing;

namespace {

class ListingTest : public RcloneTest {
 protected:
  // Builds the tree before the alias remote "loc" that points at it, so "loc:c" means the folder c
  // under root_. The file holds five bytes, the size that the Stat test expects.
  void SetUp() override {
    root_ = dir_ / "tree";
    for (const char* d : {"b", "A", "c", "c/inner", "empty"}) std::filesystem::create_directories(root_ + "/" + d);
    ASSERT_FALSE(files::WriteFile(root_ + "/file.txt", "12345", 0644));
    ASSERT_FALSE(CreateRemote(Context::Background(), "loc", "alias", {"remote=" + root_}));
  }
  std::string root_;
};

}  // namespace

// The expected names leave out file.txt, since only folders are asked for, and c/inner, since a
// listing goes one level deep.
TEST_F(ListingTest, FoldersSortedWithoutCase) {
  auto got = ListDirs(Context::Background(), "loc:");
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> names;
  for (const auto& e : *got) {
    names.push_back(e.name);
    EXPECT_TRUE(e.is_dir);
    EXPECT_EQ(e.path, e.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c", "empty"}));

  auto inner = ListDirs(Context::Background(), "loc:c");
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->size(), 1u);
  // Paths are relative to the folder listed, so this is "inner" and not "c/inner".
  EXPECT_EQ((*inner)[0].path, "inner");

  // An empty folder is a success with no entries, not an error.
  auto none = ListDirs(Context::Background(), "loc:empty");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

// Stat takes files as well as folders; is_dir tells them apart.
TEST_F(ListingTest, StatOfFolderAndFile) {
  auto dir = Stat(Context::Background(), "loc:c");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(dir->is_dir);
  auto file = Stat(Context::Background(), "loc:file.txt");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_FALSE(file->is_dir);
  EXPECT_EQ(file->size, 5);
  EXPECT_EQ(file->name, "file.txt");
}

TEST_F(ListingTest, Failures) {
  auto missing = ListDirs(Context::Background(), "loc:nope");
  ASSERT_FALSE(missing);
  // rfind with position 0 matches only at the start, so this checks the prefix.
  EXPECT_EQ(missing.error().message().rfind("rclone: ", 0), 0u);
  EXPECT_NE(missing.error().message().find("directory not found"), std::string::npos) << missing.error().message();

  auto unknown = ListDirs(Context::Background(), "nosuchremote:x");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("didn't find section in config file"), std::string::npos)
      << unknown.error().message();

  auto stat_missing = Stat(Context::Background(), "loc:nope");
  ASSERT_FALSE(stat_missing);
  EXPECT_NE(stat_missing.error().message().find("not found"), std::string::npos) << stat_missing.error().message();

  // Paths that would change rclone's command are refused before it runs.
  EXPECT_EQ(ListDirs(Context::Background(), "loc:a\nb").error().message(),
            "rclone: invalid remote path \"loc:a\\nb\": holds a control character");
  EXPECT_EQ(ListDirs(Context::Background(), "--config=/etc/passwd").error().message(),
            "rclone: invalid remote path \"--config=/etc/passwd\": begins with \"-\"");
  // Stat makes the same path check as ListDirs, so a leading "-" is refused here too.
  EXPECT_FALSE(Stat(Context::Background(), "-x"));
}

TEST_F(ListingTest, StandInOutput) {
  // The script picks its answer by a word in the arguments, which the remote path supplies. The
  // default branch records its arguments beside the script, to be compared below. `exec` lets
  // sleep take the shell's place, so that ending the child ends the sleep as well.
  UseScript(
      "case \"$*\" in\n"
      "  *garbage*) echo '[{\"Path\":'; ;;\n"
      "  *quota*) echo 'googleapi: Error 403: Quota exceeded' >&2; exit 3;;\n"
      "  *silent*) exit 4;;\n"
      "  *slow*) exec sleep 30;;\n"
      "  *) echo \"$@\" > \"$0.args\"; echo '[{\"Path\":\"x\",\"Name\":\"x\",\"Size\":-1,\"IsDir\":true,\"ID\":\"i\"}]';;\n"
      "esac\n");
  auto ok = ListDirs(Context::Background(), "r:folder one");
  ASSERT_TRUE(ok) << ok.error().message();
  // A size of -1 is passed through unchanged, and the extra "ID" key in the row does no harm.
  EXPECT_EQ((*ok)[0].size, -1);
  EXPECT_EQ(*files::ReadFile(dir_ / "bin/rclone.args"),
            "lsjson --dirs-only --no-mimetype --no-modtime r:folder one\n");
  // The script exits with 0 here, so the run counts as good and the cut-off JSON fails in the
  // parser; hence the "rclone lsjson: " prefix.
  EXPECT_EQ(ListDirs(Context::Background(), "r:garbage").error().message().rfind("rclone lsjson: ", 0), 0u);
  // A non-zero exit with text on standard error goes through Explain, which replaces Google's
  // wording with advice.
  EXPECT_EQ(ListDirs(Context::Background(), "r:quota").error().message(),
            "rclone: Google's API quota is used up right now (the shared sign-in key is rate limited); it clears "
            "within a minute. Your own Google client ID avoids this: sign in again to set one");
  // Nothing on standard error: the run's own error.
  EXPECT_EQ(ListDirs(Context::Background(), "r:silent").error().message(), "rclone: exit status 4");
  // The caller's end ends the listing and is told apart.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  // The caller's 200 ms run out long before the 60 s limit, so the parent's error is wrapped and
  // Is can still find it.
  auto slow = ListDirs(ctx, "r:slow");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(Is(slow.error(), ErrDeadlineExceeded)) << slow.error().message();
}

// A remote that cannot serve a drive is refused by the check within seconds,
// in rclone's words: the S3 stand-in refuses the keys or lacks the bucket, or
// the endpoint accepts connections and never answers, or nothing listens.
TEST_F(ListingTest, CheckRefusesBrokenRemotesWithinSeconds) {
  using namespace std::chrono_literals;
  // Makes a handler that answers with an S3 error document. It keeps only the pointer to `code`,
  // which is fine for the string literals passed here.
  auto s3_error = [](int status, const char* code) {
    return [status, code](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>{}</Code>)"
                                  R"(<Message>{}</Message></Error>)",
                                  code, code),
                      "application/xml");
    };
  };
  httplib::Server s3;
  s3.Get("/wrongkeys", s3_error(403, "InvalidAccessKeyId"));
  s3.Get("/missing", s3_error(404, "NoSuchBucket"));
  // A bucket that exists and is empty: a valid listing with no keys, which the check must accept.
  s3.Get("/photos", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>photos</Name>)"
                    "<Prefix>" + req.get_param_value("prefix") +
                        "</Prefix><KeyCount>0</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>"
                        "</ListBucketResult>",
                    "application/xml");
  });
  // The port is bound before the thread starts, so its number is known for the endpoint below.
  int port = s3.bind_to_any_port("127.0.0.1");
  std::thread th([&] { s3.listen_after_bind(); });
  while (!s3.is_running()) std::this_thread::sleep_for(1ms);
  // Accepts connections (the kernel's backlog) and never answers.
  auto silent = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(silent);
  // Only a port number is picked and nothing listens on it, so connections to it are refused.
  auto closed = net::FreePort();
  ASSERT_TRUE(closed);

  auto endpoint = [](int p) { return "http://127.0.0.1:" + std::to_string(p); };
  ASSERT_FALSE(CreateS3Remote(Context::Background(), "s3", S3Options{"Minio", "AKIA", "secret", "us-east-1", endpoint(port)}));
  ASSERT_FALSE(CreateS3Remote(Context::Background(), "silent", S3Options{"Minio", "AKIA", "secret", "us-east-1",
                                                                endpoint(net::LocalPort(silent->get()))}));
  ASSERT_FALSE(CreateS3Remote(Context::Background(), "closed",
                              S3Options{"Minio", "AKIA", "secret", "us-east-1", endpoint(*closed)}));
  // For the silent endpoint just the prefix is expected: rclone's own 5 s timeout or the check's
  // 10 s limit may end it, and both messages begin with "rclone: ".
  struct Case {
    const char* what;
    const char* remote;
    const char* says;  // in rclone's words
  } cases[] = {
      {"wrong keys", "s3:wrongkeys", "status code: 403"},
      {"missing bucket", "s3:missing", "directory not found"},
      {"endpoint that does not answer", "silent:photos", "rclone: "},
      {"endpoint that refuses", "closed:photos", "connection refused"},
  };
  for (const auto& c : cases) {
    auto began = Clock::now();
    Error e = CheckRemote(Context::Background(), c.remote);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    // An Error is true when it holds a failure, so each of these remotes must be refused.
    EXPECT_TRUE(e) << c.what;
    EXPECT_NE(e.message().find(c.says), std::string::npos) << c.what << ": " << e.message();
    // The check's 10 s limit plus a second for starting and ending the child.
    EXPECT_LT(took, 11s) << c.what;
    std::fprintf(stderr, "%s: a clear error after %.1f s: %s\n", c.what, took.count() / 1000.0, e.message().c_str());
  }
  // The counterpart: remotes that work pass the same check, so the refusals above are not just
  // limits that are too tight.
  EXPECT_FALSE(CheckRemote(Context::Background(), "s3:photos"));
  EXPECT_FALSE(CheckRemote(Context::Background(), "loc:c"));
  // Stop comes first, because the thread stays in listen_after_bind until then and join would wait
  // for it.
  s3.stop();
  th.join();
}
