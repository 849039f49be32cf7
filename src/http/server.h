#pragma once
// The HTTPS server: TLS 1.2/1.3 from PEM files, HTTP/1.1 with keep-alive.
// Handlers run on a worker pool, never on the I/O threads.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "http/request.h"

namespace modulon::http {

struct ServerOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 443;  // 0 picks a free port (tests)
  std::string cert_path;
  std::string key_path;
  std::chrono::seconds header_timeout{20};  // from connection start or end of previous answer
  std::chrono::seconds idle_timeout{120};   // keep-alive idle limit
  size_t max_header_bytes = 64 * 1024;      // answered 431
  size_t max_body_bytes = 10 * 1024 * 1024; // answered 413
  size_t max_connections = 10000;
  unsigned io_threads = 2;
  unsigned handler_threads = 64;
};

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the certificate and key and binds the address.
  Status Listen();
  uint16_t port() const;
  // Serves until the server fails or Stop is called; returns the server's error.
  Error Serve();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace modulon::http
