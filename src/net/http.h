// HTTP client over libcurl. Every request is tied to a context: cancelling it
// wakes the transfer at once. Connections are reused between requests of one
// client. Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  // Bodies longer than this fail with ErrBodyTooLarge; zero means no limit.
  size_t max_body = 0;
  bool follow_redirects = true;
};

struct Response {
  int status = 0;
  Headers headers;  // names as sent by the server
  std::string body;
  std::string effective_url;
  // The first header of that name (matched without regard to case), or empty.
  std::string Header(std::string_view name) const;
};

extern const Error ErrBodyTooLarge;  // "http: response body too large"

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer. Transport failures read
  // like Go's: `Get "URL": <cause>`; a context's end wraps the context's error.
  Result<Response> Do(const Context& ctx, const Request& req) const;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// Percent-escapes one URL path segment (also "/", "?", "#", "%").
std::string EscapePathSegment(std::string_view s);
// Escapes a query value ("+" for blanks, as Go's url.QueryEscape).
std::string EscapeQuery(std::string_view s);

}  // namespace velmora::net
