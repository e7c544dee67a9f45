// HTTP client over libcurl. Every request is tied to a context: cancelling it
// wakes the transfer at once. Connections are reused between requests of one
// client. Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace velmora::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Basic authentication, when user is set.
  std::string user, password;
  // Limit on the whole request besides the context; zero means none.
  Duration timeout{0};
  // Fails the request (ErrDeadlineExceeded, Failure::kTimedOut) once no byte
  // has arrived for this long; zero means never. Unlike `timeout` it lets a
  // large transfer that keeps moving run as long as it needs.
  Duration idle_timeout{0};
  // Bodies longer than this fail with ErrBodyTooLarge; zero means no limit.
  size_t max_body = 0;
  // Redirects are followed; one from https to plain http fails with
  // ErrInsecureRedirect.
  bool follow_redirects = true;
  // When set, the body of the final response is handed over piece by piece
  // instead of being kept in Response::body; `head` holds the status and the
  // headers. Returning false ends the transfer early, and Do succeeds with
  // what was delivered. max_body does not apply.
  std::function<bool(const struct Response& head, std::string_view piece)> on_body;
};

struct Response {
  int status = 0;
  std::string status_text;  // the status line after the version: "206 Partial Content"
  Headers headers;  // names as sent by the server
  std::string body;
  std::string effective_url;
  // The first header of that name (matched without regard to case), or empty.
  std::string Header(std::string_view name) const;
};

extern const Error ErrBodyTooLarge;  // "http: response body too large"
// The cause of a request refused before anything is sent because a header's
// name is not a plain token or its value holds a control character (CR, LF,
// NUL, ...; a tab is allowed): such bytes would end the header line and let
// the value write headers of its own. The error names the header, never its value.
extern const Error ErrBadHeader;  // "http: header not allowed"
// The cause of a request that started on https and was redirected to plain
// http: the redirect is not followed. The error names where it pointed.
extern const Error ErrInsecureRedirect;  // "an https request does not continue over plain http"
// The cause of every failure of the exchange itself (connection refused or
// reset, name lookup, TLS, a body cut short); the error's text is curl's.
extern const Error ErrNetwork;

// What kind of transport failure an error of Do is, carried as its detail
// (As<TransportFailure>); absent for a cancelled context and other failures
// that are not the network's.
struct TransportFailure {
  enum Kind {
    kOther,
    kCannotResolve,   // the host name did not resolve
    kCannotConnect,   // the connection was refused or could not be made
    kConnectionLost,  // the connection broke during the exchange
    kTimedOut,        // `timeout` or `idle_timeout` passed
  };
  Kind kind = kOther;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer. A transport failure reads
  // `METHOD "URL": <cause>` (`Get "URL": ...`); a context's end wraps the context's error.
  Result<Response> Do(const Context& ctx, const Request& req) const;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// Percent-escapes one URL path segment (also "/", "?", "#", "%").
std::string EscapePathSegment(std::string_view s);
// Percent-escapes every byte outside the URL-path character set (ASCII letters
// and digits and - . _ ~ ! $ & ' ( ) * + , = : / @) as "%" and two upper-case
// hexadecimal digits; "%", "?", "#", ";" and the blank are escaped.
std::string EscapeUrlPath(std::string_view s);
// The standard reason phrase of an HTTP status ("Unauthorized" for 401);
// empty for a code it does not know.
std::string StatusText(int code);

// Escapes a query value: blanks as "+", everything else as EscapePathSegment.
std::string EscapeQuery(std::string_view s);
// Escapes one path segment for a URL: like EscapePathSegment but
// keeps the sub-delimiters $ & + : = @ that a path segment may hold.
std::string PathEscape(std::string_view s);

// The parts of an absolute URL that tell where it is sent: scheme and host in
// lower case, the port (the scheme's default when none is written), the path.
struct URL {
  std::string scheme, host;
  int port = 0;
  std::string path;
  // Same scheme, host and port: the same origin.
  bool SameOrigin(const URL& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};
// Error: "parse URL \"x\": <reason>".
Result<URL> ParseURL(std::string_view url);

}  // namespace velmora::net
