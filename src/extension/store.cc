#include "extension/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "extension/decode.h"
#include "fileprovider/errors.h"

namespace velmora::extension {

namespace {

const char* CaseName(StoreError::Case c) {
  switch (c) {
    case StoreError::kMissingDrive: return "missingDrive";
    case StoreError::kMissingToken: return "missingToken";
    case StoreError::kNoGroupContainer: return "noGroupContainer";
  }
  return "unknown";
}

Error Make(StoreError::Case c, std::string_view argument) {
  StoreError se{c, std::string(argument)};
  std::string text = se.Text();
  return Error::WithDetail(text, se,
                           fileprovider::NewError(kStoreErrorDomain, static_cast<int64_t>(c), text));
}

// One file of the shared folder, "<group>/<folder>/<name>", read whole.
// Only a regular file of at most store::kMaxSharedFile bytes is read, and no
// symbolic link is followed below the group folder: the folder is shared
// with other programs, and a FIFO there would block the reader for ever, a
// link to /dev/zero would read until memory runs out. A missing or
// unreadable file gives `missing` true; a refused one says why.
struct SharedRead {
  std::string data;
  std::string path;
  bool missing = false;
  std::string refused;  // why the file was not read, when it exists but is not read
};

SharedRead ReadShared(const std::string& group, const char* folder, const std::string& name) {
  SharedRead r;
  std::string dir_path = files::JoinPath(group, folder);
  r.path = files::JoinPath(dir_path, name);
  // Says why an existing file is not read, else marks it missing.
  auto refuse = [&](const std::string& path, std::string_view why) {
    struct stat st{};
    if (!why.empty()) r.refused = fmt::format("{}: {}", path, why);
    else if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      r.refused = fmt::format("{}: is a symbolic link", path);
    else if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      r.refused = fmt::format("{}: not a regular file", path);
    else r.missing = true;
    return r;
  };
  Fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) return refuse(dir_path, "");
  // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer.
  Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) return refuse(r.path, "");
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(r.path, "not a regular file");
  // The cap holds for a file that grows after fstat too.
  const std::string too_large = fmt::format("larger than {} bytes", store::kMaxSharedFile);
  if (st.st_size > static_cast<off_t>(store::kMaxSharedFile)) return refuse(r.path, too_large);
  auto data = files::ReadAtMost(fd.get(), r.path, store::kMaxSharedFile);
  if (!data && data.error().Errno() == EFBIG) return refuse(r.path, too_large);
  if (!data) {
    r.missing = true;
    return r;
  }
  r.data = std::move(*data);
  return r;
}

// A refused file: the store error, followed by the file and the reason.
Error Refused(const Error& store_error, const std::string& why) {
  return Errorf("{}: refused {}", store_error, why);
}

}  // namespace

std::string StoreError::Text() const {
  if (which == kNoGroupContainer) return CaseName(which);
  // The argument in double quotes, with quotes and backslashes escaped.
  std::string q = "\"";
  for (char ch : argument) {
    if (ch == '"' || ch == '\\') q += '\\';
    q += ch;
  }
  return fmt::format("{}({}\")", CaseName(which), q);
}

Error MissingDrive(std::string_view argument) { return Make(StoreError::kMissingDrive, argument); }
Error MissingToken(std::string_view account) { return Make(StoreError::kMissingToken, account); }
Error NoGroupContainer() { return Make(StoreError::kNoGroupContainer, ""); }

Result<DriveConfig> DecodeDrive(std::string_view text) {
  auto doc = ParseObject(text);
  if (!doc) return doc.error();
  DriveConfig d;
  auto opt = [&](const char* key, std::optional<std::string>* out) -> Error {
    auto v = OptionalString(*doc, key);
    if (!v) return v.error();
    *out = std::move(*v);
    return {};
  };
  auto req = [&](const char* key, std::string* out) -> Error {
    auto v = RequiredString(*doc, key);
    if (!v) return v.error();
    *out = std::move(*v);
    return {};
  };
  if (auto e = opt("drive_id", &d.drive_id)) return e;
  if (auto e = req("path", &d.path)) return e;
  if (auto e = opt("account", &d.account)) return e;
  if (auto e = req("label", &d.label)) return e;
  if (auto e = opt("backend", &d.backend)) return e;
  if (auto e = opt("fs", &d.fs)) return e;
  if (auto e = opt("rc_url", &d.rc_url)) return e;
  if (auto e = opt("rc_auth", &d.rc_auth)) return e;
  return d;
}

Result<std::string> DecodeToken(std::string_view text) {
  auto doc = ParseObject(text);
  if (!doc) return doc.error();
  return RequiredString(*doc, "access_token");
}

namespace store {

std::optional<std::string> GroupURL(const fileprovider::System& sys) {
  if (!sys.group_container) return std::nullopt;
  return sys.group_container(kAppGroup);
}

Result<DriveConfig> Drive(const fileprovider::System& sys, std::string_view identifier) {
  auto group = GroupURL(sys);
  if (!group) return NoGroupContainer();
  // The identifier names one file: anything that would reach another file is not read.
  if (!identifier.empty() && files::CheckName(identifier)) return MissingDrive(identifier);
  SharedRead r = ReadShared(*group, "drives", std::string(identifier) + ".json");
  if (r.missing) return MissingDrive(identifier);
  if (!r.refused.empty()) return Refused(MissingDrive(identifier), r.refused);
  return DecodeDrive(r.data);
}

Result<std::string> Token(const fileprovider::System& sys, std::string_view account) {
  auto group = GroupURL(sys);
  if (!group) return NoGroupContainer();
  if (!account.empty() && files::CheckName(account)) return MissingToken(account);
  SharedRead r = ReadShared(*group, "tokens", std::string(account) + ".json");
  if (r.missing) return MissingToken(account);
  if (!r.refused.empty()) return Refused(MissingToken(account), r.refused);
  auto token = DecodeToken(r.data);
  if (!token) return token.error();
  // The token goes into a header line: a control character there would end
  // the line and let the file write headers of its own. The error names the
  // file, never the token.
  for (unsigned char ch : *token)
    if (ch < 0x20 || ch == 0x7f)
      return fileprovider::NewError(fileprovider::kCocoaErrorDomain, fileprovider::kCoderReadCorrupt,
                                    fmt::format("{}: member \"access_token\" holds a control character", r.path));
  return token;
}

}  // namespace store

}  // namespace velmora::extension
