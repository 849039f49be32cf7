#include "http/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"
#include "http/connection.h"
#include "http/response.h"

namespace modulon::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using Response = bhttp::response<bhttp::string_body>;

constexpr size_t kReadSize = 16 * 1024;

std::string OSMessage(int err) {
  std::string m = std::strerror(err);
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

std::string OpenSSLError() {
  unsigned long e = ERR_peek_last_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

std::string EndpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// HTTP/2 when the client offers it, else HTTP/1.1; a client that offers
// neither gets no protocol named (and HTTP/1.1).
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  for (std::string_view want : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::try_again || ec.value() == ENFILE;
}

std::shared_ptr<Response> BuildResponse(BufferedResponse& w, unsigned version, bool keepAlive, bool head) {
  auto res = std::make_shared<Response>();
  int status = w.status();
  if (status < 100 || status > 999) status = 500;
  res->version(version);
  res->result(static_cast<unsigned>(status));
  for (const auto& f : w.headers().fields()) {
    if (EqualFold(f.name, "Content-Length") || EqualFold(f.name, "Transfer-Encoding")) continue;
    if (EqualFold(f.name, "Connection")) {
      if (EqualFold(f.value, "close")) keepAlive = false;
      continue;
    }
    res->insert(f.name, f.value);
  }
  if (res->find(bhttp::field::date) == res->end()) res->set(bhttp::field::date, HTTPDate());
  bool bodiless = status / 100 == 1 || status == 204 || status == 304;
  if (!bodiless) {
    res->content_length(w.body().size());
    if (!head) res->body() = w.TakeBody();
  }
  res->keep_alive(keepAlive);
  return res;
}

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// A request refused before its handler runs: status and answer text.
struct Refusal {
  int status;
  std::string_view message;
};

void Limit(RequestParser& parser, const ServerOptions& opts) {
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(opts.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(opts.maxBodyBytes);
}

// The answer to a request that cannot be read: protocol errors and the size
// caps. Nothing for transport failures, where the connection is simply dropped.
std::optional<Refusal> ReadErrorRefusal(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return Refusal{431, "431 Request Header Fields Too Large"};
  if (ec == bhttp::error::body_limit) return Refusal{413, "413 Request Entity Too Large"};
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return Refusal{400, "400 Bad Request"};
  }
  return std::nullopt;
}

// The checks of a request whose header block is in, before its body is read.
// Paths with a body cap of their own narrow the parser's body limit.
std::optional<Refusal> CheckHeader(RequestParser& parser, const ServerOptions& opts) {
  auto& req = parser.get();
  if (req.version() == 11 && req.find(bhttp::field::host) == req.end()) {
    return Refusal{400, "400 Bad Request: missing required Host header"};
  }
  // RFC 9112, section 6.3: a request with a transfer coding whose last one
  // is not chunked has no length that can be told; reading on would take
  // its body for the next request. (Both Transfer-Encoding and
  // Content-Length, or conflicting lengths, the parser refuses itself.)
  if (req.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) {
    return Refusal{400, "400 Bad Request: invalid Transfer-Encoding"};
  }
  if (req.target().size() > opts.maxTargetBytes) return Refusal{414, "414 URI Too Long"};
  // Chunked bodies are counted as they arrive.
  const size_t limit = BodyLimit(opts, req.target());
  if (parser.content_length().value_or(0) > limit) return Refusal{413, "413 Request Entity Too Large"};
  parser.body_limit(limit);
  return std::nullopt;
}

// The handler's request from a whole message; nothing when its target does not parse.
std::shared_ptr<Request> MakeRequest(bhttp::request<bhttp::string_body>& msg, const std::string& remote) {
  auto req = std::make_shared<Request>();
  req->method = std::string(msg.method_string());
  req->proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req->remoteAddr = remote;
  req->host = std::string(msg[bhttp::field::host]);
  if (!SetTarget(*req, msg.target())) return nullptr;
  for (const auto& f : msg) req->headers.Add(f.name_string(), f.value());
  req->body = std::move(msg.body());
  return req;
}

// Runs the handler; an exception it throws becomes a 500 answer that closes
// the connection.
std::shared_ptr<Response> Serve(const Handler& handler, Request& req, const std::string& remote,
                                unsigned version, bool keepAlive, bool head) {
  BufferedResponse w;
  RunHandler(handler, req, remote, w, keepAlive);
  return BuildResponse(w, version, keepAlive, head);
}

std::shared_ptr<Response> RefusalResponse(const Refusal& r) {
  BufferedResponse w;
  WriteError(w, r.message, r.status);
  return BuildResponse(w, 11, false, false);
}

// One client connection. All its I/O runs on the connection's strand, and so
// do the handlers that cannot block; one that may block runs on the worker
// pool and hands its answer back to the strand.
//
// Draining (the server's Shutdown): a request being read or handled is
// answered with "Connection: close", then the connection closes; one that
// waits for a request closes at once.
class Conn : public Drainable, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& srv, tcp::socket sock)
      : srv_(srv), strand_(sock.get_executor()), stream_(std::move(sock), srv.sslCtx) {
    beast::error_code ec;
    auto ep = Tcp().socket().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
  }
  ~Conn() override {
    srv_.Unregister(this);
    srv_.openConnections.fetch_sub(1);
  }

  void Start() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->Begin(); });
  }

  void Drain() override {
    // (stream_ itself may have gone to an HTTP/2 connection by now.)
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->draining_ = true;
      // The only operation pending is the read of a next request's first
      // byte; it ends with operation_aborted, or with data that is served.
      if (self->idle_) self->Tcp().cancel();
    });
  }

 private:
  beast::tcp_stream& Tcp() { return stream_.next_layer(); }

  void Begin() {
    draining_ = srv_.Register(shared_from_this());
    // The header time limit counts from the connection's start, so a slow
    // TLS handshake uses it up as well.
    Tcp().expires_after(srv_.opts.headerTimeout);
    stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // No request has begun: a draining server has nothing to finish here.
      if (self->draining_) return self->Close();
      const unsigned char* alpn = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(self->stream_.native_handle(), &alpn, &len);
      if (len == 2 && std::memcmp(alpn, "h2", 2) == 0) {
        ServeHTTP2(self->srv_, std::move(self->stream_), self->remote_);
        return;
      }
      self->WaitNext(/*first=*/true);
    });
  }

  void ReadHeader() {
    parser_.emplace();
    Limit(*parser_, srv_.opts);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  // Between requests a client may stay silent up to the idle limit; once the
  // next request begins, its header block must be complete within the header
  // time limit. The first request's limits were set at the start: the header
  // limit, counted from then.
  void WaitNext(bool first = false) {
    if (buffer_.size() > 0) {
      if (!first) Tcp().expires_after(srv_.opts.headerTimeout);
      ReadHeader();
      return;
    }
    if (draining_) return Close();
    if (!first) Tcp().expires_after(srv_.opts.idleTimeout);
    idle_ = true;
    stream_.async_read_some(buffer_.prepare(kReadSize),
                            [self = shared_from_this(), first](beast::error_code ec, size_t n) {
                              self->idle_ = false;
                              if (ec == asio::error::operation_aborted && self->draining_)
                                return self->Close();
                              if (ec) return;
                              self->buffer_.commit(n);
                              if (!first) self->Tcp().expires_after(self->srv_.opts.headerTimeout);
                              self->ReadHeader();
                            });
  }

  // Answers a request that cannot be read: protocol errors and the size caps.
  // false for transport failures, where the connection is simply dropped.
  bool RejectOnError(const beast::error_code& ec) {
    auto refusal = ReadErrorRefusal(ec);
    if (!refusal) return false;
    Write(RefusalResponse(*refusal));
    return true;
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      RejectOnError(ec);
      return;
    }
    if (auto refusal = CheckHeader(*parser_, srv_.opts)) {
      Write(RefusalResponse(*refusal));
      return;
    }
    auto& req = parser_->get();
    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    if (EqualFold(req[bhttp::field::expect], "100-continue")) {
      auto cont =
          std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, req.version());
      Tcp().expires_after(srv_.opts.writeTimeout);
      bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, size_t) {
        if (!ec) self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    Tcp().expires_after(srv_.opts.bodyTimeout);
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->RejectOnError(ec);
        return;
      }
      self->Dispatch();
    });
  }

  void Dispatch() {
    Tcp().expires_never();  // a handler may take as long as it needs
    auto msg = parser_->release();
    parser_.reset();
    auto req = MakeRequest(msg, remote_);
    if (!req) {
      Write(RefusalResponse({400, "400 Bad Request"}));
      return;
    }
    bool keepAlive = msg.keep_alive();
    bool head = msg.method() == bhttp::verb::head;
    unsigned version = msg.version();

    if (!srv_.Blocks(*req)) {
      Write(Serve(srv_.handler.handler, *req, remote_, version, keepAlive, head));
      return;
    }
    asio::post(srv_.workers, [self = shared_from_this(), req, keepAlive, head, version] {
      auto res = Serve(self->srv_.handler.handler, *req, self->remote_, version, keepAlive, head);
      asio::post(self->stream_.get_executor(), [self, res] { self->Write(res); });
    });
  }

  void Write(std::shared_ptr<Response> res) {
    if (draining_) res->keep_alive(false);
    Tcp().expires_after(srv_.opts.writeTimeout);
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec) return;
      if (!res->keep_alive()) {
        self->Close();
        return;
      }
      self->WaitNext();
    });
  }

  void Close() {
    Tcp().expires_after(kShutdownTimeout);
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->Tcp().close(); });
  }

  Server::Impl& srv_;
  asio::any_io_executor strand_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remote_;
  bool draining_ = false;  // the server is shutting down: this request is the last
  bool idle_ = false;      // waiting for the first byte of a request
};

}  // namespace

std::string HTTPDate() {
  time_t now = time(nullptr);
  tm gmt{};
  gmtime_r(&now, &gmt);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return std::string(buf, n);
}

void RunHandler(const Handler& handler, Request& req, const std::string& remote, BufferedResponse& w,
                bool& keepAlive) {
  try {
    handler(req, w);
  } catch (const std::exception& e) {
    Logf("http: exception serving {}: {}", remote, e.what());
    w = BufferedResponse();
    WriteError(w, "500 Internal Server Error", 500);
    keepAlive = false;
  } catch (...) {
    Logf("http: exception serving {}", remote);
    w = BufferedResponse();
    WriteError(w, "500 Internal Server Error", 500);
    keepAlive = false;
  }
  w.Finish();
}

size_t BodyLimit(const ServerOptions& opts, std::string_view target) {
  if (opts.pathBodyLimits.empty()) return opts.maxBodyBytes;
  // The path as the router will see it: decoded, and from an absolute-form target too.
  Request r;
  if (!SetTarget(r, target)) return opts.maxBodyBytes;
  for (const auto& [limited, limit] : opts.pathBodyLimits) {
    if (r.path == limited) return limit;
  }
  return opts.maxBodyBytes;
}

bool Server::Impl::Register(const std::shared_ptr<Drainable>& c) {
  std::lock_guard lock(mu);
  connections.emplace(c.get(), c);
  return draining;
}

void Server::Impl::Unregister(const Drainable* c) {
  std::lock_guard lock(mu);
  // The last one has ended: nothing is left to wait for.
  if (connections.erase(c) > 0 && draining && connections.empty()) ioc.stop();
}

bool Server::Impl::Draining() {
  std::lock_guard lock(mu);
  return draining;
}

void Server::Impl::BeginShutdown(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Drainable>> open;
  {
    std::lock_guard lock(mu);
    if (draining) return;
    draining = true;
    for (const auto& [key, weak] : connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  // Told before the listener closes: whoever finds it closed can count on
  // every connection having been told.
  for (const auto& c : open) c->Drain();
  beast::error_code ignored;
  acceptor.close(ignored);
  retryTimer.cancel();
  graceTimer.expires_after(grace);
  graceTimer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    {
      std::lock_guard lock(mu);
      cutOff = connections.size();
      if (cutOff == 0) return;
    }
    // Handlers still running on the worker pool carry on; the destructor
    // waits for them.
    ioc.stop();
  });
  std::lock_guard lock(mu);
  if (connections.empty()) ioc.stop();
}

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted) return;
    if (Draining()) {
      // Accepted just before Shutdown closed the acceptor: no request has
      // begun on it.
      beast::error_code ignored;
      sock.close(ignored);
      return;
    }
    if (ec) {
      if (!IsTemporaryAcceptError(ec)) {
        Fail("accept tcp " + AddressText() + ": " + ec.message());
        return;
      }
      // Out of descriptors or memory: wait a little for connections to end.
      retryTimer.expires_after(std::chrono::milliseconds(100));
      retryTimer.async_wait([this](beast::error_code) { Accept(); });
      return;
    }
    if (openConnections.fetch_add(1) >= opts.maxConnections) {
      openConnections.fetch_sub(1);
      beast::error_code ignored;
      sock.close(ignored);
    } else {
      // Without it, the last short segment of a larger answer waits for the
      // client's delayed ACK (Nagle's algorithm): about 40 ms per answer.
      beast::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Conn>(*this, std::move(sock))->Start();
    }
    Accept();
  });
}

Server::Server(ServerOptions opts, ServerHandler handler)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() {
  {
    // Connections destroyed with the io_context below have nothing to end.
    std::lock_guard lock(impl_->mu);
    impl_->draining = false;
  }
  impl_->ioc.stop();
  impl_->workers.join();
}

Status Server::Listen() {
  const ServerOptions& o = impl_->opts;
  for (const std::string& path : {o.certPath, o.keyPath}) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return Fail("open " + path + ": " + OSMessage(errno));
    std::fclose(f);
  }
  SSL_CTX* ctx = impl_->sslCtx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, o.certPath.c_str()) != 1) {
    return Fail("tls: failed to load certificate " + o.certPath + ": " + OpenSSLError());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, o.keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail("tls: failed to load private key " + o.keyPath + ": " + OpenSSLError());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Fail("tls: private key " + o.keyPath + " does not match certificate " + o.certPath);
  }
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);

  beast::error_code ec;
  auto addr = asio::ip::make_address(o.address, ec);
  if (ec) return Fail("listen tcp " + impl_->AddressText() + ": " + ec.message());
  tcp::endpoint ep(addr, o.port);
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acc.close(ignored);
    return Fail("listen tcp " + impl_->AddressText() + ": " + ec.message());
  }
  impl_->listening = true;
  return {};
}

uint16_t Server::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

size_t Server::OpenConnections() const { return impl_->openConnections.load(); }

modulon::Error Server::Serve() {
  if (!impl_->listening) return modulon::Error("http: Server is not listening");
  impl_->Accept();
  auto run = [this] {
    try {
      impl_->ioc.run();
    } catch (const std::exception& e) {
      impl_->Fail(std::string("http: ") + e.what());
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < std::max(1u, impl_->opts.ioThreads); ++i) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl_->mu);
  return modulon::Error(impl_->failure.empty() ? std::string("http: Server closed") : impl_->failure);
}

void Server::Stop() { impl_->ioc.stop(); }

void Server::Shutdown(std::chrono::milliseconds grace) {
  asio::post(impl_->acceptStrand, [impl = impl_.get(), grace] { impl->BeginShutdown(grace); });
}

size_t Server::CutOff() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cutOff;
}

std::vector<Exchange> ServeBytes(const ServerOptions& opts, const Handler& handler, std::string_view bytes) {
  std::vector<Exchange> answers;
  const auto send = [&answers](const Response& res) {
    Exchange& x = answers.emplace_back();
    x.status = static_cast<int>(res.result_int());
    for (const auto& f : res) x.headers.Add(f.name_string(), f.value());
    x.body = res.body();
    x.keepAlive = res.keep_alive();
    return x.keepAlive;
  };
  // Feeds the parser the bytes there are: true once it wants no more, false
  // when they end first (a connection that closes in the middle of a request).
  beast::error_code ec;
  const auto feed = [&bytes, &ec](RequestParser& parser, bool toEnd) {
    while (!(toEnd ? parser.is_done() : parser.is_header_done())) {
      const size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
      } else if (ec) {
        return true;
      }
      // It wants bytes that are not there (a length not yet reached).
      if (used == 0) return false;
    }
    return true;
  };
  const std::string remote = "192.0.2.1:1234";
  while (!bytes.empty()) {
    RequestParser parser;
    Limit(parser, opts);
    if (!feed(parser, false)) break;
    if (ec) {
      if (auto refusal = ReadErrorRefusal(ec)) send(*RefusalResponse(*refusal));
      break;
    }
    if (auto refusal = CheckHeader(parser, opts)) {
      send(*RefusalResponse(*refusal));
      break;
    }
    // (An "Expect: 100-continue" gets its interim answer on a connection.)
    parser.eager(true);
    if (!feed(parser, true)) break;
    if (ec) {
      if (auto refusal = ReadErrorRefusal(ec)) send(*RefusalResponse(*refusal));
      break;
    }
    auto msg = parser.release();
    auto req = MakeRequest(msg, remote);
    if (!req) {
      send(*RefusalResponse({400, "400 Bad Request"}));
      break;
    }
    auto res =
        Serve(handler, *req, remote, msg.version(), msg.keep_alive(), msg.method() == bhttp::verb::head);
    if (!send(*res)) break;
  }
  return answers;
}

}  // namespace modulon::http
