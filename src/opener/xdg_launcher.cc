// Opening with xdg-open (Linux).
#include <sys/wait.h>

#include <thread>

#include "base/process.h"
#include "opener/launcher.h"

namespace velmora::opener {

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

XdgLauncher::XdgLauncher(log::Logger log, std::string program, Duration wait)
    : log_(std::move(log)), program_(std::move(program)), wait_(wait) {}

Error XdgLauncher::Open(const std::string& app, const std::string& target) {
  auto prog = process::LookPath(program_.empty() ? "xdg-open" : program_);
  if (!prog)
    return Errorf("no program to open files and addresses with: xdg-open is not installed (Debian package "
                  "xdg-utils): {}",
                  prog.error());
  if (!app.empty())
    log_.Info("no Office app on this system; using the default handler", {{"app", app}, {"target", target}});

  process::StartOptions opts;
  opts.new_session = true;  // outlives us, and no terminal signal reaches it
  opts.stdio = process::Stdio::Null;
  auto child = process::Child::Start({*prog, target}, opts);
  if (!child) return Errorf("xdg-open: {}", child.error());
  if (auto done = (*child)->WaitFor(wait_)) {
    if (!*done) return {};
    auto status = (*child)->Status();
    std::string_view meaning;
    if (status && WIFEXITED(*status)) meaning = Meaning(WEXITSTATUS(*status));
    if (meaning.empty()) return Errorf("xdg-open: {}", *done);
    return Errorf("xdg-open: {} ({})", *done, meaning);
  }
  // Still running: it has handed the target to an application that stays in
  // the foreground. Leave it be and reap it when it ends.
  std::thread([c = std::move(*child)]() mutable { (void)c->Wait(); }).detach();
  return {};
}

}  // namespace velmora::opener
