#pragma once
// Inside the server (src/http only): what its HTTP/1.1 and HTTP/2
// connections share. Beast and Asio stay behind this line.
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/response.h"
#include "http/server.h"

namespace modulon::http {

using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// How long a closing connection waits for the client's TLS close_notify.
inline constexpr std::chrono::seconds kShutdownTimeout{5};

// A connection as the server's Shutdown sees it: told to drain, it answers
// the requests in progress, takes no new ones and closes when they are done
// (at once when it has none).
class Drainable {
 public:
  virtual ~Drainable() = default;
  // Callable from any thread: the connection moves to its own strand.
  virtual void Drain() = 0;
};

struct Server::Impl {
  Impl(ServerOptions o, ServerHandler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        sslCtx(boost::asio::ssl::context::tls_server),
        acceptStrand(boost::asio::make_strand(ioc)),
        acceptor(acceptStrand),
        retryTimer(acceptStrand),
        graceTimer(acceptStrand),
        workers(std::max(1u, opts.handlerThreads)) {}

  void Accept();
  // Connections count themselves in from their strand and out in their
  // destructor. Register returns true when the server is already draining:
  // the connection must then drain at once.
  bool Register(const std::shared_ptr<Drainable>& c);
  void Unregister(const Drainable* c);
  bool Draining();
  // On acceptStrand: the first step of Server::Shutdown.
  void BeginShutdown(std::chrono::milliseconds grace);
  void Fail(std::string msg) {
    {
      std::lock_guard lock(mu);
      if (failure.empty()) failure = std::move(msg);
    }
    ioc.stop();
  }
  std::string AddressText() const { return opts.address + ":" + std::to_string(opts.port); }
  // Whether the request's handler runs on the worker pool. A check that
  // throws sends it there, where the handler's own failure becomes a 500.
  bool Blocks(const Request& r) const noexcept {
    try {
      return handler.Blocks(r);
    } catch (...) {
      return true;
    }
  }

  ServerOptions opts;
  ServerHandler handler;
  // Declared before the io_context: connections still queued there when it
  // goes away count themselves out on destruction.
  std::atomic<size_t> openConnections{0};
  // Guarded by mu (declared before the io_context for the same reason): the
  // live connections, whether a Shutdown has begun, and how many connections
  // its grace period cut off. Serve returns when the last of them ends.
  std::mutex mu;
  std::map<const Drainable*, std::weak_ptr<Drainable>> connections;
  bool draining = false;
  size_t cutOff = 0;
  boost::asio::io_context ioc;
  boost::asio::ssl::context sslCtx;
  // The acceptor and its timers are used on this strand only, so that
  // Shutdown, called from any thread, never races an accept.
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer retryTimer;
  boost::asio::steady_timer graceTimer;  // the end of a Shutdown's grace period
  boost::asio::thread_pool workers;      // handlers that may block run here, never on the I/O threads
  bool listening = false;
  std::string failure;  // guarded by mu
};

// The current time as the Date header writes it.
std::string HTTPDate();

// Runs the handler into w (finished); an exception it throws becomes a 500
// answer and clears keepAlive.
void RunHandler(const Handler& handler, Request& req, const std::string& remote, BufferedResponse& w,
                bool& keepAlive);

// The body cap of a request for this target: the path's own, if it has one.
size_t BodyLimit(const ServerOptions& opts, std::string_view target);

// Serves a connection whose TLS handshake chose "h2". It counts itself in
// srv.openConnections while it lives.
void ServeHTTP2(Server::Impl& srv, Stream stream, std::string remote);

}  // namespace modulon::http
