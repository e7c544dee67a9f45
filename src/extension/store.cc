#include "extension/store.h"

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
  auto data = files::ReadFile(files::JoinPath(*group, "drives/" + std::string(identifier) + ".json"));
  if (!data) return MissingDrive(identifier);
  return DecodeDrive(*data);
}

Result<std::string> Token(const fileprovider::System& sys, std::string_view account) {
  auto group = GroupURL(sys);
  if (!group) return NoGroupContainer();
  if (!account.empty() && files::CheckName(account)) return MissingToken(account);
  auto data = files::ReadFile(files::JoinPath(*group, "tokens/" + std::string(account) + ".json"));
  if (!data) return MissingToken(account);
  return DecodeToken(*data);
}

}  // namespace store

}  // namespace velmora::extension
