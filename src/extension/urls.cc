/*
 * Builds the extension's URL-loading errors and turns transport failures into them. BadURL and
 * FromTransport both end in URLError, which attaches domain and code through NewError, where
 * Bridge later finds them. FromTransport passes the original error on as the cause.
 */
#include "extension/urls.h"

#include "base/context.h"
#include "base/text.h"
#include "fileprovider/errors.h"
#include "net/http.h"

namespace velmora::extension {

using namespace fileprovider;

std::string PercentEncodePath(std::string_view s) { return net::EscapeUrlPath(s); }

Error URLError(int64_t code, std::string text, const Error& cause) {
  return NewError(kURLErrorDomain, code, std::move(text), {}, cause);
}

Error BadURL(std::string_view url, std::string_view reason) {
  return URLError(kURLBadURL, fmt::format("bad URL {}: {}", Quote(url), reason));
}

// Success passes through unchanged. Cancellation is tested first, so it wins over a transport
// failure in the same chain; a deadline counts only when no TransportFailure is found. The kind
// kOther keeps kURLUnknown.
Error FromTransport(const Error& err) {
  if (!err) return err;
  int64_t code = kURLUnknown;
  if (Is(err, ErrCanceled)) {
    code = -999;  // cancelled
  } else if (const auto* f = As<net::TransportFailure>(err)) {
    switch (f->kind) {
      case net::TransportFailure::kCannotResolve: code = kURLCannotFindHost; break;
      case net::TransportFailure::kCannotConnect: code = kURLCannotConnectToHost; break;
      case net::TransportFailure::kConnectionLost: code = kURLNetworkConnectionLost; break;
      case net::TransportFailure::kTimedOut: code = kURLTimedOut; break;
      case net::TransportFailure::kOther: break;
    }
  } else if (Is(err, ErrDeadlineExceeded)) {
    code = kURLTimedOut;
  }
  return URLError(code, err.message(), err);
}

}  // namespace velmora::extension
