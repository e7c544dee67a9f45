/*
 * Opens a target by starting the desktop's opener as a child process and waiting a limited time
 * for its result. A quick exit is turned into success or an error that explains the status; a
 * child that outlasts the wait counts as success, and a detached thread reaps it. XdgLauncher logs
 * the requested application, then takes the same path.
 */
#include "base/desktop.h"

#include <sys/wait.h>

#include <thread>

#include "base/process.h"

namespace velmora::desktop {

namespace {

// What xdg-open's exit statuses mean (xdg-open(1)).
std::string_view Meaning(int status) {
  switch (status) {
    case 1: return "error in command line syntax";
    case 2: return "the file does not exist";
    case 3: return "no tool to open it with was found";
    case 4: return "the action failed";
  }
  return {};
}

}  // namespace

Error Open(const std::string& target, const std::string& program, Duration wait) {
  auto prog = process::LookPath(program.empty() ? "xdg-open" : program);
  if (!prog) return Errorf("{}: {}", ErrNoOpener, prog.error());
  process::StartOptions opts;
  opts.new_session = true;  // outlives us, and no terminal signal reaches it
  opts.stdio = process::Stdio::kNull;
  auto child = process::Child::Start({*prog, target}, opts);
  if (!child) return Errorf("xdg-open: {}", child.error());
  if (auto done = (*child)->WaitFor(wait)) {
    if (!*done) return {};
    auto status = (*child)->Status();
    std::string_view meaning;
    // Only a normal exit has a status to look up; after a death by signal, or a status such as 9,
    // the message goes without the brackets.
    if (status && WIFEXITED(*status)) meaning = Meaning(WEXITSTATUS(*status));
    if (meaning.empty()) return Errorf("xdg-open: {}", *done);
    return Errorf("xdg-open: {} ({})", *done, meaning);
  }
  // Still running: leave it be and reap it when it ends.
  std::thread([c = std::move(*child)]() mutable { (void)c->Wait(); }).detach();
  return {};
}

XdgLauncher::XdgLauncher(log::Logger log, std::string program, Duration wait)
    : log_(std::move(log)), program_(std::move(program)), wait_(wait) {}

Error XdgLauncher::Open(const std::string& app, const std::string& target) {
  if (!app.empty())
    log_.Info("no Office app on this system; using the default handler", {{"app", app}, {"target", target}});
  return desktop::Open(target, program_, wait_);
}

}  // namespace velmora::desktop
