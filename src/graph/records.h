// The Microsoft Graph records this program reads, and the Graph refusal.
//
// Records are decoded from Graph's JSON replies: members are matched by name
// (exactly, else without regard to case), members not named here are skipped,
// and a member of the wrong type fails the decoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"

namespace velmora::graph {

using Time = std::chrono::system_clock::time_point;

struct User {
  std::string id;                   // "id"
  std::string display_name;         // "displayName"
  std::string user_principal_name;  // "userPrincipalName"
  std::string mail;                 // "mail"

  // The mail address, else the user principal name.
  const std::string& Email() const { return mail.empty() ? user_principal_name : mail; }
};

struct Quota {
  int64_t total = 0;      // "total"
  int64_t used = 0;       // "used"
  int64_t remaining = 0;  // "remaining"
};

struct Drive {
  std::string id;          // "id"
  std::string name;        // "name"
  std::string drive_type;  // "driveType"
  std::string web_url;     // "webUrl"
  struct Owner {
    struct User {
      std::string display_name;  // "displayName"
    } user;                      // "user"
  } owner;                       // "owner": only the owner's display name is read
  Quota quota;                   // "quota"
};

struct Site {
  std::string id;            // "id"
  std::string display_name;  // "displayName"
  std::string name;          // "name"
  std::string web_url;       // "webUrl"
};

struct FileFacet {
  std::string mime_type;  // "mimeType"
};

struct FolderFacet {
  int64_t child_count = 0;  // "childCount"
};

// One drive item.
struct Item {
  std::string id;            // "id"
  std::string name;          // "name"
  int64_t size = 0;          // "size"
  std::string etag;          // "eTag"
  Time last_modified{};      // "lastModifiedDateTime"; the zero time when absent
  std::string web_url;       // "webUrl"
  std::string download_url;  // "@microsoft.graph.downloadUrl": short-lived, pre-authorised
  std::optional<FileFacet> file;      // "file"; absent for folders
  std::optional<FolderFacet> folder;  // "folder"; present exactly for folders (null counts as absent)

  bool IsDir() const { return folder.has_value(); }
};

// A Graph refusal: a reply with a status outside 200-299 (other than the
// throttling statuses), or a failed download. Error values that carry one are
// made with ToError and found along any chain with AsError; callers test the
// status: 401 and 403 no access, 404 a missing item, 500 and above a passing
// server fault.
struct Error {
  int status = 0;
  std::string code;
  std::string message;

  // "graph: <status> <code>: <message>"
  std::string Text() const;
  velmora::Error ToError() const;
};
const Error* AsError(const velmora::Error& err);

// A download address that the server refused or no longer knows (401, 403, 404).
inline const velmora::Error ErrLinkExpired = velmora::Error::New("graph: download link expired");

// Decoding of the records from a JSON value.
Result<User> DecodeUser(const nlohmann::json& v);
Result<Drive> DecodeDrive(const nlohmann::json& v);
Result<Site> DecodeSite(const nlohmann::json& v);
Result<Item> DecodeItem(const nlohmann::json& v);

}  // namespace velmora::graph
