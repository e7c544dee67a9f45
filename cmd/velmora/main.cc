// velmora: picks a command from the first argument, runs it, and turns its
// outcome into the exit status (0 success, 1 a failed command, 2 no such command).
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "commands.h"

namespace {

using namespace velmora;
using Command = Error (*)(const std::vector<std::string>&);

const std::map<std::string, Command> kCommands = {
    {"tray", cli::RunTray},       {"mount", cli::RunMount},   {"open", cli::RunOpen},
    {"icon", cli::RunIcon},       {"service", cli::RunService}, {"shell", cli::RunShell},
    {"doctor", cli::RunDoctor},   {"version", cli::RunVersion},
};

int Dispatch(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    cli::WriteUsage();
    return 0;
  }
  // A first argument with a leading "-" (or none at all) goes to the menu-bar app.
  std::string word = "tray";
  std::vector<std::string> rest = args;
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    word = args[0];
    rest.erase(rest.begin());
  }
  if (word == "help") {
    cli::WriteUsage();
    return 0;
  }
  auto it = kCommands.find(word);
  if (it == kCommands.end()) {
    cli::WriteUsage();
    return 2;
  }
  if (Error err = it->second(rest)) {
    fmt::print(stderr, "error: {}\n", err.message());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Dispatch(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
}
