// Child processes: started directly (no shell), each argument separate.
//
// Run() runs a command to completion with its standard output and error
// combined; the context's end kills it. Child is a long-lived process
// (servers, daemons) that is signalled and reaped by its owner. Every
// descriptor the program opens is close-on-exec, so children inherit only
// standard input, output and error.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace velmora::process {

struct Options {
  // Changes to the inherited environment: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;
  std::string dir;           // working folder; empty keeps ours
  std::string stdin_data;    // written to the child's standard input, then closed
  bool new_session = false;  // own session and process group (setsid)
  // Run only: keep standard error apart. Output::output then holds standard
  // output alone and Output::err standard error.
  bool split_stderr = false;
  // Run only: receives each line of standard error as it arrives (without its
  // line end; an unfinished last line comes at the end). Implies split_stderr.
  std::function<void(std::string_view)> on_stderr_line;
};

struct Output {
  std::string output;  // standard output and error, combined (output alone with split_stderr)
  std::string err;     // standard error, with split_stderr
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, or 0
  // exit_code -1 with signal 0: the program did not start.
};

// The path of an executable: `name` itself when it holds a "/", else the
// first match on PATH. Error: exec: "name": executable file not found in $PATH
Result<std::string> LookPath(const std::string& name);
// The first executable file `name` in the folders of `dirs`, a PATH-style
// list (an empty entry is the working folder); the same error as LookPath.
Result<std::string> LookPathIn(const std::string& name, std::string_view dirs);

// The running program's own executable file.
Result<std::string> Executable();
// The app bundle that holds an executable: walking up from its folder, the
// first folder whose name ends in ".app" (a ".appex" inside one is passed
// over); empty when "/" or "." comes first.
std::string BundlePathOf(std::string_view executable);
// A program that ships with ours: `name` in the running program's own folder
// when it is an executable file there, else LookPath(name).
Result<std::string> LookPathBeside(const std::string& name);

// Runs argv to completion. The error is empty on exit status 0, else
// "exit status N", "signal: killed" (also when the context ended it), or the
// start failure. `out` (optional) receives what the child wrote.
Error Run(const Context& ctx, const std::vector<std::string>& argv, Output* out = nullptr,
          const Options& opts = {});

// The text of an exit: "exit status N" or "signal: NAME" ("signal: terminated").
std::string ExitText(int wait_status);

// Where a long-lived child's standard output and error go. Pipe: both into one
// pipe. Stderr: standard error into the pipe, standard output to the null device.
enum class Stdio { kInherit, kNull, kPipe, kStderr };
struct StartOptions : Options {
  Stdio stdio = Stdio::kNull;
};

// Starts argv in a session and process group of its own, standard input,
// output and error on the null device, and lets it run on after this program
// ends; it is reaped in the background, never killed. Gives its process id.
Result<pid_t> StartDetached(const std::vector<std::string>& argv, const Options& opts = {});

class Child {
 public:

  // Starts argv; the returned child must be waited for (its destructor kills
  // and reaps a child still running).
  static Result<std::unique_ptr<Child>> Start(const std::vector<std::string>& argv,
                                              const StartOptions& opts = {});
  ~Child();

  pid_t Pid() const { return pid_; }
  // The read end of the output pipe (Stdio::kPipe or Stdio::kStderr), else -1. Owned by the child.
  int OutputFd() const { return out_fd_; }

  Error Signal(int sig);
  // Whether it still runs (reaps it when it has ended).
  bool Alive();
  // Waits for the end: empty for status 0, else the exit text.
  Error Wait();
  // Waits up to `d`; nullopt when it still runs.
  std::optional<Error> WaitFor(Duration d);
  // The raw wait status once ended.
  std::optional<int> Status() const;

 private:
  Child() = default;
  bool Reap(bool block);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  mutable std::mutex mu_;
  std::optional<int> status_;
};

}  // namespace velmora::process
