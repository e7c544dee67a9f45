/*
 * Turns requests for listings, single entries and file contents into HTTP requests to a daemon on
 * the loopback interface. List and Stat look in the shared cache first; what they must fetch goes
 * through Call, which holds one gate slot while it sends, decodes and, when Reconnect agrees,
 * tries again. Reconnect may replace endpoint_, which later requests of the same client then use.
 * Download bypasses the gate and the retries and streams into a temporary file that gets its final
 * name once complete. Both routes report through Failed and Answered whether the daemon was there.
 */
#include "extension/rclone/rclone.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/files.h"
#include "base/json.h"
#include "base/uuid.h"

namespace velmora::extension {

const Error ErrUnusableEndpoint = Error::New("the drive has no usable rclone daemon address and credential");
const Error ErrDaemonDown = Error::FromErrno(EHOSTDOWN, "the rclone daemon is not running");

namespace {

bool IsLoopbackHost(std::string host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Tests the alphabet, not length or padding. That is enough to keep line breaks and spaces out of
// the Authorization header.
bool IsBase64(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '='))
      return false;
  return true;
}

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<RcloneEndpoint> CheckEndpoint(const std::optional<std::string>& rc_url,
                                     const std::optional<std::string>& rc_auth) {
  if (!rc_url || !rc_auth || !IsBase64(*rc_auth)) return ErrUnusableEndpoint;
  auto u = net::ParseURL(*rc_url);
  if (!u || u->scheme != "http" || !IsLoopbackHost(u->host)) return ErrUnusableEndpoint;
  // No user information: the text before the host holds no "@".
  std::string_view rest = std::string_view(*rc_url).substr(rc_url->find("://") + 3);
  if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) return ErrUnusableEndpoint;
  return RcloneEndpoint{*rc_url, *rc_auth};
}

Rclone::Rclone(std::string fs, RcloneEndpoint endpoint, Reread reread, RcloneRuntime runtime)
    : fs_(std::move(fs)), endpoint_(std::move(endpoint)), reread_(std::move(reread)), rt_(std::move(runtime)) {}

nlohmann::json Rclone::Params(std::string_view path) const {
  return {{"fs", fs_}, {"remote", std::string(path)}, {"opt", {{"noMimeType", true}}}};
}

Error Rclone::Call(const Context& ctx, std::string_view method, const nlohmann::json& params,
                   const std::function<Error(const nlohmann::json&)>& decode) {
  if (auto e = rt_.gate->Enter(ctx)) return e;
  // Held through the retry loop, waits included: a call between two attempts still counts against
  // the gate's limit.
  AsyncGate::Slot slot(rt_.gate);  // given back on every way out, exceptions included
  // Read after the gate, so the logged time leaves out the wait for a slot but includes retries.
  const Clock::time_point start = rt_.now();
  std::string remote;
  if (auto it = params.find("remote"); it != params.end() && it->is_string()) remote = it->get<std::string>();
  // The destructor writes the line on each way out below, failures included. It refers to remote,
  // which must therefore be declared before it.
  struct LogLine {
    const RcloneRuntime& rt;
    std::string_view method;
    const std::string& remote;
    Clock::time_point start;
    ~LogLine() {
      double secs = std::chrono::duration<double>(rt.now() - start).count();
      if (rt.log) rt.log(fmt::format("rc {} {}: {:.2f}s", method, remote, secs));
    }
  } log_line{rt_, method, remote, start};

  std::string body;
  try {
    // dump throws when a string is not valid UTF-8, such as a path in another encoding; here that
    // becomes an ordinary error.
    body = params.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error::New(fmt::format("rclone rc {}: encode parameters: {}", method, e.what()));
  }

  for (int attempt = 1;; attempt++) {
    // Built anew for each attempt, since Reconnect may have put another address and credential
    // into endpoint_.
    net::Request req;
    req.method = "POST";
    req.url = TrimSlashes(endpoint_.url) + "/" + std::string(method);
    req.headers = {{"Authorization", "Basic " + endpoint_.auth}, {"Content-Type", "application/json"}};
    req.body = body;
    req.idle_timeout = kRequestTimeout;
    req.follow_redirects = false;  // the credential goes nowhere else

    Error failure;
    auto resp = http_.Do(ctx, req);
    if (!resp) {
      failure = Failed(resp.error());
    } else {
      Answered();
      if (resp->status >= 200 && resp->status <= 299) {
        auto reply = json::Parse(resp->body);
        // The decode callbacks return errors without a transport failure, which Reconnect does not
        // retry. List relies on this: its callback appends to a vector and must not run twice.
        failure = reply ? decode(*reply) : Errorf("rclone rc {}: decode reply: {}", method, reply.error());
        if (!failure) return {};
      } else {
        failure = MakeRcloneError(resp->status, resp->body);
      }
    }
    if (!Reconnect(ctx, failure, attempt)) return failure;
  }
}

Error Rclone::Failed(const Error& err) const {
  const auto* transport = As<net::TransportFailure>(err);
  // The endpoint is always on loopback (CheckEndpoint): a connection that
  // cannot be made there is one that nothing listens for.
  if (!transport || transport->kind != net::TransportFailure::kCannotConnect) return err;
  // The new error keeps both sides: ErrDaemonDown as its cause, which Reconnect tests with Is, and
  // the transport failure, which As still finds.
  Error down = Error::WithDetail(fmt::format("{}: {}", ErrDaemonDown.message(), err.message()),
                                 net::TransportFailure{net::TransportFailure::kCannotConnect}, ErrDaemonDown);
  if (rt_.daemon) rt_.daemon(down);
  return down;
}

void Rclone::Answered() const {
  if (rt_.daemon) rt_.daemon(Error());
}

bool Rclone::Reconnect(const Context& ctx, const Error& failure, int attempt) {
  // Attempts count from 1: a failure of attempt 14 may still lead to request 15, and a failure of
  // that one ends the loop.
  if (attempt > kMaxRetries) return false;
  if (Is(failure, ErrDaemonDown)) {
    // Waiting does not bring a daemon back; the app writes a new one's address into the descriptor.
    if (!reread_) return false;
    auto fresh = reread_();
    // With the same address and credential the next attempt would be refused again, and no pause
    // separates attempts on this branch.
    if (!fresh || (fresh->url == endpoint_.url && fresh->auth == endpoint_.auth)) return false;
    endpoint_ = std::move(*fresh);
    return true;
  }
  const auto* transport = As<net::TransportFailure>(failure);
  if (!transport || (transport->kind != net::TransportFailure::kConnectionLost &&
                     transport->kind != net::TransportFailure::kCannotResolve))
    return false;
  rt_.sleep(ctx, kRetryDelay);  // a cancelled context cuts it short; the retry still follows
  if (reread_) {
    // Unlike the refused case, an unchanged or missing endpoint does not stop the retry here: the
    // same daemon may well answer next time.
    if (auto fresh = reread_()) endpoint_ = std::move(*fresh);
  }
  return true;
}

Result<std::vector<RcloneEntry>> Rclone::List(const Context& ctx, std::string_view path) {
  if (auto cached = rt_.cache->Get(fs_, path)) return std::move(*cached);
  std::vector<RcloneEntry> entries;
  Error e = Call(ctx, "operations/list", Params(path), [&](const nlohmann::json& reply) -> Error {
    // find gives end() for a value that is not an object, and the tests below run before the
    // iterator is used.
    auto it = reply.find("list");
    if (!reply.is_object() || it == reply.end() || !it->is_array())
      return Error::New("rclone rc operations/list: decode reply: no \"list\" array");
    for (const auto& v : *it) {
      auto entry = DecodeRcloneEntry(v);
      if (!entry) return Errorf("rclone rc operations/list: {}", entry.error());
      entries.push_back(std::move(*entry));
    }
    return {};
  });
  if (e) return e;
  // Reached only after the whole reply was decoded, so neither a failed nor a half-read listing
  // enters the cache.
  rt_.cache->Put(fs_, path, entries);
  return entries;
}

Result<std::optional<RcloneEntry>> Rclone::Stat(const Context& ctx, std::string_view path) {
  const std::string parent = ParentPath(path);
  // Compares the exact text of whole paths below fs, so "Docs/" does not match the entry "Docs".
  auto find = [&](const std::vector<RcloneEntry>& list) -> std::optional<RcloneEntry> {
    for (const auto& e : list)
      if (e.path == path) return e;
    return std::nullopt;
  };
  if (auto cached = rt_.cache->Get(fs_, parent)) return find(*cached);
  // A failed listing is dropped, not returned: when the parent folder is missing, operations/stat
  // can still give the answer "no such entry".
  if (auto listed = List(ctx, parent)) {
    if (auto hit = find(*listed)) return hit;
  }
  std::optional<RcloneEntry> item;
  Error e = Call(ctx, "operations/stat", Params(path), [&](const nlohmann::json& reply) -> Error {
    if (!reply.is_object()) return Error::New("rclone rc operations/stat: decode reply: not an object");
    auto it = reply.find("item");
    // No item is a success: item stays empty and the caller gets none, not an error.
    if (it == reply.end() || it->is_null()) return {};
    auto entry = DecodeRcloneEntry(*it);
    if (!entry) return Errorf("rclone rc operations/stat: {}", entry.error());
    item = std::move(*entry);
    return {};
  });
  if (e) return e;
  return item;
}

Result<std::string> Rclone::Download(const Context& ctx, std::string_view path, const std::string& folder,
                                     const Written& written) {
  net::Request req;
  req.url = TrimSlashes(endpoint_.url) + "/" + DownloadPath(fs_, path);
  req.headers = {{"Authorization", "Basic " + endpoint_.auth}};
  req.idle_timeout = kRequestTimeout;
  req.follow_redirects = false;

  // Made in the target folder itself, so that the final rename stays within one file system, which
  // rename requires. mkstemp replaces the X's in place, so tmp then holds the real name.
  std::string tmp = files::JoinPath(folder, ".velmora-download-XXXXXX");
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return files::PathError("open", tmp, errno);
  // Holds fd by reference to see it become -1 after the close below; otherwise the destructor
  // would close the number again, when it may already belong to another file.
  struct Cleanup {
    int& fd;
    const std::string& tmp;
    bool keep = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp};

  Error write_error;
  int64_t bytes = 0;
  req.on_body = [&](const net::Response& head, std::string_view piece) {
    if (head.status < 200 || head.status > 299) return false;  // the body is not wanted
    // write may take fewer bytes than offered, so the rest is offered again; a call interrupted by
    // a signal is repeated.
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_error = files::PathError("write", tmp, errno);
        return false;
      }
      piece.remove_prefix(static_cast<size_t>(n));
      bytes += n;
    }
    if (written) written(tmp, bytes);
    return true;
  };
  auto resp = http_.Do(ctx, req);
  if (!resp) return Failed(resp.error());
  Answered();
  if (resp->status < 200 || resp->status > 299) return MakeRcloneError(resp->status, "download failed");
  if (write_error) return write_error;
  // Closed by hand before the rename because close can report a late write failure; such a file
  // must not get its final name.
  if (::close(fd) != 0) {
    fd = -1;
    return files::PathError("close", tmp, errno);
  }
  fd = -1;
  std::string dest = files::JoinPath(folder, NewUUID());
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return files::PathError("rename", tmp, errno);
  // Set only after the rename succeeded, so each earlier return still removes the temporary file.
  cleanup.keep = true;
  return dest;
}

}  // namespace velmora::extension
