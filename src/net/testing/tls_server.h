// A loopback https server for tests: a certificate made for 127.0.0.1 at
// start, trusted by this process's HTTP clients (SSL_CERT_FILE) while the
// server lives.
#pragma once

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/testing/temp_dir.h"

namespace velmora::net::testing {

class TlsServer {
 public:
  // Makes the certificate and its key; add handlers to Server(), then Start.
  TlsServer();
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // Empty when the certificate and the server were made; else why not (and
  // nothing else may be used).
  const std::string& Problem() const { return problem_; }
  httplib::SSLServer& Server() { return *server_; }
  // Listens on 127.0.0.1 and a free port.
  void Start();
  // "https://127.0.0.1:PORT" followed by `path`.
  std::string Url(const std::string& path) const;

 private:
  testutil::TempDir dir_{"velmora-tls-"};
  std::string problem_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::optional<testutil::ScopedEnv> trust_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace velmora::net::testing
