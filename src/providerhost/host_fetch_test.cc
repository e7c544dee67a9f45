// Files fetched through the host, and items found again by their name.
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


TEST_F(HostTest, FetchesALargeFileByteForByteIntoTheManagersFolder) {
  f_.graph.AddSampleDrive();  // Media/big.bin: 64 MiB
  f_.WriteGraphDrive();
  std::string id = f_.graph.IDOf("Media/big.bin");
  auto o = TheHost().Fetch("team-files", id);
  ASSERT_TRUE(o) << o.error();
  ASSERT_FALSE(o->answer.error) << o->answer.error;
  EXPECT_EQ(o->completions, 1);
  EXPECT_TRUE(o->progress->Finished());
  EXPECT_EQ(files::Dir(o->answer.path), f_.ManagerDir());
  EXPECT_EQ(files::Base(o->answer.path).size(), 36u);  // a UUID
  struct stat st{};
  ASSERT_EQ(::stat(o->answer.path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 64 << 20);
  auto data = files::ReadFile(o->answer.path);
  ASSERT_TRUE(data);
  // Compares eight blocks of 8 MiB, so a mismatch reports the offset of its block.
  for (int64_t off = 0; off < (64 << 20); off += 8 << 20)
    ASSERT_EQ(data->substr(off, 8 << 20), f_.graph.Content("Media/big.bin", off, 8 << 20)) << off;
  EXPECT_EQ(o->answer.item->DocumentSize(), 64 << 20);
  EXPECT_EQ(f_.ManagerFiles(), std::vector<std::string>{files::Base(o->answer.path)});  // no partial file left
  auto dl = f_.graph.RequestsMatching("/dl/");
  // One request for the whole 64 MiB: the file is neither fetched in ranges nor fetched twice.
  ASSERT_EQ(dl.size(), 1u);
  EXPECT_EQ(dl[0].Header("authorization"), "");  // the address is pre-authorised
  EXPECT_TRUE(f_.Logged("fetch " + id));
}

TEST_F(HostTest, AFailedDownloadLeavesNothingBehind) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
  f_.graph.ExpireDownloads("Media/expiring.bin", 1);
  auto o = TheHost().Fetch("team-files", f_.graph.IDOf("Media/expiring.bin"));
  ASSERT_TRUE(o);
  // The download's refusal reaches the caller as a GraphError, so its status can be read as a
  // number instead of being searched for in the message.
  const auto* g = As<extension::GraphError>(o->answer.error);
  ASSERT_TRUE(g) << o->answer.error;
  EXPECT_EQ(g->status, 403);
  EXPECT_EQ(g->body, "download failed");
  EXPECT_TRUE(f_.ManagerFiles().empty());

}

TEST_F(HostTest, WithoutAManagerTheDownloadLandsInTheProcessTemporaryFolder) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
  // Set before the host's first operation, since the extension is made on first use and then kept.
  f_.no_manager = true;
  auto o = TheHost().Fetch("team-files", f_.graph.IDOf("Documents/empty.txt"));
  ASSERT_TRUE(o);
  ASSERT_FALSE(o->answer.error) << o->answer.error;
  EXPECT_EQ(files::Dir(o->answer.path), f_.tmp.Path("process-tmp"));
  // The fallback "x" tells a file that cannot be read from one that is really empty.
  EXPECT_EQ(files::ReadFile(o->answer.path).value_or("x"), "");
}

TEST_F(HostTest, ReimportFindsTheServersItemByCanonicalName) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
  std::string docs = f_.graph.IDOf("Documents");
  // Names match by canonical equivalence: C3 A9 is é as one character, and "e" followed by CC 81
  // is the same letter as two, so both spellings find the stored file. C3 89 is É, a different
  // letter, so it does not match.
  struct Case {
    std::string name;
    bool found;
  } cases[] = {
      {"Caf\xC3\xA9.txt", true},    // composed; the server holds the decomposed form
      {"Cafe\xCC\x81.txt", true},   // decomposed, as stored
      {"CAF\xC3\x89.txt", false},   // case matters
      {"nothing.txt", false},
  };
  for (const auto& c : cases) {
    auto o = TheHost().Import("team-files", docs, c.name, false, kMayAlreadyExist);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->completions, 1);
    EXPECT_TRUE(o->progress->Finished());
    if (c.found) {
      ASSERT_TRUE(o->answer.item) << c.name << ": " << o->answer.error;
      // Both spellings must lead to the item the server already holds, under its own identifier.
      // No fields stay pending and no contents are asked for, so the import ends with this answer.
      EXPECT_EQ(o->answer.item->Identifier(), f_.graph.IDOf("Documents/Cafe\xCC\x81.txt"));
      EXPECT_EQ(o->answer.pending_fields, 0u);
      EXPECT_FALSE(o->answer.fetch_contents);
    } else {
      // An item that is not on the server is refused as a write without permission; the log line
      // is what tells the reason.
      EXPECT_TRUE(IsCode(o->answer.error, kCocoaErrorDomain, kFileWriteNoPermission)) << c.name;
      EXPECT_TRUE(f_.Logged("re-import: " + c.name + " is not on the server"));
    }
  }
  // A name on the last page of a folder is found; the listing stops at the match.
  std::string paged = f_.graph.IDOf("Paged");
  f_.graph.ClearLog();
  auto late = TheHost().Import("team-files", paged, "file 420.txt", false, kMayAlreadyExist);
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->answer.item) << late->answer.error;
  // "file 420.txt" is on the third page, so finding it takes three listing requests.
  EXPECT_EQ(f_.graph.RequestsMatching("/children").size(), 3u);
  auto early = TheHost().Import("team-files", paged, "file 3.txt", false, kMayAlreadyExist);
  ASSERT_TRUE(early && early->answer.item);
  // The log was not cleared in between, so the count is 3 + 1: "file 3.txt" is on the first page
  // and the lookup asks for no more.
  EXPECT_EQ(f_.graph.RequestsMatching("/children").size(), 4u);

  // A listing failure is passed on, logged.
  auto bad = TheHost().Import("team-files", "01NOPE", "x", false, kMayAlreadyExist);
  ASSERT_TRUE(bad);
  // A failed listing must not look like a missing name. The GraphError with its 404 is kept,
  // rather than the kFileWriteNoPermission given above for names the server does not hold.
  EXPECT_TRUE(As<extension::GraphError>(bad->answer.error));
  EXPECT_TRUE(f_.Logged("re-import lookup x: graph: 404"));
}

}  // namespace
}  // namespace velmora::providerhost
