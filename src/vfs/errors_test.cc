// A backend's error values and the platform's own file errors answer one test alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "vfs/vfs.h"

using namespace velmora;

namespace {

// A temporary folder holding a file "f" and a folder "d" with an entry.
class TempTree : public ::testing::Test {
 protected:
  // Every check here is fatal, so a test body never runs on a half-built tree.
  void SetUp() override {
    ASSERT_FALSE(tmp_.Dir().empty());
    dir_ = tmp_.Dir();
    ASSERT_FALSE(files::WriteFile(dir_ + "/f", "x", 0644));
    ASSERT_EQ(::mkdir((dir_ + "/d").c_str(), 0755), 0);
    // The entry keeps "d" from being empty, which the rmdir and remove checks below need in order
    // to fail.
    ASSERT_FALSE(files::WriteFile(dir_ + "/d/e", "y", 0644));
  }

  // The errno failure of a system call, as the shared helpers report it.
  Error Failure(int rc, std::string_view op, const std::string& path) {
    // EXPECT rather than ASSERT, because gtest's fatal checks only compile in functions that
    // return void.
    EXPECT_EQ(rc, -1) << op << " " << path;
    return files::PathError(op, path, errno);
  }

  testutil::TempDir tmp_{"vfs-errors-"};
  std::string dir_;
};

}  // namespace

TEST_F(TempTree, SystemCallFailuresMatchVolumeErrors) {
  struct Case {
    const char* what;
    Error got;
    Error want;
  };
  // Each row makes its system call while the array is being built, from top to bottom. All six are
  // meant to fail and so leave the tree as SetUp made it; were rmdir to succeed, the rename after
  // it would no longer find "d".
  const Case cases[] = {
      {"open missing", Failure(::open((dir_ + "/nope").c_str(), O_RDONLY | O_CLOEXEC), "open", dir_ + "/nope"),
       vfs::ErrNotExist},
      {"mkdir existing", Failure(::mkdir((dir_ + "/f").c_str(), 0755), "mkdir", dir_ + "/f"), vfs::ErrExist},
      {"open under a file", Failure(::open((dir_ + "/f/x").c_str(), O_RDONLY | O_CLOEXEC), "open", dir_ + "/f/x"),
       vfs::ErrNotDir},
      {"open folder for writing", Failure(::open((dir_ + "/d").c_str(), O_WRONLY | O_CLOEXEC), "open", dir_ + "/d"),
       vfs::ErrIsDir},
      {"rmdir non-empty", Failure(::rmdir((dir_ + "/d").c_str()), "rmdir", dir_ + "/d"), vfs::ErrNotEmpty},
      {"rename into itself", Failure(::rename((dir_ + "/d").c_str(), (dir_ + "/d/sub").c_str()), "rename", dir_),
       vfs::ErrInvalid},
  };
  for (const Case& c : cases) {
    // Opening "f/x" fails with ENOTDIR, the code ErrNotDir was built from, so the two match
    // whatever their texts say.
    EXPECT_TRUE(Is(c.got, c.want)) << c.what << ": " << c.got.message();
    // A backend's value, wrapped by a layer, is recognised by the same test.
    EXPECT_TRUE(Is(Errorf("stat {}: {}", "x", c.want), c.want)) << c.what;
  }
}

TEST_F(TempTree, FilesystemLibraryFailuresMatch) {
  std::error_code ec;
  // This overload reports through ec instead of throwing, and remove, unlike remove_all, refuses a
  // folder that has entries.
  std::filesystem::remove(dir_ + "/d", ec);  // a folder with an entry
  ASSERT_TRUE(ec);
  EXPECT_TRUE(Is(Error::FromErrno(ec.value()), vfs::ErrNotEmpty));
  (void)std::filesystem::file_size(dir_ + "/missing", ec);
  ASSERT_TRUE(ec);
  EXPECT_TRUE(Is(Error::FromErrno(ec.value()), vfs::ErrNotExist));
}

TEST(Errors, TextsAndDistinctness) {
  EXPECT_EQ(vfs::ErrNotDir.message(), "not a directory");
  EXPECT_EQ(vfs::ErrIsDir.message(), "is a directory");
  EXPECT_EQ(vfs::ErrNotEmpty.message(), "directory not empty");
  EXPECT_EQ(vfs::ErrOffline.message(), "drive is offline");
  EXPECT_TRUE(Is(Error::FromErrno(ENOSPC), vfs::ErrNoSpace));
  const Error all[] = {vfs::ErrNotExist, vfs::ErrExist,    vfs::ErrPermission, vfs::ErrInvalid,
                       vfs::ErrNotDir,   vfs::ErrIsDir,    vfs::ErrNotEmpty,   vfs::ErrOffline,
                       vfs::ErrNoSpace};
  // Nine values give 81 ordered pairs. Both orders are tried because Is treats its arguments
  // differently: the error first, then the target.
  for (const Error& a : all)
    for (const Error& b : all) EXPECT_EQ(Is(a, b), a.SameAs(b)) << a.message() << " vs " << b.message();
  // ErrOffline carries no errno code, so a new error with the same text is still a different
  // error.
  EXPECT_FALSE(Is(Error::New("drive is offline"), vfs::ErrOffline));
}
