#pragma once
// A small blocking TLS client and a self-signed certificate maker, for tests
// that talk to the real server on a loopback port. Every wait is bounded by
// the socket time limits given in Options.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace modulon::testing {

struct CertFiles {
  std::string cert;  // PEM certificate for "localhost" and 127.0.0.1
  std::string key;   // PEM private key
};

// Writes a fresh self-signed certificate and its key into dir (cert.pem,
// key.pem). It became valid an hour ago and ends validFor from now: a
// validFor between minus one hour and zero gives one that has expired.
Result<CertFiles> WriteSelfSignedCert(const std::string& dir,
                                      std::chrono::seconds validFor = std::chrono::hours(7 * 24));

struct ClientResponse {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // names in lower case; the last value wins
  std::string body;
};

class TlsClient {
 public:
  struct Options {
    int min_version = 0;  // e.g. TLS1_2_VERSION; 0 leaves the library's default
    int max_version = 0;
    bool allow_legacy = false;      // lowers the security level so TLS 1.0/1.1 can be offered
    std::vector<std::string> alpn;  // protocols to offer
    std::string caFile;             // verify the server against this certificate when set
    int timeout_seconds = 10;       // bound of every read and write
  };

  TlsClient() = default;
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Opens a TCP connection to 127.0.0.1:port without any TLS.
  Status ConnectTcp(uint16_t port, int timeout_seconds = 10);
  // Connects and completes the TLS handshake.
  Status Connect(uint16_t port, const Options& opts);
  Status Connect(uint16_t port) { return Connect(port, Options{}); }

  Status Send(std::string_view data);
  // Reads one answer; bodies by Content-Length only. For a HEAD request pass
  // head = true so that no body is read.
  Result<ClientResponse> ReadResponse(bool head = false);
  // The bytes that arrive next, as they come (what ReadResponse left first);
  // empty when the server has closed the connection.
  Result<std::string> Receive();
  // True when the server has closed the connection (end of stream or reset)
  // before the read time limit; false when the limit passed or data came.
  bool WaitClosed();

  std::string Protocol() const;  // "TLSv1.3", ...
  std::string Alpn() const;      // the protocol the server chose, or ""

 private:
  Result<size_t> ReadSome(char* buf, size_t n);
  Status Fill();

  int fd_ = -1;
  void* ctx_ = nullptr;  // SSL_CTX*
  void* ssl_ = nullptr;  // SSL*
  std::string in_;       // received and not yet consumed
};

}  // namespace modulon::testing
