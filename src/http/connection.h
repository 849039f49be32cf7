#pragma once
// Inside the server (src/http only): what its HTTP/1.1 and HTTP/2
// connections share. Beast and Asio stay behind this line.
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <mutex>
#include <string>

#include "http/response.h"
#include "http/server.h"

namespace modulon::http {

using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// How long a closing connection waits for the client's TLS close_notify.
inline constexpr std::chrono::seconds kShutdownTimeout{5};

struct Server::Impl {
  Impl(ServerOptions o, ServerHandler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        sslCtx(boost::asio::ssl::context::tls_server),
        acceptor(ioc),
        retryTimer(ioc),
        workers(std::max(1u, opts.handlerThreads)) {}

  void Accept();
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
  boost::asio::io_context ioc;
  boost::asio::ssl::context sslCtx;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer retryTimer;
  boost::asio::thread_pool workers;  // handlers that may block run here, never on the I/O threads
  bool listening = false;
  std::mutex mu;
  std::string failure;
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
