// The rclone program: where it is found, how its error output reads, and
// rclone connection strings.
//
// Every rclone run of ours executes the program that Path finds, with each
// argument passed separately (no shell). A child inherits our environment
// and working folder, less AWS_CA_BUNDLE (see internal.h), so rclone's own
// settings, such as RCLONE_CONFIG for its configuration file, apply to it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::rclone {

// "rclone is not installed (sudo apt install rclone)": every operation that
// runs rclone gives it when Path finds none.
extern const Error ErrNotInstalled;

// The places Path searches.
struct Locations {
  std::string exe_dir;      // folder of the running executable; empty when unknown
  std::string search_path;  // the executable search path (PATH)
  std::string home;         // the home folder; empty when unknown
  // Where rclone's installers put it.
  std::vector<std::string> system_dirs{"/usr/local/bin", "/opt/homebrew/bin", "/opt/local/bin", "/usr/bin"};

  // This process's own: its executable's folder, $PATH and $HOME.
  static Locations Current();
};

// The rclone program, first match wins: "rclone" beside the running
// executable (a file, not a folder); the first "rclone" on the search path;
// then the executable's folder again, the system folders, and the home
// folder's bin and .local/bin.
// Otherwise ErrNotInstalled. Evaluated afresh on every call.
Result<std::string> Find(const Locations& where);
Result<std::string> Path();

// One short user-facing text for rclone's error output: Google's quota and
// rate-limit errors in plain words, else the last line that says something
// (JSON fragments and blank lines passed over) without rclone's log prefix;
// "unknown error" when nothing is left.
std::string Explain(std::string_view output);

// An rclone connection string with inline parameters, keys in byte order:
// remote,key=value,...:path. A value holding a comma, colon, double quote or
// space is double-quoted with inner quotes doubled.
std::string ConnectionString(std::string_view remote, const std::map<std::string, std::string>& params,
                             std::string_view path);

}  // namespace velmora::rclone
