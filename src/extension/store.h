// The extension's reader of the shared app-group folder: the drive
// descriptor drives/<domain identifier>.json and, for a Microsoft drive, the
// token file tokens/<account>.json, both written by the main program. Every
// call reads the file anew, so a rewritten file takes effect at once. The
// extension never creates, writes, renames or deletes anything there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "fileprovider/system.h"

namespace velmora::extension {

// The app group the main program, the extension and the domain helper tool share.
inline constexpr char kAppGroup[] = "QX4TK29LM7.one.quorvel.velmora";

// The drive descriptor as the extension reads it. `path` and `label` are
// required; the others are absent when the file leaves them out or holds null.
struct DriveConfig {
  std::optional<std::string> drive_id;  // Microsoft Graph drive id
  std::string path;                     // the folder the Location shows ("" = the drive's root)
  std::optional<std::string> account;   // names the token file
  std::string label;                    // the drive's name, used in errors
  std::optional<std::string> backend;   // "rclone", else Microsoft Graph
  std::optional<std::string> fs;        // rclone: remote + ":" + path
  std::optional<std::string> rc_url;    // rclone: the remote-control daemon's base URL
  std::optional<std::string> rc_auth;   // rclone: its credential

  // The backend is exactly "rclone" (case matters).
  bool IsRclone() const { return backend && *backend == "rclone"; }
};

// The extension's store errors, carried as the detail of an Error whose text
// is Text(). They reach the system in the domain kStoreErrorDomain with the
// case number as the code.
inline constexpr char kStoreErrorDomain[] = "VelmoraProvider.StoreError";
struct StoreError {
  enum Case { kMissingDrive = 0, kMissingToken = 1, kNoGroupContainer = 2 };
  Case which = kMissingDrive;
  std::string argument;  // the identifier, label or account; empty for kNoGroupContainer
  // `missingDrive("team-files")`, `noGroupContainer`.
  std::string Text() const;
};
Error MissingDrive(std::string_view argument);
Error MissingToken(std::string_view account);
Error NoGroupContainer();

// Decoding: the document must be an object; members are taken in the
// record's order (drive_id, path, account, label, backend, fs, rc_url,
// rc_auth) and the first that fails decides the error; unknown members are ignored.
Result<DriveConfig> DecodeDrive(std::string_view text);
// The token file's "access_token" (required string); every other member is ignored.
Result<std::string> DecodeToken(std::string_view text);

namespace store {

// The largest descriptor or token file read; both are a few hundred bytes.
inline constexpr size_t kMaxSharedFile = 256 * 1024;

// The app-group container, or nullopt when the system gives none.
std::optional<std::string> GroupURL(const fileprovider::System& sys);
// Both files are read only when they are regular files of at most
// kMaxSharedFile bytes, reached without following a symbolic link below the
// group folder (a FIFO would block the reader, a link to a device would read
// without end). A refused file gives the store error followed by the file
// and the reason: `missingDrive("x"): refused <path>: is a symbolic link`.
//
// The descriptor of the domain `identifier`. Errors: NoGroupContainer;
// MissingDrive(identifier) when the file cannot be read or the identifier
// would name another file (".", "..", or holding "/" or NUL: nothing is
// read); a decoding error.
Result<DriveConfig> Drive(const fileprovider::System& sys, std::string_view identifier);
// The access token of `account`. Errors: NoGroupContainer; MissingToken(account)
// when the file cannot be read or the account would name another file (as
// for Drive); a decoding error, also for a token holding a control character
// (it would end the header line it is sent in), naming the file, not the token.
Result<std::string> Token(const fileprovider::System& sys, std::string_view account);

}  // namespace store

}  // namespace velmora::extension
