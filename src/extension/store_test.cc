// The shared-folder store: strict decoding, error precedence and codes.
#include "extension/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "fileprovider/errors.h"
#include "provider/shared_folder.h"

namespace velmora::extension {
namespace {

using fileprovider::Bridge;
using fileprovider::ErrorInfo;

// Each text goes through DecodeDrive and each failure on through Bridge, so both the wording and
// the code the system receives are fixed. An absent or null member gives 4865; a member of the
// wrong type, or a text that is no object, gives 4864.
TEST(Store, DecodesDescriptorsStrictly) {
  struct Case {
    const char* text;
    const char* error;  // empty: decodes
    int64_t code = 0;
  } cases[] = {
      {R"({"path":"","label":"L"})", ""},
      {R"({"path":"p","label":"L","drive_id":null,"future":1})", ""},
      {R"({"label":"L"})", "json: no member \"path\"", 4865},
      {R"({"path":null,"label":"L"})", "json: member \"path\" is null", 4865},
      {R"({"path":1,"label":"L"})", "json: member \"path\" is not a string", 4864},
      {R"({"path":"p","label":"L","drive_id":42})", "json: member \"drive_id\" is not a string", 4864},
      // The first member in the record's order decides: drive_id comes before path.
      {R"({"drive_id":42})", "json: member \"drive_id\" is not a string", 4864},
      {R"({"Path":"p","label":"L"})", "json: no member \"path\"", 4865},  // case matters
      {R"([1,2])", "json: array is not an object", 4864},
  };
  for (const auto& c : cases) {
    auto d = DecodeDrive(c.text);
    // An empty expected error marks a text that must decode. Its code stays 0 and is not compared.
    // The message after EXPECT_TRUE is evaluated only on failure, so error() is not asked of a
    // good result.
    if (!*c.error) {
      EXPECT_TRUE(d) << c.text << ": " << d.error().message();
      continue;
    }
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message(), c.error) << c.text;
    ErrorInfo info = Bridge(d.error());
    EXPECT_EQ(info.domain, fileprovider::kCocoaErrorDomain);
    EXPECT_EQ(info.code, c.code) << c.text;
  }
  // The raw string hands the decoder the escape itself, which must come back as "<". The backend
  // name is compared by case: "RCLONE" decodes but does not count as rclone.
  auto d = DecodeDrive(R"({"path":"a\u003cb","label":"L","backend":"RCLONE"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->path, "a<b");
  EXPECT_FALSE(d->drive_id);
  EXPECT_FALSE(d->IsRclone());
  EXPECT_TRUE(DecodeDrive(R"({"path":"","label":"L","backend":"rclone"})")->IsRclone());
  // An expiry long past does not make decoding fail: the token is still returned.
  EXPECT_EQ(DecodeToken(R"({"access_token":"t","expiry":"2000-01-01T00:00:00Z"})").value_or(""), "t");
  EXPECT_FALSE(DecodeToken(R"({"access_token":null})"));
  EXPECT_FALSE(DecodeToken("not json"));
}

// Lays out a group folder "g" with drives/ and tokens/ in a temporary folder and answers the
// store's container lookup with it, so each test decides what the store finds on disk.
class StoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(files::MkdirAll(tmp_.Path("g/drives"), 0700));
    ASSERT_FALSE(files::MkdirAll(tmp_.Path("g/tokens"), 0700));
    // The lambda captures the fixture and reads none_ at each call, so a test can take the
    // container away halfway through.
    sys_.group_container = [this](std::string_view group) -> std::optional<std::string> {
      EXPECT_EQ(group, provider::kAppGroup);
      if (none_) return std::nullopt;
      return tmp_.Path("g");
    };
  }
  testutil::TempDir tmp_;
  fileprovider::System sys_;
  bool none_ = false;
};

TEST_F(StoreFiles, ReadsTheFilesTheMainProgramWrites) {
  // HOME stays redirected to the temporary folder while the provider writes and while GroupPath is
  // asked, so both work from the same home.
  testutil::ScopedEnv home("HOME", tmp_.Dir());
  config::Profile p;
  p.label = "Team Files";
  p.drive_id = "b!x";
  p.path = "Docs/2024";
  // The two writers report differently: WriteDrive's result is true on success, while WriteToken
  // returns an Error, which is true on failure.
  ASSERT_TRUE(provider::WriteDrive("tsy-acct-1", p));
  ASSERT_FALSE(provider::WriteToken("tsy-acct-1", "tok<&>", SysTime{}));
  // Replaces the fixture's lookup with the provider's own GroupPath, so the store reads where the
  // writers wrote instead of in "g".
  sys_.group_container = [](std::string_view g) -> std::optional<std::string> {
    auto dir = provider::GroupPath();
    EXPECT_EQ(g, kAppGroup);
    return dir ? std::optional<std::string>(*dir) : std::nullopt;
  };
  // The drive is found by the slug of its label, not by its account; the account comes back as a
  // field of the descriptor.
  auto d = store::Drive(sys_, provider::Slug(p.label));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->drive_id, "b!x");
  EXPECT_EQ(d->path, "Docs/2024");
  EXPECT_EQ(d->account, "tsy-acct-1");
  EXPECT_EQ(d->label, "Team Files");
  EXPECT_EQ(store::Token(sys_, "tsy-acct-1").value_or(""), "tok<&>");
}

// Fixes the text and code of the store's errors: 0 for a drive, 1 for a token, 2 for a missing
// container. The name asked for is quoted in the text, and the description for the user stays
// empty.
TEST_F(StoreFiles, ErrorsCarryTheirCaseAndArgument) {
  // A decoy: drives/../x.json is this file, and it holds a valid descriptor. Joining "../x" to the
  // folder unchecked would therefore succeed instead of giving missingDrive.
  ASSERT_FALSE(files::WriteFile(tmp_.Path("g/x.json"), R"({"path":"","label":"outside"})", 0600));
  ASSERT_FALSE(files::WriteFile(tmp_.Path("g/tokens/.json"), R"({"access_token":"empty-name"})", 0600));
  struct Case {
    std::string text;
    int64_t code;
    // Filled in when the table is built, so these lookups run while the container is still there,
    // before none_ is set below.
    Error err;
  } cases[] = {
      {"missingDrive(\"nope\")", 0, store::Drive(sys_, "nope").error()},
      {"missingDrive(\"../x\")", 0, store::Drive(sys_, "../x").error()},  // never read outside drives/
      {"missingDrive(\"..\")", 0, store::Drive(sys_, "..").error()},
      {"missingToken(\"acct\")", 1, store::Token(sys_, "acct").error()},
      {"missingToken(\"../x\")", 1, store::Token(sys_, "../x").error()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.text;
    EXPECT_EQ(c.err.message(), c.text);
    ErrorInfo info = Bridge(c.err);
    EXPECT_EQ(info.domain, "VelmoraProvider.StoreError");
    EXPECT_EQ(info.code, c.code) << c.text;
    EXPECT_EQ(info.description, "");
  }
  // The empty account names the file ".json", as the descriptor says.
  EXPECT_EQ(store::Token(sys_, "").value_or(""), "empty-name");
  // Without a container both lookups end in the same error, which carries no name.
  none_ = true;
  for (const Error& e : {store::Drive(sys_, "nope").error(), store::Token(sys_, "acct").error()}) {
    EXPECT_EQ(e.message(), "noGroupContainer");
    EXPECT_EQ(Bridge(e).code, 2);
  }
}

// The shared folder is writable by other programs: only regular files of a
// bounded size are read, no link is followed, and each refusal says which
// file it was. A FIFO must not block the reader: each read runs beside the
// test, and one that is still waiting after the deadline is fed by a writer
// so the test fails instead of hanging.
TEST_F(StoreFiles, RefusesWhatIsNotASmallRegularFile) {
  const std::string good = R"({"path":"","label":"L"})";
  const std::string drives = tmp_.Path("g/drives");
  // An ASSERT in here leaves only the lambda, not the test; the failure is still recorded.
  auto write = [&](const std::string& name, const std::string& text) {
    ASSERT_FALSE(files::WriteFile(files::JoinPath(drives, name), text, 0600));
  };
  // The target of the first link is itself a good descriptor, so the refusal can only come from
  // the link.
  write("real.json", good);
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;  // makes drives/<id>.json
    std::string refusal;                                 // what follows the file's path; empty: read
  } cases[] = {
      {"link to a descriptor", [&](const std::string& p) { ASSERT_EQ(::symlink("real.json", p.c_str()), 0); },
       "is a symbolic link"},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "is a symbolic link"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"folder", [](const std::string& p) { ASSERT_FALSE(files::MkdirAll(p, 0700)); }, "not a regular file"},
      {"one byte over the cap",
       [&](const std::string& p) {
         // Blanks after the object are valid JSON, so size alone decides. The descriptor has 23
         // bytes; kMaxSharedFile - 22 blanks bring the file to kMaxSharedFile + 1.
         ASSERT_FALSE(files::WriteFile(p, good + std::string(store::kMaxSharedFile + 1 - good.size(), ' '), 0600));
       },
       fmt::format("larger than {} bytes", store::kMaxSharedFile)},
      {"exactly the cap",
       [&](const std::string& p) {
         // One blank fewer gives exactly kMaxSharedFile bytes, which must still be read: the limit
         // is inclusive.
         ASSERT_FALSE(files::WriteFile(p, good + std::string(store::kMaxSharedFile - good.size(), ' '), 0600));
       },
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own id, case0 to case5, so no case meets a file left by an earlier one.
    std::string id = "case" + std::to_string(n++);
    std::string path = files::JoinPath(drives, id + ".json");
    c.make(path);
    // The async policy forces a thread of its own; a deferred read would not start until get().
    // The lambda borrows id and sys_, which is sound because get() ends the read within the same
    // pass.
    auto read = std::async(std::launch::async, [&] { return store::Drive(sys_, id); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the reader is still waiting";
      // With O_NONBLOCK, opening a FIFO that has no reader fails at once, so the rescue cannot
      // hang either. If a reader is waiting, it gets the descriptor and then, on close, the end of
      // the file.
      int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) {
        (void)files::WriteAll(w, good, "fifo");
        ::close(w);
      }
    }
    auto d = read.get();
    if (c.refusal.empty()) {
      EXPECT_TRUE(d) << d.error().message();
      continue;
    }
    ASSERT_FALSE(d);
    // The FIFO, for example, has to give missingDrive("case2"): refused PATH: not a regular file,
    // where PATH is the full path of case2.json. The added reason leaves domain and code as they
    // are for a drive that does not exist.
    EXPECT_EQ(d.error().message(), fmt::format("missingDrive(\"{}\"): refused {}: {}", id, path, c.refusal));
    EXPECT_EQ(Bridge(d.error()).domain, "VelmoraProvider.StoreError");
    EXPECT_EQ(Bridge(d.error()).code, 0);
  }

  // A linked folder is not followed either.
  ASSERT_EQ(::symlink("drives", tmp_.Path("g/tokens-link").c_str()), 0);
  // The real folder has to go first, since rename cannot put a link in place of a directory.
  // rename moves the link itself, not the folder it points to.
  ASSERT_FALSE(files::RemoveAll(tmp_.Path("g/tokens")));
  ASSERT_EQ(::rename(tmp_.Path("g/tokens-link").c_str(), tmp_.Path("g/tokens").c_str()), 0);
  // Written to drives/, this file is also what tokens/acct.json reaches through the link, so
  // following the link would yield a valid token.
  write("acct.json", R"({"access_token":"t"})");
  auto t = store::Token(sys_, "acct");
  ASSERT_FALSE(t);
  // The path named is that of the folder, because the link is there and not at acct.json.
  EXPECT_EQ(t.error().message(), fmt::format("missingToken(\"acct\"): refused {}: is a symbolic link", tmp_.Path("g/tokens")));
}

// A token goes into a header line: one holding a control character is
// refused, and the error names the file, never the token.
TEST_F(StoreFiles, RefusesATokenWithControlCharacters) {
  const std::string path = tmp_.Path("g/tokens/acct.json");
  // Raw strings keep the escapes as written, so the file holds \r\n as four plain characters and
  // the control characters appear only after decoding. A check of the file's bytes alone would
  // miss them.
  struct Case {
    const char* name;
    const char* json;  // the token as JSON text
    bool ok;
  } cases[] = {
      {"CR LF", R"("sec\r\nX-Injected: 1")", false},
      {"LF", R"("sec\nX: 1")", false},
      {"NUL", R"("sec\u0000x")", false},
      {"tab", R"("sec\tx")", false},
      {"DEL", R"("sec\u007fx")", false},
      {"plain", R"("eyJ0eXAi.sec-_~+/=")", true},
      {"beyond ASCII", R"("sec\u00e9")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Doubled braces are literal ones to fmt: the tab row writes {"access_token":"sec\tx"}.
    ASSERT_FALSE(files::WriteFile(path, fmt::format(R"({{"access_token":{}}})", c.json), 0600));
    auto t = store::Token(sys_, "acct");
    if (c.ok) {
      EXPECT_TRUE(t) << t.error().message();
      continue;
    }
    ASSERT_FALSE(t);
    // Comparing the whole message shows that no part of the token is in it. Unlike a missing
    // token, this error reaches the system in the Cocoa domain.
    EXPECT_EQ(t.error().message(), path + ": member \"access_token\" holds a control character");
    EXPECT_EQ(Bridge(t.error()).domain, fileprovider::kCocoaErrorDomain);
  }
}

}  // namespace
}  // namespace velmora::extension
