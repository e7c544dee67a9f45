// The attach program's command line: the source, the folder and the flags,
// and the lines it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "attach_args.h"
#include "base/testing/temp_dir.h"

namespace velmora::attach {
namespace {

using namespace std::chrono_literals;

using testutil::TempDir;

TEST(Args, ParsesTheSourceAndFlags) {
  TempDir tmp("velmora-attach-test.");
  std::string dir = tmp.Dir();
  auto a = ParseArgs({"-ro", "-port", "20490", "-mountport", "20491", "-timeout", "3s", "127.0.0.1:/vfs", dir});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->host, "127.0.0.1");
  EXPECT_EQ(a->export_path, "/vfs");
  EXPECT_EQ(a->port, 20490);
  EXPECT_EQ(a->mount_port, 20491);
  EXPECT_EQ(a->timeout, 3s);
  EXPECT_TRUE(a->read_only);
  // ParseArgs resolves the folder with realpath, so this equality needs a temporary path without
  // symbolic links.
  EXPECT_EQ(a->mountpoint, dir);
  // The name is the source as typed, and -ro adds the last option; the ports and the timeout leave
  // no trace here.
  EXPECT_EQ(FuseOptions(*a), "fsname=127.0.0.1:/vfs,subtype=velmora,ro");

  // The brackets keep the address's own colons apart from the one before the export. Without flags
  // the port stays 2049.
  auto v6 = ParseArgs({"[::1]:/", dir + "/."});
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->export_path, "/");
  EXPECT_EQ(v6->port, 2049);
  EXPECT_EQ(v6->mountpoint, dir);  // made absolute and clean

  // A bare comma would end the fsname option, so FuseOptions puts a backslash before it.
  auto comma = ParseArgs({"Demo,x.local:/", dir});
  ASSERT_TRUE(comma);
  EXPECT_EQ(FuseOptions(*comma), "fsname=Demo\\,x.local:/,subtype=velmora");
}

TEST(Args, RefusesBadCommandLines) {
  TempDir tmp("velmora-attach-test.");
  std::string dir = tmp.Dir();
  // Each line has one fault and is otherwise complete, so the message shows which check refused
  // it.
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"127.0.0.1:/"}, "expected HOST:/EXPORT and a mount folder"},
      {{"127.0.0.1", dir}, "is not HOST:/EXPORT"},
      {{":/", dir}, "is not HOST:/EXPORT"},
      {{"host:relative", dir}, "is not HOST:/EXPORT"},
      {{"[::1/", dir}, "is not HOST:/EXPORT"},
      {{"-port", "0", "h:/", dir}, "invalid -port 0"},
      {{"-mountport", "70000", "h:/", dir}, "invalid -mountport 70000"},
      {{"-timeout", "0s", "h:/", dir}, "-timeout must be positive"},
      {{"h:/", dir + "/missing"}, "No such file or directory"},
      {{"-owner", "-1", "h:/", dir}, "invalid -owner -1"},
  };
  for (const auto& c : cases) {
    auto a = ParseArgs(c.argv);
    ASSERT_FALSE(a) << c.argv.back();
    // The message is searched, not compared, since it can carry details such as the quoted source.
    EXPECT_NE(a.error().message().find(c.want), std::string::npos) << a.error().message();
  }
}

}  // namespace
}  // namespace velmora::attach
