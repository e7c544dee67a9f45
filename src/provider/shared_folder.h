// The shared app-group folder: what the main program hands to the File
// Provider extension. It lies at ~/Library/Group Containers/<kAppGroup> and
// holds drives/<slug>.json, the drive descriptor of each drive shown as a
// Location, and tokens/<remote>.json, the current access token of each
// Microsoft sign-in that a Location uses. The main program writes and deletes
// them; the extension only reads them.
//
// Both files are one line of compact JSON (json::Marshal: HTML-safe escapes,
// no newline), written through a unique temporary file (mode 0600) in the same
// folder and renamed into place: a reader sees the old or the new file whole,
// and writers of one file never disturb each other. Folders are mode 0700.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "config/config.h"

namespace velmora::provider {

// The app group shared by the main program, the extension and the domain helper tool.
inline constexpr char kAppGroup[] = "QX4TK29LM7.one.quorvel.velmora";

// The shared folder's path; nothing is created (the extension's way to it).
Result<std::string> GroupPath();
// The shared folder's path; drives/ and tokens/ (and any missing parent) are
// created with mode 0700 on every call.
Result<std::string> GroupDir();

// A drive's domain identifier and descriptor name, made from its label: lower
// case, every character but a-z and 0-9 replaced by "-" (an invalid UTF-8 byte
// counts as one character), dashes trimmed at both ends, "drive" when empty.
std::string Slug(std::string_view label);

// The drive descriptor. Keys in this order; those other than path and label
// are left out when empty.
struct DriveFile {
  std::string drive_id;  // Microsoft: the Graph drive id
  std::string path;      // the folder within the drive or remote
  std::string account;   // Microsoft: the rclone remote holding the sign-in
  std::string label;     // the drive's label, also the domain's display name
  std::string backend;   // rclone: "rclone"
  std::string fs;        // rclone: remote + ":" + path
  std::string rc_url;    // rclone: the remote-control daemon's base URL
  std::string rc_auth;   // rclone: the daemon's credential

  // The four fields that say where the drive's files come from.
  bool SameSource(const DriveFile& o) const {
    return backend == o.backend && drive_id == o.drive_id && path == o.path && fs == o.fs;
  }
};
std::string EncodeDrive(const DriveFile& d);
// Reads a descriptor: keys matched exactly first, then without regard to
// case; unknown keys ignored; a value of the wrong type an error.
Result<DriveFile> DecodeDrive(std::string_view text);

// Writes the descriptor of a Microsoft drive (drive_id, path, account =
// `remote`, label). Gives whether the drive's source changed: true when there
// was no readable descriptor before, or backend, drive_id, path or fs differ
// from the old one. The file is rewritten either way.
Result<bool> WriteDrive(std::string_view remote, const config::Profile& p);
// Writes the descriptor of an rclone drive (path, label, backend "rclone",
// fs, rc_url, rc_auth); changed as for WriteDrive.
Result<bool> WriteRcloneDrive(std::string_view fs, std::string_view rc_url, std::string_view rc_auth,
                              const config::Profile& p);
// Deletes the descriptor of the label's slug; failures are ignored.
void RemoveDrive(std::string_view label);

// The token file's expiry text: RFC 3339 with the fraction only when not zero
// (trailing zeros dropped) and "Z" or the zone offset ("+01:00") that the
// time is shown in. SysTime::min() (no expiry) is written "0001-01-01T00:00:00Z".
std::string FormatExpiry(SysTime expiry, std::chrono::minutes offset = {});
// {"access_token":...,"expiry":...}
std::string EncodeToken(std::string_view access_token, SysTime expiry, std::chrono::minutes offset = {});
// Writes tokens/<remote>.json. The remote is used as the file name as it is;
// a name that is empty, "." or "..", or holds "/" or NUL is refused:
// invalid remote name "X": REASON.
Error WriteToken(std::string_view remote, std::string_view access_token, SysTime expiry,
                 std::chrono::minutes offset = {});
// Deletes the token file of the remote; failures are ignored.
void RemoveToken(std::string_view remote);

// Writes "ok" to .probe in the shared folder (mode 0600) and deletes it: the
// first failure is returned.
Error ContainerAccess();

}  // namespace velmora::provider
