#pragma once
// The HTTPS server: TLS 1.2/1.3 from PEM files, HTTP/1.1 with keep-alive.
// Handlers run on a worker pool, never on the I/O threads.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "http/request.h"

namespace modulon::http {

struct ServerOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 443;  // 0 picks a free port (tests)
  std::string certPath;
  std::string keyPath;
  // To receive a header block: from the connection's start (TLS handshake
  // included), and for later requests from their first byte.
  std::chrono::seconds headerTimeout{20};
  std::chrono::seconds idleTimeout{120};   // between requests on a kept-alive connection
  std::chrono::seconds bodyTimeout{60};    // to receive a body once its headers are in
  std::chrono::seconds writeTimeout{60};   // to send an answer
  size_t maxHeaderBytes = 64 * 1024;       // answered 431
  size_t maxBodyBytes = 10 * 1024 * 1024;  // answered 413
  // Smaller body caps for exact paths (the query aside), also answered 413.
  std::vector<std::pair<std::string, size_t>> pathBodyLimits;
  size_t maxTargetBytes = 8 * 1024;  // the request line's target, answered 414
  size_t maxConnections = 10000;
  unsigned ioThreads = 2;
  unsigned handlerThreads = 64;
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
  modulon::Error Serve();
  void Stop();

  struct Impl;  // public only so the connection code beside it can name it

 private:
  std::unique_ptr<Impl> impl_;
};

// One answer as the server sends it.
struct Exchange {
  int status = 0;
  Headers headers;
  std::string body;  // empty for HEAD and bodiless statuses
  bool keepAlive = false;
};

// The requests of one connection's bytes, read, checked, handed to handler
// and answered as the server does, without a socket or TLS: the answers in
// order. The connection's end is where the bytes end; a request cut off by it
// gets no answer. (For the fuzz tests of the request parsing.)
std::vector<Exchange> ServeBytes(const ServerOptions& opts, const Handler& handler, std::string_view bytes);

}  // namespace modulon::http
