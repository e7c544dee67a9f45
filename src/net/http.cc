/*
 * Carries out HTTP requests with libcurl and offers helpers for URLs and their escaping.
 * HttpClient::Do takes an easy handle from the pool, sets it up for one request and drives it
 * through a multi handle of its own, so that the end of the context can interrupt the wait. While
 * it runs, OnHeader and OnBody fill the response through a Transfer on Do's stack; its flags later
 * tell Do why a body was cut short. The pool's share object lets separate handles use the same DNS
 * results and TLS sessions.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace velmora::net {

const Error ErrBodyTooLarge = Error::New("http: response body too large");
const Error ErrNetwork = Error::New("network failure");
const Error ErrBadHeader = Error::New("http: header not allowed");
const Error ErrInsecureRedirect = Error::New("an https request does not continue over plain http");

namespace {

// Meant for a function-local static, which makes the set-up run once per place of use, before the
// first libcurl call there. libcurl accepts repeated global initialisation.
struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Turns "DELETE" into "Delete" for error texts. The shift of the first character expects an ASCII
// letter.
std::string MethodTitle(const std::string& m) {
  if (m.empty()) return "Get";
  std::string t = ToLower(m);
  t[0] = static_cast<char>(t[0] - 'a' + 'A');
  return t;
}

// Its pointers refer to objects in Do's frame or its caller's, so it must not outlive the
// transfer.
struct Transfer {
  Response* resp;
  size_t max_body;
  const Request* req;
  CURL* handle;
  bool too_large = false;
  bool stopped = false;  // the body sink asked to stop
};

// Returning anything but len makes libcurl abort the transfer with a write error; too_large or
// stopped records the real reason for Do. With a body sink, the data is passed on without being
// stored and max_body is not applied.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->req->on_body) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    // Set before the sink is called, so that it can already judge the status; Do fills it in for
    // good only after the transfer.
    t->resp->status = static_cast<int>(status);
    if (!t->req->on_body(*t->resp, std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  // A limit of 0 means none. With a limit of 10 and 8 bytes stored, a piece of 4 is refused whole,
  // since 12 > 10, and the 8 remain.
  if (t->max_body && t->resp->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->resp->body.append(data, len);
  return len;
}

// Why a header cannot be sent as given, or nullopt. A name is a token
// (visible ASCII without separators); a value holds no control character
// but the tab.
std::optional<std::string_view> HeaderProblem(std::string_view name, std::string_view value) {
  if (name.empty()) return "empty name";
  for (unsigned char ch : name)
    if (ch <= 0x20 || ch >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(ch)) !=
                                          std::string_view::npos)
      return "not a header name";
  // Read as unsigned, bytes from 0x80 up are large numbers and not negative ones, so UTF-8 text in
  // a value passes. CR and LF do not, which keeps a value from starting another header line.
  for (unsigned char ch : value)
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return "the value holds a control character";
  return std::nullopt;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  // libcurl hands over one header line per call. "HTTP/1.1 404 Not Found" leaves "404 Not Found"
  // as the status text, code included.
  if (HasPrefix(line, "HTTP/")) {  // a new response (redirect or 100-continue): start over
    t->resp->headers.clear();
    auto sp = line.find(' ');
    t->resp->status_text = sp == std::string_view::npos ? "" : std::string(TrimSpace(line.substr(sp + 1)));
    return len;
  }
  // Splitting at the first colon keeps later ones in the value, as in a Location header. The blank
  // line that ends the headers has no colon and adds nothing.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp->headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                  std::string(TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

// Timeouts do not get a kind here; Do recognises them before it asks.
TransportFailure::Kind FailureKind(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return TransportFailure::kCannotResolve;
    case CURLE_COULDNT_CONNECT: return TransportFailure::kCannotConnect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return TransportFailure::kConnectionLost;
    default: return TransportFailure::kOther;
  }
}

}  // namespace

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;
  CURLSH* share = nullptr;
  // One lock per kind of shared data, indexed by the kind libcurl passes in, so DNS and TLS
  // session use do not block each other.
  std::mutex share_mu[CURL_LOCK_DATA_LAST];

  Pool() {
    static GlobalInit init;
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // The plus turns the lambda into a plain function pointer, which a variadic C call needs; u is
    // the pool set as USERDATA above.
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* u) {
      static_cast<Pool*>(u)->share_mu[d].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* u) {
      static_cast<Pool*>(u)->share_mu[d].unlock();
    });
  }
  ~Pool() {
    // Easy handles go first: libcurl refuses to free a share object that handles still use.
    for (CURL* c : idle) curl_easy_cleanup(c);
    curl_share_cleanup(share);
  }
  CURL* Take() {
    std::lock_guard lk(mu);
    if (!idle.empty()) {
      CURL* c = idle.back();
      idle.pop_back();
      // A returned handle still holds pointers to the last request's body, header list and
      // Transfer, all gone by now. The reset drops them along with its other options.
      curl_easy_reset(c);
      return c;
    }
    return curl_easy_init();
  }
  void Give(CURL* c) {
    std::lock_guard lk(mu);
    // At most 16 idle handles are kept; a burst of parallel requests frees the surplus as it ends.
    if (idle.size() < 16) idle.push_back(c);
    else curl_easy_cleanup(c);
  }
};

HttpClient::HttpClient() : pool_(std::make_unique<Pool>()) {}
HttpClient::~HttpClient() = default;

// Names compare without regard to case and the first match wins. A missing header and one with an
// empty value both give an empty string.
std::string Response::Header(std::string_view name) const {
  std::string want = ToLower(name);
  for (const auto& [k, v] : headers)
    if (ToLower(k) == want) return v;
  return {};
}

Result<Response> HttpClient::Do(const Context& ctx, const Request& req) const {
  const std::string prefix = fmt::format("{} {}", MethodTitle(req.method), Quote(req.url));
  // An ended context and bad headers are turned away before a handle is taken, so these returns
  // have nothing to release.
  if (auto e = ctx.Err()) return Errorf("{}: {}", prefix, e);
  for (const auto& [k, v] : req.headers)
    if (auto why = HeaderProblem(k, v)) return Errorf("{}: header {}: {}: {}", prefix, Quote(k), *why, ErrBadHeader);

  Response resp;
  CURL* c = pool_->Take();
  if (!c) return Error::WithCause(prefix + ": cannot start a transfer", ErrNetwork);
  Transfer t{&resp, req.max_body, &req, c};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_SHARE, pool_->share);
  // Keeps libcurl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that starts on https never continues in the clear: whoever is on
  // the path of a plain http hop could answer in the server's place.
  const bool secure = HasPrefix(ToLower(std::string_view(req.url).substr(0, 8)), "https://");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  // The trusted certificates may come from the file the usual variable names.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  // Ends the transfer when it stays below 1 byte per second for the given time. Whole seconds are
  // needed: 2500 ms becomes 2, and 500 ms would become 0, which switches the check off, hence the
  // minimum of 1.
  if (req.idle_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(req.idle_timeout).count())));
  }
  if (req.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count()));
  }
  std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "HEAD") {
    // Tells libcurl that no body follows; with only the method name changed to HEAD it would wait
    // for one.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !req.body.empty()) {
    // Only replaces the method's name; it is POSTFIELDS that makes libcurl send a body. That data
    // is not copied, so req.body has to stay unchanged until the transfer ends. The explicit size
    // allows zero bytes in it.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (!req.user.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, req.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
  }
  curl_slist* hdrs = nullptr;
  // Each line is copied into the list, but the list itself is only referenced by the handle, so it
  // is freed after the transfer.
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // A header name without a value removes the one libcurl would add itself. Otherwise a larger
  // body could be held back while waiting for a "100 Continue".
  if (!req.body.empty() && method != "GET") hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

  // Either fails only when memory runs out; the handle is not reused after that.
  CURLM* m = curl_multi_init();
  if (!m) {
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(c);
    return Error::New(prefix + ": cannot start a transfer: curl_multi_init failed");
  }
  if (CURLMcode added = curl_multi_add_handle(m, c); added != CURLM_OK) {
    curl_multi_cleanup(m);
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(c);
    return Error::New(fmt::format("{}: cannot start a transfer: {}", prefix, curl_multi_strerror(added)));
  }
  // The context's end wakes the poll below at once.
  Context::Callback wake = ctx.OnDone([m] { curl_multi_wakeup(m); });
  // Each round moves the transfer on, collects finished messages, then sleeps until there is
  // socket activity, a wake-up or 1000 ms have passed. Leaving with finished still false means
  // that the context ended or the multi handle failed.
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || ctx.Done()) break;
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (ctx.Done()) break;
  }
  // The callback uses m, so it is withdrawn before m is destroyed.
  wake.Reset();
  curl_multi_remove_handle(m, c);
  curl_multi_cleanup(m);
  curl_slist_free_all(hdrs);

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The string belongs to the handle, so it is copied before the handle is freed or given back.
  char* eff = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
  if (eff) resp.effective_url = eff;
  resp.status = static_cast<int>(status);

  if (!finished) {
    curl_easy_cleanup(c);  // an interrupted transfer's connection is not reused
    if (auto e = ctx.Err()) return Errorf("{}: {}", prefix, e);
    return Error::WithDetail(prefix + ": transfer failed", TransportFailure{}, ErrNetwork);
  }
  // Tested before result, which holds a write error here: a sink that has seen enough counts as
  // success, with the status and headers received so far.
  if (t.stopped) {  // the connection is left mid-body: not reused
    curl_easy_cleanup(c);
    return resp;
  }
  pool_->Give(c);
  // Also ahead of the general check, where the write error caused by OnBody would be reported as a
  // network failure.
  if (t.too_large) return Errorf("{}: {}", prefix, ErrBodyTooLarge);
  if (result != CURLE_OK) {
    // A redirect refused by the rule above.
    if (result == CURLE_UNSUPPORTED_PROTOCOL && secure && !resp.effective_url.empty() &&
        resp.effective_url != req.url) {
      return Error::WithDetail(
          fmt::format("{}: redirected to {}: {}", prefix, Quote(resp.effective_url), ErrInsecureRedirect),
          TransportFailure{}, ErrInsecureRedirect);
    }
    // The total time limit and the idle limit both end with this code, so callers see the same
    // deadline error for either.
    if (result == CURLE_OPERATION_TIMEDOUT)
      return Error::WithDetail(fmt::format("{}: {}", prefix, ErrDeadlineExceeded),
                               TransportFailure{TransportFailure::kTimedOut}, ErrDeadlineExceeded);
    return Error::WithDetail(fmt::format("{}: {}", prefix, curl_easy_strerror(result)),
                             TransportFailure{FailureKind(result)}, ErrNetwork);
  }
  return resp;
}

// For a whole path: "/" stays, so "a b/c" becomes "a%20b/c". A "%" is escaped as well, which means
// that text already escaped is escaped twice: "%20" becomes "%2520".
std::string EscapeUrlPath(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~!$&'()*+,=:/@";
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                (ch != 0 && kKept.find(static_cast<char>(ch)) != std::string_view::npos);
    if (keep) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      // The high four bits give the first digit, the low four the second: a blank, 0x20, becomes
      // "%20".
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// For one element of a path: "/" is escaped too, so "a/b" becomes "a%2Fb" and cannot add a level.
// Bytes are treated singly; a two-byte UTF-8 character yields two escapes.
std::string EscapePathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '_' || ch == '.' || ch == '~';
    if (keep) out += static_cast<char>(ch);
    else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // strchr also matches the terminator of its list, so a zero byte is excluded by hand and comes
    // out as "%00".
    if (std::strchr("$&+:=@", ch) && ch != 0) out += ch;
    else out += EscapePathSegment(std::string_view(&ch, 1));
  }
  return out;
}

Result<URL> ParseURL(std::string_view url) {
  static GlobalInit init;
  CURLU* u = curl_url();
  if (!u) return Error::New("parse URL: out of memory");
  std::string text(url);
  auto fail = [&](CURLUcode rc) {
    // Frees the parser handle, so a return through fail needs no clean-up of its own.
    curl_url_cleanup(u);
    return Error::New(fmt::format("parse URL {}: {}", Quote(text), curl_url_strerror(rc)));
  };
  // Without flags, libcurl does not guess a scheme: "example.com/x" is an error.
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0)) return fail(rc);
  URL out;
  auto part = [&](CURLUPart p, unsigned flags, std::string* dst) -> CURLUcode {
    char* v = nullptr;
    CURLUcode rc = curl_url_get(u, p, &v, flags);
    // On failure the target keeps its earlier value. The string is libcurl's to allocate and must
    // go back through curl_free, which accepts null.
    if (rc == CURLUE_OK) *dst = v;
    curl_free(v);
    return rc;
  };
  std::string port;
  if (CURLUcode rc = part(CURLUPART_SCHEME, 0, &out.scheme)) return fail(rc);
  if (CURLUcode rc = part(CURLUPART_HOST, 0, &out.host)) return fail(rc);
  // The flag supplies the scheme's own port when the URL names none: 443 for https.
  if (part(CURLUPART_PORT, CURLU_DEFAULT_PORT, &port) == CURLUE_OK) out.port = std::atoi(port.c_str());
  part(CURLUPART_PATH, 0, &out.path);
  curl_url_cleanup(u);
  out.scheme = ToLower(out.scheme);
  out.host = ToLower(out.host);
  return out;
}

// Form style: a blank becomes "+", while a real "+" becomes "%2B", so the two stay distinct. "a
// b&c" gives "a+b%26c".
std::string EscapeQuery(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == ' ') out += '+';
    else out += EscapePathSegment(std::string_view(&ch, 1));
  }
  return out;
}

// Gives the phrase alone, unlike Response::status_text, which starts with the code. A code not
// listed gives an empty string.
std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 425: return "Too Early";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace velmora::net
