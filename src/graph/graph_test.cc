/*
 * Runs the Graph client and its helpers against an HTTP server held by the test fixture, and
 * checks both what was sent and what came back. The usual path is to inject a fault or pick a
 * sample folder, make one client call, then read the decoded records or error and the server's
 * request log. The log and the injected faults are shared state within a test, so the log is
 * cleared before a step that counts requests, and a fault's count must match the requests that
 * will hit it. Retry waits, record shapes, names and path escaping are also tested from plain
 * tables without a server.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "base/timefmt.h"
#include "graph/client.h"
#include "graph/testing/fake_graph.h"

using namespace velmora;
using namespace std::chrono_literals;
using graph::testing::Download;
using graph::testing::FakeGraph;
using graph::testing::Fault;

namespace {

// The field list of item requests, compared character by character in the expected targets, so a
// field added, dropped or reordered in the client must be changed here too.
const char* const kSelect = "$select=id,name,size,eTag,lastModifiedDateTime,webUrl,file,folder,content.downloadUrl";

// GoogleTest builds a new fixture for each test, so faults, tokens and log entries left by one
// test cannot reach the next.
class GraphTest : public ::testing::Test {
 protected:
  // The client can be made only here because its base address comes from the running server. The
  // sample drive must be loaded first, as the tests rely on its names, order and counts.
  void SetUp() override {
    fake_.AddSampleDrive();
    client_ = graph::New(FakeGraph::kToken, fake_.BaseURL());
  }
  // The single request the call made, checked for the token headers.
  std::string OnlyTarget() {
    // A wrong number of requests fails the test but does not stop it, so the empty log needs its
    // own return before log[0] is read. With several requests the first target is returned.
    auto log = fake_.Requests();
    EXPECT_EQ(log.size(), 1u);
    if (log.empty()) return "";
    EXPECT_EQ(log[0].Header("authorization"), std::string("Bearer ") + FakeGraph::kToken);
    EXPECT_EQ(log[0].Header("accept"), "application/json");
    return log[0].target;
  }
  // Declared before the client, so it is destroyed after it and the server outlives its user.
  FakeGraph fake_;
  graph::Client client_;
  // Has no deadline of its own; tests that need a limit or a cancellation derive a context from
  // it.
  Context bg_ = Context::Background();
};


}  // namespace

// Pins the exact path and query of the calls in the table. Comparing the raw target, not a decoded
// one, makes a change in escaping visible.
TEST_F(GraphTest, RequestForms) {
  // The "!" of the drive id is expected as %21.
  const std::string drive = "/v1.0/drives/b%21Fake-Drive_01";
  struct Case {
    const char* what;
    // Takes the client as an argument and returns a plain Error, so calls with different result
    // types fit in one table.
    std::function<Error(const graph::Client&)> call;
    std::string target;
  };
  // Reduces a Result of whatever type to its error; a success becomes an empty Error, which tests
  // as false.
  auto ok = [](auto r) { return r ? Error() : r.error(); };
  // The escapes differ by place. In a path a space is %20 and "+" stays, so "a#b%c+d e.txt"
  // becomes "a%23b%25c+d%20e.txt"; in the search query a space is "+".
  std::vector<Case> cases = {
      {"Me", [&](auto& c) { return ok(c.Me(bg_)); }, "/v1.0/me?$select=id,displayName,userPrincipalName,mail"},
      {"MyDrive", [&](auto& c) { return ok(c.MyDrive(bg_)); }, "/v1.0/me/drive?$select=id,name,driveType,webUrl,owner,quota"},
      {"GetDrive", [&](auto& c) { return ok(c.GetDrive(bg_, FakeGraph::kDriveID)); },
       drive + "?$select=id,name,driveType,webUrl,owner,quota"},
      {"SearchSites empty",
       [&](auto& c) {
         // A query of nothing but white space is sent as "*" (%2A).
         std::vector<graph::Site> s;
         return c.SearchSites(bg_, "  \t", &s);
       },
       "/v1.0/sites?search=%2A&$select=id,displayName,name,webUrl&$top=100"},
      {"SearchSites untrimmed",
       [&](auto& c) {
         // A query with some text keeps its outer spaces, each sent as "+". The "&" must become
         // %26, or it would end the search value and start another parameter.
         std::vector<graph::Site> s;
         return c.SearchSites(bg_, " team a&b ", &s);
       },
       "/v1.0/sites?search=+team+a%26b+&$select=id,displayName,name,webUrl&$top=100"},
      {"SiteDrives",
       [&](auto& c) {
         // The comma inside a site id is escaped as %2C, so the id stays one piece.
         std::vector<graph::Drive> d;
         return c.SiteDrives(bg_, "contoso.example,site-1", &d);
       },
       "/v1.0/sites/contoso.example%2Csite-1/drives?$select=id,name,driveType,webUrl"},
      {"ListChildren root",
       [&](auto& c) {
         // The root has its own address without the colon form that paths use.
         std::vector<graph::Item> items;
         return c.ListChildren(bg_, FakeGraph::kDriveID, "", &items);
       },
       drive + "/root/children?" + kSelect + "&$top=200"},
      {"ListChildren slash",
       [&](auto& c) {
         std::vector<graph::Item> items;
         return c.ListChildren(bg_, FakeGraph::kDriveID, "/", &items);
       },
       drive + "/root/children?" + kSelect + "&$top=200"},
      {"ListChildren path",
       [&](auto& c) {
         // The outer slashes are dropped and the inner one kept: "/a b/c/" is addressed as
         // "root:/a%20b/c:".
         std::vector<graph::Item> items;
         (void)c.ListChildren(bg_, FakeGraph::kDriveID, "/a b/c/", &items);  // not there: only the address counts
         return Error();
       },
       drive + "/root:/a%20b/c:/children?" + kSelect + "&$top=200"},
      {"ListChildren folder named root",
       [&](auto& c) {
         // A last piece that happens to be called "root" must still get the colon form, not the
         // shorter address of the drive's root.
         std::vector<graph::Item> items;
         (void)c.ListChildren(bg_, FakeGraph::kDriveID, "x/root", &items);
         return Error();
       },
       drive + "/root:/x/root:/children?" + kSelect + "&$top=200"},
      {"GetItem root", [&](auto& c) { return ok(c.GetItem(bg_, FakeGraph::kDriveID, "")); },
       drive + "/root?" + kSelect},
      {"GetItem escaped", [&](auto& c) { return ok(c.GetItem(bg_, FakeGraph::kDriveID, "Documents/a#b%c+d e.txt")); },
       drive + "/root:/Documents/a%23b%25c+d%20e.txt?" + kSelect},
      {"GetItemByID", [&](auto& c) { return ok(c.GetItemByID(bg_, FakeGraph::kDriveID, fake_.IDOf("Documents"))); },
       drive + "/items/" + net::PathEscape(fake_.IDOf("Documents")) + "?" + kSelect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // OnlyTarget expects exactly one entry, so the previous case's request has to go first.
    fake_.ClearLog();
    Error e = c.call(client_);
    EXPECT_FALSE(e) << e.message();
    EXPECT_EQ(OnlyTarget(), c.target);
  }
}

TEST_F(GraphTest, IdentifiersStayOneSegment) {
  // An id with "/", "?" or "#" cannot leave its segment.
  ASSERT_FALSE(client_.GetDrive(bg_, "../me"));
  // The slash is sent as %2F, so "../me" stays a single, unknown drive id below /drives/ and the
  // call fails with the server's answer.
  EXPECT_EQ(OnlyTarget(), "/v1.0/drives/..%2Fme?$select=id,name,driveType,webUrl,owner,quota");
  fake_.ClearLog();
  ASSERT_FALSE(client_.GetItemByID(bg_, FakeGraph::kDriveID, "x?y#z/../../me"));
  // Here "?" becomes %3F, "#" %23 and "/" %2F. The dots stay as they are, because they are only
  // part of a longer segment.
  EXPECT_EQ(OnlyTarget(), std::string("/v1.0/drives/b%21Fake-Drive_01/items/x%3Fy%23z%2F..%2F..%2Fme?") + kSelect);
  // Ids that are dot segments or empty name no item at all: refused without a request.
  fake_.ClearLog();
  // Escaping cannot help with these three: they hold no character that it would change, or no
  // character at all.
  for (const char* bad : {"", ".", ".."}) {
    auto d = client_.GetDrive(bg_, bad);
    ASSERT_FALSE(d);
    EXPECT_TRUE(Is(d.error(), ErrInvalid)) << d.error().message();
    auto it = client_.GetItemByID(bg_, FakeGraph::kDriveID, bad);
    ASSERT_FALSE(it);
    EXPECT_TRUE(Is(it.error(), ErrInvalid));
  }
  // Shows that the refusals came before anything was sent, not from the server.
  EXPECT_TRUE(fake_.Requests().empty());
  // Dot pieces of a drive path are names, never steps up the URL.
  EXPECT_EQ(graph::EscapePath("a/../b/./c"), "a/%2E%2E/b/%2E/c");
}

// The indexes below follow the order of the sample folder, so adding or moving a sample file means
// changing them.
TEST_F(GraphTest, ItemsDecoded) {
  std::vector<graph::Item> items;
  // Mind the two meanings of ASSERT_FALSE in these tests: on an Error, as here, it demands
  // success; on a Result it demands failure.
  ASSERT_FALSE(client_.ListChildren(bg_, FakeGraph::kDriveID, "Documents", &items));
  ASSERT_EQ(items.size(), 6u);
  const auto& report = items[0];
  EXPECT_EQ(report.name, "Report 2024.docx");
  EXPECT_EQ(report.size, 12345);
  EXPECT_FALSE(report.IsDir());
  // Stops the test if the file facet is missing, since the next check dereferences it.
  ASSERT_TRUE(report.file);
  EXPECT_EQ(report.file->mime_type, "application/octet-stream");
  EXPECT_EQ(report.download_url, fake_.Origin() + "/dl/" + net::EscapePathSegment(report.id) + "?sig=s3cr3t");
  // 2024-03-01T10:20:30.1234567+02:00 is 08:20:30.1234567 UTC.
  auto want = ParseRFC3339("2024-03-01T08:20:30.1234567Z");
  ASSERT_TRUE(want);
  EXPECT_EQ(report.last_modified, *want);
  // Checks the instant against a plain number too, so that it does not rest on ParseRFC3339 alone:
  // midnight is 1709251200, and 08:20:30 adds 30030 seconds.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(want->time_since_epoch()).count(), 1709281230);
  // Seven decimals are steps of 100 ns, so .1234567 is 123456700 ns; rounding to micro- or
  // milliseconds would fail here.
  EXPECT_EQ((want->time_since_epoch() % std::chrono::seconds(1)), std::chrono::nanoseconds(123456700));
  EXPECT_EQ(items[1].name, "a#b%c+d e.txt");
  // The name arrives as "e" plus a combining accent and must not be composed while decoding; NFC
  // is a separate step for callers.
  EXPECT_EQ(items[2].name, "Cafe\xCC\x81.txt");  // as Graph sent it
  EXPECT_TRUE(items[3].IsDir());                  // "folder": {}
  // A folder facet without a child count reads as zero.
  EXPECT_EQ(items[3].folder->child_count, 0);
  EXPECT_TRUE(items[3].download_url.empty());
  // A null facet counts as absent, unlike the empty object above, which marks a folder.
  EXPECT_FALSE(items[5].IsDir());  // "folder": null
  EXPECT_EQ(items[5].name, "null-folder.txt");

  std::vector<graph::Item> root;
  ASSERT_FALSE(client_.ListChildren(bg_, FakeGraph::kDriveID, "", &root));
  ASSERT_EQ(root.size(), 3u);
  EXPECT_TRUE(root[0].IsDir());
  EXPECT_EQ(root[0].folder->child_count, 6);

  auto drive = client_.GetDrive(bg_, FakeGraph::kDriveID);
  ASSERT_TRUE(drive) << drive.error().message();
  EXPECT_EQ(drive->owner.user.display_name, "Ada Lovelace");
  EXPECT_EQ(drive->quota.total, FakeGraph::kQuotaTotal);
  // The quota figures must agree with each other: what remains is the total less what is used.
  EXPECT_EQ(drive->quota.remaining, FakeGraph::kQuotaTotal - FakeGraph::kQuotaUsed);
}

// A reply of the wrong shape says which part of it was wrong.
TEST(GraphRecords, WrongShapesNameWhatWasWrong) {
  struct Case {
    const char* json;
    bool drive;  // decoded as a drive, else as an item
    const char* want;
  };
  // A facet or record of the wrong type is named in words, while a wrongly typed time field has
  // its own form of message with the field's name.
  const Case cases[] = {
      {"[1]", false, "json: the item in the reply is of type array, not an object"},
      {R"({"file": "x"})", false, "json: the item's file facet in the reply is of type string, not an object"},
      {R"({"folder": 3})", false, "json: the item's folder facet in the reply is of type number, not an object"},
      {R"({"lastModifiedDateTime": 5})", false,
       "json: cannot unmarshal number into field lastModifiedDateTime of type time"},
      {R"("drive")", true, "json: the drive in the reply is of type string, not an object"},
      {R"({"owner": {"user": []}})", true, "json: the drive owner's user in the reply is of type array, not an object"},
      {R"({"quota": true})", true, "json: the drive's quota in the reply is of type boolean, not an object"},
  };
  for (const Case& c : cases) {
    auto v = nlohmann::json::parse(c.json);
    Error e = c.drive ? graph::DecodeDrive(v).error() : graph::DecodeItem(v).error();
    EXPECT_EQ(e.message(), c.want) << c.json;
  }
}

// Covers a listing that spans several pages, then one that breaks off on its second page.
TEST_F(GraphTest, PagingFollowsAbsoluteLinks) {
  std::vector<graph::Item> items;
  ASSERT_FALSE(client_.ListChildren(bg_, FakeGraph::kDriveID, "Paged", &items));
  ASSERT_EQ(items.size(), 450u);
  // Order must hold across page borders. ASSERT stops at the first wrong name rather than
  // reporting hundreds of them.
  for (int i = 0; i < 450; i++) ASSERT_EQ(items[i].name, "file " + std::to_string(i) + ".txt");
  auto log = fake_.Requests();
  // At 200 items a page, 450 items take three requests of 200, 200 and 50, so the links skip 200
  // and then 400.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[1].target.find("$skiptoken=200"), std::string::npos);
  EXPECT_NE(log[2].target.find("$skiptoken=400"), std::string::npos);
  for (const auto& r : log) EXPECT_EQ(r.Header("authorization"), std::string("Bearer ") + FakeGraph::kToken);

  // The second page fails: the first page and the error; Folders gives only the error.
  fake_.Inject({.match = "$skiptoken=200", .times = 2, .status = 500, .body = FakeGraph::ErrorBody("generalException", "boom")});
  // Emptied so that the count below belongs to this call alone. The fault was set for two uses:
  // one for ListChildren and one for Folders, each of which fails on its second page without a
  // retry.
  items.clear();
  Error e = client_.ListChildren(bg_, FakeGraph::kDriveID, "Paged", &items);
  EXPECT_EQ(e.message(), "graph: 500 generalException: boom");
  EXPECT_EQ(items.size(), 200u);
  std::vector<graph::Item> folders;
  EXPECT_TRUE(client_.Folders(bg_, FakeGraph::kDriveID, "Paged", &folders));
  EXPECT_TRUE(folders.empty());

  folders.clear();
  ASSERT_FALSE(client_.Folders(bg_, FakeGraph::kDriveID, "", &folders));
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[1].name, "Media");
}

// The origins tried differ in host name, port or scheme. "localhost" may well lead to the same
// machine, but it is still another host as far as the link is concerned.
TEST_F(GraphTest, ForeignNextLinkRefused) {
  // Links to another host or port would carry the token away: not followed.
  for (std::string origin : {"http://localhost:" + std::to_string(fake_.Port()), std::string("http://127.0.0.1:1"),
                             "https://127.0.0.1:" + std::to_string(fake_.Port())}) {
    SCOPED_TRACE(origin);
    fake_.SetNextLinkOrigin(origin);
    fake_.ClearLog();
    std::vector<graph::Item> items;
    Error e = client_.ListChildren(bg_, FakeGraph::kDriveID, "Paged", &items);
    ASSERT_TRUE(e);
    EXPECT_TRUE(HasPrefix(e.message(), "graph: next page link \"" + origin + "/v1.0/drives/")) << e.message();
    // The first page was good and is kept; the single logged request shows that the refused link
    // was not fetched.
    EXPECT_EQ(items.size(), 200u);
    EXPECT_EQ(fake_.Requests().size(), 1u);
  }
}

TEST_F(GraphTest, Throttling) {
  // Retried after the server's wait; a zero wait retries at once.
  fake_.Inject({.match = "/me?", .times = 2, .status = 429, .body = "", .headers = {{"Retry-After", "0"}}});
  // Two throttled replies and then a good one make three requests; the zero waits keep this step
  // fast.
  auto me = client_.Me(bg_);
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->Email(), "ada@contoso.example");
  EXPECT_EQ(fake_.Requests().size(), 3u);

  // Three throttled replies: given up after the third wait.
  fake_.ClearLog();
  // A 503 counts as throttling just as a 429 does, and its plain text body plays no part in the
  // error.
  fake_.Inject({.match = "/me?", .times = 3, .status = 503, .body = "busy", .content_type = "text/plain",
               .headers = {{"Retry-After", "0"}}});
  me = client_.Me(bg_);
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().message(), "graph: throttled, gave up");
  // There is no fourth request after the third throttled reply.
  EXPECT_EQ(fake_.Requests().size(), 3u);

  // Without Retry-After the wait is 2 s.
  fake_.ClearLog();
  fake_.Inject({.match = "/me?", .times = 1, .status = 429});
  auto start = Clock::now();
  ASSERT_TRUE(client_.Me(bg_));
  // This step really waits, so the test takes at least two seconds.
  EXPECT_GE(Clock::now() - start, 2s);
  EXPECT_EQ(fake_.Requests().size(), 2u);

  // A 500 is not retried.
  fake_.ClearLog();
  fake_.Inject({.match = "/me?", .times = 1, .status = 500, .body = "{}"});
  me = client_.Me(bg_);
  ASSERT_FALSE(me);
  // AsError gives null for errors that are not Graph replies, so this must hold before the status
  // is read.
  ASSERT_NE(graph::AsError(me.error()), nullptr);
  EXPECT_EQ(graph::AsError(me.error())->status, 500);
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(GraphTest, ThrottleWaitBoundedByContext) {
  // A wait that would outlast the context ends the call at once, long before the context's own end.
  fake_.Inject({.match = "/me?", .times = 1, .status = 429, .headers = {{"Retry-After", "3600"}}});
  // The 3600 s asked for are cut to 60 s, which is still longer than the 30 s left. The call
  // therefore fails without sleeping, as the 5 s limit below shows.
  auto [ctx, cancel] = WithTimeout(bg_, 30s);
  auto start = Clock::now();
  auto me = client_.Me(ctx);
  ASSERT_FALSE(me);
  EXPECT_TRUE(Is(me.error(), ErrDeadlineExceeded)) << me.error().message();
  EXPECT_LT(Clock::now() - start, 5s);
  cancel();

  // Cancelled during the wait: the context's error.
  fake_.Inject({.match = "/me?", .times = 1, .status = 503, .headers = {{"Retry-After", "30"}}});
  auto [c2, cancel2] = WithCancel(bg_);
  // The cancel function is copied into the thread, which fires while the client sits in its 30 s
  // wait.
  std::thread t([c = cancel2] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  start = Clock::now();
  me = client_.Me(c2);
  // Joined before any ASSERT, because a failing one returns from the test and destroying a thread
  // that is still joinable ends the process.
  t.join();
  ASSERT_FALSE(me);
  EXPECT_TRUE(Is(me.error(), ErrCanceled)) << me.error().message();
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(GraphRetry, WaitTable) {
  struct Case {
    const char* header;
    Duration want;
  };
  // A number too large for an integer is still a long wait and gets the 60 s cap, not the 2 s
  // default. A fraction, a leading space or an HTTP date is not a plain integer and gets the
  // default.
  for (const auto& c : std::vector<Case>{{"", 2s},
                                         {"5", 5s},
                                         {"+7", 7s},
                                         {"0", 0s},
                                         {"-3", 0s},
                                         {"60", 60s},
                                         {"61", 60s},
                                         {"86400", 60s},
                                         {"99999999999999999999", 60s},
                                         {"1.5", 2s},
                                         {" 5", 2s},
                                         {"Wed, 21 Oct 2015 07:28:00 GMT", 2s}}) {
    EXPECT_EQ(graph::RetryWait(c.header), c.want) << Quote(c.header);
  }
}

// A reply whose body holds no "error" object, be it HTML, plain text or a flat string, still
// yields its status, with code and text left blank: "graph: 404 : ".
TEST_F(GraphTest, ErrorReplies) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {401, FakeGraph::ErrorBody("InvalidAuthenticationToken", "Access token has expired."), "application/json",
            "graph: 401 InvalidAuthenticationToken: Access token has expired."},
           {403, FakeGraph::ErrorBody("accessDenied", "Access denied"), "application/json",
            "graph: 403 accessDenied: Access denied"},
           {404, FakeGraph::ErrorBody("itemNotFound", "The resource could not be found."), "application/json",
            "graph: 404 itemNotFound: The resource could not be found."},
           {404, "<html>Not Found</html>", "text/html", "graph: 404 : "},
           {500, "Internal Server Error", "text/plain", "graph: 500 : "},
           {500, R"({"error": "flat"})", "application/json", "graph: 500 : "},
       }) {
    SCOPED_TRACE(c.text);
    // The match "/root?" hits the address that GetItem uses for the drive's root.
    fake_.Inject({.match = "/root?", .times = 1, .status = c.status, .body = c.body, .content_type = c.content_type});
    auto it = client_.GetItem(bg_, FakeGraph::kDriveID, "");
    ASSERT_FALSE(it);
    EXPECT_EQ(it.error().message(), c.text);
    const graph::Error* ge = graph::AsError(Errorf("outer: {}", it.error()));
    ASSERT_NE(ge, nullptr);
    EXPECT_EQ(ge->status, c.status);
  }
  // A wrong token is the server's 401.
  auto other = graph::New("stale", fake_.BaseURL());
  auto me = other.Me(bg_);
  ASSERT_FALSE(me);
  EXPECT_EQ(graph::AsError(me.error())->status, 401);
}

TEST_F(GraphTest, BodyCap) {
  // A success body past 8 MiB is cut there and fails before it is decoded;
  // an error reply past it still gives its status.
  std::string big = "{\"id\":\"" + std::string(9 << 20, 'x') + "\"}";
  // (Sent as octet-stream so that the server does not spend the test compressing it.)
  fake_.Inject({.match = "/me?", .times = 1, .status = 200, .body = big, .content_type = "application/octet-stream"});
  // The body holds 9 MiB of filler, one more than the cap allows.
  auto me = client_.Me(bg_);
  ASSERT_FALSE(me);
  // The status was a success, so the failure must not pass for a Graph error reply.
  EXPECT_EQ(graph::AsError(me.error()), nullptr);
  EXPECT_TRUE(Is(me.error(), net::ErrBodyTooLarge)) << me.error().message();
  EXPECT_NE(me.error().message().find("is larger than 8 MiB"), std::string::npos) << me.error().message();
  // A compressed reply counts by its inflated size: 256 MiB from a quarter of a MiB on the wire.
  fake_.Inject({.match = "/me?",
                .times = 1,
                .status = 200,
                .body = FakeGraph::Gzip("{\"id\":\"u\"", int64_t{256} << 20),
                .content_type = "application/octet-stream", .headers = {{"Content-Encoding", "gzip"}}});
  me = client_.Me(bg_);
  ASSERT_FALSE(me);
  EXPECT_TRUE(Is(me.error(), net::ErrBodyTooLarge)) << me.error().message();
  // With an error status the cut body does not matter: the status is reported in place of
  // ErrBodyTooLarge.
  fake_.Inject({.match = "/me?", .times = 1, .status = 502, .body = big, .content_type = "application/octet-stream"});
  me = client_.Me(bg_);
  ASSERT_FALSE(me);
  ASSERT_NE(graph::AsError(me.error()), nullptr);
  EXPECT_EQ(graph::AsError(me.error())->status, 502);
  // Exactly at the cap still decodes.
  std::string exact = "{\"id\":\"u\",\"displayName\":\"" + std::string((8 << 20) - 30, 'y') + "\"}";
  // The text is 25 + (8388608 - 30) + 2 = 8388605 bytes long; three trailing spaces, which JSON
  // permits, bring it to exactly 8 MiB.
  exact.resize(8 << 20, ' ');
  fake_.Inject({.match = "/me?", .times = 1, .status = 200, .body = exact, .content_type = "application/octet-stream"});
  me = client_.Me(bg_);
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->id, "u");
}

TEST_F(GraphTest, CancelMidRequest) {
  // The reply is held back for 20 s, so a call that returns within 5 s can only have been cut
  // short.
  fake_.Inject({.match = "/me/drive", .times = 1, .status = 200, .body = "{}", .delay = 20s});
  auto [ctx, cancel] = WithCancel(bg_);
  // Cancelled once the server holds the request.
  fake_.ClearLog();
  std::thread t([this, c = cancel] {
    // Waits until the server has a request in hand, so the cancellation lands in mid-request. The
    // 10 s limit lets the thread end, and the join return, even if no request arrives.
    for (auto until = Clock::now() + 10s; fake_.MaxInFlight() < 1 && Clock::now() < until;)
      std::this_thread::sleep_for(2ms);
    c();
  });
  auto start = Clock::now();
  auto d = client_.MyDrive(ctx);
  t.join();
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrCanceled)) << d.error().message();
  EXPECT_LT(Clock::now() - start, 5s);
}

namespace {
// A token whose claims name an account: header.payload.signature.
std::string TokenWithClaims(const std::string& payload_b64url) { return "eyJhbGciOiJub25lIn0." + payload_b64url + ".sig"; }
}  // namespace

// Walks through the sources in order: Me, then the token's claims, then the drive's owner, and at
// last the case where none of them answers.
TEST_F(GraphTest, Whoami) {
  auto me = client_.Whoami(bg_);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->id, "user-1");

  // Me fails: the token's claims. Payload:
  // {"oid":"oid-7","name":"  Grace \u2600 Hopper\u200d","unique_name":"grace@x.example"}
  fake_.SetToken("none");
  auto claims = graph::New(TokenWithClaims("eyJvaWQiOiJvaWQtNyIsIm5hbWUiOiIgIEdyYWNlIOKYgCBIb3BwZXLigI0iLCJ1bmlxdWVfbmFtZSI6"
                                           "ImdyYWNlQHguZXhhbXBsZSJ9"),
                           fake_.BaseURL());
  // The server now accepts another token, so Me is refused and the answer has to come from the
  // claims.
  me = claims.Whoami(bg_);
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->id, "oid-7");
  // The name from the claims is cleaned: the sun sign and the zero-width joiner go, and the spaces
  // left around them collapse.
  EXPECT_EQ(me->display_name, "Grace Hopper");
  EXPECT_EQ(me->user_principal_name, "grace@x.example");
  // The claims carry no mail address, so Email gives the principal name.
  EXPECT_EQ(me->Email(), "grace@x.example");

  // Me answers without an id and the token has one piece: the drive's owner.
  fake_.SetToken(FakeGraph::kToken);
  fake_.ClearLog();
  // A success without an id does not count as an answer. The right token was restored above so
  // that the drive request that follows is accepted.
  fake_.Inject({.match = "/me?", .times = 1, .status = 200, .body = "{}"});
  me = client_.Whoami(bg_);
  ASSERT_TRUE(me) << me.error().message();
  // The id is built from the drive's id with a "drive:" prefix, which keeps it apart from a user
  // id.
  EXPECT_EQ(me->id, std::string("drive:") + FakeGraph::kDriveID);
  EXPECT_EQ(me->display_name, "Ada Lovelace");
  EXPECT_EQ(fake_.Requests().size(), 2u);

  // Both fail: Me's error.
  fake_.Inject({.match = "/me?", .times = 1, .status = 403, .body = FakeGraph::ErrorBody("accessDenied", "no")});
  fake_.Inject({.match = "/me/drive", .times = 1, .status = 404, .body = FakeGraph::ErrorBody("itemNotFound", "none")});
  me = client_.Whoami(bg_);
  ASSERT_FALSE(me);
  // The first failure is the one reported; the drive's 404 would hide why the account could not be
  // read.
  EXPECT_EQ(me.error().message(), "graph: 403 accessDenied: no");
}

TEST(GraphNames, CleanName) {
  struct Case {
    std::string in, want;
  };
  // A name made only of emoji becomes empty, so callers must expect that. No-break and ideographic
  // spaces count as white space, a variation selector goes with its symbol, and a broken byte
  // becomes U+FFFD.
  for (const auto& c : std::vector<Case>{
           {"  Ada \xE2\x98\x80 Lovelace\xE2\x80\x8D", "Ada Lovelace"},
           {"\xF0\x9F\x98\x80\xF0\x9F\x91\x8D", ""},
           {"Zo\xC3\xAB\xC2\xA0\xE3\x80\x80Smith\t\n", "Zo\xC3\xAB Smith"},
           {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
           {"\xE2\x9C\x88\xEF\xB8\x8F Pilot", "Pilot"},
       }) {
    EXPECT_EQ(graph::CleanName(c.in), c.want) << Quote(c.in);
  }
}

// An already composed name comes back unchanged. Invalid UTF-8 is returned byte for byte, where
// CleanName would put in a replacement character.
TEST(GraphNames, NFC) {
  EXPECT_EQ(graph::NFC("Cafe\xCC\x81"), "Caf\xC3\xA9");
  EXPECT_EQ(graph::NFC("Caf\xC3\xA9"), "Caf\xC3\xA9");
  EXPECT_EQ(graph::NFC("bad\xFF"), "bad\xFF");  // not UTF-8: kept as it is
}

TEST(GraphNames, EscapePath) {
  // Of the signs tried, "#", "%", "?", ";" and "," are escaped, while "$&+:=@" stay as they are.
  EXPECT_EQ(graph::EscapePath("/a b//c#%?;,$&+:=@/"), "/a%20b//c%23%25%3F%3B%2C$&+:=@/");
  // Characters outside ASCII are escaped byte by byte in UTF-8, so one letter can take two
  // escapes.
  EXPECT_EQ(graph::EscapePath("Caf\xC3\xA9"), "Caf%C3%A9");
  EXPECT_EQ(graph::EscapePath(""), "");
}

TEST_F(GraphTest, ReadRange) {
  // Looks the item up for its download address, which adds a request to the log. On failure it
  // returns an empty address, which ReadRange refuses.
  auto url = [&](const std::string& path) {
    auto it = client_.GetItem(bg_, FakeGraph::kDriveID, path);
    EXPECT_TRUE(it) << it.error().message();
    return it ? it->download_url : std::string();
  };
  std::string big = url("Media/big.bin");
  fake_.ClearLog();
  auto r = graph::ReadRange(bg_, big, 5 << 20, 1 << 20);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, fake_.Content("Media/big.bin", 5 << 20, 1 << 20));
  auto log = fake_.Requests();
  ASSERT_EQ(log.size(), 1u);
  // The end of a range is inclusive: 5242880 + 1048576 - 1 = 6291455.
  EXPECT_EQ(log[0].Header("range"), "bytes=5242880-6291455");
  EXPECT_EQ(log[0].Header("authorization"), "");  // the address carries its own authorisation
  EXPECT_EQ(log[0].status, 206);

  // Past the end: 416 is the end of the file; across it: the bytes up to it.
  auto past = graph::ReadRange(bg_, big, 64 << 20, 10);
  ASSERT_FALSE(past);
  EXPECT_TRUE(Is(past.error(), ErrEOF));
  // The file is 64 MiB long, so starting three bytes before its end and asking for ten yields
  // three bytes and no error.
  auto tail = graph::ReadRange(bg_, big, (64 << 20) - 3, 10);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, fake_.Content("Media/big.bin", (64 << 20) - 3, 3));

  // A server that ignores Range: the slice of the whole body.
  std::string ignoring = url("Media/ignores-range.bin");
  fake_.ClearLog();
  // The reply is the whole file with status 200, so the first 2 MiB are skipped and reading stops
  // once 1 MiB has been kept.
  auto slice = graph::ReadRange(bg_, ignoring, 2 << 20, 1 << 20);
  ASSERT_TRUE(slice) << slice.error().message();
  EXPECT_EQ(*slice, fake_.Content("Media/ignores-range.bin", 2 << 20, 1 << 20));
  EXPECT_EQ(fake_.Requests().at(0).status, 200);
  // The file is 3 MiB and 5 bytes long, so five bytes are left here, and the 4 MiB offset below
  // lies past the end.
  auto short_tail = graph::ReadRange(bg_, ignoring, 3 << 20, 1 << 20);
  ASSERT_TRUE(short_tail);
  EXPECT_EQ(short_tail->size(), 5u);
  auto beyond = graph::ReadRange(bg_, ignoring, 4 << 20, 1);
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(Is(beyond.error(), ErrEOF));

  // Refused addresses are expired links; other statuses a "download" error.
  fake_.ExpireDownloads("Media/expiring.bin", 1);
  std::string expiring = url("Media/expiring.bin");
  auto refused = graph::ReadRange(bg_, expiring, 0, 10);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), graph::ErrLinkExpired));
  // One refusal was set up and has been used, so the same address works again.
  EXPECT_TRUE(graph::ReadRange(bg_, expiring, 0, 10));
  for (int status : {401, 404}) {
    fake_.Inject({.match = "/dl/", .times = 1, .status = status});
    auto e = graph::ReadRange(bg_, expiring, 0, 10);
    ASSERT_FALSE(e);
    EXPECT_TRUE(Is(e.error(), graph::ErrLinkExpired)) << status;
  }
  fake_.Inject({.match = "/dl/", .times = 1, .status = 500, .body = "oops", .content_type = "text/plain"});
  auto fault = graph::ReadRange(bg_, expiring, 0, 10);
  ASSERT_FALSE(fault);
  // The error's code is the word "download" and its text is the status line; the body "oops" does
  // not appear.
  EXPECT_EQ(fault.error().message(), "graph: 500 download: 500 Internal Server Error");
  EXPECT_EQ(graph::AsError(fault.error())->status, 500);

  // Only http(s) addresses are fetched.
  for (const char* bad : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "/dl/relative", ""}) {
    auto e = graph::ReadRange(bg_, bad, 0, 10);
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(Is(e.error(), ErrInvalid)) << e.error().message();
  }
}
