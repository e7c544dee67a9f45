// The host program driven as a user would: the domain helper tool registers
// the domain, the host enables it, the main program's writer puts the
// descriptor and token into the shared folder, and VelmoraProvider lists and
// fetches from the fake Graph server.
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"
#include "graph/testing/fake_graph.h"
#include "provider/shared_folder.h"

namespace velmora {
namespace {

using graph::testing::FakeGraph;

// The result of one finished program run. Output and errors are kept apart, so that Records can
// parse standard output as one JSON value per line; it suits only commands that print records,
// since a line that is not JSON makes the parser throw.
struct Ran {
  int status = -1;
  std::string out, err;
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> v;
    for (const auto& line : SplitLines(out))
      if (!line.empty()) v.push_back(nlohmann::json::parse(line));
    return v;
  }
};

// Gives each test its own home, state and cache folders and its own fake server. The variables are
// set in the test process, so the helper tool, the host program and the provider calls made
// directly by a test all work on the same folders.
class HostProgram : public ::testing::Test {
 protected:
  HostProgram()
      : home_env_("HOME", home_.Dir()),
        state_env_("XDG_STATE_HOME", home_.Path("state")),
        cache_env_("XDG_CACHE_HOME", home_.Path("cache")),
        graph_env_("VELMORA_GRAPH_URL", graph_.BaseURL()) {
    graph_.AddSampleDrive();
  }

  // Runs the program to its end and returns what it printed. Many tests expect a failing command,
  // so a non-zero exit is not an error here but a status for the caller to compare.
  Ran Exec(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    process::Output out;
    process::Options opts;
    opts.split_stderr = true;
    (void)process::Run(Context::Background(), args, &out, opts);  // the caller checks the status
    return Ran{out.exit_code, out.output, out.err};
  }
  Ran Host(std::vector<std::string> args) { return Exec(VELMORA_PROVIDER_BINARY, std::move(args)); }

  // Members are built in this order: the environment guards below take their values from home_ and
  // graph_, so those two must come first. They are also destroyed last, after the guards.
  testutil::TempDir home_;
  FakeGraph graph_;
  testutil::ScopedEnv home_env_, state_env_, cache_env_, graph_env_;
};

// Takes one domain through its states in order: registered, extension enabled, domain enabled,
// drive published, disabled. Each refusal is checked before the step that lifts it, so the steps
// cannot be swapped.
TEST_F(HostProgram, ListsAndFetchesARegisteredLocation) {
  Ran add = Exec(TSY_DOMAINS_BINARY, {"add", "team-files", "Team Files"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "added team-files\n");

  // Disabled extension, then a domain not yet enabled: refused with their codes.
  Ran off = Host({"list", "team-files"});
  EXPECT_EQ(off.status, 1);
  // rfind with position 0 matches only at the start, so this pins the error domain and code but
  // leaves the wording after them free.
  EXPECT_EQ(off.err.rfind("error: NSFileProviderErrorDomain -2001: ", 0), 0u) << off.err;
  ASSERT_EQ(Host({"enable-extension"}).status, 0);
  Ran disabled = Host({"list", "team-files"});
  EXPECT_EQ(disabled.status, 1);
  EXPECT_EQ(disabled.err.rfind("error: NSFileProviderErrorDomain -2011: ", 0), 0u) << disabled.err;
  Ran enable = Host({"enable", "team-files"});
  ASSERT_EQ(enable.status, 0) << enable.err;

  // No descriptor yet: the drive is missing, and the extension created nothing.
  Ran missing = Host({"list", "team-files"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: VelmoraProvider.StoreError 0: missingDrive(\"team-files\")\n");
  // Has to stand before the token is written, because that is what creates the folder.
  EXPECT_FALSE(files::Exists(home_.Path("Library/Group Containers")));

  // The main program publishes the token, then the descriptor.
  config::Profile p;
  // The label decides which domain the descriptor serves: "Team Files" is stored as
  // drives/team-files.json, the identifier registered above.
  p.label = "Team Files";
  p.drive_id = FakeGraph::kDriveID;
  // Called in the test's own process, which finds the shared folder through the same HOME. Both
  // calls name the same account, which ties the descriptor to its token.
  ASSERT_FALSE(provider::WriteToken("tsy-acct-1", FakeGraph::kToken, SysTime{}));
  ASSERT_TRUE(provider::WriteDrive("tsy-acct-1", p));

  Ran list = Host({"list", "-all", "team-files"});
  ASSERT_EQ(list.status, 0) << list.err;
  auto recs = list.Records();
  // Records come in listing order: index 0 is the Documents folder and index 3 the closing page
  // record, whose null `next` says that no page follows.
  ASSERT_EQ(recs.size(), 4u) << list.out;
  EXPECT_EQ(recs[0]["type"], "item");
  EXPECT_EQ(recs[0]["filename"], "Documents");
  EXPECT_EQ(recs[0]["folder"], true);
  EXPECT_EQ(recs[0]["parent"], "NSFileProviderRootContainerItemIdentifier");
  EXPECT_EQ(recs[3]["type"], "page");
  EXPECT_TRUE(recs[3]["next"].is_null());

  std::string docs = graph_.IDOf("Documents");
  Ran page = Host({"list", "team-files", docs});
  ASSERT_EQ(page.status, 0) << page.err;
  std::string report_id;
  // The page record has no filename; value() then gives an empty string, so the loop passes over
  // it. If the report is not listed, report_id stays empty and the test stops below.
  for (const auto& r : page.Records())
    if (r.value("filename", "") == "Report 2024.docx") {
      report_id = r["id"];
      EXPECT_EQ(r["size"], 12345);
      EXPECT_EQ(r["modified"], "2024-03-01T08:20:30.123Z");
      EXPECT_EQ(r["content_type"], "org.openxmlformats.wordprocessingml.document");
      EXPECT_EQ(r["capabilities"], 1);
    }
  ASSERT_FALSE(report_id.empty()) << page.out;

  // With -o the bytes go to the file and standard output carries one JSON record. Without it, as
  // in the second fetch, standard output is the content itself.
  Ran fetch = Host({"fetch", "-o", home_.Path("report.docx"), "team-files", report_id});
  ASSERT_EQ(fetch.status, 0) << fetch.err;
  EXPECT_EQ(files::ReadFile(home_.Path("report.docx")).value_or(""),
            graph_.Content("Documents/Report 2024.docx", 0, 12345));
  auto fetched = fetch.Records();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0]["completions"], 1);
  EXPECT_EQ(fetched[0]["progress"]["completed"], 1);
  Ran cat = Host({"fetch", "team-files", report_id});
  ASSERT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, graph_.Content("Documents/Report 2024.docx", 0, 12345));

  Ran gone = Host({"item", "team-files", "01NOPE"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err.rfind("error: NSFileProviderErrorDomain -1005: ", 0), 0u) << gone.err;
  Ran del = Host({"delete", "team-files", report_id});
  EXPECT_EQ(del.status, 1);
  EXPECT_EQ(del.err, "error: NSCocoaErrorDomain 513: Velmora drives are read-only for now.\n");

  Ran changes = Host({"changes", "team-files"});
  ASSERT_EQ(changes.status, 0) << changes.err;
  EXPECT_EQ(changes.Records().back()["anchor"], std::string("v2|graph|") + FakeGraph::kDriveID + "||");
  // The helper tool and the host are separate processes, so the request must be kept on disk for
  // the next `changes` run to count it.
  ASSERT_EQ(Exec(TSY_DOMAINS_BINARY, {"reimport", "team-files"}).status, 0);
  Ran again = Host({"changes", "team-files"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.Records().back()["reimports"], 1);

  // The extension's lines are in the host's log file, strings as they are.
  auto log = files::ReadFile(home_.Path("Library/Logs/Velmora/VelmoraProvider.log"));
  ASSERT_TRUE(log);
  struct stat st{};
  ASSERT_EQ(::stat(home_.Path("Library/Logs/Velmora/VelmoraProvider.log").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the user's alone, as every log
  // These lines come from different runs of the host: the listing, the fetch and the lookup of
  // 01NOPE were a process each. Finding them together shows that a new run adds to the log and
  // does not replace it.
  for (const std::string& line :
       {std::string("default one.quorvel.velmora.provider extension: extension started for team-files"),
        std::string("default one.quorvel.velmora.provider extension: children of ") + docs,
        std::string("default one.quorvel.velmora.provider extension: listed ") + docs + ": 6 items",
        std::string("default one.quorvel.velmora.provider extension: fetch ") + report_id,
        std::string("default one.quorvel.velmora.provider extension: item 01NOPE")})
    EXPECT_NE(log->find(line), std::string::npos) << line << "\n" << *log;

  // The shared folder holds what the main program wrote, nothing more.
  std::string group = home_.Path("Library/Group Containers/QX4TK29LM7.one.quorvel.velmora");
  EXPECT_TRUE(files::Exists(group + "/drives/team-files.json"));
  EXPECT_TRUE(files::Exists(group + "/tokens/tsy-acct-1.json"));

  // The descriptor and token are still in place, so the refusal that follows comes from the
  // domain's state alone.
  ASSERT_EQ(Host({"disable", "team-files"}).status, 0);
  EXPECT_EQ(Host({"list", "team-files"}).status, 1);
}

// Reads `fd` until a whole line holding `text` arrives or `limit` passes; the text read.
std::string ReadUntil(int fd, const std::string& text, Duration limit) {
  std::string got;
  // The deadline is fixed once, so output that trickles in does not extend the wait.
  auto end = Clock::now() + limit;
  // back() is reached only once the text was found, so `got` is not empty by then. If a read ends
  // in the middle of the line, the loop goes on until its newline arrives.
  while (got.find(text) == std::string::npos || got.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or a poll error ends the wait, and the caller gets what was read so far; its own
    // check then shows the missing text.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means the other side closed the pipe, so a program that exits early does not hold the
    // test for the full limit.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Runs `present` three times over one home: a first that is killed, a second refused while the
// first lives, and a later one that takes over the dead mount and is stopped properly.
TEST_F(HostProgram, PresentsTheLocationsAtTheirFoldersUntilStopped) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
  ASSERT_EQ(Exec(TSY_DOMAINS_BINARY, {"add", "team-files", "Team Files"}).status, 0);
  ASSERT_EQ(Host({"enable-extension"}).status, 0);
  ASSERT_EQ(Host({"enable", "team-files"}).status, 0);
  config::Profile p;
  p.label = "Team Files";
  p.drive_id = FakeGraph::kDriveID;
  ASSERT_FALSE(provider::WriteToken("tsy-acct-1", FakeGraph::kToken, SysTime{}));
  ASSERT_TRUE(provider::WriteDrive("tsy-acct-1", p));
  // The folder name drops the space of the label: "Team Files" becomes Velmora-TeamFiles.
  const std::string dir = home_.Path("Library/CloudStorage/Velmora-TeamFiles");
  const std::string report = dir + "/Documents/Report 2024.docx";
  const std::string want = graph_.Content("Documents/Report 2024.docx", 0, 12345);

  // Returns only after the "presented" line was read, so the caller can open files in the folder
  // straight away. The checks are EXPECT because ASSERT returns without a value, which a lambda
  // that returns the child cannot do.
  auto start = [&] {
    process::StartOptions o;
    o.stdio = process::Stdio::kPipe;
    auto child = process::Child::Start({VELMORA_PROVIDER_BINARY, "present"}, o);
    EXPECT_TRUE(child) << child.error().message();
    std::string out = ReadUntil((*child)->OutputFd(), "\"presented\"", std::chrono::seconds(20));
    EXPECT_NE(out.find("{\"type\":\"presented\",\"id\":\"team-files\",\"name\":\"Team Files\",\"dir\":\"" + dir +
                       "\"}"),
              std::string::npos)
        << out;
    return std::move(*child);
  };
  auto first = start();
  EXPECT_EQ(files::ReadFile(report).value_or("<unreadable>"), want);
  // The first process is still running, so this one must give up at once and leave the mounted
  // folder alone.
  Ran second = Host({"present"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "error: another VelmoraProvider present is running\n");

  // A crash leaves the folder mounted, dead; the next start detaches it.
  ASSERT_FALSE(first->Signal(SIGKILL));
  // SIGKILL cannot be caught, so nothing was unmounted, and Wait reports the death as an error.
  // Waiting first makes sure the old process is gone before the next one starts.
  EXPECT_TRUE(first->Wait()) << "killed";
  auto again = start();
  EXPECT_EQ(files::ReadFile(report).value_or("<unreadable>"), want);

  ASSERT_FALSE(again->Signal(SIGTERM));
  std::string out = ReadUntil(again->OutputFd(), "\"unmounted\"", std::chrono::seconds(20));
  EXPECT_NE(out.find("\"type\":\"unmounted\""), std::string::npos) << out;
  // Two results in one: the outer is empty if the process still runs after 20 seconds, the inner
  // is its exit error, which must be unset for a clean stop.
  auto ended = again->WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended) << ended->message();
  EXPECT_FALSE(files::Exists(dir));
  auto log = files::ReadFile(home_.Path("Library/Logs/Velmora/VelmoraProvider.log"));
  EXPECT_NE(log.value_or("").find("location: detached " + dir + " left by an earlier run"), std::string::npos)
      << log.value_or("");
}

// A fetch that fails leaves nothing in the domain's temporary folder: an
// output file it cannot open (checked before anything is downloaded), a
// reader that closes the pipe, Ctrl-C during the download.
TEST_F(HostProgram, AFailedFetchLeavesNothingBehind) {
  ASSERT_EQ(Exec(TSY_DOMAINS_BINARY, {"add", "team-files", "Team Files"}).status, 0);
  ASSERT_EQ(Host({"enable-extension"}).status, 0);
  ASSERT_EQ(Host({"enable", "team-files"}).status, 0);
  config::Profile p;
  p.label = "Team Files";
  p.drive_id = FakeGraph::kDriveID;
  ASSERT_FALSE(provider::WriteToken("tsy-acct-1", FakeGraph::kToken, SysTime{}));
  ASSERT_TRUE(provider::WriteDrive("tsy-acct-1", p));
  const std::string big = graph_.IDOf("Media/big.bin");  // 64 MiB
  // Lies under the cache folder that the fixture sets through XDG_CACHE_HOME.
  const std::string tmp = home_.Path("cache/velmora/file-provider/team-files/tmp");
  // Names what is in the temporary folder now. A folder that does not exist gives an empty list,
  // the same as an empty one, so the checks hold whether or not a fetch created it.
  auto left = [&] {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(tmp.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      ::closedir(d);
    }
    return names;
  };
  using Names = std::vector<std::string>;

  // Two ways an output file cannot be opened: its parent folder is missing, or the path is itself
  // a folder.
  for (const std::string& dest : {home_.Path("no-such-folder/out.bin"), home_.Dir()}) {
    SCOPED_TRACE(dest);
    Ran r = Host({"fetch", "-o", dest, "team-files", big});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dest), std::string::npos) << r.err;
    EXPECT_EQ(left(), Names{});
  }
  // Must come before the next steps, whose fetches do send download requests to the same server.
  EXPECT_TRUE(graph_.RequestsMatching("/dl/").empty());  // nothing was downloaded

  // `| head -c 1000`: the reader goes away after 1000 bytes of 64 MiB.
  Error headed = process::Run(Context::Background(),
                              {"/bin/sh", "-c", "\"$0\" fetch team-files \"$1\" | head -c 1000 >/dev/null",
                               VELMORA_PROVIDER_BINARY, big});
  // The pipeline's status is that of head, so it says nothing about the fetch; the empty folder
  // checked next does. The host ignores SIGPIPE, so its write fails and it lives on to remove the
  // download.
  EXPECT_FALSE(headed) << headed.message();
  EXPECT_EQ(left(), Names{});

  // Ctrl-C while the download waits for its first byte.
  graph_.SetLatency("/dl/", std::chrono::seconds(60));
  process::StartOptions so;
  so.stdio = process::Stdio::kStderr;
  auto child = process::Child::Start({VELMORA_PROVIDER_BINARY, "fetch", "-o", home_.Path("out.bin"), "team-files", big},
                                     so);
  ASSERT_TRUE(child) << child.error().message();
  // Waits for the temporary file to appear, so that the signal meets a fetch already under way and
  // not a program still starting.
  auto until = Clock::now() + std::chrono::seconds(20);
  while (left().empty() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(left().empty()) << "the download never started";
  ASSERT_FALSE((*child)->Signal(SIGINT));
  auto ended = (*child)->WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(ended) << "still running after Ctrl-C";
  EXPECT_TRUE(*ended);  // it failed
  EXPECT_EQ(left(), Names{});
  EXPECT_FALSE(files::Exists(home_.Path("out.bin")));  // the output file it made is gone too
}

// Status 2 marks a command line that cannot be run, unlike the 1 of a command that ran and failed.
// No domain is registered here, so `domains` succeeds with nothing to print.
TEST_F(HostProgram, BadCommandLines) {
  EXPECT_EQ(Host({}).status, 2);
  EXPECT_EQ(Host({"frobnicate"}).status, 2);
  EXPECT_EQ(Host({"item", "only-domain"}).status, 2);
  Ran domains = Host({"domains"});
  EXPECT_EQ(domains.status, 0);
  EXPECT_EQ(domains.out, "");
  // Domain identifiers never begin with "-", also after "--".
  Ran dashes = Host({"enable", "--", "--"});
  // The first "--" ends the flags and the second is taken as the operand, which is then refused as
  // an identifier.
  EXPECT_EQ(dashes.status, 2);
  EXPECT_EQ(dashes.err.rfind("error: \"--\" is not a domain identifier\n", 0), 0u) << dashes.err;
  // The help lists every command with its flags and operands.
  for (const char* h : {"-h", "--help", "help"}) {
    Ran help = Host({h});
    // Help that was asked for succeeds and goes to standard output, while a run with no command at
    // all ends with 2.
    EXPECT_EQ(help.status, 0) << h;
    for (const char* line : {"  list [-all] [-page CURSOR] DOMAIN [CONTAINER]", "  fetch [-o FILE] DOMAIN ITEM",
                             "  import [-may-exist] [-folder] DOMAIN PARENT NAME", "  present"})
      EXPECT_NE(help.out.find(line), std::string::npos) << h << ": " << line << "\n" << help.out;
  }
}

}  // namespace
}  // namespace velmora
