// A hostile or broken Graph server against the host: replies that inflate
// without end, pages too wide to hold, downloads that run past the size the
// item declares, and names that are not text. Each is bounded, in memory
// (the process's peak, VmHWM) where the case is about memory.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "base/files.h"
#include "extension/graph.h"
#include "fileprovider/errors.h"
#include "fileprovider/identifiers.h"
#include "providerhost/host.h"
#include "providerhost/testing/host_fixture.h"
#include "providerhost/testing/host_test_base.h"

namespace velmora::providerhost {
namespace {

using namespace fileprovider;
using graph::testing::Fault;
using graph::testing::FakeGraph;
using testing::HostTest;
using testing::Names;

constexpr int64_t kMiB = 1 << 20;

// The growth of the process's peak resident memory since it was made.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the memory now resident
    base_ = Read("VmRSS:");
  }
  int64_t Growth() const { return Read("VmHWM:") - base_; }

 private:
  static int64_t Read(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size())) * 1024;
    return -1;
  }
  int64_t base_ = 0;
};

TEST_F(HostTest, AFolderPageIsCutAtItsInflatedSizeAndTheHostStaysSmall) {
  f_.graph.AddFolder("Docs");
  f_.WriteGraphDrive();
  struct Case {
    std::string name;
    Fault fault;
  };
  // About 1 MiB on the wire that inflates to 1 GiB.
  const std::string bomb = FakeGraph::Gzip(R"({"value":[)", int64_t{1} << 30);
  // 2,000,000 items, 80 MB, sent as it is made.
  auto wide = [](int64_t n) -> std::string {
    if (n >= 2000) return n == 2000 ? "]}" : "";
    std::string piece;
    for (int64_t i = n * 1000; i < (n + 1) * 1000; i++)
      piece += (i ? "," : "") + fmt::format(R"({{"id":"i{:08}","name":"n{:08}","file":{{}}}})", i, i);
    return piece;
  };
  // Both are sent as a type that the server library does not compress on its own.
  const std::vector<Case> cases = {
      {"gzip bomb",
       Fault{.match = "/children", .status = 200, .body = bomb, .content_type = "application/octet-stream",
             .headers = {{"Content-Encoding", "gzip"}}}},
      {"wide page", Fault{.match = "/children", .status = 200, .body = R"({"value":[)",
                          .content_type = "application/octet-stream", .more = wide}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f_.graph.Inject(c.fault);
    PeakMemory peak;
    auto page = TheHost().ListPage("team-files", f_.graph.IDOf("Docs"));
    ASSERT_TRUE(page) << page.error();
    EXPECT_TRUE(IsCode(page->error, kURLErrorDomain, kURLBadServerResponse)) << page->error;
    EXPECT_NE(page->error.message().find("is larger than 4 MiB"), std::string::npos) << page->error;
    EXPECT_TRUE(page->items.empty());
    std::cout << c.name << ": peak resident memory grew by " << peak.Growth() / kMiB << " MiB\n";
    EXPECT_LT(peak.Growth(), 96 * kMiB);
  }
  // A page of ordinary size still lists.
  f_.graph.AddFile("Docs/a.txt", 1);
  auto page = TheHost().ListPage("team-files", f_.graph.IDOf("Docs"));
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->error) << page->error;
  EXPECT_EQ(Names(page->items), std::vector<std::string>{"a.txt"});
}

TEST_F(HostTest, ADownloadOfAnotherSizeThanDeclaredFailsAndLeavesNothing) {
  f_.graph.AddFolder("Docs");
  const std::string id = f_.graph.AddFile("Docs/four.bin", 4);
  f_.WriteGraphDrive();
  auto endless = [](int64_t) { return std::string(64 << 10, 'x'); };
  struct Case {
    std::string name;
    Fault fault;
    std::string error;  // empty: the download succeeds
  };
  const std::vector<Case> cases = {
      {"endless", Fault{.match = "/dl/", .status = 200, .body = "abcd", .more = endless},
       "download: the body runs past the 4 bytes the item declares"},
      {"one byte more", Fault{.match = "/dl/", .status = 200, .body = "abcde"},
       "download: the body runs past the 4 bytes the item declares"},
      {"short", Fault{.match = "/dl/", .status = 200, .body = "ab"},
       "download: the body ends after 2 of the 4 bytes the item declares"},
      {"exact", Fault{.match = "/dl/", .status = 200, .body = "abcd"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f_.graph.Inject(c.fault);
    auto o = TheHost().Fetch("team-files", id);
    ASSERT_TRUE(o) << o.error();
    if (c.error.empty()) {
      ASSERT_FALSE(o->answer.error) << o->answer.error;
      EXPECT_EQ(files::ReadFile(o->answer.path).value_or(""), "abcd");
      ASSERT_TRUE(o->answer.item);
      EXPECT_EQ(o->answer.item->DocumentSize(), 4);
      ::unlink(o->answer.path.c_str());
      continue;
    }
    EXPECT_TRUE(IsCode(o->answer.error, kURLErrorDomain, kURLBadServerResponse)) << o->answer.error;
    EXPECT_EQ(o->answer.error.message(), c.error);
    EXPECT_TRUE(f_.Logged("fetch " + id + ": " + c.error)) << f_.log->Text();
    EXPECT_TRUE(f_.ManagerFiles().empty()) << "nothing is left behind";
  }
}

TEST_F(HostTest, ANameThatIsNotTextFailsOnlyItsOwnItem) {
  f_.graph.AddFolder("Docs");
  f_.WriteGraphDrive();
  // Raw bytes that are not UTF-8, a lone surrogate escape (low, high, and a
  // high one before an escape that is no low surrogate), around good names:
  // the bad names stay as they were sent, never read as valid text.
  const std::string body = std::string(R"({"value":[)") +                                 //
                           R"({"id":"1","name":"a.txt","file":{}},)" +                     //
                           "{\"id\":\"2\",\"name\":\"caf\xe9.txt\",\"file\":{}}," +         //
                           R"({"id":"3","name":"\udc80x.txt","file":{}},)" +               //
                           R"({"id":"4","name":"\ud83d\u0041.txt","file":{}},)" +          //
                           R"({"id":"5","name":"\ud83d\ude00 \u00e9.txt","file":{}},)" +   //
                           "{\"id\":\"6\",\"name\":\"b.txt\",\"eTag\":\"e\xff\",\"file\":{}}" //
                           "]}";
  f_.graph.Inject(Fault{.match = "/children", .status = 200, .body = body});
  auto page = TheHost().ListPage("team-files", f_.graph.IDOf("Docs"));
  ASSERT_TRUE(page) << page.error();
  ASSERT_FALSE(page->error) << page->error;
  EXPECT_EQ(Names(page->items), (std::vector<std::string>{"a.txt", "caf\xe9.txt", "\xed\xb2\x80x.txt",
                                                          "\xed\xa0\xbd" "A.txt", "\xf0\x9f\x98\x80 \xc3\xa9.txt",
                                                          "b.txt"}));
  EXPECT_EQ(page->items[5]->ItemVersion().content, "e\xef\xbf\xbd");  // other members read with U+FFFD

  // A reply that is no JSON at all still fails, and its error carries no raw bytes.
  f_.graph.Inject(Fault{.match = "/children", .status = 200, .body = "{\"value\":[\xff"});
  page = TheHost().ListPage("team-files", f_.graph.IDOf("Docs"));
  ASSERT_TRUE(page);
  EXPECT_TRUE(IsCode(page->error, kCocoaErrorDomain, kCoderReadCorrupt)) << page->error;
  EXPECT_EQ(page->error.message().find('\xff'), std::string::npos) << page->error;
}

}  // namespace
}  // namespace velmora::providerhost
