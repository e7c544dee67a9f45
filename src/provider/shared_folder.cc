/*
 * Turns drive profiles and access tokens into JSON files in the app-group folder, and removes them
 * again. Writers go through GroupDir, which makes the subfolders first, then encode the record and
 * replace the file atomically. Removers use GroupPath instead, so they create nothing. Descriptor
 * files are named by the label's slug, token files by the remote's checked name. A descriptor
 * write also compares the old record with the new one to report whether the source changed.
 */
#include "provider/shared_folder.h"

#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "fileprovider/system.h"
#include "provider/services.h"

namespace velmora::provider {

Result<std::string> GroupPath() { return fileprovider::AppGroupContainer(kAppGroup); }

Result<std::string> GroupDir() {
  auto path = GroupPath();
  if (!path) return path.error();
  const std::string& dir = *path;
  for (const char* sub : {"drives", "tokens"})
    if (auto e = files::MkdirAll(files::JoinPath(dir, sub), 0700)) return e;
  return dir;
}

std::string Slug(std::string_view label) {
  std::string out;
  utf8::ForEach(label, [&](utf8::Rune r, std::string_view) {
    // An invalid byte is one character, and not a letter.
    utf8proc_int32_t cp = r.valid ? utf8proc_tolower(static_cast<utf8proc_int32_t>(r.code_point)) : -1;
    // Tested after lowering, so "É" becomes "é", lies outside both ranges and gives one dash, not
    // one for each of its bytes.
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) out += static_cast<char>(cp);
    else out += '-';
  });
  // Only the ends are trimmed; runs inside stay. "My Drive (2)" becomes "my-drive--2-" and then
  // "my-drive--2". A label with no usable character, such as "***", has nothing left and gives
  // "drive".
  size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "drive";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string EncodeDrive(const DriveFile& d) {
  json::Value v = json::Value::object();
  auto optional = [&](const char* key, const std::string& value) {
    if (!value.empty()) v[key] = value;
  };
  optional("drive_id", d.drive_id);
  v["path"] = d.path;
  optional("account", d.account);
  v["label"] = d.label;
  optional("backend", d.backend);
  optional("fs", d.fs);
  optional("rc_url", d.rc_url);
  optional("rc_auth", d.rc_auth);
  return json::Marshal(v);
}

Result<DriveFile> DecodeDrive(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  DriveFile d;
  if (doc->is_null()) return d;  // a null document leaves the record empty
  if (!doc->is_object())
    return Error::New(fmt::format("json: cannot unmarshal {} into a drive descriptor", doc->type_name()));
  std::pair<const char*, std::string*> fields[] = {
      {"drive_id", &d.drive_id}, {"path", &d.path}, {"account", &d.account}, {"label", &d.label},
      {"backend", &d.backend},   {"fs", &d.fs},     {"rc_url", &d.rc_url},   {"rc_auth", &d.rc_auth},
  };
  // The first value that fails ends the decoding, so a caller gets no half-filled record.
  for (auto& [key, field] : fields) {
    auto v = json::GetString(*doc, key);
    if (!v) return v.error();
    *field = std::move(*v);
  }
  return d;
}

namespace {

// Replaces the file whole through a unique temporary file (mode 0600).
Error WriteShared(const std::string& path, const std::string& data) { return files::WriteFileAtomic(path, data, 0600); }

Result<bool> WriteDescriptor(std::string_view label, const DriveFile& d) {
  auto dir = GroupDir();
  if (!dir) return dir.error();
  std::string path = files::JoinPath(*dir, "drives/" + Slug(label) + ".json");
  std::optional<DriveFile> old;
  // The old descriptor must be read before the write below replaces it. A file that can't be read
  // or decoded leaves `old` empty, which counts as a change and doesn't stop the write.
  if (auto data = files::ReadFile(path)) {
    if (auto decoded = DecodeDrive(*data)) old = std::move(*decoded);
  }
  if (auto e = WriteShared(path, EncodeDrive(d))) return e;
  // A new label, account, rc_url or rc_auth alone gives false, though the file now holds it.
  return !old || !old->SameSource(d);
}

Result<std::string> TokenPath(std::string_view remote) {
  // The name becomes part of a path, so it is checked before anything else; a refused name creates
  // no folders.
  if (auto why = files::CheckName(remote)) return Errorf("invalid remote name {}: {}", Quote(remote), why);
  auto dir = GroupDir();
  if (!dir) return dir.error();
  return files::JoinPath(*dir, "tokens/" + std::string(remote) + ".json");
}

}  // namespace

Result<bool> WriteDrive(std::string_view remote, const config::Profile& p) {
  DriveFile d;
  d.drive_id = p.drive_id;
  d.path = p.path;
  d.account = remote;
  d.label = p.label;
  return WriteDescriptor(p.label, d);
}

Result<bool> WriteRcloneDrive(std::string_view fs, std::string_view rc_url, std::string_view rc_auth,
                              const config::Profile& p) {
  DriveFile d;
  d.path = p.path;
  d.label = p.label;
  d.backend = "rclone";
  d.fs = fs;
  d.rc_url = rc_url;
  d.rc_auth = rc_auth;
  return WriteDescriptor(p.label, d);
}

void RemoveDrive(std::string_view label) {
  auto dir = GroupPath();  // removing makes no folder
  if (!dir) return;
  ::unlink(files::JoinPath(*dir, "drives/" + Slug(label) + ".json").c_str());
}

std::string FormatExpiry(SysTime expiry, std::chrono::minutes offset) {
  if (expiry == SysTime::min()) return "0001-01-01T00:00:00Z";
  using std::chrono::nanoseconds;
  SysTime::rep shifted;
  // With no offset, or when adding it would overflow the time's range, the time is written in UTC.
  if (offset.count() == 0 ||
      __builtin_add_overflow(expiry.time_since_epoch().count(), nanoseconds(offset).count(), &shifted))
    return FormatRFC3339(expiry);
  // The clock is moved by the offset and formatted as if it were UTC, then the "Z" gives way to
  // the offset. 12:00:00Z with 60 minutes becomes 13:00:00+01:00.
  std::string text = FormatRFC3339(SysTime(nanoseconds(shifted)));
  text.pop_back();  // the "Z"
  // The sign is written apart, so the division works on a positive number: -330 gives 330, then 5
  // and 30, hence "-05:30".
  auto mins = offset.count() < 0 ? -offset.count() : offset.count();
  return text + fmt::format("{}{:02}:{:02}", offset.count() < 0 ? '-' : '+', mins / 60, mins % 60);
}

std::string EncodeToken(std::string_view access_token, SysTime expiry, std::chrono::minutes offset) {
  json::Value v = json::Value::object();
  v["access_token"] = access_token;
  v["expiry"] = FormatExpiry(expiry, offset);
  return json::Marshal(v);
}

Error WriteToken(std::string_view remote, std::string_view access_token, SysTime expiry,
                 std::chrono::minutes offset) {
  auto path = TokenPath(remote);
  if (!path) return path.error();
  return WriteShared(*path, EncodeToken(access_token, expiry, offset));
}

void RemoveToken(std::string_view remote) {
  // WriteToken refuses the same names, so there is no file of ours to delete, and the unlink can't
  // reach outside tokens/.
  if (files::CheckName(remote)) return;
  if (auto dir = GroupPath()) ::unlink(files::JoinPath(*dir, "tokens/" + std::string(remote) + ".json").c_str());
}

Error ContainerAccess() {
  // GroupDir rather than GroupPath, so creating the subfolders is part of the test.
  auto dir = GroupDir();
  if (!dir) return dir.error();
  std::string probe = files::JoinPath(*dir, ".probe");
  if (auto e = WriteShared(probe, "ok")) return e;
  if (::unlink(probe.c_str()) != 0) return files::PathError("remove", probe, errno);
  return {};
}

}  // namespace velmora::provider
