// A hostile or broken Graph server against a Location used as people do:
// names that cannot be file names, a listing that never ends, a download
// that runs past the size its item declares.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/files.h"
#include "extension/graph.h"

#include "testing/fuse_fixture.h"

namespace velmora::locations {
namespace {

using namespace std::chrono_literals;

// Names the server sends that cannot be file names here leave out their own
// item only: the folder lists, copies with cp -r, and each is logged once.
TEST_F(FuseLocationTest, NamesThatCannotBeFileNamesAreLeftOutAndTheFolderCopies) {
  const std::string longest(255, 'n'), too_long(300, 'n');
  host_.graph.AddFolder("Odd");
  const std::string good = host_.graph.AddFile("Odd/good.txt", 7);
  host_.graph.AddFile("Odd/" + longest, 3);
  host_.graph.AddFile("Odd/" + too_long, 3);
  // Graph's own page for the folder, with two more items whose names are no text.
  auto item = [&](const std::string& id, const std::string& name) {
    return "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"size\":3,\"file\":{}}";
  };
  extension::Graph client(graph::testing::FakeGraph::kToken, host_.graph.BaseURL());
  auto page = client.Get(Context::Background(), host_.graph.BaseURL() + "/drives/" +
                                                    graph::testing::FakeGraph::kDriveID + "/items/" +
                                                    host_.graph.IDOf("Odd") + "/children?" + extension::kGraphSelect);
  ASSERT_TRUE(page) << page.error().message();
  std::string body = *page;
  const size_t list = body.find("\"value\":[");
  ASSERT_NE(list, std::string::npos) << body;
  body.insert(list + 9, item("bad-1", "caf\xe9.txt") + "," + item("bad-2", "\\udc80x.txt") + ",");
  host_.graph.Inject(graph::testing::Fault{.match = "/items/" + host_.graph.IDOf("Odd") + "/children", .times = 100,
                                           .status = 200, .body = body});
  Start();
  ASSERT_TRUE(WaitEvent("presented team-files")) << Events();
  const std::string dir = Dir("Team Files") + "/Odd";
  auto ls = Sh("ls " + Q(dir) + " | LC_ALL=C sort");
  EXPECT_EQ(ls.exit_code, 0) << ls.output;
  EXPECT_EQ(ls.output, "good.txt\n" + longest + "\n");
  const std::string out = host_.tmp.Path("copy");
  auto cp = Sh("cp -r " + Q(dir) + " " + Q(out));
  EXPECT_EQ(cp.exit_code, 0) << cp.output;
  EXPECT_EQ(files::ReadFile(out + "/good.txt").value_or(""), host_.graph.Content("Odd/good.txt", 0, 7));
  EXPECT_EQ(files::ReadFile(out + "/" + longest).value_or(""), host_.graph.Content("Odd/" + longest, 0, 3));
  EXPECT_EQ(Sh("ls " + Q(dir)).exit_code, 0);
  const std::string text = host_.log->Text();
  const std::vector<std::string> lines = {
      "list Team Files/Odd: left out \"caf\\xe9.txt\": not valid UTF-8",
      "list Team Files/Odd: left out \"\\xed\\xb2\\x80x.txt\": not valid UTF-8",
      "list Team Files/Odd: left out \"" + too_long + "\": longer than 255 bytes",
  };
  for (const std::string& line : lines) {
    size_t first = text.find(line);
    EXPECT_NE(first, std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "logged once: " << line;
  }
  EXPECT_EQ(text.find('\xe9'), std::string::npos) << "no raw bytes in the log";
  (void)good;
}

// A folder whose server hands out a new next-page link for every page, for
// ever: ls interrupted, the listing stops at its next page.
TEST_F(FuseLocationTest, AListingThatNeverEndsStopsWhenTheReaderLeaves) {
  host_.graph.AddFolder("Endless");
  auto pages = std::make_shared<std::atomic<int>>(0);
  auto page = [this, pages](int64_t n) -> std::string {
    if (n > 0) return "";
    const int at = (*pages)++;
    std::string items;
    for (int i = 0; i < 200; i++)
      items += fmt::format(R"({}{{"id":"e{}-{}","name":"e{}-{}","file":{{}}}})", i ? "," : "", at, i, at, i);
    return fmt::format(R"({{"value":[{}],"@odata.nextLink":"{}/endless/{}"}})", items, host_.graph.BaseURL(), at);
  };
  host_.graph.Inject(graph::testing::Fault{.match = "/items/" + host_.graph.IDOf("Endless") + "/children",
                                           .status = 200, .more = page});
  host_.graph.Inject(graph::testing::Fault{.match = "/endless/", .times = 100000, .status = 200, .more = page});
  host_.graph.SetLatency("/endless/", 5ms);  // the listing's limits lie far beyond the 2 s of ls
  Start();
  ASSERT_TRUE(WaitEvent("presented team-files")) << Events();
  auto ls = Sh("timeout -s INT 2 ls " + Q(Dir("Team Files") + "/Endless") + " > /dev/null");
  EXPECT_NE(ls.exit_code, 0) << ls.output;
  // The pages asked for settle once the interrupted ls has gone.
  int last = -1;
  EXPECT_TRUE(Eventually([&] {
    const int now = pages->load();
    if (now == last) return true;
    last = now;
    std::this_thread::sleep_for(300ms);
    return false;
  }));
  EXPECT_LT(last, 1000) << "stopped by the reader leaving, not by the listing's limits";
  EXPECT_GT(last, 1);
}

// A server whose download runs past the size the item declares: cat gets
// no byte past it, the fetch fails and is logged, and no file is left.
TEST_F(FuseLocationTest, ADownloadPastItsDeclaredSizeFailsAndLeavesNothing) {
  const std::string id = host_.graph.AddFile("four.bin", 4);
  host_.graph.Inject(graph::testing::Fault{.match = "/dl/", .status = 200, .body = "abcd",
                                           .content_type = "application/octet-stream",
                                           .more = [](int64_t) { return std::string(64 << 10, 'x'); }});
  Start();
  ASSERT_TRUE(WaitEvent("presented team-files")) << Events();
  const std::string file = Dir("Team Files") + "/four.bin";
  EXPECT_EQ(Sh("stat -c %s " + Q(file)).output, "4\n");
  const std::string out = host_.tmp.Path("four.out");
  auto cat = Sh("cat " + Q(file) + " > " + Q(out));
  EXPECT_NE(cat.exit_code, 0) << cat.output;
  EXPECT_NE(cat.output.find("Input/output error"), std::string::npos) << cat.output;
  EXPECT_LE(files::ReadFile(out).value_or("").size(), 4u);
  EXPECT_TRUE(host_.Logged("fetch " + id + ": download: the body runs past the 4 bytes the item declares"))
      << host_.log->Text();
  EXPECT_TRUE(Eventually([&] { return host_.ManagerFiles().empty(); })) << "nothing is left behind";
  // The server mends its ways: the file reads whole.
  auto again = Sh("cat " + Q(file));
  EXPECT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(again.output, host_.graph.Content("four.bin", 0, 4));
}

}  // namespace
}  // namespace velmora::locations
