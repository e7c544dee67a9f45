// The extension's Graph client against the fake Graph server on loopback.
#include "extension/graph.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "fileprovider/errors.h"
#include "graph/testing/fake_graph.h"

namespace velmora::extension {
namespace {

using fileprovider::Bridge;
using graph::testing::FakeGraph;
using graph::testing::Fault;

// The static is built on the first call and lives until the program ends, so the returned
// reference stays valid for every test that passes it on.
const Context& Ctx() {
  static Context c = Context::Background();
  return c;
}

// Each test gets a fresh fake server holding the sample drive, and a client that carries the
// server's token. Members are constructed in declaration order, so fake_ must stay declared above
// client_: the client's initialiser already asks fake_ for its address.
class GraphTest : public ::testing::Test {
 protected:
  GraphTest() : client_(FakeGraph::kToken, fake_.BaseURL()) { fake_.AddSampleDrive(); }
  FakeGraph fake_;
  Graph client_;
};

// "///" gives an empty string because all its pieces are empty. The literal for "Straße" is split
// in two since a hex escape takes as many hex digits as follow it: the "e" after \x9F would
// otherwise be read as part of the escape.
TEST(GraphEscape, EachPieceIsEncodedAndEmptyPiecesDrop) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a//b/", "a/b"},
      {"x y(1).docx", "x%20y(1).docx"},
      {"Shared/My #1", "Shared/My%20%231"},
      {"a;b?c%d", "a%3Bb%3Fc%25d"},
      {"Stra\xC3\x9F" "e!$&'*+,=:@~", "Stra%C3%9Fe!$&'*+,=:@~"},
      {"///", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Graph::Escape(c.in), c.out) << c.in;
  // An identifier is one segment: "/" and ":" cannot change what the address names.
  EXPECT_EQ(Graph::Segment("item id", "a/b:c?d").value_or(""), "a%2Fb%3Ac%3Fd");
  // Percent-encoding leaves dots as they are, and "." or ".." as a segment means a step within the
  // path, so these cannot be made harmless by encoding. Segment answers with a bad URL error
  // instead.
  for (const char* bad : {"", ".", ".."}) {
    auto s = Graph::Segment("item id", bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(Bridge(s.error()).code, fileprovider::kURLBadURL);
  }
}

TEST_F(GraphTest, AddressesItemsByPathWithTheClosingColon) {
  auto root = client_.ItemAtPath(Ctx(), FakeGraph::kDriveID, "");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->id, "root");
  EXPECT_TRUE(root->parent);
  EXPECT_FALSE(root->parent->id);  // the root's reference names only the drive
  auto nfd = client_.ItemAtPath(Ctx(), FakeGraph::kDriveID, "Documents/a#b%c+d e.txt");
  ASSERT_TRUE(nfd) << nfd.error().message();
  EXPECT_EQ(nfd->name, "a#b%c+d e.txt");
  // The log is copied here, before the third lookup below, so it holds exactly one request for
  // each of the two lookups above.
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, std::string("/v1.0/drives/b!Fake-Drive_01/root?") + kGraphSelect);
  // A path sits between "root:" and a closing ":", after which the query starts; the bare root
  // above has neither colon. In the name, "#" becomes %23, "%" becomes %25 and the space %20,
  // while "+" stays as it is.
  EXPECT_EQ(reqs[1].target,
            std::string("/v1.0/drives/b!Fake-Drive_01/root:/Documents/a%23b%25c+d%20e.txt:?") + kGraphSelect);
  EXPECT_EQ(reqs[1].Header("accept"), "application/json");
  // A path of only slashes is the root.
  auto slashes = client_.ItemAtPath(Ctx(), FakeGraph::kDriveID, "//");
  ASSERT_TRUE(slashes);
  EXPECT_EQ(slashes->id, "root");
}

TEST_F(GraphTest, ItemsDecodeFacetsParentsAndDownloadAddresses) {
  // No next link is passed, so this asks for the folder's first page by the folder's identifier.
  auto page = client_.Children(Ctx(), FakeGraph::kDriveID, fake_.IDOf("Documents"), std::nullopt);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_FALSE(page->next);
  for (const GraphItem& it : page->value) {
    // Both levels are optional, so they are asserted before the next line dereferences them.
    // Unlike the root's, the parent reference of an item in a folder does carry an identifier.
    ASSERT_TRUE(it.parent && it.parent->id);
    EXPECT_EQ(*it.parent->id, fake_.IDOf("Documents"));
    EXPECT_EQ(it.parent->path, "/drives/b!Fake-Drive_01/root:/Documents");
    if (it.name == "null-folder.txt") {
      EXPECT_FALSE(it.IsFolder());  // "folder": null is absent
    }
    // The accents are separate combining characters (U+0301, bytes CC 81) after each "e", so the
    // match also needs the name to arrive byte for byte, not composed.
    if (it.name == "Re\xCC\x81sume\xCC\x81") {
      EXPECT_TRUE(it.IsFolder());  // "folder": {}
    }
    if (!it.IsFolder()) {
      EXPECT_TRUE(it.download_url);
    }
  }
  EXPECT_NE(fake_.Requests()[0].target.find("/children?$select=") , std::string::npos);
  EXPECT_NE(fake_.Requests()[0].target.find("&$top=200"), std::string::npos);
}

TEST_F(GraphTest, RefusalsKeepStatusAndTheBodysFirst200Characters) {
  // The body is 6 + 300 + 7 = 313 characters. The error keeps them all in `body`, while its
  // message is cut to the first 200, that is "<html>" and 194 times "x".
  std::string html = "<html>" + std::string(300, 'x') + "</html>";
  fake_.Inject(Fault{.match = "/items/", .status = 503, .body = html, .content_type = "text/html"});
  auto r = client_.Item(Ctx(), FakeGraph::kDriveID, "01X");
  ASSERT_FALSE(r);
  const auto* g = As<GraphError>(r.error());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 503);
  EXPECT_EQ(g->body, html);
  EXPECT_EQ(r.error().message(), "graph: 503: " + html.substr(0, 200));
  EXPECT_EQ(fake_.RequestsMatching("/items/").size(), 1u);  // no retry
  fileprovider::ErrorInfo info = Bridge(r.error());
  // The bridged code is 1, not the HTTP status; the 503 can be read only from the GraphError
  // itself and from its message.
  EXPECT_EQ(info.domain, "VelmoraProvider.GraphError");
  EXPECT_EQ(info.code, 1);

  // An answer of status 200 without "value" must fail even though it has a next link. Taken as an
  // empty page, it would make a folder look as if it had no children.
  fake_.Inject(Fault{.match = "/children", .status = 200, .body = R"({"@odata.nextLink":"x"})"});
  auto nopage = client_.Children(Ctx(), FakeGraph::kDriveID, "root", std::nullopt);
  ASSERT_FALSE(nopage);
  EXPECT_EQ(nopage.error().message(), "json: no member \"value\"");

  // With the server stopped there is no HTTP answer and so no status to report. The failure is
  // bridged into the URL error domain instead of the GraphError one.
  fake_.Stop();
  auto down = client_.Item(Ctx(), FakeGraph::kDriveID, "01X");
  ASSERT_FALSE(down);
  info = Bridge(down.error());
  EXPECT_EQ(info.domain, fileprovider::kURLErrorDomain);
  EXPECT_EQ(info.code, fileprovider::kURLCannotConnectToHost);
}

TEST_F(GraphTest, NextLinksOnlyGoToTheGraphEndpoint) {
  FakeGraph elsewhere;  // another origin that must never see the token
  fake_.SetPageSize(100);
  std::string docs = fake_.IDOf("Paged");
  auto first = client_.Children(Ctx(), FakeGraph::kDriveID, docs, std::nullopt);
  ASSERT_TRUE(first && first->next);
  // Given a next link, the client follows the link itself, so the folder identifier passed beside
  // it does not matter.
  auto second = client_.Children(Ctx(), FakeGraph::kDriveID, "ignored", first->next);
  ASSERT_TRUE(second) << second.error().message();
  // The first page took 100 items, so the second one begins with number 100 of a count that starts
  // at zero.
  EXPECT_EQ(second->value.front().name, "file 100.txt");

  std::string port = std::to_string(fake_.Port());
  // The second and third links are near misses: the fake server's own port, but under https or
  // under the name "localhost". They are refused although the name reaches the same machine, so
  // the address has to match as written.
  for (const std::string& link : {elsewhere.BaseURL() + "/drives/x/items/y/children",
                                  "https://127.0.0.1:" + port + "/v1.0/x", "http://localhost:" + port + "/v1.0/x",
                                  std::string("file:///etc/passwd"), std::string("not a url")}) {
    auto r = client_.Children(Ctx(), FakeGraph::kDriveID, docs, link);
    ASSERT_FALSE(r) << link;
    EXPECT_EQ(Bridge(r.error()).code, fileprovider::kURLBadURL) << link;
  }
  // The refusal must come before anything is sent. An empty log on the other server shows that no
  // request, and with it no token, reached it.
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(GraphTest, DownloadsFetchAMissingAddressAndSendNoToken) {
  testutil::TempDir dir;
  auto item = client_.Item(Ctx(), FakeGraph::kDriveID, fake_.IDOf("Media/two-and-a-half.bin"));
  ASSERT_TRUE(item);
  item->download_url.reset();  // as an item listed without its address
  // Clearing the log drops the lookup above, so the two requests counted below are both made by
  // Download: one to read the item again for its address, one to fetch the content.
  fake_.ClearLog();
  auto path = client_.Download(Ctx(), *item, FakeGraph::kDriveID, dir.Dir());
  ASSERT_TRUE(path) << path.error().message();
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].target.find("/items/"), std::string::npos);
  // rfind with position 0 can match only at the start, so this tests that the target begins with
  // "/dl/".
  EXPECT_EQ(reqs[1].target.rfind("/dl/", 0), 0u);
  EXPECT_EQ(reqs[1].Header("authorization"), "");
  EXPECT_EQ(files::ReadFile(*path).value_or(""), fake_.Content("Media/two-and-a-half.bin", 0, 5 << 20));

  // The item now has an address, so none is fetched, and its scheme alone makes Download fail.
  item->download_url = "ftp://127.0.0.1/x";
  auto bad = client_.Download(Ctx(), *item, FakeGraph::kDriveID, dir.Dir());
  ASSERT_FALSE(bad);
  EXPECT_EQ(Bridge(bad.error()).code, fileprovider::kURLBadURL);

  fake_.Inject(Fault{.match = "?$select=webUrl", .status = 200, .body = "{}"});
  auto web = client_.DriveWebURL(Ctx(), FakeGraph::kDriveID);
  ASSERT_FALSE(web);
  EXPECT_EQ(Bridge(web.error()).code, fileprovider::kURLBadURL);
  // The injected fault was used up by the call before. This one gets the server's real answer,
  // which also shows that the earlier failure is not remembered.
  EXPECT_EQ(client_.DriveWebURL(Ctx(), FakeGraph::kDriveID).value_or(""),
            "https://contoso.example/Shared%20Documents");
}

}  // namespace
}  // namespace velmora::extension
