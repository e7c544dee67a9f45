// The extension driven through the host as the system would, against the
// fake Graph server on loopback.
#include "providerhost/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "extension/graph.h"
#include "extension/store.h"
#include "fileprovider/errors.h"
#include "fileprovider/identifiers.h"
#include "providerhost/testing/host_fixture.h"

namespace velmora {
// Failure messages show an error's text.
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << (e ? e.message() : "<nil>"); }
}  // namespace velmora

namespace velmora::providerhost {
namespace {

using namespace fileprovider;
using graph::testing::Fault;
using graph::testing::FakeGraph;
using testing::HostFixture;

std::vector<std::string> Names(const std::vector<ItemPtr>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i->Filename());
  return out;
}

ItemPtr Named(const std::vector<ItemPtr>& items, std::string_view name) {
  for (const auto& i : items)
    if (i->Filename() == name) return i;
  return nullptr;
}

class HostTest : public ::testing::Test {
 protected:
  HostFixture f_;
  Host& TheHost() { return *f_.host; }
};

TEST_F(HostTest, ListsAFolderOfThreePagesWithGraphsNextLinksAsCursors) {
  f_.graph.AddSampleDrive();  // Paged: 450 files
  f_.WriteGraphDrive("team-files", "Paged");
  auto first = TheHost().ListPage("team-files", kRootContainer);
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->error) << first->error;
  EXPECT_EQ(first->items.size(), 200u);
  EXPECT_EQ(first->finishes, 1);
  ASSERT_TRUE(first->next);
  EXPECT_EQ(first->next->rfind(f_.graph.BaseURL(), 0), 0u) << *first->next;
  EXPECT_EQ(first->items[0]->Filename(), "file 0.txt");
  EXPECT_EQ(first->items[0]->Parent(), kRootContainer);  // a child of the configured folder

  auto second = TheHost().ListPage("team-files", kRootContainer, *first->next);
  ASSERT_TRUE(second && !second->error);
  EXPECT_EQ(second->items.size(), 200u);
  EXPECT_EQ(second->items[0]->Filename(), "file 200.txt");
  auto third = TheHost().ListPage("team-files", kRootContainer, *second->next);
  ASSERT_TRUE(third && !third->error);
  EXPECT_EQ(third->items.size(), 50u);
  EXPECT_FALSE(third->next);

  // The initial page sorted by date is the first page too.
  auto by_date = TheHost().ListPage("team-files", kRootContainer, kInitialPageSortedByDate);
  ASSERT_TRUE(by_date);
  EXPECT_EQ(Names(by_date->items), Names(first->items));

  auto all = TheHost().ListAll("team-files", kRootContainer);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // One lookup of the configured folder for the whole life of the extension.
  EXPECT_EQ(f_.graph.RequestsMatching("/root:/Paged:").size(), 1u);
  for (const auto& r : f_.graph.RequestsMatching("/children")) {
    EXPECT_EQ(r.Header("authorization"), "Bearer fake-token");
    if (r.target.find("skiptoken") == std::string::npos) {  // first pages; later ones follow Graph's link verbatim
      EXPECT_NE(r.target.find("$select=id,name,size,eTag,lastModifiedDateTime,file,folder,parentReference,"
                              "content.downloadUrl"),
                std::string::npos);
    }
  }
  EXPECT_TRUE(f_.Logged("extension started for team-files"));
  EXPECT_TRUE(f_.Logged("children of NSFileProviderRootContainerItemIdentifier"));
  EXPECT_TRUE(f_.Logged("listed NSFileProviderRootContainerItemIdentifier: 200 items"));
  EXPECT_TRUE(f_.Logged("listed NSFileProviderRootContainerItemIdentifier: 50 items"));
}

TEST_F(HostTest, SubfoldersListByTheirIdAndChildrenKeepTheirParent) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
  auto root = TheHost().ListAll("team-files", kRootContainer);
  ASSERT_TRUE(root);
  ItemPtr docs = Named((*root)[0].items, "Documents");
  ASSERT_TRUE(docs);
  EXPECT_TRUE(docs->IsFolder());
  EXPECT_EQ(docs->ContentType(), kTypeFolder);
  EXPECT_EQ(docs->Parent(), kRootContainer);
  auto inside = TheHost().ListAll("team-files", docs->Identifier());
  ASSERT_TRUE(inside);
  ItemPtr report = Named((*inside)[0].items, "Report 2024.docx");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Parent(), docs->Identifier());
  EXPECT_EQ(report->ContentType(), "org.openxmlformats.wordprocessingml.document");
  EXPECT_EQ(report->DocumentSize(), 12345);
  EXPECT_EQ(report->Capabilities(), kAllowsReading);
  EXPECT_EQ(report->ContentPolicy(), ContentPolicy::kDownloadLazily);
  EXPECT_FALSE(report->ItemVersion().content.empty());
}

TEST_F(HostTest, TheAnchorFollowsTheFourSourceKeysOnly) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
  auto first = TheHost().Changes("team-files", kRootContainer);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->relisted);  // no anchor yet: the container is listed
  EXPECT_EQ(first->anchor, std::string("v2|graph|") + FakeGraph::kDriveID + "||");
  EXPECT_EQ(first->items.size(), 3u);

  auto same = TheHost().Changes("team-files", kRootContainer);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->expired);
  EXPECT_FALSE(same->relisted);
  EXPECT_EQ(same->finishes, 1);

  // Label, account and token do not count.
  f_.WriteGraphDrive("team-files", "", "tsy-acct-2", "Renamed");
  auto renamed = TheHost().Changes("team-files", kRootContainer);
  ASSERT_TRUE(renamed);
  EXPECT_FALSE(renamed->expired);

  // The path does: the anchor expires and the new folder is listed.
  f_.WriteGraphDrive("team-files", "Documents");
  auto moved = TheHost().Changes("team-files", kRootContainer);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(moved->expired);
  EXPECT_TRUE(moved->relisted);
  EXPECT_EQ(moved->anchor, std::string("v2|graph|") + FakeGraph::kDriveID + "||Documents");
  EXPECT_TRUE(Named(moved->items, "Report 2024.docx"));
  EXPECT_EQ(TheHost().StoredAnchor("team-files"), moved->anchor);
  EXPECT_TRUE(f_.Logged("sync anchor expired for NSFileProviderRootContainerItemIdentifier"));

  // Each of the other source keys, and an unreadable descriptor.
  struct Case {
    const char* descriptor;
    const char* anchor;
  } cases[] = {
      {R"({"path":"p","label":"L","backend":"rclone","fs":"r:p","rc_url":"http://127.0.0.1:1","rc_auth":"x"})",
       "v2|rclone||r:p|p"},
      {R"({"drive_id":"d2","path":"p","label":"L","account":"a"})", "v2|graph|d2||p"},
      {R"({"drive_id":"d2","path":"p","label":"L","account":"a","backend":""})", "v2||d2||p"},
      {R"({"drive_id":"d2","path":"p","label":"L","account":"a","fs":"x|y"})", "v2|graph|d2|x|y|p"},
      {"not json", "v2|graph|||"},
  };
  auto ext = TheHost().Open("team-files");
  ASSERT_TRUE(ext);
  for (const auto& c : cases) {
    f_.WriteDescriptor("team-files", c.descriptor);
    EXPECT_EQ((*ext)->SyncAnchor(), c.anchor) << c.descriptor;
  }
  ::unlink((f_.Group() + "/drives/team-files.json").c_str());
  EXPECT_EQ((*ext)->SyncAnchor(), "v2|graph|||");
}

TEST_F(HostTest, PendingSignalsAndReimportsAreTakenOnce) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
  ASSERT_TRUE(TheHost().Changes("team-files", kRootContainer));
  ASSERT_TRUE(f_.registry->Signal("team-files"));
  ASSERT_TRUE(f_.registry->Reimport("team-files"));
  ASSERT_TRUE(f_.registry->Reimport("team-files"));
  auto c = TheHost().Changes("team-files", kRootContainer);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->signals, 1);
  EXPECT_EQ(c->reimports, 2);
  EXPECT_TRUE(c->relisted);  // a re-import lists everything again
  EXPECT_FALSE(c->expired);
  auto again = TheHost().Changes("team-files", kRootContainer);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signals, 0);
  EXPECT_EQ(again->reimports, 0);
  EXPECT_FALSE(again->relisted);
}

TEST_F(HostTest, MissingItemsTrashAndWorkingSet) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
  for (const char* id : {kTrashContainer, kWorkingSet}) {
    auto o = TheHost().Item("team-files", id);
    ASSERT_TRUE(o);
    EXPECT_TRUE(IsCode(o->answer.error, kFileProviderErrorDomain, kNoSuchItem)) << o->answer.error;
    EXPECT_EQ(o->completions, 1);
  }
  auto trash = TheHost().ListPage("team-files", kTrashContainer);
  ASSERT_TRUE(trash);
  EXPECT_TRUE(IsCode(trash->error, kFileProviderErrorDomain, kNoSuchItem));
  auto ws = TheHost().ListPage("team-files", kWorkingSet);
  ASSERT_TRUE(ws);
  EXPECT_FALSE(ws->error);
  EXPECT_TRUE(ws->items.empty());
  EXPECT_FALSE(ws->next);

  // A Graph 404 is no such item, without a log line.
  auto gone = TheHost().Item("team-files", "01NOPE");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(IsCode(gone->answer.error, kFileProviderErrorDomain, kNoSuchItem));
  EXPECT_TRUE(gone->progress->Finished());
  EXPECT_TRUE(f_.Logged("item 01NOPE"));
  EXPECT_FALSE(f_.Logged("item 01NOPE:"));
  // While fetching, the 404 is the Graph error, logged.
  auto fetch = TheHost().Fetch("team-files", "01NOPE");
  ASSERT_TRUE(fetch);
  const auto* g = As<extension::GraphError>(fetch->answer.error);
  ASSERT_TRUE(g) << fetch->answer.error;
  EXPECT_EQ(g->status, 404);
  EXPECT_TRUE(IsCode(fetch->answer.error, extension::kGraphErrorDomain, 1));
  EXPECT_TRUE(f_.Logged("fetch 01NOPE: graph: 404: "));

  // The root item is made without the network.
  f_.graph.ClearLog();
  auto root = TheHost().Item("team-files", kRootContainer);
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->answer.item);
  EXPECT_EQ(root->answer.item->Filename(), "Team Files");
  EXPECT_TRUE(root->answer.item->IsFolder());
  EXPECT_FALSE(root->answer.item->DocumentSize());
  EXPECT_TRUE(root->progress->Finished());
  EXPECT_TRUE(f_.graph.Requests().empty());
}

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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 64 << 20);
  auto data = files::ReadFile(o->answer.path);
  ASSERT_TRUE(data);
  for (int64_t off = 0; off < (64 << 20); off += 8 << 20)
    ASSERT_EQ(data->substr(off, 8 << 20), f_.graph.Content("Media/big.bin", off, 8 << 20)) << off;
  EXPECT_EQ(o->answer.item->DocumentSize(), 64 << 20);
  EXPECT_EQ(f_.ManagerFiles(), std::vector<std::string>{files::Base(o->answer.path)});  // no partial file left
  auto dl = f_.graph.RequestsMatching("/dl/");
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
  const auto* g = As<extension::GraphError>(o->answer.error);
  ASSERT_TRUE(g) << o->answer.error;
  EXPECT_EQ(g->status, 403);
  EXPECT_EQ(g->body, "download failed");
  EXPECT_TRUE(f_.ManagerFiles().empty());

}

TEST_F(HostTest, WithoutAManagerTheDownloadLandsInTheProcessTemporaryFolder) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
  f_.no_manager = true;
  auto o = TheHost().Fetch("team-files", f_.graph.IDOf("Documents/empty.txt"));
  ASSERT_TRUE(o);
  ASSERT_FALSE(o->answer.error) << o->answer.error;
  EXPECT_EQ(files::Dir(o->answer.path), f_.tmp.Path("process-tmp"));
  EXPECT_EQ(files::ReadFile(o->answer.path).value_or("x"), "");
}

TEST_F(HostTest, ReimportFindsTheServersItemByCanonicalName) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
  std::string docs = f_.graph.IDOf("Documents");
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
      EXPECT_EQ(o->answer.item->Identifier(), f_.graph.IDOf("Documents/Cafe\xCC\x81.txt"));
      EXPECT_EQ(o->answer.pending_fields, 0u);
      EXPECT_FALSE(o->answer.fetch_contents);
    } else {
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
  EXPECT_EQ(f_.graph.RequestsMatching("/children").size(), 3u);
  auto early = TheHost().Import("team-files", paged, "file 3.txt", false, kMayAlreadyExist);
  ASSERT_TRUE(early && early->answer.item);
  EXPECT_EQ(f_.graph.RequestsMatching("/children").size(), 4u);

  // A listing failure is passed on, logged.
  auto bad = TheHost().Import("team-files", "01NOPE", "x", false, kMayAlreadyExist);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(As<extension::GraphError>(bad->answer.error));
  EXPECT_TRUE(f_.Logged("re-import lookup x: graph: 404"));
}

TEST_F(HostTest, WritesAreRefusedAsReadOnly) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
  std::string report = f_.graph.IDOf("Documents/Report 2024.docx");
  auto check = [](const Error& e) {
    ErrorInfo info = Bridge(e);
    EXPECT_EQ(info.domain, kCocoaErrorDomain);
    EXPECT_EQ(info.code, 513);
    EXPECT_EQ(info.description, "Velmora drives are read-only for now.");
  };
  ASSERT_TRUE(TheHost().Open("team-files"));
  size_t lines = f_.LogLines().size();
  auto create = TheHost().Import("team-files", kRootContainer, "Report 2024.docx", false, 0);
  ASSERT_TRUE(create);
  check(create->answer.error);
  EXPECT_FALSE(create->progress->Finished());
  auto modify = TheHost().Modify("team-files", report, 0);
  ASSERT_TRUE(modify);
  check(modify->answer.error);
  auto del = TheHost().Delete("team-files", report);
  ASSERT_TRUE(del);
  check(del->answer);
  EXPECT_EQ(del->progress->Total(), 0);
  EXPECT_EQ(f_.LogLines().size(), lines);  // nothing logged
  EXPECT_TRUE(f_.graph.Requests().empty() || f_.graph.RequestsMatching("/items/").empty());

  // Modify with "may already exist": the server's item, the synthetic root, or no such item.
  auto known = TheHost().Modify("team-files", report, kMayAlreadyExist);
  ASSERT_TRUE(known);
  ASSERT_TRUE(known->answer.item) << known->answer.error;
  EXPECT_EQ(known->answer.item->Filename(), "Report 2024.docx");
  EXPECT_TRUE(known->progress->Finished());
  auto root = TheHost().Modify("team-files", kRootContainer, kMayAlreadyExist);
  ASSERT_TRUE(root && root->answer.item);
  EXPECT_EQ(root->answer.item->Filename(), "Team Files");
  auto gone = TheHost().Modify("team-files", "01NOPE", kMayAlreadyExist);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(IsCode(gone->answer.error, kFileProviderErrorDomain, kNoSuchItem));
}

TEST_F(HostTest, RefusesDomainsTheUserHasNotEnabled) {
  f_.WriteGraphDrive();
  f_.Register("other", "Other", /*enabled=*/false);
  struct Case {
    std::string domain;
    int64_t code;
  } cases[] = {{"other", kDomainDisabled}, {"unknown", kDomainNotFound}};
  for (const auto& c : cases) {
    auto o = TheHost().Item(c.domain, kRootContainer);
    ASSERT_FALSE(o);
    EXPECT_TRUE(IsCode(o.error(), kFileProviderErrorDomain, c.code)) << o.error();
  }
  ASSERT_FALSE(TheHost().SetExtensionEnabled(false));
  auto off = TheHost().ListPage("team-files", kRootContainer);
  ASSERT_FALSE(off);
  EXPECT_TRUE(IsCode(off.error(), kFileProviderErrorDomain, kProviderNotFound));
  EXPECT_NE(off.error().message().find("disabled"), std::string::npos);
  ASSERT_FALSE(TheHost().SetExtensionEnabled(true));
  ASSERT_FALSE(TheHost().SetEnabled("other", true));
  EXPECT_TRUE(TheHost().Item("other", kRootContainer));
}

TEST_F(HostTest, EveryCompletionRunsOnceUnderErrorsAndExceptions) {
  extension::Options opts;
  std::atomic<int> started{0};
  opts.actions["throws"] = [&](const std::shared_ptr<extension::Extension>& ext, const std::vector<ItemIdentifier>&,
                               ProgressPtr, Completion<Error> done) {
    ext->System().tasks->Spawn([&started] { started++; throw std::runtime_error("boom"); },
                               [done](const Error& e) { done(e); });
  };
  opts.actions["forgets"] = [](const std::shared_ptr<extension::Extension>& ext, const std::vector<ItemIdentifier>&,
                               ProgressPtr, Completion<Error> done) {
    ext->System().tasks->Spawn([done] {});  // ends without answering
  };
  opts.actions["twice"] = [](const std::shared_ptr<extension::Extension>&, const std::vector<ItemIdentifier>&,
                             ProgressPtr p, Completion<Error> done) {
    done(Error());
    done(Error::New("late"));
    p->MarkComplete();
  };
  HostFixture g(opts);
  g.WriteGraphDrive();
  Host& h = *g.host;

  auto thrown = h.Action("team-files", "throws", {"a"});
  ASSERT_TRUE(thrown);
  EXPECT_NE(thrown->answer.message().find("boom"), std::string::npos);
  EXPECT_EQ(thrown->completions, 1);
  auto forgot = h.Action("team-files", "forgets", {"a", "b"});
  ASSERT_TRUE(forgot);
  EXPECT_NE(forgot->answer.message().find("without an answer"), std::string::npos);
  EXPECT_EQ(forgot->progress->Total(), 2);
  auto twice = h.Action("team-files", "twice", {"a"});
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->answer);  // the first answer counts
  EXPECT_EQ(twice->completions, 2);
  auto unknown = h.Action("team-files", "one.quorvel.velmora.nothing", {"a"});
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(IsCode(unknown->answer, kFileProviderErrorDomain, kNoSuchItem));
  EXPECT_EQ(unknown->completions, 1);

  // Errors of every entry answer once and complete the progress.
  ::unlink((g.Group() + "/drives/team-files.json").c_str());
  auto item = h.Item("team-files", "x");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->completions, 1);
  EXPECT_TRUE(item->progress->Finished());
  const auto* se = As<extension::StoreError>(item->answer.error);
  ASSERT_TRUE(se);
  EXPECT_EQ(se->Text(), "missingDrive(\"team-files\")");
  EXPECT_TRUE(IsCode(item->answer.error, extension::kStoreErrorDomain, 0));
  EXPECT_TRUE(g.Logged("item x: missingDrive(\"team-files\")"));
  auto fetch = h.Fetch("team-files", "x");
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->completions, 1);
  EXPECT_TRUE(fetch->progress->Finished());
  auto list = h.ListPage("team-files", kRootContainer);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->finishes, 1);
  EXPECT_TRUE(As<extension::StoreError>(list->error));
  EXPECT_TRUE(g.Logged("enumerate NSFileProviderRootContainerItemIdentifier: missingDrive(\"team-files\")"));
}

}  // namespace
}  // namespace velmora::providerhost

namespace velmora::providerhost {
namespace {

using namespace fileprovider;
using graph::testing::Fault;
using graph::testing::FakeGraph;
using testing::HostFixture;

class MendedFaults : public ::testing::Test {
 protected:
  HostFixture f_;
  Host& TheHost() { return *f_.host; }
};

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
  EXPECT_EQ(Named(media->items, "big.bin")->Parent(), kRootContainer);
  EXPECT_EQ(f_.graph.RequestsMatching("/root:/Media:").size(), 1u);
}

TEST_F(MendedFaults, IdentifiersReachTheAddressAsOneSegment) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
  ASSERT_TRUE(TheHost().ListPage("team-files", kRootContainer));
  f_.graph.ClearLog();
  auto odd = TheHost().Item("team-files", "../../me?x=1#y");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(IsCode(odd->answer.error, kFileProviderErrorDomain, kNoSuchItem)) << odd->answer.error;
  auto reqs = f_.graph.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target.find("/v1.0/drives/b!Fake-Drive_01/items/..%2F..%2Fme%3Fx=1%23y?"), 0u)
      << reqs[0].target;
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
  std::string page = R"({"value":[],"@odata.nextLink":")" + loop + R"("})";
  f_.graph.Inject(Fault{.match = "/children", .status = 200, .body = page});
  f_.graph.Inject(Fault{.match = "/loop", .times = 100, .status = 200, .body = page});
  auto o = TheHost().Import("team-files", f_.graph.IDOf("Documents"), "x.txt", false, kMayAlreadyExist);
  ASSERT_TRUE(o);
  EXPECT_TRUE(IsCode(o->answer.error, kCocoaErrorDomain, kFileWriteNoPermission)) << o->answer.error;
  EXPECT_EQ(f_.graph.RequestsMatching("/loop").size(), 1u);  // followed once, then recognised
}

TEST_F(MendedFaults, AListingOfEveryPageEndsAtALoopOrAtTheLimit) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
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
  EXPECT_EQ(pages->back().error.message(), "list: the listing does not end: page 3 came back twice");
  EXPECT_TRUE(IsCode(pages->back().error, kCocoaErrorDomain, kFileReadUnknown));
  EXPECT_EQ(f_.graph.RequestsMatching("/loop").size(), 1u);

  // Links that never repeat end at the page limit.
  HostOptions o = TheHost().Options();
  o.max_pages = 3;
  f_.host = std::make_unique<Host>(o);
  f_.graph.Inject(Fault{.match = "/children", .times = 2, .status = 200, .body = page("page-a")});
  for (const char* next : {"page-a", "page-b", "page-c", "page-d", "page-e"}) {
    std::string after = std::string("page-") + static_cast<char>(next[5] + 1);
    f_.graph.Inject(Fault{.match = std::string("/") + next, .times = 100, .status = 200, .body = page(after)});
  }
  std::vector<size_t> seen;
  auto e = TheHost().ListEach("team-files", kRootContainer, [&](PageOutcome& p) { seen.push_back(p.items.size()); });
  EXPECT_FALSE(e) << e;
  EXPECT_EQ(seen, (std::vector<size_t>{1, 1, 1}));
  pages = TheHost().ListAll("team-files", kRootContainer);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_EQ(pages->back().error.message(), "list: the listing does not end: more than 3 pages");
  EXPECT_TRUE(f_.graph.RequestsMatching("/page-d").empty());
}

TEST_F(MendedFaults, AForeignNextLinkIsRefusedWithoutSendingTheToken) {
  FakeGraph elsewhere;
  f_.graph.AddSampleDrive();
  f_.graph.SetNextLinkOrigin(elsewhere.Origin());
  f_.WriteGraphDrive("team-files", "Paged");
  auto first = TheHost().ListPage("team-files", kRootContainer);
  ASSERT_TRUE(first && first->next);
  auto second = TheHost().ListPage("team-files", kRootContainer, *first->next);
  ASSERT_TRUE(second);
  EXPECT_TRUE(IsCode(second->error, kURLErrorDomain, kURLBadURL)) << second->error;
  EXPECT_TRUE(elsewhere.Requests().empty());
}

}  // namespace
}  // namespace velmora::providerhost

namespace velmora::providerhost {
namespace {

using namespace fileprovider;
using testing::HostFixture;

// A backend of its own, as an rclone drive plugs in.
class ListBackend : public extension::Backend {
 public:
  Result<extension::Listing> Children(const Context&, const ItemIdentifier& container,
                                      const std::optional<std::string>& next) override {
    seen = container;
    extension::Listing l;
    l.items.push_back(std::make_shared<extension::Item>("a/b.txt", "a", "b.txt", false, 3, std::nullopt, "3-x"));
    return l;
  }
  Result<ItemPtr> Lookup(const Context&, const ItemIdentifier&) override { return ItemPtr(); }
  Result<extension::Fetched> Fetch(const Context&, const ItemIdentifier&, const std::string&,
                                   const Written&) override {
    return extension::Fetched{};
  }
  std::string seen;
};

TEST(SecondBackend, TheDescriptorsBackendChoosesIt) {
  auto backend = std::make_shared<ListBackend>();
  extension::Options opts;
  std::string made_for;
  opts.rclone = [&](const extension::Extension& ext,
                    const extension::DriveConfig& cfg) -> Result<std::shared_ptr<extension::Backend>> {
    made_for = ext.Domain().identifier + " " + cfg.fs.value_or("");
    return std::shared_ptr<extension::Backend>(backend);
  };
  HostFixture f(opts);
  f.WriteDescriptor("team-files",
                    R"({"path":"","label":"L","backend":"rclone","fs":"gd:","rc_url":"http://127.0.0.1:9","rc_auth":"x"})");
  auto list = f.host->ListPage("team-files", kRootContainer);
  ASSERT_TRUE(list && !list->error);
  EXPECT_EQ(made_for, "team-files gd:");
  EXPECT_EQ(backend->seen, kRootContainer);
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0]->Parent(), "a");
  auto item = f.host->Item("team-files", "gone");
  ASSERT_TRUE(item);
  EXPECT_TRUE(IsCode(item->answer.error, kFileProviderErrorDomain, kNoSuchItem));
  auto fetch = f.host->Fetch("team-files", "gone");
  ASSERT_TRUE(fetch);
  EXPECT_TRUE(IsCode(fetch->answer.error, kFileProviderErrorDomain, kNoSuchItem));
  EXPECT_FALSE(f.Logged("fetch gone:"));

  // Another spelling of the backend is a Microsoft drive, which needs an account.
  f.WriteDescriptor("team-files", R"({"drive_id":"d","path":"","label":"My Drive","backend":"Rclone"})");
  auto graph = f.host->ListPage("team-files", kRootContainer);
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->error.message(), "missingDrive(\"My Drive\")");

  // Without an rclone backend, an rclone drive is not served.
  HostFixture plain;
  plain.WriteDescriptor("team-files", R"({"path":"","label":"L","backend":"rclone"})");
  auto none = plain.host->ListPage("team-files", kRootContainer);
  ASSERT_TRUE(none);
  EXPECT_TRUE(IsCode(none->error, kCocoaErrorDomain, kFeatureUnsupported));
}

}  // namespace
}  // namespace velmora::providerhost
