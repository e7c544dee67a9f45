// The version grammar, the feed, the download and the marker, against a
// loopback web site.
#include <httplib.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/testing/temp_dir.h"
#include "config/config.h"
#include "net/http.h"
#include "net/testing/tls_server.h"
#include "update/bundle.h"
#include "update/download.h"
#include "update/feed.h"
#include "update/marker.h"
#include "update/version.h"

namespace velmora::update {
namespace {

// Missing parts count as 0, one leading "v" and outer spaces are dropped, and text from the first
// "-", "+" or inner space on is ignored. So "-1.2" fails because nothing is left before the dash,
// "1.2." because its last part is empty, and the long run of nines because it would overflow.
TEST(Version, Grammar) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  };
  const Case cases[] = {
      {"1.2.3", Version{1, 2, 3}},     {" v1.10.0 ", Version{1, 10, 0}}, {"1.2", Version{1, 2, 0}},
      {"7", Version{7, 0, 0}},         {"2.0.0-beta", Version{2, 0, 0}}, {"1.4.0+build.9", Version{1, 4, 0}},
      {"1.4 (nightly)", Version{1, 4, 0}}, {"", std::nullopt},        {"v", std::nullopt},
      {"1.2.3.4", std::nullopt},       {"1.x", std::nullopt},           {"1..2", std::nullopt},
      {"1.2.", std::nullopt},          {"-1.2", std::nullopt},          {"vv1.2", std::nullopt},
      {"99999999999999999999999.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVersion(c.text), c.want) << "\"" << c.text << "\"";
}

TEST(Version, NewerAndSame) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer, same;
  };
  const Case cases[] = {
      {"v1.10.0", "1.9.9", true, false},  // numbers, not text
      {"1.2", "1.2.0", false, true},
      {"2.0.0-beta", "1.9", true, false},
      {"1.2.3.4", "0.1", false, false},  // never newer
      {"1.2.3", "1.2.3.4", false, false},
      {"1.2.4", "1.2.3", true, false},
      {"1.3.0", "1.2.9", true, false},
      {"1.2.3", "1.2.4", false, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
    EXPECT_EQ(SameVersion(c.candidate, c.current), c.same) << c.candidate << " vs " << c.current;
  }
}

// The product's web site on loopback: the feed and downloads under /files/.
class Site : public ::testing::Test {
 protected:
  // Order matters here: the handlers are in place before the server listens, the port is bound
  // before the thread starts, and the address goes into the environment last because it contains
  // the port. Waiting for the server to run keeps a test from asking too early.
  void SetUp() override {
    srv_.set_write_timeout(1, 0);  // a reader that stops early frees the server soon
    srv_.Get("/download/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      // Kept for FeedRules, which checks the headers after all its fetches. The lock is needed
      // because handlers run on the server's threads while the test body runs on its own.
      feed_requests_.push_back({req.get_header_value("Cache-Control"), req.get_header_value("User-Agent")});
      res.status = feed_status_;
      res.set_content(feed_, "application/json");
    });
    srv_.Get(R"(/files/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      // Recorded before the file is looked up, so a 404 leaves its mark too. An agent_ that is
      // still empty therefore shows that nothing under /files/ was asked for.
      agent_ = req.get_header_value("User-Agent");
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/gzip");
    });
    // 100 MB, made as it is sent.
    srv_.Get("/endless.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      // The length is announced as 100 MiB up front, and the callback is then asked for block
      // after block, so the body is never held in memory as a whole.
      res.set_content_provider(size_t{100} << 20, "application/gzip",
                               [this](size_t, size_t length, httplib::DataSink& sink) {
                                 std::string block(std::min<size_t>(length, 64 * 1024), 'x');
                                 // A failed write means the client has gone. Returning false ends
                                 // the transfer, and the block that failed is not counted in
                                 // endless_sent_.
                                 if (!sink.write(block.data(), block.size())) return false;
                                 endless_sent_ += static_cast<int64_t>(block.size());
                                 return true;
                               });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The value ends in a slash while the addresses expected in SiteAddressFromTheEnvironment have
    // a single one, so the slash has to be dropped when they are put together.
    site_.emplace("VELMORA_UPDATE_SITE", Base() + "/");
  }
  // Stopping the server makes listen_after_bind return, which lets the join finish. Without the
  // join, destroying the still joinable thread would end the test program.
  void TearDown() override {
    srv_.stop();
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The body and status stay in force for all later requests until the next call. They change
  // together under the lock, so a request cannot see a new body with an old status.
  void SetFeed(std::string body, int status = 200) {
    std::lock_guard lk(mu_);
    feed_ = std::move(body);
    feed_status_ = status;
  }
  void SetFile(const std::string& name, std::string data) {
    std::lock_guard lk(mu_);
    files_[name] = std::move(data);
  }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  // Empty until SetUp has a port to put in the address. Tests that need another site put their own
  // ScopedEnv on top of it.
  std::optional<testutil::ScopedEnv> site_;
  // Guards feed_, feed_status_, files_, feed_requests_ and agent_, which the test and the server's
  // threads share. endless_sent_ is atomic instead, since it is counted from the content callback,
  // which takes no lock.
  std::mutex mu_;
  std::string feed_;
  int feed_status_ = 200;
  std::map<std::string, std::string> files_;
  std::vector<std::pair<std::string, std::string>> feed_requests_;
  std::string agent_;
  std::atomic<int64_t> endless_sent_{0};
  testutil::TempDir tmp_{"velmora-update-test-"};
};

TEST_F(Site, SiteAddressFromTheEnvironment) {
  EXPECT_EQ(FeedURL(), Base() + "/download/latest.json");
  EXPECT_EQ(DownloadPageURL(), Base() + "/#download");
  EXPECT_EQ(SiteHost(), "127.0.0.1");
  // Hides the fixture's address for the rest of the test, so the built-in default has to show
  // through.
  testutil::ScopedEnv unset("VELMORA_UPDATE_SITE", std::nullopt);
  EXPECT_EQ(FeedURL(), std::string(kDefaultSite) + "/download/latest.json");
}

// The expected error is compared as a prefix of the real one. A failing status is reported with
// the host's name and the body is ignored, while a body that arrives with 200 must be JSON and
// name a version that is not empty.
TEST_F(Site, FeedRules) {
  struct Case {
    std::string name, body;
    int status;
    std::string err;      // the error's text, or empty
    std::string version;  // the feed's version on success
  };
  // The last two cases sit on both sides of the 1 MiB limit. The JSON around the padding takes 26
  // bytes, so the first body is 1048576 + 26 bytes, loses its end and no longer parses, while the
  // second is 1048576 - 30 + 26 = 1048572 bytes and arrives whole.
  const Case cases[] = {
      {"plain", R"({"version":"1.4.0","date":"2026-03-05","url":"u","sha256":"AB","size":3,"extra":[1]})", 200, "",
       "1.4.0"},
      {"not found", "gone", 404, "127.0.0.1 answered 404 Not Found", ""},
      {"server error", "", 503, "127.0.0.1 answered 503 Service Unavailable", ""},
      {"not JSON", "<html>", 200, "latest.json: ", ""},
      {"no version", R"({"date":"x"})", 200, "latest.json has no version", ""},
      {"empty version", R"({"version":""})", 200, "latest.json has no version", ""},
      {"size of the wrong type", R"({"version":"1.0","size":"big"})", 200, "latest.json: ", ""},
      {"cut at 1 MiB", R"({"version":"1.0","pad":")" + std::string(1 << 20, 'x') + "\"}", 200, "latest.json: ", ""},
      {"just under 1 MiB", R"({"version":"1.0","pad":")" + std::string((1 << 20) - 30, 'x') + "\"}", 200, "",
       "1.0"},
  };
  for (const auto& c : cases) {
    SetFeed(c.body, c.status);
    auto got = Fetch(Context::Background());
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->version, c.version) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message().substr(0, c.err.size()), c.err) << c.name << ": " << got.error().message();
      // A prefix ending in a colon and a space is followed by the JSON decoder's own words. Their
      // wording is left open, but there must be some.
      if (HasSuffix(c.err, ": ")) {
        EXPECT_GT(got.error().message().size(), c.err.size()) << c.name;
      }
    }
  }
  std::lock_guard lk(mu_);
  // Without this the loop below would pass with no request recorded at all.
  ASSERT_FALSE(feed_requests_.empty());
  for (const auto& [cache, agent] : feed_requests_) {
    EXPECT_EQ(cache, "no-cache");
    EXPECT_EQ(agent, "Velmora-update");
  }
}

TEST_F(Site, FeedTransportErrorComesBackUnchanged) {
  // Relies on nothing listening on port 1 of the loopback address, so the connection is refused at
  // once.
  testutil::ScopedEnv dead("VELMORA_UPDATE_SITE", "http://127.0.0.1:1");
  auto got = Fetch(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(HasPrefix(got.error().message(), "Get \"http://127.0.0.1:1/download/latest.json\": "))
      << got.error().message();
}

// A Linux entry with an address wins over the top-level one, an empty address there falls back to
// the top level, and the mac entry is not used. The releases that are not newer name no size and
// still give no error, so the version is judged before the size.
TEST_F(Site, CheckChoosesTheDownload) {
  struct Case {
    std::string name, feed, current;
    std::optional<std::string> url;  // the chosen download, nullopt: none
  };
  const Case cases[] = {
      {"newer, top-level", R"({"version":"v1.10.0","url":"https://x/top.tar.gz","size":5})", "1.9.9", "https://x/top.tar.gz"},
      {"linux preferred", R"({"version":"2.0","url":"https://x/top","linux":{"url":"https://x/l.tar.gz","size":5}})", "1.0",
       "https://x/l.tar.gz"},
      {"linux without url", R"({"version":"2.0","url":"https://x/top","size":5,"linux":{"url":""}})", "1.0", "https://x/top"},
      {"mac is a disk image", R"({"version":"2.0","mac":{"url":"https://x/V.dmg"}})", "1.0", std::nullopt},
      {"mac ignored for top", R"({"version":"2.0","url":"https://x/t","size":5,"mac":{"url":"https://x/V.dmg"}})", "1.0",
       "https://x/t"},
      {"no address at all", R"({"version":"9.0"})", "1.0", std::nullopt},
      {"same version", R"({"version":"1.2","url":"https://x/t"})", "1.2.0", std::nullopt},
      {"older", R"({"version":"1.1","url":"https://x/t"})", "1.2.0", std::nullopt},
      {"four parts", R"({"version":"1.2.3.4","url":"https://x/t"})", "0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SetFeed(c.feed);
    auto got = Check(Context::Background(), c.current);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // There are two layers: the outer result says whether the feed could be read and accepted, the
    // inner optional whether it holds an update to offer.
    ASSERT_EQ(got->has_value(), c.url.has_value()) << c.name;
    if (c.url) {
      EXPECT_EQ((*got)->asset.url, *c.url) << c.name;
    }
  }
  // The checksum and size must come from the same entry as the address, here the Linux one, while
  // the date stays at the top level. The unknown "status" key must not upset decoding.
  SetFeed(R"({"version":"2.0","date":"2026-03-05","linux":{"url":"u","sha256":"ab","size":9,"status":"ok"}})");
  auto got = Check(Context::Background(), "1.0");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->version, "2.0");
  EXPECT_EQ((*got)->date, "2026-03-05");
  EXPECT_EQ((*got)->asset.sha256, "ab");
  EXPECT_EQ((*got)->asset.size, 9);

  SetFeed("nope", 500);
  EXPECT_FALSE(Check(Context::Background(), "1.0")) << "a feed error is an error, not 'up to date'";
}

std::string ToUpperForTest(std::string s) {
  // The cast to unsigned char comes first because toupper is undefined for negative values, which
  // a plain char can have.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// SHA-256 of "hello\n".
constexpr char kHelloSum[] = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

TEST_F(Site, DownloadChecks) {
  std::string big(3 * kChunk + 17, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  SetFile("hello.tar.gz", "hello\n");
  SetFile("big.tar.gz", big);
  std::string folder = tmp_ / "downloads/nested";
  struct Case {
    std::string name, file;
    std::string sha256;
    int64_t size;
    std::string err;  // empty: succeeds
    bool file_stays;
  };
  // The file has 6 bytes. With 7 expected the shortfall shows at the end of the body, with 5
  // expected the sixth byte is already too many, and both are reported as size errors although the
  // checksum is right. An empty checksum counts as a mismatch and does not switch the check off.
  const Case cases[] = {
      {"good", "hello.tar.gz", kHelloSum, 6, "", true},
      {"upper-case checksum", "hello.tar.gz", ToUpperForTest(kHelloSum), 6, "", true},
      {"shorter than the size", "hello.tar.gz", kHelloSum, 7, "download is 6 bytes, expected 7", false},
      {"longer than the size", "hello.tar.gz", kHelloSum, 5, "download is longer than the 5 bytes expected", false},
      {"wrong checksum", "hello.tar.gz", std::string(64, '0'), 6,
       "the download's checksum does not match latest.json; not installing it", false},
      {"no checksum", "hello.tar.gz", "", 6, "the download's checksum does not match latest.json; not installing it",
       false},
      {"not found", "missing.tar.gz", kHelloSum, 6, "download: 404 Not Found", false},
  };
  // The folder is removed before each round because Download refuses a name that already exists.
  // Download therefore has to make both levels of the path itself.
  for (const auto& c : cases) {
    (void)files::RemoveAll(folder);
    Release r{"2.0", "", {Base() + "/files/" + c.file, c.sha256, c.size}};
    auto got = Download(Context::Background(), r, folder, nullptr);
    std::string path = folder + "/" + c.file;
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, path);
      EXPECT_EQ(files::ReadFile(path).value_or(""), "hello\n") << c.name;
      // Uses lstat so that the mode is that of the file itself and not of something a link points
      // to.
      struct stat st{};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
    EXPECT_EQ(files::Exists(path), c.file_stays) << c.name << ": a failed download leaves nothing";
  }
  struct stat st{};
  // The folder seen here was made during the last case, the 404 one, since each round begins by
  // removing it. It has to be private even when no file arrives.
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::lock_guard lk(mu_);
  EXPECT_EQ(agent_, "Velmora-update");
}

// A size that is not positive, or past what an update may have, would leave
// the download without a bound: the release is refused before anything is
// asked of the server, whether it comes from the feed or is handed to Download.
TEST_F(Site, AReleaseWithoutAUsableSizeIsRefused) {
  // The size is kept as text because it is spliced into the feed's JSON and also converted for the
  // hand-made Release. The error text is shared: Check puts "update to 2.0: " in front of it,
  // Download returns it bare. The last size is one byte over the limit of 1073741824.
  struct Case {
    std::string size;
    std::string err;
  } cases[] = {
      {"0", "latest.json gives the download's size as 0 bytes; not downloading it"},
      {"-1", "latest.json gives the download's size as -1 bytes; not downloading it"},
      {"-9223372036854775808", "latest.json gives the download's size as -9223372036854775808 bytes; not downloading it"},
      {"1073741825",
       "latest.json gives the download's size as 1073741825 bytes, more than the 1073741824 an update may have; "
       "not downloading it"},
  };
  const std::string url = Base() + "/endless.tar.gz";
  for (const auto& c : cases) {
    SetFeed(R"({"version":"2.0","linux":{"url":")" + url + R"(","sha256":"ab","size":)" + c.size + "}}");
    auto checked = Check(Context::Background(), "1.0");
    ASSERT_FALSE(checked) << c.size << ": the release was offered";
    EXPECT_EQ(checked.error().message(), "update to 2.0: " + c.err);

    // Built by hand, so it has not passed through Check. Download has to apply the same size rule
    // on its own.
    Release r{"2.0", "", {url, kHelloSum, std::stoll(c.size)}};
    auto got = Download(Context::Background(), r, tmp_ / "dl", nullptr);
    ASSERT_FALSE(got) << c.size;
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_FALSE(files::Exists(tmp_ / "dl/endless.tar.gz"));
  }
  EXPECT_EQ(endless_sent_.load(), 0) << "nothing was downloaded";
  // A missing size counts as 0.
  SetFeed(R"({"version":"2.0","url":")" + url + R"(","sha256":"ab"})");
  auto checked = Check(Context::Background(), "1.0");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "update to 2.0: " + cases[0].err);
  // The largest size allowed is offered.
  SetFeed(R"({"version":"2.0","url":")" + url + R"(","sha256":"ab","size":1073741824})");
  // The limit itself is still allowed: 1073741824 is offered here, while 1073741825 was refused
  // above.
  checked = Check(Context::Background(), "1.0");
  ASSERT_TRUE(checked && *checked) << (checked ? "none" : checked.error().message());
}

// An update site on https: the feed and the archive never continue over
// plain http, and a feed that came over https cannot name a plain http archive.
TEST_F(Site, AnHttpsSiteNeverFallsBackToPlainHttp) {
  std::atomic<int> plain_feed{0};
  srv_.Get("/plain/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    plain_feed++;
    res.set_content(R"({"version":"9.0"})", "application/json");
  });
  // The archive really is on the plain site, with the right content and checksum. A client that
  // followed the redirect would succeed, and the assertions below would notice.
  SetFile("hello.tar.gz", "hello\n");
  net::testing::TlsServer tls;
  ASSERT_EQ(tls.Problem(), "");
  // While this is empty the TLS site redirects the feed to plain http; once it is filled the text
  // is served directly. It has its own mutex because the TLS server's handlers read it on other
  // threads.
  std::string feed;
  std::mutex feed_mu;
  tls.Server().Get("/download/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(feed_mu);
    if (feed.empty()) res.set_redirect(Base() + "/plain/latest.json", 302);
    else res.set_content(feed, "application/json");
  });
  tls.Server().Get("/hello.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello\n", "application/gzip");
  });
  tls.Server().Get("/moved.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(Base() + "/files/hello.tar.gz", 301);
  });
  tls.Start();
  // Replaces the plain address set by SetUp for this test. The refusals below depend on it: the
  // same kind of http address is accepted in the tests whose site is plain http.
  testutil::ScopedEnv site("VELMORA_UPDATE_SITE", tls.Url(""));

  auto fetched = Fetch(Context::Background());
  ASSERT_FALSE(fetched) << "the feed was taken from plain http";
  EXPECT_TRUE(Is(fetched.error(), net::ErrInsecureRedirect)) << fetched.error().message();
  EXPECT_EQ(plain_feed.load(), 0);

  auto feed_naming = [&](const std::string& url) {
    std::lock_guard lk(feed_mu);
    feed = R"({"version":"2.0","url":")" + url + R"(","sha256":")" + kHelloSum + R"(","size":6})";
  };
  feed_naming(Base() + "/files/hello.tar.gz");
  auto checked = Check(Context::Background(), "1.0");
  ASSERT_FALSE(checked) << "a plain http archive was offered";
  EXPECT_EQ(checked.error().message(),
            "update to 2.0: latest.json names a download over plain http; not downloading it");
  // Skips Check, to show that Download also compares the archive's address with the site's scheme.
  Release plain{"2.0", "", {Base() + "/files/hello.tar.gz", kHelloSum, 6}};
  auto got = Download(Context::Background(), plain, tmp_ / "dl", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "latest.json names a download over plain http; not downloading it");

  // The address named here is https, so Check has no reason to refuse it. The step down to http
  // shows only when Download meets the redirect.
  feed_naming(tls.Url("/moved.tar.gz"));
  checked = Check(Context::Background(), "1.0");
  ASSERT_TRUE(checked && *checked) << (checked ? "none" : checked.error().message());
  got = Download(Context::Background(), **checked, tmp_ / "dl", nullptr);
  ASSERT_FALSE(got) << "the archive was taken from plain http";
  EXPECT_TRUE(Is(got.error(), net::ErrInsecureRedirect)) << got.error().message();
  EXPECT_FALSE(files::Exists(tmp_ / "dl/moved.tar.gz"));
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(agent_, "") << "the plain http site was asked for the archive";
  }

  // The counterpart to the refusals: with the same TLS server and no redirect, the archive is
  // offered and downloaded. So the failures above do not come from the TLS connection itself.
  feed_naming(tls.Url("/hello.tar.gz"));
  checked = Check(Context::Background(), "1.0");
  ASSERT_TRUE(checked && *checked) << (checked ? "none" : checked.error().message());
  got = Download(Context::Background(), **checked, tmp_ / "dl", nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(files::ReadFile(*got).value_or(""), "hello\n");
}

// A body far longer than the feed's size is not read to its end: the server
// gets to send little more than the size before the client stops.
TEST_F(Site, DownloadStopsReadingPastTheSize) {
  Release r{"2.0", "", {Base() + "/endless.tar.gz", kHelloSum, 1000}};
  auto got = Download(Context::Background(), r, tmp_ / "dl", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "download is longer than the 1000 bytes expected");
  EXPECT_FALSE(files::Exists(tmp_ / "dl/endless.tar.gz"));
  // The server can hand over more than the client reads, because socket buffers take some of it
  // before the closed connection is noticed. 16 MiB leaves room for that and is still well below
  // the 100 MiB on offer.
  EXPECT_LT(endless_sent_.load(), int64_t{16} << 20) << "the body was read far past the size";
}

// The download folder is the user's alone; what is already in it is never
// written through or over.
TEST_F(Site, DownloadFolderIsPrivate) {
  SetFile("hello.tar.gz", "hello\n");
  Release r{"2.0", "", {Base() + "/files/hello.tar.gz", kHelloSum, 6}};

  // A folder of ours that others could enter is narrowed first.
  std::string loose = tmp_ / "loose";
  ASSERT_EQ(::mkdir(loose.c_str(), 0777), 0);
  // mkdir's mode is cut down by the umask, so the wide mode has to be set again explicitly.
  ASSERT_EQ(::chmod(loose.c_str(), 0777), 0);
  ASSERT_TRUE(Download(Context::Background(), r, loose, nullptr));
  struct stat st{};
  ASSERT_EQ(::stat(loose.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another user's folder, or a link to a folder, is refused.
  std::string theirs = tmp_ / "theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  // Giving a folder away takes root's rights, so the test stops here when run as an ordinary user.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto got = Download(Context::Background(), r, theirs, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), theirs + " is not a private folder: it belongs to user 65534");
  EXPECT_FALSE(files::Exists(theirs + "/hello.tar.gz"));
  std::string linked = tmp_ / "linked";
  // The link leads to the folder that was just accepted and narrowed, so being a link is the one
  // thing left to refuse it for.
  ASSERT_EQ(::symlink(loose.c_str(), linked.c_str()), 0);
  got = Download(Context::Background(), r, linked, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), linked + " is not a private folder: it is a link or not a folder");

  // A link planted under the download's name is left alone, and so is what
  // it points at; so is a file already there.
  std::string victim = tmp_ / "victim";
  ASSERT_FALSE(files::WriteFile(victim, "precious", 0600));
  std::string dl = tmp_ / "dl";
  // MkdirAll and WriteFile return an Error that tests true when something went wrong, hence
  // ASSERT_FALSE for success.
  ASSERT_FALSE(files::MkdirAll(dl, 0700));
  ASSERT_EQ(::symlink(victim.c_str(), (dl + "/hello.tar.gz").c_str()), 0);
  got = Download(Context::Background(), r, dl, nullptr);
  ASSERT_FALSE(got);
  // The name must be opened for creation only, so the link itself counts as an existing file and
  // is not followed to the victim.
  EXPECT_EQ(got.error().message(), "open " + dl + "/hello.tar.gz: File exists");
  EXPECT_EQ(files::ReadFile(victim).value_or(""), "precious");
  ASSERT_EQ(::lstat((dl + "/hello.tar.gz").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the planted link stays";
  // The first download still lies in this folder. The refusal must not remove it either: cleaning
  // up after a failure may touch only a file that the same call created.
  got = Download(Context::Background(), r, loose, nullptr);
  ASSERT_FALSE(got) << "a second download of the same name";
  EXPECT_EQ(files::ReadFile(loose + "/hello.tar.gz").value_or(""), "hello\n");
}

TEST_F(Site, DownloadStreamsInChunksWithProgress) {
  std::string big(3 * kChunk + 17, '\0');
  // i * 7 alone repeats every 256 bytes. Adding i / 1000 shifts the pattern along the way, so
  // chunks that were swapped or written twice would change the content.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 1000);
  SetFile("big.tar.gz", big);
  // The expected checksum, computed by the system's own tool.
  std::string data_path = tmp_ / "big";
  ASSERT_FALSE(files::WriteFile(data_path, big, 0644));
  process::Output out;
  ASSERT_FALSE(process::Run(Context::Background(), {"sha256sum", data_path}, &out));
  // sha256sum prints the 64 hex digits first and then the file's name, which is cut off here.
  std::string sum = out.output.substr(0, 64);

  std::vector<std::pair<int64_t, int64_t>> calls;
  Release r{"2.0", "", {Base() + "/files/big.tar.gz", sum, static_cast<int64_t>(big.size())}};
  auto got = Download(Context::Background(), r, tmp_ / "dl", [&](int64_t done, int64_t want) {
    calls.emplace_back(done, want);
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(files::ReadFile(*got).value_or(""), big);
  const int64_t c = kChunk, n = static_cast<int64_t>(big.size());
  // Progress comes once for each full chunk and once for the 17 bytes left over, with the running
  // total and the full size. There is no call at 0, and the last one has both numbers equal.
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{c, n}, {2 * c, n}, {3 * c, n}, {n, n}}));

}

TEST_F(Site, DownloadNames) {
  struct Case {
    const char* url;
    const char* name;
  };
  const Case cases[] = {
      {"https://x/a/V-1.tar.gz", "V-1.tar.gz"}, {"https://x/a/dir/", "dir"}, {"https://x/a//", "a"},
      {"", "."}, {"/", "/"}, {"V.tar.gz", "V.tar.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadName(c.url), c.name) << c.url;
  // The error speaks of the name and not of a connection, so the name is checked before the host
  // is contacted.
  for (const char* url : {"", "/", "https://x/..", "///"}) {
    Release r{"2.0", "", {url, kHelloSum, 6}};
    auto got = Download(Context::Background(), r, tmp_ / "dl", nullptr);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().message(), "the download has no file name") << url;
  }
}

TEST_F(Site, DownloadTransportErrorAndCancel) {
  Release r{"2.0", "", {"http://127.0.0.1:1/files/x.tar.gz", kHelloSum, 6}};
  auto got = Download(Context::Background(), r, tmp_ / "dl", nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(HasPrefix(got.error().message(), "Get \"http://127.0.0.1:1/files/x.tar.gz\": "))
      << got.error().message();

  SetFile("hello.tar.gz", "hello\n");
  // The context is cancelled before the call and the file is being served, so cancelling is the
  // one reason to fail. The error must still be recognisable as ErrCanceled.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  r.asset.url = Base() + "/files/hello.tar.gz";
  got = Download(ctx, r, tmp_ / "dl", nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().message();
}

// The marker beside a settings file in a temporary folder, and the outcome at
// a start, with the clock given.
class MarkerTest : public ::testing::Test {
 protected:
  // The settings folder does not exist yet, so WriteMarker has to make it. TZ is already set at
  // this point, because the members are built before SetUp runs, and tzset makes the C library
  // take it up.
  void SetUp() override {
    config::SetPath(tmp_ / "settings/config.json");
    ::tzset();
  }
  void TearDown() override {
    config::SetPath("");
    ::tzset();
  }
  // Dereferences the result without a check, so the text must be a valid RFC 3339 time.
  static SysTime At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }
  testutil::TempDir tmp_{"velmora-marker-test-"};
  testutil::ScopedEnv tz_{"TZ", "UTC"};
};

TEST_F(MarkerTest, WriteAndRead) {
  EXPECT_FALSE(ReadMarker());
  // The time is given at +01:00 and must be stored in UTC, so 14:07:09.5 becomes 13:07:09.5Z with
  // its fraction kept. This overload sets no checksum, address or failure, so the JSON below has
  // just three keys.
  ASSERT_FALSE(WriteMarker("1.3.0", "1.4.0", At("2026-03-05T14:07:09.5+01:00")));
  std::string path = tmp_ / "settings/update.json";
  EXPECT_EQ(files::ReadFile(path).value_or(""),
            R"({"target":"1.4.0","from":"1.3.0","started":"2026-03-05T13:07:09.5Z"})");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto m = ReadMarker();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->target, "1.4.0");
  EXPECT_EQ(m->from, "1.3.0");
  EXPECT_EQ(m->started, At("2026-03-05T13:07:09.5Z"));

  // Covers an empty file, broken JSON, an empty target, an array in place of an object and a
  // target of the wrong type. All of them read as no marker.
  for (const char* bad : {"", "{", R"({"target":"","from":"1","started":"2026-03-05T13:07:09Z"})", "[1]",
                          R"({"target":1})"}) {
    ASSERT_FALSE(files::WriteFile(path, bad, 0600));
    EXPECT_FALSE(ReadMarker()) << bad;
  }
  ClearMarker();
  EXPECT_FALSE(files::Exists(path));
  ClearMarker();  // a missing marker is fine
}

TEST_F(MarkerTest, OutcomeAtStart) {
  // One minute before midnight UTC, so the date in the message shows which clock is used: 30 s
  // later it is still 5 March, 3600 s later it is 00:59 on 6 March.
  const SysTime started = At("2026-03-05T23:59:00Z");
  struct Case {
    std::string name, current;
    int age_s;
    std::string message;
    bool succeeded, known, marker_stays;
  };
  // "1.4" counts as the target 1.4.0 because versions are compared as numbers, and the message
  // uses the marker's spelling. For another version the limit is inclusive: at 119 s nothing is
  // said and the marker stays, at 120 s the update is reported as failed.
  const Case cases[] = {
      {"took effect", "1.4", 30, "Updated to 1.4.0 on 5 Mar 2026.", true, true, false},
      {"took effect the next day", "1.4.0", 3600, "Updated to 1.4.0 on 6 Mar 2026.", true, true, false},
      {"still under way", "1.3.0", 30, "", false, false, true},
      {"just under two minutes", "1.3.0", 119, "", false, false, true},
      {"failed after 120 s", "1.3.0", 120,
       "The update to 1.4.0 did not complete; this is still 1.3.0. Try again from Settings.", false, true, false},
      {"failed, 3 minutes", "1.3.0", 180,
       "The update to 1.4.0 did not complete; this is still 1.3.0. Try again from Settings.", false, true, false},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(WriteMarker("1.3.0", "1.4.0", started));
    auto got = Outcome(c.current, started + std::chrono::seconds(c.age_s));
    EXPECT_EQ(got.message, c.message) << c.name;
    EXPECT_EQ(got.succeeded, c.succeeded) << c.name;
    EXPECT_EQ(got.known, c.known) << c.name;
    EXPECT_EQ(ReadMarker().has_value(), c.marker_stays) << c.name;
    // Removes the marker that the cases still under way leave behind. The check after the loop
    // depends on there being none.
    ClearMarker();
  }
  auto none = Outcome("1.3.0", started);
  EXPECT_EQ(none.message, "");
  EXPECT_FALSE(none.known);
}

TEST(Bundle, PathsAndVersion) {
  EXPECT_EQ(BundlePath(), "") << "the test program is a bare binary";
  EXPECT_FALSE(CanApply());

  EXPECT_EQ(PlistString("<dict>\n\t<key>CFBundleShortVersionString</key>\n\t<string> 1.4.0 </string>\n</dict>",
                        "CFBundleShortVersionString"),
            "1.4.0");
  EXPECT_EQ(PlistString("<key>CFBundleVersion</key><string>9</string>", "CFBundleShortVersionString"), "");
  // The value must be a string element directly after the key. An integer there gives an empty
  // result, as a missing key does.
  EXPECT_EQ(PlistString("<key>CFBundleShortVersionString</key><integer>1</integer>", "CFBundleShortVersionString"),
            "");
  testutil::TempDir tmp;
  // A bundle that does not exist gives an empty version and no error.
  EXPECT_EQ(CurrentVersion(tmp / "None.app"), "");
}

}  // namespace
}  // namespace velmora::update
