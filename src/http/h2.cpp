// HTTP/2 connections (RFC 9113), chosen by ALPN "h2" on the TLS listener.
// libnghttp2 does the protocol: framing, HPACK, flow control, and the
// defences it knows against rapid resets and endless CONTINUATION frames.
// Here: the bounds of a request, the time limits, a cap on PING and SETTINGS
// frames, and the handing of each complete request to the same handler as
// HTTP/1.1: on the I/O thread, or on the worker pool when it may block.
#include <nghttp2/nghttp2.h>

#include <map>

#include "common/log.h"
#include "common/text.h"
#include "http/connection.h"

namespace modulon::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr uint32_t kMaxConcurrentStreams = 100;
constexpr size_t kReadSize = 16 * 1024;
// The most bytes handed to one socket write.
constexpr size_t kWriteChunk = 64 * 1024;
// PING and SETTINGS frames a client may send in a second; more is a flood.
constexpr int kMaxControlFramesPerSecond = 100;
// Streams a client may reset: a burst, then this many per second (the
// library's rapid-reset defence).
constexpr uint64_t kResetBurst = 200;
constexpr uint64_t kResetsPerSecond = 33;

// A request as its frames arrive, then its answer as it leaves.
struct H2Stream {
  std::string method, path, authority;
  Headers headers;
  size_t headerBytes = 0;  // counted as SETTINGS_MAX_HEADER_LIST_SIZE counts them
  bool headersTooLarge = false;
  bool headersDone = false;
  // By when the header block, then the body, must be in; once answered, by
  // when the client must have taken the answer.
  std::chrono::steady_clock::time_point deadline;
  size_t bodyLimit = 0;
  std::string body;
  bool answered = false;  // a response was submitted, a refusal perhaps before the body ended
  std::string answer;     // the answer's body
  size_t sent = 0;        // of answer
};

bool IsConnectionSpecific(std::string_view name) {
  for (std::string_view n :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "content-length"}) {
    if (EqualFold(name, n)) return true;
  }
  return false;
}

// Draining (the server's Shutdown): a GOAWAY names the last stream taken;
// the streams open until then are answered, and the connection ends once
// none is left (at once when none is open).
class H2Conn : public Drainable, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(Server::Impl& srv, Stream stream, std::string remote)
      : srv_(srv), stream_(std::move(stream)), remote_(std::move(remote)), timer_(stream_.get_executor()) {
    srv_.openConnections.fetch_add(1);
  }
  ~H2Conn() override {
    if (session_) nghttp2_session_del(session_);
    srv_.Unregister(this);
    srv_.openConnections.fetch_sub(1);
  }

  void Drain() override {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->GoAway(); });
  }

  void Start() {
    Tcp().expires_never();  // the time limits are this connection's own (Rearm)
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetsPerSecond);
    const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      Logf("http2: {}: {}", remote_, nghttp2_strerror(rv));
      Close();
      return;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<uint32_t>(std::min<size_t>(srv_.opts.maxHeaderBytes, UINT32_MAX))},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    const bool draining = srv_.Register(shared_from_this());
    Read();
    if (draining) return GoAway();
    Flush();
  }

 private:
  static H2Conn& Self(void* p) { return *static_cast<H2Conn*>(p); }
  beast::tcp_stream& Tcp() { return stream_.next_layer(); }

  // ---- frames in ----

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* p) {
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto& c = Self(p);
      c.streams_[f->hd.stream_id].deadline = std::chrono::steady_clock::now() + c.srv_.opts.headerTimeout;
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nameLen,
                      const uint8_t* value, size_t valueLen, uint8_t, void* p) {
    auto& c = Self(p);
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
    auto it = c.streams_.find(f->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    H2Stream& st = it->second;
    st.headerBytes += nameLen + valueLen + 32;
    if (st.headerBytes > c.srv_.opts.maxHeaderBytes) st.headersTooLarge = true;
    if (st.headersTooLarge) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), nameLen);
    const std::string_view v(reinterpret_cast<const char*>(value), valueLen);
    if (n == ":method") {
      st.method = v;
    } else if (n == ":path") {
      st.path = v;
    } else if (n == ":authority") {
      st.authority = v;
    } else if (!n.starts_with(':')) {
      st.headers.Add(n, v);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* p) {
    auto& c = Self(p);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end() || it->second.answered) return 0;
    H2Stream& st = it->second;
    if (st.body.size() + len > st.bodyLimit) {
      c.Refuse(id, 413, "413 Request Entity Too Large");
      return 0;
    }
    st.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* p) {
    auto& c = Self(p);
    const bool ack = (f->hd.flags & NGHTTP2_FLAG_ACK) != 0;
    if ((f->hd.type == NGHTTP2_PING || f->hd.type == NGHTTP2_SETTINGS) && !ack && c.ControlFlood()) {
      Logf("http2: {}: too many PING or SETTINGS frames; closing the connection", c.remote_);
      nghttp2_session_terminate_session(s, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    auto it = c.streams_.find(f->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c.HeadersDone(f->hd.stream_id, it->second);
    }
    if ((f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) c.Dispatch(f->hd.stream_id, it->second);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* p) {
    auto& c = Self(p);
    c.streams_.erase(id);
    if (c.streams_.empty()) c.idleSince_ = std::chrono::steady_clock::now();
    return 0;
  }

  bool ControlFlood() {
    const auto now = std::chrono::steady_clock::now();
    if (now - controlWindow_ >= std::chrono::seconds(1)) {
      controlWindow_ = now;
      controlFrames_ = 0;
    }
    return ++controlFrames_ > kMaxControlFramesPerSecond;
  }

  // The checks of HTTP/1.1 that the header block decides.
  void HeadersDone(int32_t id, H2Stream& st) {
    st.headersDone = true;
    st.deadline = std::chrono::steady_clock::now() + srv_.opts.bodyTimeout;
    served_ = true;
    if (st.headersTooLarge) return Refuse(id, 431, "431 Request Header Fields Too Large");
    if (st.path.size() > srv_.opts.maxTargetBytes) return Refuse(id, 414, "414 URI Too Long");
    st.bodyLimit = BodyLimit(srv_.opts, st.path);
    const auto length = ParseInt64(st.headers.Get("Content-Length"));
    if (length && *length > 0 && static_cast<uint64_t>(*length) > st.bodyLimit) {
      Refuse(id, 413, "413 Request Entity Too Large");
    }
  }

  void Dispatch(int32_t id, H2Stream& st) {
    if (st.answered) return;
    // Streams reset while their handlers run free their slots at once: the
    // handlers still running are held to the same cap.
    if (running_ >= kMaxConcurrentStreams) {
      Logf("http2: {}: more than {} requests at once; closing the connection", remote_,
           kMaxConcurrentStreams);
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
      return;
    }
    auto req = std::make_shared<Request>();
    req->method = std::move(st.method);
    req->proto = "HTTP/2.0";
    req->remoteAddr = remote_;
    req->host = st.authority;
    if (!SetTarget(*req, st.path)) return Refuse(id, 400, "400 Bad Request");
    req->headers = std::move(st.headers);
    if (!req->headers.Has("Host") && !st.authority.empty()) req->headers.Add("Host", st.authority);
    req->body = std::move(st.body);
    st.answered = true;
    const bool head = req->method == "HEAD";
    if (!srv_.Blocks(*req)) {
      // Called from within the session's receiving: what is submitted here
      // goes out with the Flush that follows it.
      BufferedResponse w;
      bool keepAlive = true;
      RunHandler(srv_.handler.handler, *req, remote_, w, keepAlive);
      Respond(id, w, head);
      return;
    }
    ++running_;
    asio::post(srv_.workers, [self = shared_from_this(), id, req, head] {
      auto w = std::make_shared<BufferedResponse>();
      bool keepAlive = true;
      RunHandler(self->srv_.handler.handler, *req, self->remote_, *w, keepAlive);
      asio::post(self->stream_.get_executor(), [self, id, w, head] {
        --self->running_;
        self->Respond(id, *w, head);
        self->Flush();
      });
    });
  }

  // ---- answers out ----

  void Refuse(int32_t id, int status, std::string_view message) {
    BufferedResponse w;
    WriteError(w, message, status);
    Respond(id, w, false);
  }

  void Respond(int32_t id, BufferedResponse& w, bool head) {
    auto it = streams_.find(id);
    if (it == streams_.end() || closed_) return;  // the client reset the stream
    H2Stream& st = it->second;
    st.answered = true;
    st.deadline = std::chrono::steady_clock::now() + srv_.opts.writeTimeout;
    int status = w.status();
    if (status < 100 || status > 999) status = 500;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status));
    bool dated = false;
    for (const auto& f : w.headers().fields()) {
      if (IsConnectionSpecific(f.name)) continue;
      dated |= EqualFold(f.name, "Date");
      fields.emplace_back(ToLower(f.name), f.value);
    }
    if (!dated) fields.emplace_back("date", HTTPDate());
    const bool bodiless = status / 100 == 1 || status == 204 || status == 304;
    if (!bodiless) fields.emplace_back("content-length", std::to_string(w.body().size()));
    if (!bodiless && !head) st.answer = w.TakeBody();
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider body{};
    body.source.ptr = &st;
    body.read_callback = ReadAnswer;
    const int rv =
        nghttp2_submit_response(session_, id, nva.data(), nva.size(), st.answer.empty() ? nullptr : &body);
    if (rv != 0) {
      Logf("http2: {}: cannot answer stream {}: {}", remote_, id, nghttp2_strerror(rv));
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  static ssize_t ReadAnswer(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    auto& st = *static_cast<H2Stream*>(source->ptr);
    const size_t n = std::min(length, st.answer.size() - st.sent);
    std::memcpy(buf, st.answer.data() + st.sent, n);
    st.sent += n;
    if (st.sent == st.answer.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // ---- the socket ----

  void Read() {
    stream_.async_read_some(asio::buffer(in_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (self->closed_) return;
      if (ec) return self->Close();
      const ssize_t rv = nghttp2_session_mem_recv(self->session_, self->in_.data(), n);
      if (rv < 0) {
        // Where the library has not queued a GOAWAY of its own, this one goes.
        Logf("http2: {}: {}", self->remote_, nghttp2_strerror(static_cast<int>(rv)));
        nghttp2_session_terminate_session(self->session_, NGHTTP2_PROTOCOL_ERROR);
        self->closing_ = true;
      } else if (nghttp2_session_want_read(self->session_)) {
        self->Read();
      }
      self->Flush();
    });
  }

  // Sends what the session has to send, one write at a time; once it has
  // nothing more to say or hear, the connection ends.
  void Flush() {
    if (writing_ || closed_) return;
    out_.clear();
    while (out_.size() < kWriteChunk) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        Logf("http2: {}: {}", remote_, nghttp2_strerror(static_cast<int>(n)));
        return Close();
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out_.empty()) {
      if (closing_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
        return Close();
      }
      Rearm();
      return;
    }
    writing_ = true;
    Tcp().expires_after(srv_.opts.writeTimeout);
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->Close();
      self->Tcp().expires_never();
      self->Flush();
    });
  }

  // The time limits: a request's header block, then its body, must arrive
  // within theirs, and an answer must be taken within the write limit (a
  // client that stops reading holds its answers no longer); with no stream
  // open, the connection may stay idle up to the idle limit (the header limit
  // before the first request); none while handlers run. When one passes:
  // GOAWAY, then the end.
  void Rearm() {
    if (closing_) return;
    if (running_ > 0) {
      timer_.cancel();
      return;
    }
    auto deadline = idleSince_ + (served_ ? srv_.opts.idleTimeout : srv_.opts.headerTimeout);
    if (!streams_.empty()) deadline = streams_.begin()->second.deadline;
    for (const auto& [id, st] : streams_) deadline = std::min(deadline, st.deadline);
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(self->session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
      self->closing_ = true;
      self->Flush();
    });
  }

  // A graceful end: unlike closing_, which ends the connection once nothing
  // is queued, this waits for the open streams; the session wants neither to
  // read nor to write once its GOAWAY is out and they are done (Flush).
  void GoAway() {
    if (closed_ || goingAway_ || !session_) return;
    goingAway_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    Flush();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    beast::error_code ignored;
    Tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    Tcp().close();
  }

  Server::Impl& srv_;
  Stream stream_;
  const std::string remote_;
  asio::steady_timer timer_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, H2Stream> streams_;  // nodes stay put: answers are read from them
  std::array<uint8_t, kReadSize> in_{};
  std::string out_;
  bool writing_ = false;
  bool closing_ = false;  // no more requests: GOAWAY sent or the session failed
  bool closed_ = false;
  bool goingAway_ = false;  // the server drains: GOAWAY submitted, open streams go on
  bool served_ = false;     // a request has come
  std::chrono::steady_clock::time_point idleSince_ = std::chrono::steady_clock::now();
  size_t running_ = 0;  // handlers at work
  std::chrono::steady_clock::time_point controlWindow_{};
  int controlFrames_ = 0;
};

}  // namespace

void ServeHTTP2(Server::Impl& srv, Stream stream, std::string remote) {
  std::make_shared<H2Conn>(srv, std::move(stream), std::move(remote))->Start();
}

}  // namespace modulon::http
