/*
 * Converts between the daemon's data and the extension's own: JSON entries into RcloneEntry, HTTP
 * failures into errors, and paths and times into the forms callers need. The functions share no
 * state. Decoding is strict and stops at the first bad field, while an unreadable time merely
 * gives none.
 */
#include "extension/rclone/entry.h"

#include "base/utf8.h"
#include "net/http.h"

#include <utf8proc.h>

#include <cstring>

namespace velmora::extension {

namespace {

Error DecodeError(std::string_view what) { return Error::New(fmt::format("decode rclone entry: {}", what)); }

}  // namespace

Result<RcloneEntry> DecodeRcloneEntry(const nlohmann::json& v) {
  if (!v.is_object()) return DecodeError(fmt::format("want an object, have {}", v.type_name()));
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  RcloneEntry e;
  const auto* path = field("Path");
  const auto* name = field("Name");
  const auto* size = field("Size");
  const auto* dir = field("IsDir");
  if (!path || !name || !size || !dir) return DecodeError("Path, Name, Size and IsDir are required");
  if (!path->is_string()) return DecodeError("Path is not a string");
  if (!name->is_string()) return DecodeError("Name is not a string");
  // Negative integers pass, as the daemon uses them for an unknown size; a number written as 5.0
  // does not.
  if (!size->is_number_integer()) return DecodeError("Size is not an integer");
  if (!dir->is_boolean()) return DecodeError("IsDir is not a boolean");
  e.path = path->get<std::string>();
  e.name = name->get<std::string>();
  e.size = size->get<int64_t>();
  e.is_dir = dir->get<bool>();
  if (const auto* t = field("ModTime"); t && !t->is_null()) {
    if (!t->is_string()) return DecodeError("ModTime is not a string");
    e.mod_time = t->get<std::string>();
  }
  return e;
}

std::string RcloneError::Text() const { return fmt::format("rclone rc: {}: {}", status, utf8::Prefix(body, 200)); }

Error MakeRcloneError(int status, std::string_view body) {
  RcloneError detail{status, utf8::Valid(body)};
  // Built in its own statement because detail is moved in the next one, and the order in which
  // arguments are evaluated is not fixed.
  std::string text = detail.Text();
  return Error::WithDetail(std::move(text), std::move(detail));
}

std::string ParentPath(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::optional<SysTime> ParseRcloneDate(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t;
  const std::string& s = *text;
  for (size_t i = 0; i < s.size();) {
    // Drops the dot and its digits: "2024-05-01T10:20:30.123456789+02:00" becomes
    // "2024-05-01T10:20:30+02:00". A dot without a digit after it stays.
    if (s[i] == '.' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
      continue;
    }
    t += s[i++];
  }
  // Date, "T", time to the second, then "Z" or an offset: nothing more, nothing less.
  if (t.size() < 20 || t[10] != 'T') return std::nullopt;
  auto parsed = ParseRFC3339(t);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::string DownloadPath(std::string_view fs, std::string_view path) {
  std::string root, folder;
  auto colon = fs.find(':');
  // A colon at the start, as in ":local:/data", names no configured remote, so the first colon
  // cannot split it.
  if (colon == std::string_view::npos || colon == 0) {
    root = fs;  // not "remote:folder": kept whole
  } else {
    root = fs.substr(0, colon + 1);
    folder = fs.substr(colon + 1);
    // For fs "r:/a/b/" and path "c.txt", root becomes "r:/" and folder "a/b", giving
    // "[r:/]/a/b/c.txt" before escaping.
    if (!folder.empty() && folder.front() == '/') {
      root += '/';
      folder.erase(0, folder.find_first_not_of('/'));
      if (folder.find_first_not_of('/') == std::string::npos) folder.clear();
    }
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
  }
  std::string text = "[" + root + "]/";
  if (!folder.empty()) text += folder + "/";
  text += path;
  return net::EscapeUrlPath(text);
}

}  // namespace velmora::extension
