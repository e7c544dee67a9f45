// Uninstalling the app in one go: the worker behind the Uninstall button and
// the texts of its three dialogs. Files in the cloud are never touched.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "config/config.h"

namespace velmora::app {

inline constexpr Duration kUninstallLimit = std::chrono::seconds(120);

// The confirmation's caption: one "•  STEP\n" line a step; the last step is
// "Move the Velmora app to the Trash and quit" from an app bundle, else "Quit".
std::string UninstallStepsText(bool in_bundle);
// The step name of moving the app to the Trash.
inline constexpr char kTrashStep[] = "trash app";
// The result dialog's caption, with the problems (if any) listed after it.
// Its first line says whether the app itself is gone (a kTrashStep problem:
// it stays).
std::string UninstallResultText(const std::vector<std::string>& problems);

// What the worker reaches; tests give fakes.
struct UninstallEnv {
  log::Logger log;
  // Steps 1 and 2: under the main lock, takes every live drive and empties
  // the session table, copies the accounts; then stops each drive, forgetting
  // it. Gives the accounts.
  std::function<std::vector<config::Account>(const Context&)> stop_drives;
  // Every place a drive of the settings can be listed at in the file
  // manager's sidebar (its mount folder, its Location folder), and what
  // removes the entries of one; entries a crash left behind go too.
  std::function<std::vector<std::string>()> sidebar_places;
  std::function<Error(const std::string& dir)> remove_sidebar_entry;
  bool tool_present = false;  // the domain helper tool lies beside the executable
  std::function<Error(const Context&)> remove_locations;  // every domain and the shared folder
  std::function<Error(const Context&, const std::string& remote)> delete_remote;
  std::function<Result<std::vector<std::string>>(const Context&)> list_remotes;
  std::function<Error(const Context&, bool on)> set_login_item;
  std::function<Error(const Context&, bool on)> set_service;
  // Stops every helper process of the app that still runs (the Locations
  // host, the rclone daemon and mounts, the attach programs); the error names
  // those that would not stop. Unset: none.
  std::function<Error(const Context&)> stop_helpers;
  // The folder of the running app's lock and socket; unset: none.
  std::function<Result<std::string>()> runtime_dir;
  // The places outside its own folders the app may have made (MadePlaces)
  // and the record of those that were there before its first start
  // (HomeAsFoundPath); unset or empty: none.
  std::function<std::vector<std::string>()> made_places;
  std::string home_as_found;
  // Removes the file manager's "Open live in Office" entry; unset: none.
  std::function<Error()> remove_open_entry;
  std::function<Result<std::string>()> settings_path;  // the settings file
  std::function<Result<std::string>()> log_dir;
  // The user's cache and state folders; Velmora's own are their "velmora".
  std::function<Result<std::string>()> cache_dir;
  std::function<Result<std::string>()> state_dir;
  std::function<Result<std::string>()> home;  // the home folder
  // The mount folders Velmora made for its drives (~/Mounts/<label> of each
  // drive without a folder of its own), read from the settings.
  std::function<std::vector<std::string>()> mount_folders;
  std::string bundle;                                  // the app bundle; empty for a bare binary
  std::function<Result<std::string>()> trash;          // the Trash folder
  std::function<SysTime()> now;
  // Shows a progress text (posted to the UI thread).
  std::function<void(const std::string&)> label;
};

// Runs the steps under its own context limited to kUninstallLimit (tied
// to no other); every step runs even when one before failed. Gives the
// problems in step order, each "STEP: ERROR", each also logged at warn level
// as "uninstall: STEP" with err. It creates nothing it does not use: only what
// Velmora made goes (settings, logs, caches, state, the empty mount folders
// of its drives, the empty folders it made); a file or folder the user put in
// ~/Mounts, or had before the app first ran, stays.
std::vector<std::string> Uninstall(const UninstallEnv& env);

}  // namespace velmora::app
