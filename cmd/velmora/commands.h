// The commands of the main program and what they share: the version, the
// usage text and the per-command log file.
//
// Each command receives the arguments after its command word and returns an
// error (empty on success); main turns it into the "error:" line and the exit
// status. Commands with flags parse them with a flag set named after the
// command, so a bad flag or "-h" prints the listing and comes back as the error.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace velmora::cli {

// The program's version, set by the build ("0.3.3").
extern const char kVersion[];

// Writes the usage text to standard error.
void WriteUsage();

// The logger of a command: the file `name` in the log folder (appended to,
// created 0644) and standard error, the file first; records below `level` are
// dropped. When the folder or the file cannot be made or opened, standard error
// only. The second value closes the file; records logged after it go to
// standard error only.
std::pair<log::Logger, std::function<void()>> FileLogger(const std::string& name, log::Level level);

Error RunTray(const std::vector<std::string>& args);
Error RunMount(const std::vector<std::string>& args);
Error RunOpen(const std::vector<std::string>& args);
Error RunIcon(const std::vector<std::string>& args);
Error RunService(const std::vector<std::string>& args);
Error RunShell(const std::vector<std::string>& args);
Error RunDoctor(const std::vector<std::string>& args);
Error RunVersion(const std::vector<std::string>& args);

}  // namespace velmora::cli
