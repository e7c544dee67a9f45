// Failures as texts for a user who started the command from the desktop.
#include "graph/records.h"
#include "net/http.h"
#include "opener/opener.h"

namespace velmora::opener {

namespace {

int GraphStatus(const Error& err) {
  const graph::Error* g = graph::AsError(err);
  return g ? g->status : 0;
}

// A failed exchange with the server (connection, name look-up, TLS, time-out),
// as opposed to an answer that refused the request.
bool IsNetwork(const Error& err) {
  if (Is(err, net::ErrNetwork) || Is(err, ErrDeadlineExceeded)) return true;
  if (GraphStatus(err) != 0) return false;
  for (std::string_view s : {"no such host", "connection refused", "network is unreachable", "i/o timeout",
                             "context deadline exceeded", "TLS handshake"})
    if (err.message().find(s) != std::string::npos) return true;
  return false;
}

}  // namespace

bool NotFound(const Error& err) { return GraphStatus(err) == 404; }

std::string Explain(const Error& err) {
  if (Is(err, ErrSignedOut)) return "This drive's Microsoft account is signed out. Open Velmora and sign in again.";
  if (int s = GraphStatus(err); s == 401 || s == 403)
    return "Microsoft 365 refused the request. Open Velmora and sign in again.";
  if (IsNetwork(err))
    return "Velmora can't reach Microsoft 365 right now, so the document can't be opened. Check your "
           "connection and try again.";
  if (err.message().find("rclone") == std::string::npos) return err.message();
  return "Velmora can't read your sign-in. Open Velmora and sign in again. (" + err.message() + ")";
}

}  // namespace velmora::opener
