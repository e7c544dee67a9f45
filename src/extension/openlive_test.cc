// The open-live action through the host, on the fake Graph server, with a
// workspace that records what it is asked to open.
#include "extension/openlive.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "fileprovider/errors.h"
#include "graph/testing/fake_graph.h"
#include "providerhost/testing/host_fixture.h"

namespace velmora::extension {
namespace {

using fileprovider::Bridge;
using providerhost::testing::HostFixture;

// Stands in for the desktop and keeps each request in order. The lock guards only the list, since
// the action runs in a task; `installed` and `refuse` are plain members, so tests set them before
// they start an action.
class RecordingWorkspace : public Workspace {
 public:
  struct Opened {
    std::string app;  // empty: the default handler
    std::string url;
    bool operator==(const Opened&) const = default;
  };
  bool HasApplication(const std::string& bundle_id) override { return installed.count(bundle_id) > 0; }
  Error OpenWithApplication(const std::string& bundle_id, const std::string& url) override {
    std::lock_guard l(mu_);
    // The request is recorded before the refusal is returned, so an open that was refused appears
    // in the list as well.
    opened_.push_back({bundle_id, url});
    return refuse;
  }
  void OpenDefault(const std::string& url) override {
    std::lock_guard l(mu_);
    opened_.push_back({"", url});
  }
  // Returns a copy made under the lock, so a test can inspect it without holding the lock.
  std::vector<Opened> AllOpened() const {
    std::lock_guard l(mu_);
    return opened_;
  }

  std::set<std::string> installed;
  // Empty by default, which means that the application accepts the address.
  Error refuse;

 private:
  mutable std::mutex mu_;
  std::vector<Opened> opened_;
};

const std::string kWeb = "https://contoso.example/Shared%20Documents";

class OpenLiveTest : public ::testing::Test {
 protected:
  OpenLiveTest() : fixture_(MakeOptions()) {
    fixture_.WriteGraphDrive();
    fixture_.graph.AddFolder("Team A");
    report_ = fixture_.graph.AddFile("report.docx", 10);
    plan_ = fixture_.graph.AddFile("Team A/Plan (final).xlsx", 10);
    semi_ = fixture_.graph.AddFile("a;b.pptx", 10);
    strasse_ = fixture_.graph.AddFile("Straße.DOCX", 10);
    pdf_ = fixture_.graph.AddFile("Team A/notes.pdf", 10);
  }
  // Runs while fixture_ is being constructed and reads ws_. For that reason ws_ has to stay
  // declared above fixture_; the other way round, the handler would be given a pointer that does
  // not exist yet.
  Options MakeOptions() {
    Options o;
    o.actions[kOpenLiveAction] = OpenLiveAction(ws_);
    o.rclone = [](const Extension&, const DriveConfig&) -> Result<std::shared_ptr<Backend>> {
      return std::shared_ptr<Backend>();  // never asked for anything here
    };
    return o;
  }
  // The EXPECT reports a host failure but does not stop the test, unlike an ASSERT, which cannot
  // be used in a function that returns a value.
  auto Act(const std::vector<std::string>& items, const std::string& action = kOpenLiveAction) {
    auto o = fixture_.host->Action("team-files", action, items);
    EXPECT_TRUE(o) << o.error().message();
    return *o;
  }

  std::shared_ptr<RecordingWorkspace> ws_ = std::make_shared<RecordingWorkspace>();
  HostFixture fixture_;
  std::string report_, plan_, semi_, strasse_, pdf_;
};

TEST_F(OpenLiveTest, AddressesAndApplications) {
  // With Word absent, the two documents meant for it must go to the default handler, just like the
  // PDF, which has no Office application at all.
  ws_->installed = {"com.microsoft.Excel", "com.microsoft.Powerpoint"};  // no Word
  auto o = Act({report_, plan_, semi_, strasse_, pdf_});
  EXPECT_FALSE(o.answer) << o.answer.message();
  // One answer for the whole action, not one for each of its five items.
  EXPECT_EQ(o.completions, 1);
  EXPECT_EQ(o.progress->Total(), 5);
  EXPECT_EQ(o.progress->Completed(), 5);
  using O = RecordingWorkspace::Opened;
  // The order is that of the request. Parentheses stay as they are, while ";" becomes %3B and "ß"
  // becomes %C3%9F. The extension keeps its capitals in the address, although it is matched in
  // lower case.
  EXPECT_EQ(ws_->AllOpened(), (std::vector<O>{
                                {"", kWeb + "/report.docx"},
                                {"com.microsoft.Excel", kWeb + "/Team%20A/Plan%20(final).xlsx"},
                                {"com.microsoft.Powerpoint", kWeb + "/a%3Bb.pptx"},
                                {"", kWeb + "/Stra%C3%9Fe.DOCX"},
                                {"", kWeb + "/Team%20A/notes.pdf"},
                            }));
  EXPECT_TRUE(fixture_.Logged("extension: open live: " + kWeb + "/report.docx"));
  // Word is not there: the log names it and the default handler opens the address.
  EXPECT_TRUE(fixture_.Logged("open live: com.microsoft.Word is not on this system; the default handler opens it"));
}

TEST_F(OpenLiveTest, StopsAtTheFirstFailure) {
  // The unknown identifier stands in the middle: the first item is already open when the lookup
  // fails, and the third must never be tried.
  auto o = Act({report_, "no-such-item", plan_});
  ASSERT_TRUE(o.answer);
  EXPECT_EQ(Bridge(o.answer).domain, "VelmoraProvider.GraphError");
  // One of three units: the item opened before the failure keeps its count, and the failing one
  // adds nothing.
  EXPECT_EQ(o.progress->Completed(), 1);
  EXPECT_EQ(o.progress->Total(), 3);
  ASSERT_EQ(ws_->AllOpened().size(), 1u) << "the third item is not processed";
  EXPECT_TRUE(fixture_.Logged("error one.quorvel.velmora.provider extension: open live failed: graph: 404"));

  // An Office application that refuses ends the action with its error.
  ws_->installed = {"com.microsoft.Excel"};
  ws_->refuse = Error::New("Excel refused");
  auto refused = Act({plan_, report_});
  EXPECT_EQ(refused.answer.message(), "Excel refused");
  // The refusal hits the first item, before any unit is added, so nothing counts as completed and
  // the report is not attempted.
  EXPECT_EQ(refused.progress->Completed(), 0);
}

TEST_F(OpenLiveTest, WebAddressesOfTheDrive) {
  // A trailing "/" is dropped before the path.
  fixture_.graph.Inject({.match = "$select=webUrl", .status = 200, .body = R"({"webUrl":")" + kWeb + R"(/"})"});
  ASSERT_FALSE(Act({report_}).answer);
  EXPECT_EQ(ws_->AllOpened().back().url, kWeb + "/report.docx");
  // Only https addresses are handed on.
  for (const char* web : {"http://contoso.example/x", "file:///etc", "-x", "javascript:alert(1)", "https:/x"}) {
    // An injected answer serves a single request, so every round needs its own. Of the addresses
    // tried, "https:/x" is the one with the right scheme; it fails for its missing slash.
    fixture_.graph.Inject({.match = "$select=webUrl", .status = 200, .body = std::string(R"({"webUrl":")") + web + "\"}"});
    auto o = Act({report_});
    EXPECT_EQ(Bridge(o.answer).code, fileprovider::kURLBadURL) << web << ": " << o.answer.message();
  }
  // Still only the address from the start of the test: none of the five refused ones reached the
  // workspace.
  EXPECT_EQ(ws_->AllOpened().size(), 1u);
  // A drive without a web address.
  fixture_.graph.Inject({.match = "$select=webUrl", .status = 200, .body = "{}"});
  // Here the error comes from reading the drive's address, before there is any address to check
  // for https.
  EXPECT_EQ(Bridge(Act({report_}).answer).code, fileprovider::kURLBadURL);
}

TEST_F(OpenLiveTest, OtherActionsAndOtherDrives) {
  // No handler is registered under this name, so the host answers by itself. The progress total is
  // still the number of items, and the open-live handler logs nothing.
  auto other = Act({report_, plan_}, "one.quorvel.velmora.other");
  EXPECT_EQ(Bridge(other.answer).code, fileprovider::kNoSuchItem);
  EXPECT_EQ(other.progress->Total(), 2);
  EXPECT_FALSE(fixture_.Logged("open live failed"));

  auto none = Act({});
  EXPECT_FALSE(none.answer);
  EXPECT_TRUE(ws_->AllOpened().empty());

  // Turns the same domain into an rclone drive. The handler asks for its source at each action, so
  // the next call already sees the change.
  fixture_.WriteDescriptor("team-files", R"({"path":"","label":"G","backend":"rclone","fs":"gd:"})");
  // The empty list succeeded on the Graph drive above; here it must be refused, because the kind
  // of drive is tested before the items.
  for (const std::vector<std::string>& items : {std::vector<std::string>{}, std::vector<std::string>{"a.docx"}}) {
    auto o = Act(items);
    auto info = Bridge(o.answer);
    EXPECT_EQ(info.domain, fileprovider::kCocoaErrorDomain);
    // Written as a number to pin the value that callers see for kFeatureUnsupported.
    EXPECT_EQ(info.code, 3328);
    EXPECT_EQ(info.description, kOpenLiveRcloneMessage);
  }
  EXPECT_TRUE(fixture_.Logged("open live failed: " + std::string(kOpenLiveRcloneMessage)));
  EXPECT_TRUE(ws_->AllOpened().empty());
}

// "docx" has no dot and so no extension, "e.docx.txt" counts as "txt", and "f." has an empty
// extension; none of them has an Office application.
TEST(OfficeAppTest, ByExtension) {
  struct Case {
    const char* name;
    std::optional<std::string> app;
  } cases[] = {
      {"a.docx", "com.microsoft.Word"},  {"a.RTF", "com.microsoft.Word"},   {"b.csv", "com.microsoft.Excel"},
      {"b.XLSB", "com.microsoft.Excel"}, {"c.potx", "com.microsoft.Powerpoint"}, {"d.pdf", std::nullopt},
      {"docx", std::nullopt},            {"e.docx.txt", std::nullopt},       {"f.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(OfficeApp(c.name), c.app) << c.name;
}

TEST(LinuxWorkspaceTest, HandsTheAddressToTheOpenerAsOneArgument) {
  testutil::TempDir dir;
  const std::string opener = dir / "xdg-open";
  // The script writes each argument it receives on a line of its own to a file beside itself, so
  // the number of lines shows how many arguments arrived. A false result from WriteScript means
  // success.
  ASSERT_FALSE(testutil::WriteScript(opener, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"));
  auto mem = std::make_shared<log::MemoryWriter>();
  LinuxWorkspace ws(fileprovider::SystemLog(mem, "s", "c"), opener, std::chrono::seconds(10));
  EXPECT_FALSE(ws.HasApplication("com.microsoft.Word"));
  EXPECT_TRUE(ws.OpenWithApplication("com.microsoft.Word", "https://x/y"));
  // A shell would split this address at ";" and "&" and run the part in "$( )". Arriving whole on
  // one line shows that no shell handled it.
  const std::string url = "https://contoso.example/a%20b;$(touch%20/tmp/x)&c";
  ws.OpenDefault(url);
  EXPECT_EQ(files::ReadFile(opener + ".args").value_or(""), url + "\n");
  EXPECT_EQ(mem->Text(), "");

  // The path leads to no file. OpenDefault cannot return the failure, so the test looks for it in
  // the log, which was still empty after the successful call.
  LinuxWorkspace missing(fileprovider::SystemLog(mem, "s", "c"), dir / "no-such-opener");
  missing.OpenDefault(url);
  EXPECT_NE(mem->Text().find("open live: default handler: xdg-open is not installed"), std::string::npos) << mem->Text();
}

}  // namespace
}  // namespace velmora::extension
