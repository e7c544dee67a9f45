// A backend other than Graph plugged in through a drive's descriptor.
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

// A backend of its own, as an rclone drive plugs in.
class ListBackend : public extension::Backend {
 public:
  // Keeps the container it was asked for and answers with one file whose parent is "a", whatever
  // the container. The listing carries no cursor, so it ends after a single page.
  Result<extension::Listing> Children(const Context&, const ItemIdentifier& container,
                                      const std::optional<std::string>& next) override {
    seen = container;
    extension::Listing l;
    l.items.push_back(std::make_shared<extension::Item>("a/b.txt", "a", "b.txt", false, 3, std::nullopt, "3-x"));
    return l;
  }
  // Answers success with a null item. The test below expects the host to report this as
  // kNoSuchItem, so a backend need not build that error itself.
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
  // The factory hands out the backend the test holds, so `seen` can be read after the host has
  // used it. It captures `made_for` and `backend` by reference; both are declared before the
  // fixture and so outlive the host that may call it.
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
  // The backend's parent comes through as given: "a" is not replaced by the root container,
  // although the root was listed.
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
  // The same host serves the rewritten descriptor, so the backend is chosen again rather than kept
  // from the first listing. "Rclone" differs from "rclone" in case alone, and that is enough to
  // miss the factory; the error then names the drive by its label.
  auto graph = f.host->ListPage("team-files", kRootContainer);
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->error.message(), "missingDrive(\"My Drive\")");

  // Without an rclone backend, an rclone drive is not served.
  HostFixture plain;
  // This fixture is made without options, so no rclone factory is set. The refusal arrives inside
  // the page, as its error, while the call itself still succeeds.
  plain.WriteDescriptor("team-files", R"({"path":"","label":"L","backend":"rclone"})");
  auto none = plain.host->ListPage("team-files", kRootContainer);
  ASSERT_TRUE(none);
  EXPECT_TRUE(IsCode(none->error, kCocoaErrorDomain, kFeatureUnsupported));
}


}  // namespace
}  // namespace velmora::providerhost
