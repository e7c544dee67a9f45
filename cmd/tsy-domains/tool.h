// tsy-domains: the domain helper tool. One command per run: it adds, removes,
// lists, signals and re-imports File Provider domains, sets the Finder icon
// of a file or folder, and switches or reports the main app's login item.
// Success prints one result line (for `list`, one line per domain) and exits
// 0; a failure prints "error: " and the error's text on standard error and
// exits 1.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "provider/platform/finder_icons.h"
#include "provider/platform/login_item.h"
#include "provider/platform/registry.h"

namespace velmora::tsydomains {

inline constexpr char kUsage[] = "usage: tsy-domains add|remove|list|signal";

// The tool's own failures: code 2 for a wrong command line, 3 for an image
// that cannot be read, 4 for an icon that was not set.
struct ToolError {
  int code = 0;
};

// What the tool works on.
struct System {
  provider::platform::DomainRegistry* registry;
  provider::platform::LoginItem* login;
  provider::platform::FinderIcons* icons;
};

// Runs the command of `args` (args[0] is the program, args[1] the command)
// and gives its standard output.
Result<std::string> Dispatch(const std::vector<std::string>& args, const System& sys);

// Dispatch, with the outcome written as the tool writes it; gives the exit status.
int Run(const std::vector<std::string>& args, const System& sys, std::string* out, std::string* err);

}  // namespace velmora::tsydomains
