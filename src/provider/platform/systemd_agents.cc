// Background agents as systemd user services (Linux).
#include <unistd.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "provider/platform/agents.h"

namespace velmora::provider::platform {

SystemdAgents::SystemdAgents(std::string systemctl, std::string unit_dir)
    : systemctl_(std::move(systemctl)), unit_dir_(std::move(unit_dir)) {}

std::string SystemdArg(std::string_view arg) {
  bool quote = arg.empty();
  for (char c : arg)
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '\\' || c == 0x7f) quote = true;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '%') out += "%%";
    else if (c == '$') out += "$$";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (u < ' ' || u == 0x7f) out += fmt::format("\\x{:02x}", u);
    else out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string SystemdAgents::UnitText(const std::string& label, const std::vector<std::string>& argv_in) {
  std::vector<std::string> argv = argv_in;
  // systemd takes no executable path with a quote, a backslash or a control
  // character in it (an apostrophe in a folder name makes the unit invalid);
  // the shell then starts it, the path passed as an argument.
  bool plain = !argv.empty();
  if (plain)
    for (char c : argv[0])
      if (c == '\'' || c == '"' || c == '\\' || c == '$' || static_cast<unsigned char>(c) < ' ' || c == 0x7f) plain = false;
  if (!argv.empty() && !plain) argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\""});
  std::string exec;
  for (const std::string& a : argv) {
    if (!exec.empty()) exec += ' ';
    exec += SystemdArg(a);
  }
  return "[Unit]\n"
         "Description=Velmora background agent (" + label + ")\n"
         "PartOf=graphical-session.target\n"
         "After=graphical-session.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + exec + "\n"
         // Quit from the menu bar ends the app with status 0 and leaves it
         // stopped until the next login; only a crash or a failed exit brings
         // it back.
         "Restart=on-failure\n"
         "RestartSec=10\n"
         "\n"
         "[Install]\n"
         "WantedBy=graphical-session.target\n";
}

Result<std::string> SystemdAgents::UnitPath(const std::string& label) const {
  std::string dir = unit_dir_;
  if (dir.empty()) {
    auto config = files::UserConfigDir();
    if (!config) return config.error();
    dir = files::JoinPath(*config, "systemd/user");
  }
  return files::JoinPath(dir, label + ".service");
}

namespace {
const char kUnavailable[] = "the background agent is not available on this system";

// Runs `systemctl --user ARGS...`; the error names the step and carries the output.
Error Systemctl(const Context& ctx, const std::string& prog, std::vector<std::string> args) {
  std::string step = "systemctl --user";
  for (const auto& a : args) step += " " + a;
  std::vector<std::string> argv{prog, "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Output out;
  if (Error e = process::Run(ctx, argv, &out)) return Errorf("{}: {}: {}", step, e, TrimSpace(out.output));
  return {};
}
}  // namespace

Error SystemdAgents::Enable(const Context& ctx, const std::string& label, const std::vector<std::string>& argv) {
  auto prog = process::LookPath(systemctl_.empty() ? "systemctl" : systemctl_);
  if (!prog) return Errorf("{}: {}", kUnavailable, prog.error());
  auto unit = UnitPath(label);
  if (!unit) return unit.error();
  if (auto e = files::MkdirAll(files::Dir(*unit), 0700)) return e;
  if (auto e = files::WriteFileAtomic(*unit, UnitText(label, argv), 0600)) return e;
  Error err = Systemctl(ctx, *prog, {"daemon-reload"});
  if (!err) err = Systemctl(ctx, *prog, {"enable", label + ".service"});
  if (!err) return {};
  ::unlink(unit->c_str());
  return Errorf("{}: {}", kUnavailable, err);
}

bool SystemdAgents::Installed(const std::string& label) {
  auto unit = UnitPath(label);
  return unit && files::Exists(*unit);
}

Error SystemdAgents::Bootout(const Context& ctx, const std::string& label) {
  auto unit = UnitPath(label);
  if (!unit) return unit.error();
  auto prog = process::LookPath(systemctl_.empty() ? "systemctl" : systemctl_);
  if (prog) (void)Systemctl(ctx, *prog, {"disable", "--now", label + ".service"});
  if (::unlink(unit->c_str()) != 0 && errno != ENOENT) return files::PathError("remove", *unit, errno);
  if (prog) (void)Systemctl(ctx, *prog, {"daemon-reload"});
  return {};
}

}  // namespace velmora::provider::platform
