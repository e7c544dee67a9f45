// The rclone daemon's records as the extension reads them, its error, and the
// rules for paths and times of its entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/timefmt.h"

namespace velmora::extension {

// One entry of a listing, keyed in JSON by the field names Path, Name, Size,
// ModTime and IsDir. Other keys are ignored.
struct RcloneEntry {
  std::string path;  // below the drive's fs, "/" between components; the item's identifier
  std::string name;  // the last component of path
  int64_t size = 0;  // bytes; negative means the daemon knows no size
  std::optional<std::string> mod_time;  // as the daemon writes it
  bool is_dir = false;
  bool operator==(const RcloneEntry&) const = default;
};

// Decodes one entry. A missing Path, Name, Size or IsDir, or a value of the
// wrong type, is an error: "decode rclone entry: ...".
Result<RcloneEntry> DecodeRcloneEntry(const nlohmann::json& v);

// A reply of the daemon other than a success. Errors carrying it are made by
// MakeRcloneError and found again with As<RcloneError>.
struct RcloneError {
  int status = 0;    // the HTTP status; 0 when the reply was not HTTP
  std::string body;  // the reply's body (invalid UTF-8 replaced), or "download failed"
  // "rclone rc: STATUS: " and the first 200 characters of body.
  std::string Text() const;
};
Error MakeRcloneError(int status, std::string_view body);

// The parent folder's path of an entry's path: the part before the last "/",
// or "" (the root of the fs, the root container) when it holds none.
std::string ParentPath(std::string_view path);

// The time of a ModTime text: fractions of a second (a dot and digits,
// wherever they stand) are dropped, the rest read as an internet date-time
// ("2024-05-01T10:20:30Z", "...+02:00"). None for none or for text that does
// not read as one.
std::optional<SysTime> ParseRcloneDate(const std::optional<std::string>& text);

// The path part of a file's address on the daemon's file server, without the
// leading "/": "[remote:]/folder/path" percent-encoded, so that the fs's folder
// lies outside the brackets (a "]" in it would end them early). An fs whose
// folder starts with "/" is rooted at "remote:/"; an fs without a remote name
// stays whole inside the brackets.
std::string DownloadPath(std::string_view fs, std::string_view path);

}  // namespace velmora::extension
