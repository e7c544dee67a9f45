#include "rclone/serve.h"

#ifdef VELMORA_STANDIN_NFS
#include <fmt/format.h>
#include <nfsc/libnfs.h>

// libnfs 4.0 keeps 24 bytes per mounted context after nfs_destroy_context.
extern "C" const char* __lsan_default_suppressions() { return "leak:libnfs.so\n"; }
#endif

#include "net/socket.h"
#include "rclone/testing/rclone_test.h"

using namespace velmora;
using namespace velmora::rclone;
using namespace velmora::rclone::testing;
using namespace std::chrono_literals;

namespace {

class ServeTest : public RcloneTest {
 protected:
  ServeTest() : args_env_("VELMORA_STANDIN_ARGS", dir_ / "standin.args") {}
  std::string Args() { return files::ReadFile(dir_ / "standin.args").value_or(""); }

  ScopedEnv args_env_;
  // Must stay ahead of log_, whose initialiser takes it: members are built in the order of their
  // declaration.
  std::shared_ptr<log::MemoryWriter> mem_ = std::make_shared<log::MemoryWriter>();
  log::Logger log_{mem_, log::Level::kDebug};
  ServeOptions Opts(bool read_only = false) { return ServeOptions{read_only, log_}; }
};

#ifdef VELMORA_STANDIN_NFS
// The names in the root folder of an NFS export on 127.0.0.1:port.
std::set<std::string> ListRoot(int port) {
  std::set<std::string> names;
  nfs_context* n = nfs_init_context();
  std::string url = "nfs://127.0.0.1/?version=3&nfsport=" + std::to_string(port) + "&mountport=" + std::to_string(port);
  nfs_url* u = nfs_parse_url_dir(n, url.c_str());
  if (u && nfs_mount(n, u->server, u->path) == 0) {
    nfsdir* d = nullptr;
    if (nfs_opendir(n, "/", &d) == 0) {
      while (nfsdirent* e = nfs_readdir(n, d)) names.insert(e->name);
      nfs_closedir(n, d);
    }
  } else {
    // A failed mount comes back as a name in angle brackets, so that the caller's comparison of
    // sets fails and prints the reason.
    names.insert(fmt::format("<{}>", nfs_get_error(n)));
  }
  if (u) nfs_destroy_url(u);
  nfs_destroy_context(n);
  return names;
}
#endif

}  // namespace

TEST_F(ServeTest, InstalledRcloneWithoutNFSIsNamed) {
  // Debian 12's rclone (1.60) has no `serve nfs`: said plainly, before any start.
  process::Output help;
  // No UseProgram call came before, so Path() finds the installed rclone. Run returns an error
  // value: ASSERT_FALSE means that the command succeeded.
  ASSERT_FALSE(process::Run(Context::Background(), {*Path(), "serve", "--help"}, &help));
  // The line break and the blanks around the name match an entry in the list of subcommands, not a
  // mention of NFS elsewhere in the help.
  if (help.output.find("\n  nfs ") != std::string::npos) GTEST_SKIP() << "this rclone serves NFS";
  auto srv = Serve(Context::Background(), "remote:path", Opts());
  ASSERT_FALSE(srv);
  EXPECT_TRUE(Is(srv.error(), ErrNoServeNFS));
  const std::string msg = srv.error().message();
  EXPECT_NE(msg.find("rclone v1.6"), std::string::npos) << msg;
  EXPECT_NE(msg.find("cannot serve NFS: rclone v1.65 or later is needed"), std::string::npos) << msg;
}

TEST_F(ServeTest, ServesUntilStopped) {
  UseProgram(RCLONE_STANDIN);
  auto srv = Serve(Context::Background(), "tsy-acct-1:Team/Docs", Opts(true));
  ASSERT_TRUE(srv) << srv.error().message();
  EXPECT_EQ((*srv)->remote_path, "tsy-acct-1:Team/Docs");
  EXPECT_GT((*srv)->port, 0);
  // The exact command line, --read-only last.
  std::string args = Args();
  // The port is picked at run time, so the expected text is built from the one Serve reports. The
  // line break at its end proves that no argument follows --read-only.
  EXPECT_NE(args.find("serve nfs tsy-acct-1:Team/Docs --addr 127.0.0.1:" + std::to_string((*srv)->port) +
                      " --nfs-cache-type memory --vfs-cache-mode writes --vfs-cache-max-age 2m --dir-cache-time 30s "
                      "--log-level INFO --read-only\n"),
            std::string::npos)
      << args;
#ifdef VELMORA_STANDIN_NFS
  EXPECT_EQ(ListRoot((*srv)->port), (std::set<std::string>{"Finance", "General", "Marketing", "README.txt"}));
#endif
  // rclone's exit status 143 after our SIGTERM is a clean stop; once only.
  EXPECT_FALSE((*srv)->Stop());
  EXPECT_FALSE((*srv)->Stop());
  EXPECT_FALSE(net::Dial(Context::Background(), "127.0.0.1:" + std::to_string((*srv)->port)));
  std::string text = mem_->Text();
  // A line from the child's standard error is logged under the message "rclone", with the line
  // itself in a second msg field.
  EXPECT_NE(text.find("msg=rclone msg=\"NOTICE: tsy-acct-1:Team/Docs: NFS Server running at"), std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"rclone serving\" remote=tsy-acct-1:Team/Docs port=" + std::to_string((*srv)->port)),
            std::string::npos)
      << text;
}

TEST_F(ServeTest, StopKillsWhatIgnoresSIGTERM) {
  UseProgram(RCLONE_STANDIN);
  // Set before Serve, because the child takes its environment when it starts.
  ScopedEnv ignore("VELMORA_STANDIN_IGNORE_TERM", "1");
  auto srv = Serve(Context::Background(), "r:", Opts());
  ASSERT_TRUE(srv) << srv.error().message();
  auto start = Clock::now();
  EXPECT_FALSE((*srv)->Stop());  // killed by our SIGKILL: no error
  // The full grace of 500 ms must pass before the kill. There is no upper bound, which would
  // depend on how busy the machine is.
  EXPECT_GE(Clock::now() - start, kTestStopGrace);
}

TEST_F(ServeTest, EarlyExitGivesTheLastFiveLines) {
  // The answer to `serve --help` lists nfs, so Serve gets past its check for the subcommand; the
  // next run writes seven lines and fails.
  UseScript(
      "case \"$1 $2\" in 'serve --help') printf 'Available Commands:\\n  nfs   Serve\\n\\n'; exit 0;; esac\n"
      "for i in 1 2 3 4 5 6 7; do echo \"line $i\" >&2; done; exit 3\n");
  auto srv = Serve(Context::Background(), "r:", Opts());
  ASSERT_FALSE(srv);
  EXPECT_EQ(srv.error().message(), "rclone exited: exit status 3\nline 3\nline 4\nline 5\nline 6\nline 7");
}

TEST_F(ServeTest, BusyPortIsNotReadiness) {
  // Another program holds the port that rclone is given. It accepts
  // connections, but it is not our server: rclone fails to bind and exits.
  UseProgram(RCLONE_STANDIN);
  auto other = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(other);
  int port = net::LocalPort(other->get());
  // `other` goes on listening until the test ends, so the port stays busy throughout. The
  // fixture's destructor takes the picker out again.
  SetPortPickerForTesting([port]() -> Result<int> { return port; });
  auto srv = Serve(Context::Background(), "r:", Opts());
  ASSERT_FALSE(srv);
  EXPECT_EQ(srv.error().message().rfind("rclone exited: exit status 1\n", 0), 0u) << srv.error().message();
  EXPECT_NE(srv.error().message().find("address already in use"), std::string::npos) << srv.error().message();
}

TEST_F(ServeTest, CallerGivesUpWhileWaiting) {
  UseScript(
      "case \"$1 $2\" in 'serve --help') printf 'Available Commands:\\n  nfs   Serve\\n\\n'; exit 0;; esac\n"
      "echo $$ > \"$0.pid\"; exec sleep 60\n");
  // The limit must leave the script time to reach its second run and write its process id, yet end
  // long before the sleep of 60 seconds.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 700ms);
  auto srv = Serve(ctx, "r:", Opts());
  ASSERT_FALSE(srv);
  EXPECT_TRUE(srv.error().SameAs(ErrDeadlineExceeded)) << srv.error().message();
  // The script writes the file beside the name it was run by, bin/rclone. Its `exec` keeps the
  // process id, so the number is that of the sleep itself.
  auto pid = files::ReadFile(dir_ / "bin/rclone.pid");
  ASSERT_TRUE(pid);
  // Signal 0 only asks whether the process exists. An ended child that nobody has waited for still
  // exists, so Serve must also have reaped it.
  EXPECT_NE(::kill(std::stoi(*pid), 0), 0) << "the child still runs";
  // Paths that would change the command are refused before anything starts.
  EXPECT_TRUE(Serve(Context::Background(), "--config=/x", Opts()).error());
  EXPECT_TRUE(Serve(Context::Background(), "r:a\nb", Opts()).error());
}
