// Faults of the extension that were mended: roots, identifiers, accounts,
// endless and foreign listings.
#include "providerhost/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "extension/graph.h"
#include "extension/store.h"
#include "fileprovider/errors.h"
#include "fileprovider/identifiers.h"
#include "providerhost/testing/host_fixture.h"
#include "providerhost/testing/host_test_base.h"

namespace velmora::providerhost {
namespace {

using namespace fileprovider;
using graph::testing::Fault;
using graph::testing::FakeGraph;
using testing::HostFixture;
using testing::HostTest;
using testing::Named;
using testing::Names;

class MendedFaults : public ::testing::Test {
 protected:
  HostFixture f_;
  // Looks the host up on every call, because a test may replace f_.host; a reference kept across
  // that replacement would dangle.
  Host& TheHost() { return *f_.host; }
};

// The host keeps one extension per domain, so whatever that extension remembers outlives a change
// of descriptor. Here the drive's top folder is listed first, then the descriptor moves to
// "Media": a root remembered without its source would list Documents, Media and Paged again.
TEST_F(MendedFaults, TheRememberedRootBelongsToTheSourceItWasLookedUpFor) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
  auto top = TheHost().ListPage("team-files", kRootContainer);
  ASSERT_TRUE(top && !top->error);
  EXPECT_EQ(Names(top->items), (std::vector<std::string>{"Documents", "Media", "Paged"}));
  f_.WriteGraphDrive("team-files", "Media");  // the same extension, another folder
  auto media = TheHost().ListPage("team-files", kRootContainer);
  ASSERT_TRUE(media && !media->error) << (media ? media->error : media.error());
  EXPECT_TRUE(Named(media->items, "big.bin"));
  // Media is an ordinary folder on the drive, but as the domain's root its children must name
  // kRootContainer as parent, not Media's own id.
  EXPECT_EQ(Named(media->items, "big.bin")->Parent(), kRootContainer);
  EXPECT_EQ(f_.graph.RequestsMatching("/root:/Media:").size(), 1u);
}

TEST_F(MendedFaults, IdentifiersReachTheAddressAsOneSegment) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
  ASSERT_TRUE(TheHost().ListPage("team-files", kRootContainer));
  // The first listing's requests are dropped here, so the single request counted below belongs to
  // the Item call.
  f_.graph.ClearLog();
  auto odd = TheHost().Item("team-files", "../../me?x=1#y");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(IsCode(odd->answer.error, kFileProviderErrorDomain, kNoSuchItem)) << odd->answer.error;
  auto reqs = f_.graph.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // In "../../me?x=1#y" each slash becomes %2F, the question mark %3F and the hash %23, while the
  // dots and "=" stay. The unescaped "?" at the end starts the real query. Comparing find with 0
  // makes this a check of the prefix.
  EXPECT_EQ(reqs[0].target.find("/v1.0/drives/b!Fake-Drive_01/items/..%2F..%2Fme%3Fx=1%23y?"), 0u)
      << reqs[0].target;
  // Escaping leaves dots as they are, so "." and ".." would still act as path steps in an address.
  // They are refused before a request is sent, which the empty log shows for both the lookup and
  // the listing.
  for (const char* bad : {".", ".."}) {
    f_.graph.ClearLog();
    auto o = TheHost().Item("team-files", bad);
    ASSERT_TRUE(o);
    EXPECT_TRUE(IsCode(o->answer.error, kURLErrorDomain, kURLBadURL)) << bad;
    auto list = TheHost().ListPage("team-files", bad);
    ASSERT_TRUE(list);
    EXPECT_TRUE(IsCode(list->error, kURLErrorDomain, kURLBadURL)) << bad;
    EXPECT_TRUE(f_.graph.Requests().empty()) << bad;
  }
  // A drive id is one segment too.
  f_.WriteDescriptor("team-files", R"({"drive_id":"..","path":"","account":"tsy-acct-1","label":"L"})");
  f_.graph.ClearLog();
  auto list = TheHost().ListPage("team-files", kRootContainer);
  ASSERT_TRUE(list);
  EXPECT_TRUE(IsCode(list->error, kURLErrorDomain, kURLBadURL));
  EXPECT_TRUE(f_.graph.Requests().empty());
}

TEST_F(MendedFaults, AccountsThatNameOtherFilesAreRefused) {
  f_.graph.AddSampleDrive();
  ASSERT_FALSE(files::WriteFile(f_.Group() + "/drives/x.json", "{}", 0600));
  // A token named "real" is stored, so the refusal below does not come from there being no token
  // at all. An account spelled as a path gets the same error as a missing token, with the name
  // quoted as written.
  f_.WriteToken("real", FakeGraph::kToken);
  f_.WriteDescriptor("team-files", R"({"drive_id":"b!Fake-Drive_01","path":"","account":"../tokens/real","label":"L"})");
  auto o = TheHost().ListPage("team-files", kRootContainer);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->error.message(), "missingToken(\"../tokens/real\")");
  EXPECT_TRUE(f_.graph.Requests().empty());
}

TEST_F(MendedFaults, TheReimportLookupStopsAtARepeatedLink) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
  std::string loop = f_.graph.BaseURL() + "/loop";
  // An empty page whose next link is /loop. Since /loop serves this same page, the lookup gets
  // neither a match nor a last page.
  std::string page = R"({"value":[],"@odata.nextLink":")" + loop + R"("})";
  f_.graph.Inject(Fault{.match = "/children", .status = 200, .body = page});
  // Far more replies than needed, so a lookup that kept following the link would show up in the
  // request count below.
  f_.graph.Inject(Fault{.match = "/loop", .times = 100, .status = 200, .body = page});
  auto o = TheHost().Import("team-files", f_.graph.IDOf("Documents"), "x.txt", false, kMayAlreadyExist);
  ASSERT_TRUE(o);
  EXPECT_TRUE(IsCode(o->answer.error, kCocoaErrorDomain, kFileWriteNoPermission)) << o->answer.error;
  EXPECT_EQ(f_.graph.RequestsMatching("/loop").size(), 1u);  // followed once, then recognised
}

TEST_F(MendedFaults, AListingOfEveryPageEndsAtALoopOrAtTheLimit) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
  // Builds a page with one item named after `next` and a link to that address, so each page shows
  // where it leads.
  auto page = [&](const std::string& next) {
    return R"({"value":[{"id":"i-)" + next + R"(","name":")" + next + R"(","file":{}}],"@odata.nextLink":")" +
           f_.graph.BaseURL() + "/" + next + R"("})";
  };
  // A link that leads back to itself: followed once, then recognised.
  f_.graph.Inject(Fault{.match = "/children", .status = 200, .body = page("loop")});
  f_.graph.Inject(Fault{.match = "/loop", .times = 2, .status = 200, .body = page("loop")});
  auto pages = TheHost().ListAll("team-files", kRootContainer);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_FALSE(pages->front().error);
  // Page 1 comes from /children and links to /loop; page 2 comes from /loop and links to /loop.
  // Following that cursor again would make page 3 a copy of page 2, so the error is put on page 2,
  // the last one kept.
  EXPECT_EQ(pages->back().error.message(), "list: the listing does not end: page 3 is page 2 again");
  EXPECT_TRUE(IsCode(pages->back().error, kCocoaErrorDomain, kFileReadUnknown));
  EXPECT_EQ(f_.graph.RequestsMatching("/loop").size(), 1u);

  // Links that never repeat end at the page limit.
  HostOptions o = TheHost().Options();
  o.max_pages = 3;
  // The limit is set at construction, so a new host is made from a copy of the old one's options,
  // with the same registry and system.
  f_.host = std::make_unique<Host>(o);
  // Two replies: one starts the ListEach run, the other the ListAll run.
  f_.graph.Inject(Fault{.match = "/children", .times = 2, .status = 200, .body = page("page-a")});
  for (const char* next : {"page-a", "page-b", "page-c", "page-d", "page-e"}) {
    // next[5] is the letter after "page-", so "page-a" leads to "page-b" and so on; no address
    // comes back.
    std::string after = std::string("page-") + static_cast<char>(next[5] + 1);
    f_.graph.Inject(Fault{.match = std::string("/") + next, .times = 100, .status = 200, .body = page(after)});
  }
  std::vector<size_t> seen;
  auto e = TheHost().ListEach("team-files", kRootContainer, [&](PageOutcome& p) { seen.push_back(p.items.size()); });
  // The limit is not reported by the return value: ListEach returns no error, and the last page
  // handed over carries it. That page still brings its item, hence three sizes of 1.
  EXPECT_FALSE(e) << e;
  EXPECT_EQ(seen, (std::vector<size_t>{1, 1, 1}));
  pages = TheHost().ListAll("team-files", kRootContainer);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_EQ(pages->back().error.message(), "list: the listing does not end: more than 3 pages");
  // The three pages come from /children, /page-a and /page-b, so /page-d lies beyond the limit.
  EXPECT_TRUE(f_.graph.RequestsMatching("/page-d").empty());
}

TEST_F(MendedFaults, AForeignNextLinkIsRefusedWithoutSendingTheToken) {
  FakeGraph elsewhere;
  f_.graph.AddSampleDrive();
  f_.graph.SetNextLinkOrigin(elsewhere.Origin());
  f_.WriteGraphDrive("team-files", "Paged");
  auto first = TheHost().ListPage("team-files", kRootContainer);
  ASSERT_TRUE(first && first->next);
  // The first page succeeds and hands out the foreign link as its cursor; the refusal comes when
  // the cursor is used. The other server's empty log shows that no request, and so no token,
  // reached it.
  auto second = TheHost().ListPage("team-files", kRootContainer, *first->next);
  ASSERT_TRUE(second);
  EXPECT_TRUE(IsCode(second->error, kURLErrorDomain, kURLBadURL)) << second->error;
  EXPECT_TRUE(elsewhere.Requests().empty());
}


}  // namespace
}  // namespace velmora::providerhost
