/*
 * Provides the client side of TLS for tests. WriteSelfSignedCert writes a key and a certificate
 * for localhost that a server under test can load. TlsClient opens a loopback TCP connection,
 * optionally runs a TLS handshake with the requested options, and then sends raw bytes or reads
 * raw bytes and HTTP/1 responses. All reads go through ReadSome, which maps the ways a peer can
 * close to a zero-byte read and a socket timeout to an error. Fill appends to in_, which
 * ReadResponse, Receive and WaitClosed consume first, so bytes left over by one call reach the
 * next. While ssl_ is null, the bare socket is used.
 */
#include "tls/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace modulon::testing {

namespace {

// Drains OpenSSL's error queue and joins the entries with "; ", so later calls do not see stale
// errors.
std::string SSLErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

// Binds an OpenSSL free function into a deleter type, so unique_ptr releases the key and
// certificate on every early return.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};

}  // namespace

Result<CertFiles> WriteSelfSignedCert(const std::string& dir, std::chrono::seconds validFor) {
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>> key(EVP_EC_gen("P-256"));
  if (!key) return Fail("key generation: " + SSLErrors());
  std::unique_ptr<X509, Deleter<X509, X509_free>> x(X509_new());
  // Version value 2 means X.509 v3, which the subjectAltName extension requires.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // notBefore is an hour in the past, so a slightly lagging clock still accepts the certificate.
  // notAfter is validFor from now (86400 s gives one day), and a negative validFor gives an
  // already expired certificate.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(validFor.count()));
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  // Issuer equals subject, making the certificate self-signed, so a client trusts it by loading
  // cert.pem as its CA file.
  X509_set_issuer_name(x.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (!san) return Fail("certificate extension: " + SSLErrors());
  X509_add_ext(x.get(), san, -1);
  X509_EXTENSION_free(san);
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return Fail("certificate signing: " + SSLErrors());

  CertFiles files{dir + "/cert.pem", dir + "/key.pem"};
  FILE* f = std::fopen(files.cert.c_str(), "w");
  if (!f) return Fail("open " + files.cert + ": " + std::strerror(errno));
  // The key file is still written when the certificate write fails; ok reports either failure
  // afterwards.
  bool ok = PEM_write_X509(f, x.get()) == 1;
  std::fclose(f);
  f = std::fopen(files.key.c_str(), "w");
  if (!f) return Fail("open " + files.key + ": " + std::strerror(errno));
  ok = ok && PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) return Fail("writing PEM files: " + SSLErrors());
  return files;
}

TlsClient::~TlsClient() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) ::close(fd_);
}

Status TlsClient::ConnectTcp(uint16_t port, int timeout_seconds) {
  // OpenSSL writes with write(2): a server that has already closed must give
  // an error here, not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  // Blocking reads and writes give up after timeout_seconds with EAGAIN or EWOULDBLOCK, which
  // ReadSome reports as "read timed out".
  timeval tv{timeout_seconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Always connects to 127.0.0.1. On failure fd_ stays open until the destructor closes it.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(std::string("connect: ") + std::strerror(errno));
  }
  return {};
}

Status TlsClient::Connect(uint16_t port, const Options& opts) {
  if (auto st = ConnectTcp(port, opts.timeout_seconds); !st) return st;
  // Clears earlier errors, so SSLErrors reports only this handshake's.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ctx_ = ctx;
  if (opts.allow_legacy) {
    // Security level 0 keeps old protocol versions and weak ciphers on offer.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  }
  // A zero version leaves OpenSSL's default bound in place.
  if (opts.min_version) SSL_CTX_set_min_proto_version(ctx, opts.min_version);
  if (opts.max_version) SSL_CTX_set_max_proto_version(ctx, opts.max_version);
  // Without caFile no verification is set and any certificate is accepted. With it, the peer must
  // chain to that file and match localhost (set below).
  if (!opts.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, opts.caFile.c_str(), nullptr) != 1) return Fail(SSLErrors());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  if (!opts.alpn.empty()) {
    std::string wire;
    for (const auto& p : opts.alpn) {
      // ALPN wire format puts a length byte before each name, so {"h2"} becomes the byte 2
      // followed by "h2".
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()));
  }
  SSL* ssl = SSL_new(ctx);
  ssl_ = ssl;
  SSL_set_fd(ssl, fd_);
  // SNI is always localhost, whatever the port.
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (!opts.caFile.empty()) SSL_set1_host(ssl, "localhost");
  if (SSL_connect(ssl) != 1) return Fail(SSLErrors());
  return {};
}

Status TlsClient::Send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n;
    if (ssl_) {
      n = SSL_write(static_cast<SSL*>(ssl_), data.data(), static_cast<int>(data.size()));
    } else {
      n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    }
    // A partial write only trims data, and the loop continues until everything is sent.
    if (n <= 0) return Fail("send failed");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> TlsClient::ReadSome(char* buf, size_t n) {
  ssize_t got;
  if (ssl_) {
    got = SSL_read(static_cast<SSL*>(ssl_), buf, static_cast<int>(n));
    if (got <= 0) {
      int err = SSL_get_error(static_cast<SSL*>(ssl_), static_cast<int>(got));
      // A close_notify, a reset, an abrupt close with errno 0 and a TLS protocol error all return
      // 0, so callers see end of stream instead of a failure.
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_SYSCALL && (errno == 0 || errno == ECONNRESET || errno == EPIPE)) return 0;
      if (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Fail("read timed out");
      if (err == SSL_ERROR_SSL) return 0;  // e.g. a truncated stream
      return Fail("read failed");
    }
  } else {
    got = ::recv(fd_, buf, n, 0);
    if (got < 0) {
      // recv already returns 0 on an orderly close, and a reset is treated the same way.
      if (errno == ECONNRESET) return 0;
      return Fail(errno == EAGAIN || errno == EWOULDBLOCK ? "read timed out" : "read failed");
    }
  }
  return static_cast<size_t>(got);
}

Status TlsClient::Fill() {
  char buf[16 * 1024];
  auto n = ReadSome(buf, sizeof buf);
  if (!n) return std::unexpected(n.error());
  // A zero-byte read becomes an error here, because every caller of Fill needs more bytes to go
  // on.
  if (*n == 0) return Fail("connection closed");
  in_.append(buf, *n);
  return {};
}

Result<ClientResponse> TlsClient::ReadResponse(bool head) {
  size_t end;
  // Reads until the blank line that ends the headers. Bytes past it stay in in_ for the body or
  // the next response.
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (auto st = Fill(); !st) return std::unexpected(st.error());
  }
  std::string header = in_.substr(0, end);
  in_.erase(0, end + 4);
  ClientResponse res;
  size_t line_end = header.find("\r\n");
  std::string statusLine = header.substr(0, line_end);
  // For example, "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found", the text after
  // the second space.
  if (std::sscanf(statusLine.c_str(), "HTTP/%*d.%*d %d", &res.status) != 1)
    return Fail("bad status line: " + statusLine);
  size_t sp = statusLine.find(' ', statusLine.find(' ') + 1);
  if (sp != std::string::npos) res.reason = statusLine.substr(sp + 1);
  size_t pos = line_end == std::string::npos ? header.size() : line_end + 2;
  while (pos < header.size()) {
    size_t next = header.find("\r\n", pos);
    if (next == std::string::npos) next = header.size();
    std::string line = header.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = line.find_first_not_of(' ', colon + 1);
      // Names are lower-cased, a repeated header keeps its last value, and leading spaces of the
      // value are dropped.
      res.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = next + 2;
  }
  // Replies to HEAD, 1xx, 204 and 304 carry no body. Otherwise only content-length is used, and a
  // response without it gets an empty body.
  if (head || res.status / 100 == 1 || res.status == 204 || res.status == 304) return res;
  size_t length = 0;
  if (auto it = res.headers.find("content-length"); it != res.headers.end()) length = std::stoul(it->second);
  while (in_.size() < length) {
    if (auto st = Fill(); !st) return std::unexpected(st.error());
  }
  res.body = in_.substr(0, length);
  in_.erase(0, length);
  return res;
}

Result<std::string> TlsClient::Receive() {
  // Buffered bytes come first and empty the buffer. Otherwise a single read is made, which returns
  // an empty string on close.
  if (!in_.empty()) return std::exchange(in_, std::string());
  char buf[16384];
  auto n = ReadSome(buf, sizeof buf);
  if (!n) return std::unexpected(n.error());
  return std::string(buf, *n);
}

bool TlsClient::WaitClosed() {
  // False when bytes are still buffered, the read times out or data arrives in place of the close.
  if (!in_.empty()) return false;
  char buf[4096];
  auto n = ReadSome(buf, sizeof buf);
  return n && *n == 0;  // not a time-out, and no data instead of the close
}

std::string TlsClient::Protocol() const { return ssl_ ? SSL_get_version(static_cast<SSL*>(ssl_)) : ""; }

std::string TlsClient::Alpn() const {
  if (!ssl_) return "";
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(ssl_), &p, &len);
  // p is null when nothing was negotiated, which yields an empty string.
  return std::string(reinterpret_cast<const char*>(p ? p : reinterpret_cast<const unsigned char*>("")), len);
}

}  // namespace modulon::testing
