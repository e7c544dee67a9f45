// The settings file: the user's accounts, the drives (profiles) and the
// app-wide switches, stored as one JSON document in the user's configuration
// folder ("Velmora/config.json"), and the small rules read off them.
//
// Several processes may change the file at once (the desktop app, a second
// app, the commands): every save goes through Update, which holds the file's
// advisory lock while it reads the settings as they are on disk, applies the
// caller's change and writes the result, so no process's change is lost. One
// Config value is not safe for concurrent use: callers serialise it (the
// desktop app holds its main lock while it changes and saves the settings).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace velmora::config {

// The largest settings file read (4 MiB, thousands of drives): a larger file
// is refused as it is, never parsed.
inline constexpr size_t kMaxFileSize = size_t{4} << 20;

// The rclone remote of the single sign-in of releases before accounts existed.
inline constexpr char kLegacyRemote[] = "tsy-auth";

// One signed-in account.
struct Account {
  std::string id;
  std::string name;
  std::string email;   // may be empty
  std::string remote;  // the rclone remote that holds the sign-in
  std::string kind;    // "microsoft", "google" or "s3"; empty means "microsoft"
  std::string detail;  // a second descriptive line (S3: provider, endpoint, region, bucket)
  std::string root;    // the folder the account's drives start from (the S3 bucket)

  // kind, or "microsoft" when it is empty.
  std::string KindOf() const;
  // email, or detail when email is empty.
  std::string Subtitle() const;

  bool operator==(const Account&) const = default;
};

// One drive.
struct Profile {
  std::string label;      // Finder name, mount folder name, key of its session
  std::string backend;    // "graph", "rclone" or "demo"
  std::string account;    // the id of its account; empty for drives older than accounts
  std::string remote;     // the rclone remote of an rclone drive
  std::string drive_id;   // the Graph drive id of a Microsoft drive
  std::string source;     // where the drive comes from, as shown to the user
  std::string path;       // the folder within the drive or remote
  std::string icon;       // glyph name
  std::string colour;     // colour name
  std::string icon_file;  // a custom image for the Finder icon
  std::string mount_dir;  // empty: ~/Mounts/<label>
  bool read_only = false;
  bool auto_mount = false;
  bool manual_remount = false;

  // Not manual_remount.
  bool AutoRemount() const;
  // remote + ":" + path.
  std::string RemotePath() const;

  bool operator==(const Profile&) const = default;
};

// The whole settings file.
struct Config {
  std::vector<config::Account> accounts;
  std::vector<Profile> profiles;  // in the user's order
  // Whether an empty profile list is written as null (a list never filled)
  // rather than []. Load keeps what the file held; SetFirst clears it.
  bool profiles_null = true;
  std::string integration;  // "nfs", "provider", or empty for automatic
  std::string login_item_app;
  bool hide_finder_icons = false;
  bool hide_explorer_entries = false;
  bool no_auto_update = false;
  std::string google_client_id;
  std::string google_client_secret;

  bool AutoUpdateOn() const { return !no_auto_update; }
  bool ExplorerEntries() const { return !hide_explorer_entries; }
  bool FinderIcons() const { return !hide_finder_icons; }
  // "nfs" gives false, "provider" true (exact texts only); anything else gives `available`.
  bool UseProvider(bool available) const;
  // The first account with this id.
  std::optional<config::Account> Account(std::string_view id) const;
  // The rclone remote that holds the sign-in of a drive of this account: for an
  // empty id the first account's remote, or kLegacyRemote without accounts;
  // else the remote of the first account with that id, or "" when none has it.
  std::string RemoteFor(std::string_view account_id) const;
  // The number of profiles whose account is exactly this id.
  int DrivesFor(std::string_view account_id) const;
  // The first profile, or Default() when there is none.
  Profile First() const;
  // Replaces the first profile, or makes the list hold just this one.
  void SetFirst(Profile p);

  // Replaces the settings file with this value whole, through Update: what
  // another process saved is overwritten. For a first file and for tests; a
  // change to settings that others may share goes through Update.
  Error Save() const;

  bool operator==(const Config&) const = default;
};

// "S3 storage" for "s3", "Google Drive" for "google", else "Microsoft 365".
std::string KindName(std::string_view kind);
// The built-in demo drive "Team Files".
Profile Default();

// The settings file's path. The first call after an update from the earlier
// release renames the legacy folder "Tessaly" to "Velmora" when only the
// legacy one exists (a failed rename is ignored).
Result<std::string> Path();
// Makes Path give `path` from now on; an empty path restores the default.
void SetPath(std::string path);
// ~/Library/Logs/Velmora, created (mode 0755) when missing.
Result<std::string> LogDir();

// Reads the settings file. A missing file gives empty settings (no defaults
// filled in); a file that does not decode is an error naming the file, and
// nothing of it is used; a file past kMaxFileSize is refused unread.
Result<Config> Load();

// Changes the settings file under its lock: reads it as it is now (empty
// settings when missing or blank), calls `change` on that value and writes
// the result, then lets go of the lock; gives the settings as saved. An error
// of `change` writes nothing and is returned as it is. The folder is created
// (mode 0700) when missing, a new file gets mode 0600 and an existing one
// keeps its mode; the new content replaces the old at once, so a failed save
// leaves the old file. An existing file that does not decode, or that is past
// kMaxFileSize, is never overwritten: Update fails. Another process that
// holds the lock for more than 15 s makes Update fail.
Result<Config> Update(const std::function<Error(Config&)>& change);

// The file's bytes: two-space indent, fields in file order, optional fields
// left out when empty or false, no newline after the closing brace.
std::string Encode(const Config& c);
// Decodes the file's bytes: keys match without regard to case, unknown keys
// are ignored, a value of the wrong type is an error.
Result<Config> Decode(std::string_view text);

}  // namespace velmora::config
