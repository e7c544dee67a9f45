// The extension driven through the host as the system would, against the
// fake Graph server on loopback: listings, anchors, signals, the working set,
// refused writes and domains, and completions.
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


// Paging is checked by hand first, each page's `next` passed into the following ListPage call, and
// then by ListAll over the same folder. The 450 files split into 200, 200 and 50, and the last
// page has no `next`.
TEST_F(HostTest, ListsAFolderOfThreePagesWithGraphsNextLinksAsCursors) {
  f_.graph.AddSampleDrive();  // Paged: 450 files
  f_.WriteGraphDrive("team-files", "Paged");
  auto first = TheHost().ListPage("team-files", kRootContainer);
  // Failures sit at two levels. The Result fails when the host gives no listing at all, while
  // `first->error` is what the enumeration itself reported, so both are checked before the items
  // are read.
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->error) << first->error;
  EXPECT_EQ(first->items.size(), 200u);
  EXPECT_EQ(first->finishes, 1);
  ASSERT_TRUE(first->next);
  // rfind with position 0 is a prefix test: the cursor must be a whole URL on the fake server, not
  // a page number or a bare token.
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
  // Only the names are compared with the first page, so this shows that both initial cursors give
  // the same files in the same order, with no separate sort by date.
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

// The parent of a child is the identifier of the container it was listed under. Documents reports
// the root container rather than a Graph id, and the report inside it reports the identifier of
// Documents.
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
  // Compared for equality, so an item that gained a further capability besides reading would fail
  // here.
  EXPECT_EQ(report->Capabilities(), kAllowsReading);
  EXPECT_EQ(report->ContentPolicy(), ContentPolicy::kDownloadLazily);
  EXPECT_FALSE(report->ItemVersion().content.empty());
}

// The anchor is the text `v2|backend|drive_id|fs|path`, built from the descriptor. Changes
// compares it with the one stored for the container: an equal anchor leaves the listing alone, a
// different one expires it and lists again.
TEST_F(HostTest, TheAnchorFollowsTheFourSourceKeysOnly) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
  auto first = TheHost().Changes("team-files", kRootContainer);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->relisted);  // no anchor yet: the container is listed
  // This descriptor names no backend, which reads as `graph`, and its fs and path are empty, so
  // the text ends in two bare separators.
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
  // The new anchor has replaced the old one in the host's store, so a further call would compare
  // against `Documents`.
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
  // One extension serves all the cases. Its anchor changes with each rewritten file, so SyncAnchor
  // must take the descriptor from disk again on each call and not keep what it read when it was
  // opened.
  auto ext = TheHost().Open("team-files");
  ASSERT_TRUE(ext);
  for (const auto& c : cases) {
    f_.WriteDescriptor("team-files", c.descriptor);
    EXPECT_EQ((*ext)->SyncAnchor(), c.anchor) << c.descriptor;
  }
  ::unlink((f_.Group() + "/drives/team-files.json").c_str());
  // A removed descriptor gives the same anchor as an unreadable one.
  EXPECT_EQ((*ext)->SyncAnchor(), "v2|graph|||");
}

TEST_F(HostTest, PendingSignalsAndReimportsAreTakenOnce) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
  // This first call lists the container and stores its anchor. Without it the next call would list
  // again for want of an anchor, and `relisted` would prove nothing about the re-import.
  ASSERT_TRUE(TheHost().Changes("team-files", kRootContainer));
  ASSERT_TRUE(f_.registry->Signal("team-files"));
  ASSERT_TRUE(f_.registry->Reimport("team-files"));
  ASSERT_TRUE(f_.registry->Reimport("team-files"));
  auto c = TheHost().Changes("team-files", kRootContainer);
  ASSERT_TRUE(c);
  // Signals and re-imports are counted, not merged into a flag: one Signal and two Reimport calls
  // come back as 1 and 2. Taking them resets both, so the call after this one reports 0 and 0 and
  // lists nothing.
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

// The two special containers differ when listed. Neither can be looked up as an item, but listing
// the trash fails with no such item, while the working set lists successfully as one empty page.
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
  // The colon is what matters: a failed lookup is logged as `item ID: CAUSE`, so its absence shows
  // that only the start of the call was logged.
  EXPECT_FALSE(f_.Logged("item 01NOPE:"));
  // While fetching, the 404 is the Graph error, logged.
  auto fetch = TheHost().Fetch("team-files", "01NOPE");
  ASSERT_TRUE(fetch);
  // As finds the typed error inside the answer, so the HTTP status can be read directly. The same
  // 404 that Item turns into no such item keeps its own domain here.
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
  // The size is optional, and the root has none rather than 0.
  EXPECT_FALSE(root->answer.item->DocumentSize());
  EXPECT_TRUE(root->progress->Finished());
  EXPECT_TRUE(f_.graph.Requests().empty());
}

TEST_F(HostTest, WritesAreRefusedAsReadOnly) {
  f_.graph.AddSampleDrive();
  f_.WriteGraphDrive();
  std::string report = f_.graph.IDOf("Documents/Report 2024.docx");
  // Bridge turns an error into the domain, code and description that the system would see. Create,
  // modify and delete must all give the same three.
  auto check = [](const Error& e) {
    ErrorInfo info = Bridge(e);
    EXPECT_EQ(info.domain, kCocoaErrorDomain);
    EXPECT_EQ(info.code, 513);
    EXPECT_EQ(info.description, "Velmora drives are read-only for now.");
  };
  // Opening the extension writes log lines of its own, such as the one saying it started. It is
  // opened before the lines are counted so that the refusals below can be held to adding none.
  ASSERT_TRUE(TheHost().Open("team-files"));
  size_t lines = f_.LogLines().size();
  auto create = TheHost().Import("team-files", kRootContainer, "Report 2024.docx", false, 0);
  ASSERT_TRUE(create);
  check(create->answer.error);
  // A refused create leaves its progress unfinished, unlike a failed Item or Fetch, which
  // completes it.
  EXPECT_FALSE(create->progress->Finished());
  auto modify = TheHost().Modify("team-files", report, 0);
  ASSERT_TRUE(modify);
  check(modify->answer.error);
  auto del = TheHost().Delete("team-files", report);
  ASSERT_TRUE(del);
  check(del->answer);
  EXPECT_EQ(del->progress->Total(), 0);
  EXPECT_EQ(f_.LogLines().size(), lines);  // nothing logged
  // Some requests are allowed as long as none addresses an item, which shows that the refusals are
  // decided without asking the server about the report.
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

// The refusals come as the error of the outer Result, so there is no answer or completion to
// inspect. Each cause has its own code: a disabled domain, an unknown one, and the whole extension
// switched off.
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
  // SetExtensionEnabled returns an Error, which is true when it holds a failure, so ASSERT_FALSE
  // here means that the switch worked.
  ASSERT_FALSE(TheHost().SetExtensionEnabled(false));
  auto off = TheHost().ListPage("team-files", kRootContainer);
  ASSERT_FALSE(off);
  EXPECT_TRUE(IsCode(off.error(), kFileProviderErrorDomain, kProviderNotFound));
  EXPECT_NE(off.error().message().find("disabled"), std::string::npos);
  ASSERT_FALSE(TheHost().SetExtensionEnabled(true));
  ASSERT_FALSE(TheHost().SetEnabled("other", true));
  // No descriptor was written for `other`, so only the outer Result is checked: once enabled, the
  // domain is let through, whatever the extension then answers.
  EXPECT_TRUE(TheHost().Item("other", kRootContainer));
}

// Three custom actions misuse their completion in different ways: one throws in its task, one
// never answers, one answers twice. The host must still return from each call with an outcome that
// the test can read.
TEST_F(HostTest, EveryCompletionRunsOnceUnderErrorsAndExceptions) {
  extension::Options opts;
  std::atomic<int> started{0};
  opts.actions["throws"] = [&](const std::shared_ptr<extension::Extension>& ext, const std::vector<ItemIdentifier>&,
                               ProgressPtr, Completion<Error> done) {
    // The exception leaves the task body, and the second callback given to Spawn receives it as an
    // Error and passes it to `done`. An action that spawns work needs this callback to report its
    // own failure text.
    ext->System().tasks->Spawn([&started] { started++; throw std::runtime_error("boom"); },
                               [done](const Error& e) { done(e); });
  };
  opts.actions["forgets"] = [](const std::shared_ptr<extension::Extension>& ext, const std::vector<ItemIdentifier>&,
                               ProgressPtr, Completion<Error> done) {
    // The task captures `done` but never calls it, so the last copy goes away when the task does.
    // The caller must then get an error saying that it ended without an answer.
    ext->System().tasks->Spawn([done] {});  // ends without answering
  };
  opts.actions["twice"] = [](const std::shared_ptr<extension::Extension>&, const std::vector<ItemIdentifier>&,
                             ProgressPtr p, Completion<Error> done) {
    done(Error());
    done(Error::New("late"));
    p->MarkComplete();
  };
  // The actions are part of the extension's options, which the host takes when it is built, so
  // this test makes its own fixture instead of using `f_`.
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
  // The progress counts the items the action was given, here the two identifiers `a` and `b`.
  EXPECT_EQ(forgot->progress->Total(), 2);
  auto twice = h.Action("team-files", "twice", {"a"});
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->answer);  // the first answer counts
  // Both calls are counted, yet the answer stays the empty error of the first and does not become
  // `late`.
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
