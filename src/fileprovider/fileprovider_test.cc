/*
 * Tests the File Provider layer without the system: completions, the task pool, error bridging,
 * the folder paths and the log. Handlers write what they receive into local variables, which are
 * checked once the completion has gone or the pool is idle. Tests that depend on the environment
 * redirect HOME or XDG_CACHE_HOME to a temporary folder for their duration.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "fileprovider/completion.h"
#include "fileprovider/enumeration.h"
#include "fileprovider/errors.h"
#include "fileprovider/system.h"
#include "fileprovider/tasks.h"

namespace velmora::fileprovider {
namespace {

struct Answer {
  int value = 0;
  Error error;
};

TEST(Completion, AnswersOnceAndCountsEveryCall) {
  std::vector<int> got;
  Completion<Answer> done([&](Answer a) { got.push_back(a.value); });
  // Copies share one state, so the call through the copy is the second: its 2 is dropped, yet
  // Calls() gives 2.
  auto copy = done;
  done(Answer{1, {}});
  copy(Answer{2, {}});
  EXPECT_EQ(got, std::vector<int>{1});
  EXPECT_EQ(done.Calls(), 2);
}

TEST(Completion, ALostAnswerArrivesAsAnErrorWhenTheLastCopyGoes) {
  Error got;
  int answers = 0;
  std::shared_ptr<const std::atomic<int>> calls;
  {
    Completion<Answer> done([&](Answer a) {
      got = a.error;
      answers++;
    });
    // The counter is held apart from the completion, so it can still be read after both copies are
    // gone. It stays 0, as the lost answer is not a call.
    calls = done.Counter();
    auto copy = done;
  }
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(got);
  EXPECT_EQ(calls->load(), 0);
  ErrorInfo info = Bridge(got);
  EXPECT_EQ(info.domain, kCocoaErrorDomain);

  Error plain;
  { Completion<Error> done([&](Error e) { plain = e; }); }
  EXPECT_EQ(plain.message(), ErrLostAnswer().message());
}

TEST(TaskPool, AnExceptionBecomesTheFailureAndTheTaskEnds) {
  TaskPool pool;
  Error failure;
  pool.Spawn([] { throw std::runtime_error("boom"); }, [&](const Error& e) { failure = e; });
  // A thrown int is no std::exception, and there is no failure handler to tell; the task must end
  // all the same.
  pool.Spawn([] { throw 42; }, {});
  // The handler writes failure from the task, so nothing is read before the pool is idle.
  ASSERT_TRUE(pool.WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(pool.Running(), 0);
  EXPECT_EQ(pool.Started(), 2);
  EXPECT_EQ(failure.message(), "the request failed: boom");
}

TEST(Errors, BridgeFindsTheDomainThroughWrapping) {
  struct Case {
    Error err;
    std::string domain;
    int64_t code;
  } cases[] = {
      {NoSuchItem(), kFileProviderErrorDomain, -1005},
      {Error::Wrap(SyncAnchorExpired(), "step"), kFileProviderErrorDomain, -1002},
      {CocoaError(513, "no"), kCocoaErrorDomain, 513},
      {Error::FromErrno(ENOENT), kPOSIXErrorDomain, ENOENT},
      {Error::New("plain"), kCocoaErrorDomain, kFileReadUnknown},
  };
  for (const auto& c : cases) {
    ErrorInfo info = Bridge(c.err);
    EXPECT_EQ(info.domain, c.domain) << c.err.message();
    EXPECT_EQ(info.code, c.code) << c.err.message();
  }
  EXPECT_EQ(Bridge(CocoaError(513, "read-only")).description, "read-only");
  EXPECT_EQ(Bridge(NoSuchItem()).description, "");
  EXPECT_TRUE(IsInitialPage(kInitialPageSortedByDate));
  EXPECT_FALSE(IsInitialPage("https://graph.microsoft.com/v1.0/next"));
  EXPECT_NE(kInitialPageSortedByName, kInitialPageSortedByDate);
}

TEST(System, TheContainerPathIsComputedAndNothingIsCreated) {
  testutil::TempDir home;
  testutil::ScopedEnv env("HOME", home.Dir());
  auto dir = AppGroupContainer("G.group");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, home.Path("Library/Group Containers/G.group"));
  EXPECT_FALSE(files::Exists(home.Path("Library")));
  // A relative HOME must be refused rather than resolved against the working directory.
  testutil::ScopedEnv rel("HOME", "relative");
  EXPECT_FALSE(AppGroupContainer("G"));
}

TEST(System, TheManagersFolderRefusesIdentifiersThatAreNotOneName) {
  testutil::TempDir cache;
  testutil::ScopedEnv env("XDG_CACHE_HOME", cache.Dir());
  auto dir = DomainTemporaryDirectory(Domain{"team-files", "Team Files"});
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, cache.Path("velmora/file-provider/team-files/tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The length 3 keeps the zero byte; without it the name would be just "a". The empty name, the
  // dot names and the one with a slash would not name a folder of their own.
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a\0b", 3)})
    EXPECT_FALSE(DomainTemporaryDirectory(Domain{bad, "x"})) << bad;
}

TEST(SystemLog, OneLineARecordWithStringsAsTheyAre) {
  auto out = std::make_shared<log::MemoryWriter>();
  SystemLog log(out, "one.quorvel.velmora.provider", "extension");
  log.Default("item \"a b\" ü");
  // The line break must come out as a backslash and an n, so that one record stays one line.
  log.Error("fetch x: two\nlines");
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The first 24 characters are the time, which varies; only its closing Z, at index 23, is
  // checked.
  EXPECT_EQ(lines[0].substr(24), " default one.quorvel.velmora.provider extension: item \"a b\" ü");
  EXPECT_EQ(lines[1].substr(24), " error one.quorvel.velmora.provider extension: fetch x: two\\nlines");
  EXPECT_EQ(lines[0][23], 'Z');
}

}  // namespace
}  // namespace velmora::fileprovider
