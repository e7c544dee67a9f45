/*
 * Makes errors that carry a domain and code, and reads these back for the system. The constructors
 * go through NewError, which stores an ErrorInfo as the error's detail; Bridge looks for that
 * detail and IsCode compares what Bridge returns.
 */
#include "fileprovider/errors.h"

namespace velmora::fileprovider {

Error NewError(std::string domain, int64_t code, std::string text, std::string description, const Error& cause) {
  return Error::WithDetail(std::move(text), ErrorInfo{std::move(domain), code, std::move(description)}, cause);
}

Error NoSuchItem() {
  return NewError(kFileProviderErrorDomain, kNoSuchItem,
                  fmt::format("The operation couldn’t be completed. ({} error {}.)", kFileProviderErrorDomain,
                              kNoSuchItem));
}

Error SyncAnchorExpired() {
  return NewError(kFileProviderErrorDomain, kSyncAnchorExpired,
                  fmt::format("The operation couldn’t be completed. ({} error {}.)", kFileProviderErrorDomain,
                              kSyncAnchorExpired));
}

Error CocoaError(int64_t code, std::string message) {
  // Copied first, because message itself is moved into the description below.
  std::string text = message;
  return NewError(kCocoaErrorDomain, code, std::move(text), std::move(message));
}

ErrorInfo Bridge(const Error& err) {
  if (!err) return {};
  // A carried ErrorInfo wins over an errno, so an error made by NewError around a failed system
  // call keeps its own domain and code.
  if (const ErrorInfo* info = As<ErrorInfo>(err)) return *info;
  if (int code = err.Errno()) return ErrorInfo{kPOSIXErrorDomain, code, {}};
  return ErrorInfo{kCocoaErrorDomain, kFileReadUnknown, {}};
}

bool IsCode(const Error& err, std::string_view domain, int64_t code) {
  // Success bridges to an empty domain and code 0; returning here keeps it from matching such a
  // pair.
  if (!err) return false;
  ErrorInfo info = Bridge(err);
  return info.domain == domain && info.code == code;
}

}  // namespace velmora::fileprovider
