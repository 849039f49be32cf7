/*
 * Drives an HTTP/2 client over a TLS connection with nghttp2 working in memory: Connect insists on
 * h2 by ALPN and queues the client SETTINGS, Submit queues a request and registers its stream and
 * body, and Pump sends what the session has queued and feeds one read of received bytes back into
 * it. The session's callbacks reach the H2Client through the user data given at creation and fill
 * the per-stream results that Wait polls. The h2 namespace builds raw frames and HPACK blocks by
 * hand for tests that send what nghttp2 would not, and reads frames until a condition holds.
 */
#include "h2client/h2_client.h"

#include <nghttp2/nghttp2.h>

#include <cstring>

namespace modulon::testing {

namespace {

nghttp2_session* S(void* p) { return static_cast<nghttp2_session*>(p); }

}  // namespace

// Static callbacks handed to nghttp2; p is the user data the session was created with, the
// H2Client itself.
struct H2Callbacks {
  static H2Client& C(void* p) { return *static_cast<H2Client*>(p); }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nameLen,
                      const uint8_t* value, size_t valueLen, uint8_t, void* p) {
    // Header fields in other frame types are ignored; a repeated name keeps its last value.
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    auto& r = C(p).streams_[f->hd.stream_id];
    const std::string n(reinterpret_cast<const char*>(name), nameLen);
    const std::string v(reinterpret_cast<const char*>(value), valueLen);
    if (n == ":status") {
      r.status = std::stoi(v);
    } else {
      r.headers[n] = v;
    }
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* p) {
    C(p).streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // code is the stream's closing error code, 0 when it ended normally.
  static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* p) {
    auto& r = C(p).streams_[id];
    r.closed = true;
    r.resetCode = code;
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* p) {
    // A later GOAWAY overwrites the code of an earlier one.
    if (f->hd.type == NGHTTP2_GOAWAY) C(p).goAway_ = f->goaway.error_code;
    return 0;
  }

  // Serves the stored body in pieces of at most length, with sent as the offset. A 20000-byte body
  // with length 16384 goes as 16384 bytes, then 3616 with EOF set; an empty body sets EOF on the
  // first call.
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* p) {
    auto& [body, sent] = C(p).bodies_[id];
    const size_t n = std::min(length, body.size() - sent);
    std::memcpy(buf, body.data() + sent, n);
    sent += n;
    if (sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Client::H2Client() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2Callbacks::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2Callbacks::OnClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Callbacks::OnFrameRecv);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Header blocks past the server's limits are what some tests send.
  nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
  nghttp2_session* s = nullptr;
  // this becomes the user data every callback receives. The session keeps its own copy of
  // callbacks and options, so both can be deleted below.
  nghttp2_session_client_new2(&s, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  session_ = s;
}

H2Client::~H2Client() { nghttp2_session_del(S(session_)); }

Status H2Client::Connect(uint16_t port, int timeoutSeconds) {
  TlsClient::Options opts;
  opts.alpn = {"h2"};
  opts.timeout_seconds = timeoutSeconds;
  if (auto st = tls_.Connect(port, opts); !st) return st;
  if (tls_.Alpn() != "h2") return Fail("the server chose \"" + tls_.Alpn() + "\", not h2");
  // Only queued; this SETTINGS and the connection preface leave on the next Pump.
  nghttp2_submit_settings(S(session_), NGHTTP2_FLAG_NONE, nullptr, 0);
  return {};
}

int32_t H2Client::Submit(const std::string& method, const std::string& path,
                         std::vector<std::pair<std::string, std::string>> headers,
                         std::optional<std::string> body, bool contentLength) {
  // Pseudo-headers come first, as HTTP/2 requires before regular fields.
  std::vector<std::pair<std::string, std::string>> fields{
      {":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
  // With contentLength false a body is sent with no content-length, for tests of that case.
  if (body && contentLength) fields.emplace_back("content-length", std::to_string(body->size()));
  for (auto& h : headers) fields.push_back(std::move(h));
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    // Without the no-copy flags nghttp2 copies names and values, so fields only has to outlive the
    // submit call.
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd{};
  prd.read_callback = H2Callbacks::ReadBody;
  const int32_t id =
      nghttp2_submit_request(S(session_), nullptr, nva.data(), nva.size(), body ? &prd : nullptr, nullptr);
  // A negative id is an nghttp2 error and registers nothing. Storing the body after the submit
  // works because ReadBody first runs during Pump.
  if (id > 0) {
    streams_[id];
    if (body) bodies_[id] = {std::move(*body), 0};
  }
  return id;
}

// One round trip: all queued output is sent in one write, then a single Receive is fed to the
// session.
Status H2Client::Pump() {
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(S(session_), &data);
    if (n < 0) return Fail(nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (!out.empty()) {
    if (auto st = tls_.Send(out); !st) return st;
  }
  auto in = tls_.Receive();
  if (!in) return std::unexpected(in.error());
  // An empty read means the peer closed; Wait then fails instead of pumping again.
  if (in->empty()) {
    eof_ = true;
    return {};
  }
  const ssize_t used =
      nghttp2_session_mem_recv(S(session_), reinterpret_cast<const uint8_t*>(in->data()), in->size());
  if (used < 0) return Fail(nghttp2_strerror(static_cast<int>(used)));
  return {};
}

Status H2Client::Wait(int32_t stream) {
  // Fails as well when Pump fails, such as on a read error.
  while (!streams_[stream].closed) {
    if (eof_) return Fail("the connection has ended");
    if (auto st = Pump(); !st) return st;
  }
  return {};
}

namespace h2 {

namespace {

// An HPACK integer with an n-bit prefix (RFC 7541, 5.1).
void Integer(std::string& out, uint8_t first, int prefixBits, size_t v) {
  // With a 7-bit prefix max is 127: 10 is one byte 0x0A, while 200 is 0x7F followed by 73 (200 -
  // 127) as 0x49.
  const size_t max = (size_t{1} << prefixBits) - 1;
  if (v < max) {
    out.push_back(static_cast<char>(first | v));
    return;
  }
  out.push_back(static_cast<char>(first | max));
  for (v -= max; v >= 128; v /= 128) out.push_back(static_cast<char>(v % 128 + 128));
  out.push_back(static_cast<char>(v));
}

}  // namespace

// The 9-byte frame header: 24-bit length, type, flags, then the stream id in four bytes. A 5-byte
// HEADERS payload on stream 1 gets 00 00 05 01 flags 00 00 00 01.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  const size_t n = payload.size();
  std::string f{
      static_cast<char>(n >> 16),      static_cast<char>(n >> 8),      static_cast<char>(n),
      static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(stream >> 24),
      static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  return f.append(payload);
}

// Each field is a literal with a new name and no indexing (leading byte 0), with raw, non-Huffman
// strings, so no dynamic table state is touched and the block reads the same wherever it is sent.
std::string Literals(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [n, v] : fields) {
    out.push_back(0);
    Integer(out, 0, 7, n.size());
    out += n;
    Integer(out, 0, 7, v.size());
    out += v;
  }
  return out;
}

std::string Get(uint32_t stream, const std::string& path, uint8_t flags) {
  return Frame(
      kHeaders, flags, stream,
      Literals({{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}}));
}

std::vector<ReadFrame> ReadUntilGoAway(TlsClient& c) {
  return ReadUntil(c, [](const ReadFrame& f) { return f.type == kGoAway; });
}

// Stops when done matches (that frame included), when a read fails or returns nothing, or after
// 100000 reads; a partial frame left in buf is dropped.
std::vector<ReadFrame> ReadUntil(TlsClient& c, const std::function<bool(const ReadFrame&)>& done) {
  std::vector<ReadFrame> frames;
  std::string buf;
  for (int reads = 0; reads < 100000; ++reads) {
    auto in = c.Receive();
    if (!in || in->empty()) break;  // timed out, or closed
    buf += *in;
    while (buf.size() >= 9) {
      const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(buf[i])); };
      const size_t len = b(0) << 16 | b(1) << 8 | b(2);
      if (buf.size() < 9 + len) break;
      ReadFrame f{static_cast<uint8_t>(b(3)), static_cast<uint8_t>(b(4)),
                  (b(5) << 24 | b(6) << 16 | b(7) << 8 | b(8)) & 0x7fffffffu, buf.substr(9, len)};
      buf.erase(0, 9 + len);
      const bool stop = done(f);
      frames.push_back(std::move(f));
      if (stop) return frames;
    }
  }
  return frames;
}

// A GOAWAY payload holds the last stream id in bytes 0 to 3 and the error code in bytes 4 to 7;
// the first GOAWAY of at least 8 bytes gives the answer.
std::optional<uint32_t> GoAwayCode(const std::vector<ReadFrame>& frames) {
  for (const auto& f : frames) {
    if (f.type != kGoAway || f.payload.size() < 8) continue;
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(f.payload[i])); };
    return b(4) << 24 | b(5) << 16 | b(6) << 8 | b(7);
  }
  return std::nullopt;
}

}  // namespace h2

}  // namespace modulon::testing
