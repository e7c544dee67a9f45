#include "rclone/rc.h"

#include <signal.h>

#include <fstream>
#include <regex>

#include "base/base64.h"
#include "net/socket.h"
#include "rclone/remotes.h"
#include "rclone/testing/rclone_test.h"

using namespace velmora;
using namespace velmora::rclone;
using namespace velmora::rclone::testing;
using namespace std::chrono_literals;

namespace {

// The NUL-separated contents of a /proc file of a process.
std::vector<std::string> ProcStrings(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::vector<std::string> out;
  std::string item;
  while (std::getline(in, item, '\0')) out.push_back(item);
  return out;
}

// The daemon's process id, found by its port among our children.
pid_t PidOf(const RC& rc) {
  std::string port = rc.url.substr(rc.url.rfind(':') + 1);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    auto args = ProcStrings(pid, "cmdline");
    if (args.size() > 3 && args[1] == "rcd" && args[3] == "127.0.0.1:" + port) return pid;
  }
  return -1;
}

class RCTest : public RcloneTest {
 protected:
  std::shared_ptr<log::MemoryWriter> mem_ = std::make_shared<log::MemoryWriter>();
  log::Logger log_{mem_, log::Level::kDebug};
};

}  // namespace

TEST_F(RCTest, StartsListsAndStopsCleanly) {
  std::filesystem::create_directories(dir_ / "tree/sub");
  ASSERT_FALSE(files::WriteFile(dir_ / "tree/a.txt", "abc", 0644));
  ASSERT_FALSE(CreateRemote(Context::Background(), "tsy-acct-1", "alias", {"remote=" + (dir_ / "tree")}));

  auto rc = StartRC(Context::Background(), log_);
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_TRUE(std::regex_match((*rc)->url, std::regex(R"(http://127\.0\.0\.1:\d+)"))) << (*rc)->url;

  // The credential: user, colon, 32 lower-case hex digits, in standard Base64.
  auto cred = base64::Decode((*rc)->Auth(), base64::kStdEncoding);
  ASSERT_TRUE(cred);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*cred, m, std::regex("velmorarcd:([0-9a-f]{32})"))) << *cred;
  const std::string pass = m[1];

  // The password is in the child's environment only, never in its arguments.
  pid_t pid = PidOf(**rc);
  ASSERT_GT(pid, 0);
  auto args = ProcStrings(pid, "cmdline");
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"rcd", "--rc-addr", (*rc)->url.substr(7), "--rc-serve", "--rc-web-gui=false",
                                      "--log-level", "NOTICE"}));
  auto env = ProcStrings(pid, "environ");
  EXPECT_NE(std::find(env.begin(), env.end(), "RCLONE_RC_USER=velmorarcd"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "RCLONE_RC_PASS=" + pass), env.end());
  for (const auto& a : args) EXPECT_EQ(a.find(pass), std::string::npos);

  // A listing through the daemon, as the File Provider extension asks for it.
  auto list = (*rc)->Call(Context::Background(), "operations/list", {{"fs", "tsy-acct-1:"}, {"remote", ""}});
  ASSERT_TRUE(list) << list.error().message();
  std::set<std::string> names;
  for (const auto& e : (*list)["list"]) names.insert(e["Name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "sub"}));
  auto bad = (*rc)->Call(Context::Background(), "operations/list", {{"fs", "nosuch:"}, {"remote", ""}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("rclone rc operations/list: "), std::string::npos);

  // Without the credential nothing is answered.
  net::HttpClient http;
  net::Request req;
  req.method = "POST";
  req.url = (*rc)->url + "/rc/noop";
  auto anon = http.Do(Context::Background(), req);
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);

  // rclone ends with status 143 on our SIGTERM: a clean stop; once only.
  EXPECT_FALSE((*rc)->Stop());
  EXPECT_FALSE((*rc)->Alive());
  EXPECT_FALSE((*rc)->Stop());

  std::string text = mem_->Text();
  EXPECT_NE(text.find("msg=\"rclone rc server ready\" url=" + (*rc)->url), std::string::npos) << text;
  EXPECT_EQ(text.find(pass), std::string::npos) << "the password reached the log";
  EXPECT_EQ(text.find((*rc)->Auth()), std::string::npos) << "the credential reached the log";
}

TEST_F(RCTest, EveryStartNewPortAndPassword) {
  auto a = StartRC(Context::Background(), log_);
  auto b = StartRC(Context::Background(), log_);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->url, (*b)->url);
  EXPECT_NE((*a)->Auth(), (*b)->Auth());
}

TEST_F(RCTest, ExitBeforeStopIsReported) {
  auto rc = StartRC(Context::Background(), log_);
  ASSERT_TRUE(rc) << rc.error().message();
  pid_t pid = PidOf(**rc);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);  // not ours: someone else ended it
  for (int i = 0; i < 200 && (*rc)->Alive(); i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*rc)->Stop().message(), "exit status 143");
}

TEST_F(RCTest, BusyPortIsNotReadiness) {
  // Another program holds the port that the daemon is given: it accepts
  // connections, but it is not our daemon.
  auto other = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(other);
  int port = net::LocalPort(other->get());
  SetPortPickerForTesting([port]() -> Result<int> { return port; });
  auto rc = StartRC(Context::Background(), log_);
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().message(), "rclone rcd exited: exit status 1");
  EXPECT_NE(mem_->Text().find("address already in use"), std::string::npos) << mem_->Text();
}

TEST_F(RCTest, DaemonStartedAgainAfterDeath) {
  Daemon d(log_);
  auto first = d.Get(Context::Background());
  ASSERT_TRUE(first) << first.error().message();
  auto again = d.Get(Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());  // reused while it runs

  pid_t pid = PidOf(**first);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 200 && (*first)->Alive(); i++) std::this_thread::sleep_for(50ms);

  auto next = d.Get(Context::Background());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(next->get(), first->get());
  EXPECT_TRUE((*next)->Alive());
  EXPECT_TRUE((*next)->Call(Context::Background(), "rc/noop"));
  EXPECT_NE(mem_->Text().find("rclone rc server ended; starting it again"), std::string::npos);
  EXPECT_FALSE(d.Stop());
  EXPECT_FALSE((*next)->Alive());
}

TEST_F(RCTest, StandInDaemons) {
  // Exits at once with an error status: reported, no waiting for the port.
  UseScript("echo 'Fatal error: bad flag' >&2; exit 3\n");
  auto start = Clock::now();
  auto rc = StartRC(Context::Background(), log_);
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().message(), "rclone rcd exited: exit status 3");
  EXPECT_NE(mem_->Text().find("Fatal error: bad flag"), std::string::npos) << mem_->Text();
  EXPECT_LT(Clock::now() - start, 10s);

  // The caller gives up while the daemon is not ready: it is stopped.
  SetLocationsForTesting(std::nullopt);
  std::filesystem::remove(dir_ / "bin/rclone");
  UseScript("echo $$ > \"$0.pid\"; exec sleep 60\n");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
  rc = StartRC(ctx, log_);
  ASSERT_FALSE(rc);
  EXPECT_TRUE(rc.error().SameAs(ErrDeadlineExceeded)) << rc.error().message();
  auto pid = files::ReadFile(dir_ / "bin/rclone.pid");
  ASSERT_TRUE(pid);
  EXPECT_NE(::kill(std::stoi(*pid), 0), 0) << "the stand-in still runs";
}

TEST_F(RCTest, StopKillsWhatIgnoresSIGTERM) {
  UseProgram(RCLONE_STANDIN);
  ScopedEnv ignore("VELMORA_STANDIN_IGNORE_TERM", "1");
  auto rc = StartRC(Context::Background(), log_);
  ASSERT_TRUE(rc) << rc.error().message();
  auto start = Clock::now();
  EXPECT_FALSE((*rc)->Stop());  // ended by our SIGKILL: no error
  EXPECT_GE(Clock::now() - start, kTestStopGrace);
  EXPECT_FALSE((*rc)->Alive());
  // Each read of its standard error is one record, trimmed at both ends.
  EXPECT_NE(mem_->Text().find("msg=\"rclone rcd\" msg=\"NOTICE: Serving remote control on " + (*rc)->url + "/\"\n"),
            std::string::npos)
      << mem_->Text();
}
