/*
 * Runs Presentations against a fake registry, kernel and extension, with real folders under a
 * temporary directory. The tests change the registry's state, call Tick for one round at a time,
 * and read the outcome from the presented ids, the kernel's mounts, the recorded events and the
 * captured log. Run is not called, so no polling is involved.
 */
#include "locations/presentations.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "locations/testing/fake_extension.h"
#include "locations/testing/fake_kernel.h"
#include "provider/platform/testing/fake_registry.h"

namespace velmora::locations {
namespace {

using namespace std::chrono_literals;
using testing::FakeExtension;
using testing::FakeKernel;

// Gives each test an enabled extension, one enabled domain "team-files" and one file in it.
// Nothing is mounted until the test calls Tick.
class PresentationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_->state.extension_enabled = true;
    Register("team-files", "Team Files", true);
    ext_->AddFile("a.txt", "alpha");
    PresentationsOptions o;
    o.registry = registry_;
    o.kernel = kernel_;
    o.open = [this](const provider::platform::DomainRecord& d) -> Result<std::shared_ptr<ExtensionPort>> {
      // Recorded before the error is returned, so failed tries count too.
      opened_.push_back(d.id);
      if (open_error_) return open_error_;
      return std::static_pointer_cast<ExtensionPort>(ext_);
    };
    o.dir_of = [this](const std::string& name) { return Dir(name); };
    // One folder serves every domain here, so any mount clears the regular files in it.
    o.temporary_dir = [this](const provider::platform::DomainRecord&) -> Result<std::string> {
      return tmp_.Path("manager");
    };
    o.log = fileprovider::SystemLog(log_, "test", "location");
    // A retry is due at once: the next Tick no longer finds the current time before the retry
    // time.
    o.remount_after = 0s;
    o.events = [this](const Event& e) { events_.push_back(e.type + " " + e.id); };
    // An Error tests true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
    ASSERT_FALSE(files::MkdirAll(tmp_.Path("manager"), 0700));
    p_ = std::make_unique<Presentations>(o);
  }
  // Dropping the spaces gives "Team Files" and "TeamFiles" the same folder, Velmora-TeamFiles,
  // which the test of two clashing names needs. A "/" is kept, for the test of a name that leaves
  // the directory.
  std::string Dir(const std::string& name) {
    std::string squeezed;
    for (char c : name)
      if (c != ' ') squeezed += c;
    return tmp_.Path("CloudStorage/Velmora-" + squeezed);
  }
  void Register(const std::string& id, const std::string& name, bool enabled) {
    ASSERT_FALSE(registry_->state.Add(id, name));
    ASSERT_FALSE(registry_->state.SetEnabled(id, enabled));
  }
  void Tick() { p_->Tick(Context::Background()); }

  testutil::TempDir tmp_;
  std::shared_ptr<provider::platform::FakeDomainRegistry> registry_ =
      std::make_shared<provider::platform::FakeDomainRegistry>();
  std::shared_ptr<FakeKernel> kernel_ = std::make_shared<FakeKernel>();
  // Built from tmp_, which must therefore be declared above it.
  std::shared_ptr<FakeExtension> ext_ = std::make_shared<FakeExtension>(tmp_.Dir());
  std::shared_ptr<log::MemoryWriter> log_ = std::make_shared<log::MemoryWriter>();
  std::vector<std::string> opened_, events_;
  Error open_error_;
  // Declared last and so destroyed first: its destructor unmounts and sends events, which still
  // need the members above.
  std::unique_ptr<Presentations> p_;
};

TEST_F(PresentationsTest, EnabledDomainsAreMountedAndDisabledOrRemovedOnesUnmounted) {
  Register("photos", "Photos", false);
  ASSERT_FALSE(files::WriteFile(tmp_.Path("manager/fetched-old"), "left by a crash", 0600));
  Tick();
  EXPECT_EQ(p_->Presented(), std::vector<std::string>{"team-files"});
  EXPECT_EQ(kernel_->Mounted(), std::set<std::string>{Dir("Team Files")});
  EXPECT_TRUE(files::IsDir(Dir("Team Files")));
  EXPECT_FALSE(files::Exists(tmp_.Path("manager/fetched-old")));
  EXPECT_EQ(ext_->Pages(), 0) << "nothing is listed ahead of use";

  ASSERT_FALSE(registry_->state.SetEnabled("photos", true));
  Tick();
  // "photos" was registered second but comes first, as the ids are listed in the map's order.
  EXPECT_EQ(p_->Presented(), (std::vector<std::string>{"photos", "team-files"}));

  ASSERT_FALSE(registry_->state.SetEnabled("team-files", false));
  Tick();
  EXPECT_EQ(p_->Presented(), std::vector<std::string>{"photos"});
  EXPECT_FALSE(files::Exists(Dir("Team Files"))) << "the empty folder goes with the mount";

  // Removed while still enabled: a domain missing from the list is withdrawn like a disabled one.
  ASSERT_FALSE(registry_->state.Remove("photos"));
  Tick();
  EXPECT_TRUE(p_->Presented().empty());

  ASSERT_FALSE(registry_->state.SetEnabled("team-files", true));
  Tick();
  // The domain itself stays enabled; the switch of the extension alone must empty the mounts.
  registry_->state.extension_enabled = false;
  Tick();
  EXPECT_TRUE(kernel_->Mounted().empty());
  EXPECT_EQ(events_, (std::vector<std::string>{"presented team-files", "presented photos", "unmounted team-files",
                                              "unmounted photos", "presented team-files", "unmounted team-files"}));
}

TEST_F(PresentationsTest, ARenamedLocationMovesToItsNewFolder) {
  Tick();
  // Adding a known id gives the domain its new name. A single Tick must then both leave the old
  // folder and mount the new one.
  ASSERT_FALSE(registry_->state.Add("team-files", "Team Docs"));
  Tick();
  EXPECT_EQ(kernel_->Mounted(), std::set<std::string>{Dir("Team Docs")});
  EXPECT_FALSE(files::Exists(Dir("Team Files")));
}

TEST_F(PresentationsTest, FoldersThatCannotBeUsedAreRefusedAndTriedAgain) {
  // Not empty: nothing of the user's is hidden under a mount.
  ASSERT_FALSE(files::MkdirAll(Dir("Team Files"), 0700));
  ASSERT_FALSE(files::WriteFile(Dir("Team Files") + "/mine.txt", "mine", 0600));
  Tick();
  EXPECT_TRUE(kernel_->Mounted().empty());
  EXPECT_EQ(p_->Presented(), std::vector<std::string>{});
  EXPECT_TRUE(files::Exists(Dir("Team Files") + "/mine.txt"));
  EXPECT_NE(log_->Text().find("the folder is not empty"), std::string::npos);

  ::unlink((Dir("Team Files") + "/mine.txt").c_str());
  // The folder itself is still there; being empty now is enough for it to be used.
  Tick();
  EXPECT_EQ(p_->Presented(), std::vector<std::string>{"team-files"});
}

// Two domains registered before the registry refused a second name for one
// folder ("TeamFiles" beside "Team Files"): the folder is the first one's at
// every start and in every round, whichever identifier sorts first, and the
// other is refused with the rule's text.
TEST_F(PresentationsTest, AFolderBelongsToTheLocationRegisteredFirst) {
  // The list order is the order of registration, so "z-first" owns the folder although "a-later"
  // sorts before it by id.
  registry_->state.domains = {};
  for (const auto& [id, name] : {std::pair<std::string, std::string>{"z-first", "Team Files"}, {"a-later", "TeamFiles"}})
    registry_->state.domains.push_back(provider::platform::DomainRecord{id, name, true});
  // The whole line as Failed writes it: the domain and folder, then the text of the registry's
  // rule.
  const std::string rule =
      "present \"TeamFiles\" at " + Dir("TeamFiles") +
      ": the name \"TeamFiles\" is too close to the Location \"Team Files\": both would show as the same Location";
  for (int start = 0; start < 2; start++) {
    // Empties shown_, so the next round has to choose again as a fresh start would. The further
    // rounds check that the choice holds.
    p_->UnmountAll();
    for (int round = 0; round < 3; round++) Tick();
    EXPECT_EQ(p_->Presented(), std::vector<std::string>{"z-first"}) << "start " << start;
    EXPECT_EQ(kernel_->Mounted(), std::set<std::string>{Dir("Team Files")});
    EXPECT_NE(log_->Text().find(rule), std::string::npos) << log_->Text();
  }
  // The first one disabled: the folder is still not the other's.
  ASSERT_FALSE(registry_->state.SetEnabled("z-first", false));
  // "a-later" must be refused in the round that withdraws "z-first", and again in the next one,
  // when the folder is free from the beginning.
  Tick();
  Tick();
  EXPECT_TRUE(p_->Presented().empty());
  EXPECT_TRUE(kernel_->Mounted().empty());
  // Once the first is gone, the other may have it.
  ASSERT_FALSE(registry_->state.Remove("z-first"));
  Tick();
  EXPECT_EQ(p_->Presented(), std::vector<std::string>{"a-later"});
}

TEST_F(PresentationsTest, ANameWithASlashMountsNothingOutsideTheFolderOfLocations) {
  // Joined as it stands, the path would be CloudStorage/Velmora-x/../../Elsewhere, and the two
  // steps up lead to Elsewhere directly in the temporary directory.
  ASSERT_FALSE(registry_->state.Add("team-files", "x/../../Elsewhere"));
  Tick();
  EXPECT_TRUE(kernel_->Mounted().empty());
  EXPECT_FALSE(files::Exists(tmp_.Path("Elsewhere")));
  EXPECT_NE(log_->Text().find("cannot name a folder"), std::string::npos);
}

TEST_F(PresentationsTest, AnExtensionThatCannotRunIsLoggedAndTriedAgain) {
  open_error_ = Error::New("no drive descriptor");
  Tick();
  EXPECT_TRUE(p_->Presented().empty());
  // Present makes the folder before it calls `open`, so this checks that it is taken away again.
  EXPECT_FALSE(files::Exists(Dir("Team Files")));
  EXPECT_NE(log_->Text().find("present \"Team Files\" at " + Dir("Team Files") + ": no drive descriptor"),
            std::string::npos);
  open_error_ = {};
  Tick();
  EXPECT_EQ(p_->Presented(), std::vector<std::string>{"team-files"});
}

// A domain that fails at every retry logs its failure once, and again only
// when the failure changes or comes back after the domain was shown.
TEST_F(PresentationsTest, ARepeatedFailureIsLoggedOnce) {
  // Counts the log lines that hold `text`; each comparison adds 1 or 0.
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (const auto& line : log_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  const std::string first = "present \"Team Files\" at " + Dir("Team Files") + ": no drive descriptor";
  open_error_ = Error::New("no drive descriptor");
  for (int i = 0; i < 3; i++) Tick();
  // Three tries against one logged line: only the log is held back, not the retry.
  EXPECT_EQ(opened_.size(), 3u);  // tried again each time
  EXPECT_EQ(count(first), 1u);
  open_error_ = Error::New("no token");
  Tick();
  Tick();
  EXPECT_EQ(count(": no token"), 1u);
  open_error_ = {};
  Tick();
  ASSERT_EQ(p_->Presented(), std::vector<std::string>{"team-files"});
  // A shown domain is not opened again, so it is taken down first to make a later Tick call
  // `open`.
  ASSERT_FALSE(registry_->state.SetEnabled("team-files", false));
  Tick();
  ASSERT_FALSE(registry_->state.SetEnabled("team-files", true));
  open_error_ = Error::New("no drive descriptor");
  Tick();
  // The mount in between cleared the remembered line, so the same text counts as new.
  EXPECT_EQ(count(first), 2u);
}

TEST_F(PresentationsTest, StaleMountsAreDetachedAndAFolderUnmountedBySomeoneElseComesBack) {
  // The first folder belongs to a registered domain; the second belongs to none and can be found
  // only by its prefix.
  kernel_->stale = {Dir("Team Files"), tmp_.Path("CloudStorage/Velmora-Old")};
  // The scan by prefix reads the real directory, so this folder must exist on disk.
  ASSERT_FALSE(files::MkdirAll(tmp_.Path("CloudStorage/Velmora-Old"), 0700));
  p_->CleanUp();
  auto calls = kernel_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "detach " + Dir("Team Files")), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "detach " + tmp_.Path("CloudStorage/Velmora-Old")), calls.end());
  EXPECT_FALSE(files::Exists(tmp_.Path("CloudStorage/Velmora-Old")));

  Tick();
  kernel_->EndOnItsOwn(Dir("Team Files"));
  Tick();  // withdrawn, and (with no wait set) presented again
  EXPECT_EQ(p_->Presented(), std::vector<std::string>{"team-files"});
  EXPECT_EQ(events_, (std::vector<std::string>{"presented team-files", "unmounted team-files", "presented team-files"}));
}

TEST_F(PresentationsTest, ReimportsAndSignalsAfterASourceChangeListAgain) {
  Tick();
  auto presenter = p_->PresenterOf("team-files");
  ASSERT_TRUE(presenter);
  // Makes a.txt an inode the presenter knows. Without it the refresh below would have no name to
  // report.
  ASSERT_TRUE(presenter->Lookup(Context::Background(), kRootIno, "a.txt"));

  registry_->state.Signal("team-files");
  Tick();
  EXPECT_TRUE(kernel_->Invalidations(Dir("Team Files")).empty()) << "same anchor: nothing changed";

  ext_->SetAnchor("anchor-2");
  registry_->state.Signal("team-files");
  Tick();
  auto inv = kernel_->Invalidations(Dir("Team Files"));
  ASSERT_EQ(inv.size(), 1u);
  ASSERT_EQ(inv[0].names.size(), 1u);
  // The root is reported among the inodes but not the names, so a.txt is the only pair.
  EXPECT_EQ(inv[0].names[0], std::make_pair(kRootIno, std::string("a.txt")));

  // The anchor is the same as before, yet a re-import makes the folder list again without asking
  // for changes.
  registry_->state.Reimport("team-files");
  Tick();
  EXPECT_EQ(kernel_->Invalidations(Dir("Team Files")).size(), 2u);
  Tick();
  EXPECT_EQ(kernel_->Invalidations(Dir("Team Files")).size(), 2u) << "each request is taken once";
}

TEST_F(PresentationsTest, AnUnreadableRegistryKeepsWhatIsShown) {
  Tick();
  // Two rounds fail with this error: the first logs it, and the second must stay quiet.
  registry_->fail = Error::New("registry: bad JSON");
  Tick();
  Tick();
  EXPECT_EQ(p_->Presented(), std::vector<std::string>{"team-files"});
  std::string text = log_->Text();
  EXPECT_NE(text.find("registry: bad JSON"), std::string::npos);
  // The first and the last place found are the same, so the text occurs once.
  EXPECT_EQ(text.find("registry: bad JSON"), text.rfind("registry: bad JSON")) << "logged once";
  registry_->fail = {};
  p_->UnmountAll();
  EXPECT_TRUE(kernel_->Mounted().empty());
}

}  // namespace
}  // namespace velmora::locations
