/*
 * Runs an https server on loopback under a short-lived self-signed certificate that openssl writes
 * into the object's own temporary folder. The constructor makes the certificate and the server,
 * the caller adds handlers, and Start binds a port before it serves from a background thread. The
 * destructor stops the server, which lets that thread be joined.
 */
#include "tls_server.h"

#include <chrono>

#include "base/context.h"
#include "base/process.h"

namespace velmora::net::testing {

TlsServer::TlsServer() {
  std::string cert = dir_ / "cert.pem", key = dir_ / "key.pem";
  process::Output out;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  Error made = process::Run(ctx,
                            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                             "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert},
                            &out);
  cancel();
  if (made) {
    problem_ = "make a certificate: " + made.message() + ": " + out.output;
    return;
  }
  server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!server_->is_valid()) problem_ = "the https server does not take the certificate";
  // trust_ is declared after dir_, so it is destroyed first, while the certificate file still
  // exists.
  trust_.emplace("SSL_CERT_FILE", cert);
}

void TlsServer::Start() {
  if (!server_) return;
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Polls for at most 5000 sleeps of 1 ms, about five seconds, for the thread to begin serving.
  for (int i = 0; i < 5000 && !server_->is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TlsServer::~TlsServer() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TlsServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace velmora::net::testing
