/*
 * Turns one command line into calls on the registry, login item or icon service behind System.
 * Dispatch checks the command word and the number of operands first, so the branches below can
 * read the operands they need; it gives either the whole text for standard output or an error. Run
 * then writes that outcome to one of two strings and picks the exit status.
 */
#include "tool.h"

#include <fmt/format.h>

#include "mount/mount.h"

namespace velmora::tsydomains {

using provider::platform::LoginStatus;

namespace {

// The code travels as the error's detail, for callers that look for a ToolError; Run prints the
// message alone and returns 1 whatever the code.
Error Fail(int code, std::string message) { return Error::WithDetail(std::move(message), ToolError{code}); }

// A listed field: tabs and line breaks would break the line's form, so they
// are written as blanks.
std::string Field(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

std::string StatusWord(LoginStatus s) {
  switch (s) {
    case LoginStatus::kNotRegistered: return "disabled";
    case LoginStatus::kEnabled: return "enabled";
    case LoginStatus::kRequiresApproval: return "requiresApproval";
    case LoginStatus::kNotFound: return "notFound";
  }
  // Reached by a value outside the named ones, such as one cast from a number.
  return "unknown";
}

}  // namespace

Result<std::string> Dispatch(const std::vector<std::string>& args, const System& sys) {
  if (args.size() < 2) return Fail(2, kUsage);
  const std::string& cmd = args[1];
  // Each number counts the operands that must follow the word: "icon" needs 2, so args must hold
  // at least 4 entries, and `icon /t` with 3 gets the usage text. Extra operands are ignored.
  static const std::pair<const char*, size_t> kCommands[] = {
      {"add", 2}, {"remove", 1}, {"list", 0}, {"icon", 2}, {"login", 0}, {"signal", 1}, {"reimport", 1},
  };
  size_t needed = 0;
  bool known = false;
  for (const auto& [word, n] : kCommands)
    if (cmd == word) known = true, needed = n;
  if (!known) return Fail(2, "unknown command " + cmd);
  if (args.size() < 2 + needed) return Fail(2, kUsage);
  const std::string arg2 = args.size() > 2 ? args[2] : std::string();

  if (cmd == "add") {
    // The display name is the drive's label: the mount command's rule holds.
    if (auto e = mount::CheckLabel(args[3])) return e;
    if (auto e = sys.registry->Add(arg2, args[3])) return e;
    return "added " + arg2 + "\n";
  }
  if (cmd == "remove") {
    if (auto e = sys.registry->Remove(arg2)) return e;
    return "removed " + arg2 + "\n";
  }
  if (cmd == "list") {
    auto domains = sys.registry->List();
    if (!domains) return domains.error();
    std::string out;
    for (const auto& d : *domains)
      out += fmt::format("{}\t{}\t{}\n", Field(d.id), Field(d.display_name), d.enabled ? "enabled" : "disabled");
    return out;
  }
  if (cmd == "icon") {
    // The image is tried first, so an unreadable one gives code 3 and never reaches the file
    // manager.
    if (!sys.icons->LoadImage(args[3])) return Fail(3, "cannot read " + args[3]);
    if (!sys.icons->SetIcon(arg2, args[3])) return Fail(4, "the file manager refused the icon for " + arg2);
    return "icon set on " + arg2 + "\n";
  }
  if (cmd == "login") {
    // The word after login is optional, and one other than enable or disable reports the status.
    std::string sub = args.size() > 2 ? arg2 : "status";
    if (sub == "enable") {
      if (auto e = sys.login->Register()) return e;
      return std::string("enabled\n");
    }
    if (sub == "disable") {
      if (auto e = sys.login->Unregister()) return e;
      return std::string("disabled\n");
    }
    return StatusWord(sys.login->Status()) + "\n";
  }
  // An identifier that names no registered domain is refused: nothing was
  // signalled or re-imported.
  if (cmd == "signal") {
    // Two answers in one: an error means the registry failed, a false value that it knows no such
    // domain. Reimport answers the same way.
    auto found = sys.registry->Signal(arg2);
    if (!found) return found.error();
    if (!*found) return Fail(5, "unknown domain " + arg2);
    return "signalled " + arg2 + "\n";
  }
  // reimport
  auto found = sys.registry->Reimport(arg2);
  if (!found) return found.error();
  if (!*found) return Fail(5, "unknown domain " + arg2);
  return "reimported " + arg2 + "\n";
}

int Run(const std::vector<std::string>& args, const System& sys, std::string* out, std::string* err) {
  auto result = Dispatch(args, sys);
  if (!result) {
    *err += "error: " + result.error().message() + "\n";
    return 1;
  }
  *out += *result;
  return 0;
}

}  // namespace velmora::tsydomains
