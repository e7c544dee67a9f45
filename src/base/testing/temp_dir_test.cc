/*
 * Checks the fixtures by their effects: folders on disk, a script that is really run, and the
 * environment as getenv shows it. Inner blocks end the objects' lives early, so the tests can look
 * at what their destructors leave behind.
 */
#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"
#include "base/process.h"

using namespace velmora;

namespace {

TEST(TempDir, PrivateFolderRemovedWithItsContents) {
  std::string kept;
  {
    testutil::TempDir a("velmora-tempdir-"), b("velmora-tempdir-");
    ASSERT_FALSE(a.Dir().empty());
    EXPECT_NE(a.Dir(), b.Dir());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(files::Base(a.Dir()).rfind("velmora-tempdir-", 0), 0u);
    struct stat st{};
    ASSERT_EQ(::stat(a.Dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(a.Path("x/y"), a.Dir() + "/x/y");
    EXPECT_EQ(a / "x/y", a.Path("x/y"));
    // Nested content makes the removal recursive; an empty folder would not show that.
    ASSERT_FALSE(files::MkdirAll(a.Path("x/y"), 0755));
    ASSERT_FALSE(files::WriteFile(a.Path("x/y/f"), "data", 0600));
    // Copied out because `a` is gone by the time the path is checked.
    kept = a.Dir();
  }
  EXPECT_FALSE(files::Exists(kept));
}

TEST(WriteScript, RunsAndMakesItsFolder) {
  testutil::TempDir dir;
  std::string path = dir.Path("bin/tool");
  ASSERT_FALSE(testutil::WriteScript(path, "echo \"ran $1\"\n"));
  process::Output out;
  ASSERT_FALSE(process::Run(Context::Background(), {path, "once"}, &out, {}));
  EXPECT_EQ(out.output, "ran once\n");
}

TEST(ScopedEnv, PutsBackWhatWasThere) {
  const char* name = "VELMORA_SCOPED_ENV_TEST";
  ::unsetenv(name);
  {
    // Nested scopes undo in reverse order: unset, "one", unset, "one", unset.
    testutil::ScopedEnv set(name, "one");
    EXPECT_STREQ(std::getenv(name), "one");
    {
      testutil::ScopedEnv unset(name, std::nullopt);
      EXPECT_EQ(std::getenv(name), nullptr);
    }
    EXPECT_STREQ(std::getenv(name), "one");
  }
  EXPECT_EQ(std::getenv(name), nullptr);
}

}  // namespace
