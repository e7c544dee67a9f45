// Errors as the system sees them: a domain, a code and, for errors meant for
// the user, a localised description. An Error carries its ErrorInfo as a
// detail (Error::WithDetail), so wrapping keeps it; Bridge finds it again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::fileprovider {

inline constexpr char kFileProviderErrorDomain[] = "NSFileProviderErrorDomain";
inline constexpr char kCocoaErrorDomain[] = "NSCocoaErrorDomain";
inline constexpr char kURLErrorDomain[] = "NSURLErrorDomain";
inline constexpr char kPOSIXErrorDomain[] = "NSPOSIXErrorDomain";

// Codes of kFileProviderErrorDomain.
inline constexpr int64_t kSyncAnchorExpired = -1002;
inline constexpr int64_t kNoSuchItem = -1005;
inline constexpr int64_t kProviderNotFound = -2001;  // the extension is not allowed to run
inline constexpr int64_t kDomainDisabled = -2011;    // the user has not enabled the domain
inline constexpr int64_t kDomainNotFound = -2013;    // no such domain is registered

// Codes of kCocoaErrorDomain.
inline constexpr int64_t kFileReadUnknown = 256;
inline constexpr int64_t kFileWriteNoPermission = 513;
inline constexpr int64_t kFeatureUnsupported = 3328;
inline constexpr int64_t kCoderReadCorrupt = 4864;
inline constexpr int64_t kCoderValueNotFound = 4865;

// Codes of kURLErrorDomain.
inline constexpr int64_t kURLUnknown = -1;
inline constexpr int64_t kURLBadURL = -1000;
inline constexpr int64_t kURLTimedOut = -1001;
inline constexpr int64_t kURLCannotFindHost = -1003;
inline constexpr int64_t kURLCannotConnectToHost = -1004;
inline constexpr int64_t kURLNetworkConnectionLost = -1005;
inline constexpr int64_t kURLBadServerResponse = -1011;  // the server sent what it must not

// What the system receives for an error.
struct ErrorInfo {
  std::string domain;
  int64_t code = 0;
  // The localised description written for the user; empty for errors that
  // carry no message of their own.
  std::string description;
};

// An error of `domain` and `code` whose text is `text` and which wraps `cause`.
Error NewError(std::string domain, int64_t code, std::string text, std::string description = {},
               const Error& cause = {});

// kNoSuchItem and kSyncAnchorExpired, with no further information.
Error NoSuchItem();
Error SyncAnchorExpired();
// An error for the user: kCocoaErrorDomain, `code`, `message` as both the
// text and the localised description.
Error CocoaError(int64_t code, std::string message);

// The ErrorInfo carried along the chain of `err`. An error that carries none
// is bridged by its errno (kPOSIXErrorDomain) or, failing that, reaches the
// system as kCocoaErrorDomain kFileReadUnknown. Empty for success.
ErrorInfo Bridge(const Error& err);

// Whether `err` bridges to `domain` and `code`.
bool IsCode(const Error& err, std::string_view domain, int64_t code);

}  // namespace velmora::fileprovider
