/*
 * Pins down the strings and error messages that the drive functions give for a profile, mostly
 * through tables of cases. The tests build settings and profiles in memory and mount nothing; the
 * only thing taken from the machine is the home folder. Error texts are compared word for word, so
 * rewording one in the code means changing it here too.
 */
#include "drives/drives.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace velmora::drives {
namespace {

TEST(IsDriveLetter, Pattern) {
  for (const char* yes : {"C:", "c:", "Z:\\", "a:\\"}) EXPECT_TRUE(IsDriveLetter(yes)) << yes;
  // Near misses, such as a forward slash, a second backslash, spaces on either side, and a letter
  // outside ASCII, which takes two bytes in UTF-8.
  for (const char* no : {"", "C", ":", "CC:", "C:/", "C:\\\\", "1:", " C:", "C: ", "C:\\x", "\xc3\xa9:"}) {
    EXPECT_FALSE(IsDriveLetter(no)) << no;
  }
}

TEST(MountPoint, LetterFolderOrUnderMounts) {
  // MountPoint asks the same function for the home folder, so the expected paths hold under
  // whichever account the tests run.
  const std::string home = files::HomeDir().value();
  struct Case {
    std::string label, mount_dir, want;
  } cases[] = {
      {"Docs", "E:", "E:"},
      {"Docs", "e:\\", "e:"},
      {"Docs", "/Volumes/Team", "/Volumes/Team"},
      {"Docs", "relative/dir", "relative/dir"},
      {"Team Files", "", home + "/Mounts/Team Files"},
      {"..", "/srv/x", "/srv/x"},  // an explicit folder does not use the label
  };
  for (const Case& c : cases) {
    config::Profile p;
    p.label = c.label;
    p.mount_dir = c.mount_dir;
    Result<std::string> got = MountPoint(p);
    // Stops the test on an error, because the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << c.mount_dir << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(MountPoint, LabelMustBeOneFolderName) {
  // The last label is given its length, 3, because a plain C string would end at the NUL and leave
  // "a", which is a valid label.
  for (std::string label : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("../x"),
                            std::string("a\0b", 3)}) {
    // mount_dir stays empty, as a folder set there would be returned before the label is checked.
    config::Profile p;
    p.label = label;
    Result<std::string> got = MountPoint(p);
    ASSERT_FALSE(got.ok()) << label;
    EXPECT_TRUE(Is(got.error(), ErrInvalid));
  }
  config::Profile dots;
  dots.label = "..notes";  // a name that merely begins with dots is fine
  EXPECT_TRUE(MountPoint(dots).ok());
}

// Builds a "graph" profile and leaves its own remote empty: for this backend the remote comes from
// the account, not from the profile.
config::Profile Graph(std::string account, std::string drive_id, std::string path) {
  config::Profile p;
  p.label = "Docs";
  p.backend = "graph";
  p.account = std::move(account);
  p.drive_id = std::move(drive_id);
  p.path = std::move(path);
  return p;
}

TEST(RemotePath, GraphDrives) {
  config::Config none;
  auto account = [](std::string id, std::string remote) {
    config::Account a;
    a.id = std::move(id);
    a.remote = std::move(remote);
    return a;
  };
  config::Config two;
  two.accounts = {account("a1", "tsy-acct-1"), account("a2", "tsy-acct-2")};
  // Here the account exists but has no remote, which must fail with the same message as an id that
  // is not in the list.
  config::Config signed_out;
  signed_out.accounts = {account("a1", "")};
  struct Case {
    std::string name;
    // A reference, so the settings objects are declared before the table and outlive it.
    const config::Config& settings;
    config::Profile profile;
    std::string want;  // empty: fails with want_err
    std::string want_err;
  } cases[] = {
      {"no drive id", two, Graph("a2", "", "Shared"), "tsy-acct-2:Shared", ""},
      {"drive id, parameters in key order", two, Graph("a1", "b!xyz", "Shared/Docs"),
       "tsy-acct-1,drive_id=b!xyz,drive_type=documentLibrary:Shared/Docs", ""},
      {"drive id needing quotes", two, Graph("a1", "b!x,y", ""), "tsy-acct-1,drive_id=\"b!x,y\",drive_type=documentLibrary:", ""},
      {"no account: the first account's remote", two, Graph("", "", "x"), "tsy-acct-1:x", ""},
      {"no account and no accounts: the legacy remote", none, Graph("", "", "x"), "tsy-auth:x", ""},
      {"unknown account", two, Graph("gone", "", "x"), "", "its Microsoft account is signed out"},
      {"account without remote", signed_out, Graph("a1", "", "x"), "", "its Microsoft account is signed out"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = RemotePath(c.settings, c.profile);
    // An empty want selects the failure branch; a successful result is never empty, since it holds
    // at least the colon.
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.want_err) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(RemotePath, RcloneAndOtherBackends) {
  config::Config settings;
  config::Profile p;
  p.backend = "rclone";
  p.remote = "gdrive";
  p.path = "Team/Plans";
  EXPECT_EQ(RemotePath(settings, p).value(), "gdrive:Team/Plans");
  // One profile is changed step by step, so the path is still set here and the missing remote
  // alone causes the error.
  p.remote.clear();
  EXPECT_EQ(RemotePath(settings, p).error().message(), "the drive has no rclone remote");
  // The remote is still empty, yet the error must name the backend: the remote is checked only for
  // "rclone".
  p.backend = "demo";
  EXPECT_EQ(RemotePath(settings, p).error().message(), "backend \"demo\" cannot be mounted by rclone");
  p.backend = "";
  EXPECT_EQ(RemotePath(settings, p).error().message(), "backend \"\" cannot be mounted by rclone");
}

}  // namespace
}  // namespace velmora::drives
