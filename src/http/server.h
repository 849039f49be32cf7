#pragma once
// The HTTPS server: TLS 1.2/1.3 from PEM files, HTTP/1.1 with keep-alive,
// HTTP/2. Handlers that may block run on a worker pool; the others answer on
// the I/O thread that read the request, without a hand-off.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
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

// What the server serves: the handler, and which requests may block. A plain
// handler converts to one whose every request runs on the worker pool.
struct ServerHandler {
  ServerHandler() = default;
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, ServerHandler> && std::is_constructible_v<Handler, F>)
      ServerHandler(F&& f)
      : handler(std::forward<F>(f)) {}
  ServerHandler(Handler h, BlockingCheck b) : handler(std::move(h)), blocks(std::move(b)) {}

  void operator()(Request& r, ResponseWriter& w) const { handler(r, w); }
  // Whether r goes to the worker pool: always when blocks is empty.
  bool Blocks(const Request& r) const { return !blocks || blocks(r); }

  Handler handler;
  BlockingCheck blocks;
};

class Server {
 public:
  Server(ServerOptions opts, ServerHandler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the certificate and key and binds the address.
  Status Listen();
  uint16_t port() const;
  // Client connections open now, of both protocols.
  size_t OpenConnections() const;
  // Serves until the server fails, Stop is called, or a Shutdown has ended;
  // returns the server's error ("http: Server closed" after Stop or Shutdown).
  modulon::Error Serve();
  // Ends Serve at once: connections and requests in progress are dropped.
  void Stop();
  // A graceful stop, callable from any thread (a second call changes
  // nothing): the server accepts no more connections and closes the idle
  // ones at once; requests in progress are answered (on HTTP/1.1 with
  // "Connection: close", on HTTP/2 after a GOAWAY), then their connections
  // close. Serve returns once every connection has ended, or when grace has
  // passed: the connections still open then are cut off (CutOff). A handler
  // still running on the worker pool is not interrupted: the destructor
  // waits for it to return.
  void Shutdown(std::chrono::milliseconds grace);
  // After Serve has returned from a Shutdown: how many connections the end
  // of the grace period cut off.
  size_t CutOff() const;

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
