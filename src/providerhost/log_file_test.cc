// The host's log file: private, and kept to two capped files.
#include "providerhost/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace velmora::providerhost {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(LogFile, IsPrivateAndRotatesAtItsCap) {
  testutil::TempDir tmp;
  const std::string path = tmp.Path("VelmoraProvider.log");
  // An earlier version left the file readable by others.
  ASSERT_FALSE(files::WriteFile(path, "old line\n", 0644));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto f = LogFile::Open(path, 100);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(ModeOf(path), 0600u);

  const std::string line(40, 'x');
  for (int i = 0; i < 10; i++) (*f)->Write(line + std::to_string(i) + "\n");
  auto now = files::ReadFile(path);
  auto older = files::ReadFile(path + ".1");
  ASSERT_TRUE(now && older);
  EXPECT_LE(now->size(), 100u);
  EXPECT_LE(older->size(), 100u);
  EXPECT_NE(now->find(line + "9\n"), std::string::npos);  // the newest line is in the current file
  EXPECT_EQ(older->find("old line"), std::string::npos);   // and the oldest are gone
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path + ".1"), 0600u);

  // A second writer (another host process) rotates too; neither keeps
  // writing into the rotated file.
  auto g = LogFile::Open(path, 100);
  ASSERT_TRUE(g);
  for (int i = 0; i < 6; i++) ((i % 2) ? *f : *g)->Write(line + "w" + std::to_string(i) + "\n");
  now = files::ReadFile(path);
  ASSERT_TRUE(now);
  EXPECT_LE(now->size(), 100u);
  EXPECT_NE(now->find(line + "w5\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora::providerhost
