/*
 * Runs a single-threaded HTTP/1.x listener on Boost.Asio and Beast that answers one request per
 * connection and then closes it. Listen opens and binds the acceptor, Start queues the first
 * accept and runs the io_context on a thread of its own, and Stop halts that context and joins the
 * thread. Serve reads each accepted socket's header-only request into a Request and runs the
 * handler into a BufferedResponse. It then copies that into a Beast response sent with Connection:
 * close. Malformed requests get a 400, and dropped or slow connections get no answer.
 */
#include "http/plain_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "common/text.h"
#include "http/connection.h"
#include "http/response.h"

namespace modulon::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Armed once in Serve before the read and not renewed before the write, so both together must
// finish within it.
constexpr std::chrono::seconds kTimeout{10};  // to send a request and take its answer
// A header larger than this makes the parser fail with header_limit, which Serve answers with 400.
constexpr size_t kMaxHeaderBytes = 8 * 1024;

}  // namespace

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hostport) {
  // The last colon splits, so an IPv6 literal keeps its inner colons: "[::1]:9090" gives host
  // "[::1]", then "::1" once the brackets go, and port 9090.
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address " + std::string(hostport));
  std::string_view host = hostport.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  auto port = ParseInt64(hostport.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return Fail("invalid port in address " + std::string(hostport));
  return std::pair{std::string(host.empty() ? "0.0.0.0" : host), static_cast<uint16_t>(*port)};
}

struct PlainServer::Impl {
  explicit Impl(Handler h) : handler(std::move(h)) {}

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
      // A closed acceptor or a cancelled accept ends the chain; any other accept error skips that
      // connection but keeps accepting.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) Serve(std::move(sock));
      Accept();
    });
  }

  // Reads one request and answers it, all on this server's one thread.
  void Serve(tcp::socket sock) {
    // The stream, buffer and parser sit in shared_ptrs captured by the handlers, which keeps them
    // alive until the write completes, long after Serve has returned.
    auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
    auto buffer = std::make_shared<beast::flat_buffer>();
    // An empty_body parser fails with unexpected_body on a request that carries a body, so such
    // requests are answered with 400.
    auto parser = std::make_shared<bhttp::request_parser<bhttp::empty_body>>();
    parser->header_limit(kMaxHeaderBytes);
    stream->expires_after(kTimeout);
    bhttp::async_read(
        *stream, *buffer, *parser, [this, stream, buffer, parser](beast::error_code ec, size_t) {
          BufferedResponse w;
          if (ec) {
            // Only these parse errors get an answer; end of stream, resets and the timeout close
            // the connection silently.
            if (ec != bhttp::error::header_limit && ec != bhttp::error::unexpected_body &&
                ec != bhttp::error::bad_method && ec != bhttp::error::bad_target &&
                ec != bhttp::error::bad_version) {
              return;  // gone or too slow
            }
            WriteError(w, "400 Bad Request", 400);
          } else {
            const auto& msg = parser->get();
            Request req;
            req.method = std::string(msg.method_string());
            req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
            beast::error_code ignored;
            auto ep = stream->socket().remote_endpoint(ignored);
            req.remoteAddr = ep.address().to_string() + ":" + std::to_string(ep.port());
            for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
            // Host is copied before SetTarget, so an absolute-form target supplies the host only
            // when the header is missing.
            req.host = std::string(req.headers.Get("Host"));
            if (!SetTarget(req, msg.target())) {
              WriteError(w, "400 Bad Request", 400);
            } else {
              bool keepAlive = false;
              RunHandler(handler, req, req.remoteAddr, w, keepAlive);
            }
          }
          auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
          res->version(11);
          res->result(static_cast<unsigned>(w.status()));
          // Content-Length and Connection are dropped because the server sets both itself below;
          // the other fields pass through in order, repeats included.
          for (const auto& f : w.headers().fields()) {
            if (!EqualFold(f.name, "Content-Length") && !EqualFold(f.name, "Connection"))
              res->insert(f.name, f.value);
          }
          res->set(bhttp::field::date, HTTPDate());
          const bool head = parser->is_header_done() && parser->get().method() == bhttp::verb::head;
          // Taken before TakeBody empties the body, so a HEAD answer announces the length a GET
          // would have carried while sending no body.
          res->content_length(w.body().size());
          if (!head) res->body() = w.TakeBody();
          res->keep_alive(false);
          bhttp::async_write(*stream, *res, [stream, res](beast::error_code, size_t) {
            beast::error_code ignored;
            stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
          });
        });
  }

  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
};

PlainServer::PlainServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

PlainServer::~PlainServer() { Stop(); }

Status PlainServer::Listen(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return std::unexpected(hp.error());
  beast::error_code ec;
  auto addr = asio::ip::make_address(hp->first, ec);
  const std::string text = "listen tcp " + std::string(hostport) + ": ";
  if (ec) return Fail(text + ec.message());
  tcp::endpoint ep(addr, hp->second);
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acc.close(ignored);
    return Fail(text + ec.message());
  }
  return {};
}

// After Listen with port 0 this reports the port the system chose; it is 0 while nothing is bound.
uint16_t PlainServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void PlainServer::Start() {
  // The accept must be queued before run starts, because io_context::run returns at once when it
  // has no work.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

void PlainServer::Stop() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace modulon::http
