// Pieces shared by the package's files and reached by its tests; not for
// other packages.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/process.h"
#include "base/result.h"
#include "rclone/mount.h"
#include "rclone/program.h"
#include "rclone/rc.h"

namespace velmora::rclone {

// The signal sent first when an rclone process of ours is stopped.
inline constexpr int kInterruptSignal = SIGTERM;
// The exit status of rclone ended by that signal: rclone catches it, cleans
// up and exits with 128 + 15.
inline constexpr int kInterruptExitStatus = 143;

// A TCP port on 127.0.0.1 that was free a moment ago.
Result<int> FreePort();

// The last line of `text` after white space is trimmed at both ends of the
// whole text; empty for an empty text.
std::string LastLine(std::string_view text);
// The last line of rclone's output that says something: blank lines, lone
// braces and brackets and lines beginning with a double quote (the JSON that
// rclone prints around an error) are passed over; a leading "ERROR : " or the date
// and time of a log line up to " ERROR : " are dropped. Empty when none.
std::string MeaningfulLine(std::string_view text);

// Refuses what would change rclone's command or configuration: a value with a
// control character (a line break would start a new remote in rclone's
// configuration file). `what` names the value in the error, never its text.
Error CheckValue(std::string_view what, std::string_view value);
// A remote name or <remote>:<path> given to rclone: no control character,
// and no leading "-", which rclone would read as an option.
Error CheckRemotePath(std::string_view remote_path);

// Changes to our environment for every rclone child. rclone's S3 client
// cannot load a custom CA bundle through rclone's own HTTP transport: with
// AWS_CA_BUNDLE set every S3 request fails ("LoadCustomCABundleError"), so
// the variable is not passed on.
std::map<std::string, std::optional<std::string>> ChildEnv();

// Runs rclone (Path) with `args`, bound to `ctx`, with ChildEnv added to
// `opts.env`.
Error RunRclone(const Context& ctx, const std::vector<std::string>& args, process::Output* out,
          process::Options opts = {});

// Run options that keep standard error apart from standard output.
process::Options StdoutApart();

// 32 lower-case hex digits from 16 secure random bytes: a daemon's password.
Result<std::string> RandomPassword();
// A client of the remote-control server at `url` that some other rclone
// child of ours runs (`rclone mount --rc`), with its password.
std::shared_ptr<RC> ClientOf(std::string url, std::string pass);

// The transfers under way, from rclone's core/stats: the bytes sent since
// rclone started, the names of the files being sent, their sizes together and
// how much of them is sent.
struct Transfers {
  int64_t bytes = 0;
  std::vector<std::string> names;
  int64_t size = 0;
  int64_t sent = 0;
};
Transfers ParseTransfers(const nlohmann::json& stats);
// The files that rclone's cache at `meta_dir` (its "vfsMeta" folder of the
// remote) marks as written and not uploaded, with their sizes (the larger of
// the record's and that of the cached copy under `data_dir`, when given); at
// most 100,000 records are read. Nothing for an empty or missing folder.
Uploads DirtyFiles(const std::string& meta_dir, const std::string& data_dir = "");
// The file named by rclone's log line "... INFO  : NAME: vfs cache: queuing
// for upload in 0s"; nullopt for any other line.
std::optional<std::string> QueuedName(std::string_view line);

// Starts `rclone rcd` on a free loopback port with a fresh password passed
// only in its environment (StartRC's steps); `serve_files` adds --rc-serve.
Result<std::shared_ptr<RC>> StartDaemon(const Context& ctx, log::Logger log, bool serve_files);

// One configuration call (config/create, config/update) made through a
// short-lived daemon of our own: the parameters, tokens and keys among them,
// travel in the request body on loopback, never on a command line, where
// every local user could read them. Errors are rclone's own words, or those
// of starting the daemon.
Result<nlohmann::json> ConfigCall(const Context& ctx, std::string_view method, const json::Value& params);

// Test seams: where Path looks, and how free ports are picked.
void SetLocationsForTesting(std::optional<Locations> where);
void SetPortPickerForTesting(std::function<Result<int>()> picker);
// How long Stop waits after SIGTERM before SIGKILL: 5 s, or `grace` when set.
void SetStopGraceForTesting(std::optional<Duration> grace);

// The last `n` lines seen, guarded by a lock of its own.
class Tail {
 public:
  explicit Tail(size_t n) : n_(n) {}
  void Add(std::string line);
  std::string Joined() const;  // joined by line ends

 private:
  size_t n_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A long-lived rclone child (an NFS server, the daemon): its standard error
// read by a task of its own, which puts the exit result into a one-item
// channel when the child ends; stopped once. Destroying it stops the child.
// A reader for LongChild::Start that hands `line_out` the output's whole
// lines without their newline or trailing CR, and a last unfinished line at
// the end of the output.
std::function<void(std::string_view)> LineReader(std::function<void(std::string)> line_out);

class LongChild {
 public:
  LongChild() = default;
  ~LongChild();
  LongChild(const LongChild&) = delete;
  LongChild& operator=(const LongChild&) = delete;

  // Starts argv (rclone's environment changes added) with its standard error
  // on a pipe; every read of it goes to `on_read`, then an empty piece at the
  // end of the output. Gives the start error.
  Error Start(const std::vector<std::string>& argv, process::StartOptions opts,
              std::function<void(std::string_view)> on_read);
  pid_t Pid() const { return cmd_ ? cmd_->Pid() : -1; }
  bool Alive() const { return cmd_ && cmd_->Alive(); }
  // The exit result once the child has ended (left in the channel for Stop).
  std::optional<Error> Exited();
  // Waits up to `d` (or until `ctx` ends) for the end; the result is left in
  // the channel for Stop.
  std::optional<Error> WaitExit(const Context& ctx, Duration d);
  // SIGTERM, up to the stop grace period (5 s) for the exit, then SIGKILL. A result that arrived
  // before we signalled is given as it is (death by signal aside); after our
  // SIGTERM, death by signal and rclone's exit status 143 are a clean stop.
  // Later calls give nothing; a call made while the first runs waits for it.
  Error Stop();

 private:
  std::unique_ptr<process::Child> cmd_;
  Channel<Error> done_{1};  // the exit result, put by the reader once
  std::thread reader_;
  std::once_flag once_;
};

// Whether process `pid` holds a TCP socket listening on `port`; nullopt when
// the system does not tell.
std::optional<bool> ListensOn(pid_t pid, int port);

// What rclone authorize prints between "--->" and "<---End paste", trimmed of
// white space; nullopt when the block is absent.
std::optional<std::string> PasteBlock(std::string_view out);
// The local sign-in address that rclone authorize prints.
extern const std::regex kAuthURLRE;

}  // namespace velmora::rclone

