// The mounted drive against a server that sends malformed replies: a bad
// reply fails its one operation with EIO and the mount goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "attach_fixture.h"
#include "base/files.h"
#include "base/text.h"
#include "reply_proxy.h"

namespace velmora::attach {
namespace {

using namespace std::chrono_literals;

constexpr size_t kResults = 28;  // past the reply header and the status

TEST_F(ProgramTest, AMalformedReplyFailsItsOperationWithEioAndTheMountGoesOn) {
  ASSERT_FALSE(vol_->WriteFile("folder/a.txt", "alpha"));
  ASSERT_FALSE(vol_->WriteFile("data.txt", "some data"));
  ReplyProxy proxy(serving_.listener->Port());
  ASSERT_GT(proxy.Port(), 0);
  process::Output out;
  ASSERT_FALSE(Attach({"-port", std::to_string(proxy.Port())}, &out)) << out.output;

  const std::string dir = Quote(dir_);
  auto no_type = [](std::string& r) { SetWord(r, kResults, 4194304); };
  auto lookup_no_type = [](std::string& r) { SetWord(r, kResults + 4 + (WordAt(r, kResults) + 3) / 4 * 4 + 4, 4194304); };
  auto cut = [](std::string& r) { r.resize(std::min<size_t>(120, r.size() - 1)); };
  struct Case {
    const char* name;
    uint32_t procedure;
    std::function<void(std::string&)> damage;
    std::string line, want;
  };
  const Case cases[] = {
      {"a listing cut short", NFS3_READDIRPLUS, cut, "ls " + dir + "/folder", "a.txt\n"},
      {"a look-up with no file type", NFS3_LOOKUP, lookup_no_type, "cat " + dir + "/folder/a.txt", "alpha"},
      {"a read cut short", NFS3_READ, cut, "cat " + dir + "/data.txt", "some data"},
      // The kernel keeps the attributes of the root for a second: asked again until it asks.
      {"attributes with no file type", NFS3_GETATTR, no_type, "stat -c %F " + dir, "directory\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    proxy.SetDamage([&k](uint32_t program, uint32_t procedure, std::string& r) {
      if (program == NFS_PROGRAM && procedure == k.procedure) k.damage(r);
    });
    Result<std::string> bad = k.want;
    for (auto until = Clock::now() + 10s; bad && Clock::now() < until;) {
      bad = Shell(k.line + " 2>&1");
      if (bad) std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("Input/output error"), std::string::npos) << bad.error().message();
    EXPECT_TRUE(Answers(dir_));

    proxy.SetDamage({});
    auto good = Shell(k.line);
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_EQ(*good, k.want);
  }
  EXPECT_TRUE(Mounted());
}

}  // namespace
}  // namespace velmora::attach
