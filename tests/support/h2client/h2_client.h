#pragma once
// HTTP/2 from the client's side, for tests against the real server on a
// loopback port: a client session of libnghttp2 over the blocking TLS client
// (ALPN "h2"), and the raw frames that well-behaved clients never send.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "tls/tls_client.h"

namespace modulon::testing {

struct H2Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // as sent (lower case); the last value wins
  std::string body;
  bool closed = false;     // the stream has ended
  uint32_t resetCode = 0;  // the error code it ended with, when not NO_ERROR
};

class H2Client {
 public:
  H2Client();
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Connects with ALPN "h2" (failing unless the server chose it) and sends
  // the connection preface with empty SETTINGS.
  Status Connect(uint16_t port, int timeoutSeconds = 10);
  // Opens a stream with the request; a body, when given, follows in DATA
  // frames with or without a content-length. Returns the stream's id.
  int32_t Submit(const std::string& method, const std::string& path,
                 std::vector<std::pair<std::string, std::string>> headers = {},
                 std::optional<std::string> body = std::nullopt, bool contentLength = true);
  // Exchanges frames until the stream has ended, the connection has, or a
  // read timed out.
  Status Wait(int32_t stream);
  const H2Response& Response(int32_t stream) { return streams_[stream]; }
  // The GOAWAY the server sent, if any: its error code.
  std::optional<uint32_t> GoAway() const { return goAway_; }

 private:
  Status Pump();  // sends what the session has, then reads once

  TlsClient tls_;
  void* session_ = nullptr;  // nghttp2_session*
  std::map<int32_t, H2Response> streams_;
  std::map<int32_t, std::pair<std::string, size_t>> bodies_;  // to send, and how much is sent
  std::optional<uint32_t> goAway_;
  bool eof_ = false;

  friend struct H2Callbacks;
};

// ---- raw frames (RFC 9113, section 4.1) ----

namespace h2 {

enum FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
enum Flags : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };
enum ErrorCode : uint32_t {
  kNoError = 0,
  kProtocolError = 1,
  kCancel = 8,
  kCompressionError = 9,
  kEnhanceYourCalm = 11,
};

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
// A header block of literal fields that touch no table (RFC 7541, 6.2.2).
std::string Literals(const std::vector<std::pair<std::string, std::string>>& fields);
// A GET of path as one HEADERS frame.
std::string Get(uint32_t stream, const std::string& path, uint8_t flags = kEndStream | kEndHeaders);

struct ReadFrame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};
// Reads frames until one satisfies done, the connection ends or a read
// times out; returns those read.
std::vector<ReadFrame> ReadUntil(TlsClient& c, const std::function<bool(const ReadFrame&)>& done);
// Until a GOAWAY.
std::vector<ReadFrame> ReadUntilGoAway(TlsClient& c);
// The error code of the GOAWAY among frames, if there is one.
std::optional<uint32_t> GoAwayCode(const std::vector<ReadFrame>& frames);

}  // namespace h2

}  // namespace modulon::testing
