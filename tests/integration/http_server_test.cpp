#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "h2client/h2_client.h"
#include "http/server.h"
#include "tls/tls_client.h"

namespace modulon::http {
namespace {

namespace fs = std::filesystem;
using testing::TlsClient;

// The real server on a loopback port with a fresh self-signed certificate.
// The handler answers by path: /echo describes the request, /slow waits until
// the test releases it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/modulon_server_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto files = testing::WriteSelfSignedCert(dir_);
    ASSERT_TRUE(files.has_value()) << files.error().message;
    cert_ = *files;
    opts_.address = "127.0.0.1";
    opts_.port = 0;
    opts_.certPath = cert_.cert;
    opts_.keyPath = cert_.key;
  }

  void TearDown() override {
    release_.set_value();
    if (server_) server_->Stop();
    if (serving_.joinable()) serving_.join();
    server_.reset();
    fs::remove_all(dir_);
  }

  void Start() {
    server_ = std::make_unique<Server>(
        opts_, ServerHandler([this](Request& r, ResponseWriter& w) { Handle(r, w); }, blocks_));
    auto st = server_->Listen();
    ASSERT_TRUE(st.has_value()) << st.error().message;
    port_ = server_->port();
    ASSERT_NE(port_, 0);
    serving_ = std::thread([this, served = std::make_shared<std::promise<void>>(std::move(served_))] {
      server_->Serve();
      served->set_value();
    });
  }

  // Whether Serve returned within a bounded wait.
  bool ServeReturned(std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    return serveEnded_.wait_for(wait) == std::future_status::ready;
  }

  // Whether new connections are refused, tried a bounded number of times.
  bool ListenerClosed() {
    for (int i = 0; i < 100; ++i) {
      TlsClient probe;
      if (!probe.ConnectTcp(port_, 5).has_value()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits (bounded) until n /slow handlers have begun.
  bool SlowStarted(int n) {
    for (int i = 0; i < 1000 && slowStarted_.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return slowStarted_.load() >= n;
  }

  void Handle(Request& r, ResponseWriter& w) {
    ++handled_;
    {
      std::lock_guard lock(mu_);
      threadOf_[r.path] = std::this_thread::get_id();
    }
    if (r.path.starts_with("/throw")) throw std::runtime_error("handler failed");
    if (r.path == "/slow") {
      if (slowStarted_.fetch_add(1) == 0) slow_started_.set_value();
      released_.wait_for(std::chrono::seconds(30));  // bounded even if the test fails
      ++slowDone_;
      w.Write("slow done");
      return;
    }
    if (r.path == "/big") {
      w.Write(std::string(1 << 20, 'b'));
      return;
    }
    if (r.path == "/typed") {
      w.Header().Set("Content-Type", "application/json");
      w.Write("{}");
      return;
    }
    std::string out = "method=" + r.method + "\ntarget=" + r.target + "\npath=" + r.path +
                      "\nquery=" + r.rawQuery + "\nproto=" + r.proto + "\nremote=" + r.remoteAddr +
                      "\nhost=" + r.host + "\nx-test=" + std::string(r.headers.Get("X-Test")) +
                      "\nbody=" + r.body;
    w.Write(out);
  }

  TlsClient::Options ClientOptions() const {
    TlsClient::Options o;
    o.caFile = cert_.cert;
    return o;
  }

  // Offering HTTP/2 only, for raw frames.
  TlsClient::Options H2Options() const {
    auto o = ClientOptions();
    o.alpn = {"h2"};
    return o;
  }

  std::string dir_;
  testing::CertFiles cert_;
  ServerOptions opts_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  uint16_t port_ = 0;
  std::atomic<int> handled_{0};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::promise<void> slow_started_;  // the first /slow has begun
  std::atomic<int> slowStarted_{0};
  std::atomic<int> slowDone_{0};
  std::promise<void> served_;  // Serve has returned
  std::future<void> serveEnded_ = served_.get_future();
  // Which requests run on the worker pool; empty: all of them.
  BlockingCheck blocks_;
  std::mutex mu_;
  std::map<std::string, std::thread::id> threadOf_;  // the thread that last served a path

  std::thread::id ThreadOf(const std::string& path) {
    std::lock_guard lock(mu_);
    return threadOf_[path];
  }
};

TEST_F(ServerTest, ServesRequestsOverTLSWithKeepAlive) {
  Start();
  TlsClient c;
  auto o = ClientOptions();
  o.alpn = {"http/1.1"};
  ASSERT_TRUE(c.Connect(port_, o).has_value());
  EXPECT_TRUE(c.Protocol() == "TLSv1.3" || c.Protocol() == "TLSv1.2") << c.Protocol();
  EXPECT_EQ(c.Alpn(), "http/1.1");

  ASSERT_TRUE(c.Send("POST /a%20b/c?x=1&y=%20 HTTP/1.1\r\nHost: tool.test\r\nX-Test: yes\r\n"
                     "Content-Length: 5\r\n\r\nhello")
                  .has_value());
  auto res = c.ReadResponse();
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_FALSE(res->headers["date"].empty());
  const std::string& b = res->body;
  EXPECT_NE(b.find("method=POST\n"), std::string::npos) << b;
  EXPECT_NE(b.find("target=/a%20b/c?x=1&y=%20\n"), std::string::npos) << b;
  EXPECT_NE(b.find("path=/a b/c\n"), std::string::npos) << b;
  EXPECT_NE(b.find("query=x=1&y=%20\n"), std::string::npos) << b;
  EXPECT_NE(b.find("proto=HTTP/1.1\n"), std::string::npos) << b;
  EXPECT_NE(b.find("remote=127.0.0.1:"), std::string::npos) << b;
  EXPECT_NE(b.find("host=tool.test\n"), std::string::npos) << b;
  EXPECT_NE(b.find("x-test=yes\n"), std::string::npos) << b;
  EXPECT_NE(b.find("body=hello"), std::string::npos) << b;

  // The same connection carries on: a HEAD answer has no body, so the next
  // answer must start right after its headers.
  ASSERT_TRUE(
      c.Send("HEAD /typed HTTP/1.1\r\nHost: x\r\n\r\nGET /typed HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  auto head = c.ReadResponse(/*head=*/true);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-length"], "2");
  EXPECT_EQ(head->headers["content-type"], "application/json");
  auto get = c.ReadResponse();
  ASSERT_TRUE(get.has_value()) << get.error().message;
  EXPECT_EQ(get->body, "{}");
  EXPECT_EQ(handled_.load(), 3);
}

TEST_F(ServerTest, HTTP10RequestIsAnsweredAndClosed) {
  Start();
  TlsClient c;
  ASSERT_TRUE(c.Connect(port_, ClientOptions()).has_value());
  ASSERT_TRUE(c.Send("GET /echo HTTP/1.0\r\n\r\n").has_value());
  auto res = c.ReadResponse();
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_NE(res->body.find("proto=HTTP/1.0\n"), std::string::npos) << res->body;
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ServerTest, OnlyTLS12And13AreAccepted) {
  Start();
  struct Case {
    std::string name;
    int min, max;
    bool ok;
  };
  const Case cases[] = {
      {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, false},
      {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, false},
      {"TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION, true},
      {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client;
    auto o = ClientOptions();
    o.min_version = c.min;
    o.max_version = c.max;
    o.allow_legacy = true;  // so that the client really offers the old versions
    auto st = client.Connect(port_, o);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? client.Protocol() : st.error().message);
    if (!c.ok && !st) {
      // The server refused with an alert; the client did offer the version.
      EXPECT_NE(st.error().message.find("alert protocol version"), std::string::npos) << st.error().message;
    }
  }
}

TEST_F(ServerTest, SlowHandlerDoesNotDelayAnotherConnection) {
  opts_.ioThreads = 1;
  Start();
  TlsClient slow;
  ASSERT_TRUE(slow.Connect(port_, ClientOptions()).has_value());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  ASSERT_EQ(slow_started_.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // The slow handler is still blocked: this answer can only come from
  // another thread.
  TlsClient fast;
  ASSERT_TRUE(fast.Connect(port_, ClientOptions()).has_value());
  ASSERT_TRUE(fast.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  auto res = fast.ReadResponse();
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(released_.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  release_.set_value();
  release_ = std::promise<void>();  // TearDown releases a fresh one
  auto slow_res = slow.ReadResponse();
  ASSERT_TRUE(slow_res.has_value()) << slow_res.error().message;
  EXPECT_EQ(slow_res->body, "slow done");
}

// Only the requests that may block wait for a worker: with the one worker
// held by a slow handler, the others still answer, over either protocol.
TEST_F(ServerTest, AnInlineRouteAnswersWhileEveryWorkerIsBusy) {
  opts_.handlerThreads = 1;
  blocks_ = [](const Request& r) { return r.path == "/slow"; };
  Start();
  TlsClient slow;
  ASSERT_TRUE(slow.Connect(port_, ClientOptions()).has_value());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  ASSERT_EQ(slow_started_.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  TlsClient fast;
  ASSERT_TRUE(fast.Connect(port_, ClientOptions()).has_value());
  ASSERT_TRUE(fast.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  auto res = fast.ReadResponse();
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("path=/echo\n"), std::string::npos) << res->body;

  testing::H2Client h2;
  ASSERT_TRUE(h2.Connect(port_).has_value());
  const int32_t id = h2.Submit("GET", "/typed");
  ASSERT_TRUE(h2.Wait(id).has_value());
  EXPECT_EQ(h2.Response(id).status, 200);
  EXPECT_EQ(h2.Response(id).body, "{}");
  EXPECT_EQ(released_.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  release_.set_value();
  release_ = std::promise<void>();  // TearDown releases a fresh one
  auto slowRes = slow.ReadResponse();
  ASSERT_TRUE(slowRes.has_value()) << slowRes.error().message;
  EXPECT_EQ(slowRes->body, "slow done");
}

// A request that may block runs on a worker, never on the I/O thread: with
// one I/O thread (the one that calls Serve), a held blocking handler leaves
// it free to answer other requests, on other connections and on other
// streams of its own.
TEST_F(ServerTest, ABlockingRouteRunsOffTheIOThread) {
  opts_.ioThreads = 1;
  blocks_ = [](const Request& r) { return r.path == "/slow" || r.path == "/blocking"; };
  Start();
  TlsClient c;
  ASSERT_TRUE(c.Connect(port_, ClientOptions()).has_value());
  ASSERT_TRUE(
      c.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\nGET /blocking HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  for (int i = 0; i < 2; ++i) {
    auto res = c.ReadResponse();
    ASSERT_TRUE(res.has_value()) << res.error().message;
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(ThreadOf("/echo"), serving_.get_id());
  EXPECT_NE(ThreadOf("/blocking"), serving_.get_id());
  EXPECT_NE(ThreadOf("/blocking"), std::thread::id());

  testing::H2Client h2;
  ASSERT_TRUE(h2.Connect(port_).has_value());
  const int32_t slow = h2.Submit("GET", "/slow");
  const int32_t fast = h2.Submit("GET", "/typed");
  ASSERT_TRUE(h2.Wait(fast).has_value());
  EXPECT_EQ(h2.Response(fast).body, "{}");
  ASSERT_EQ(slow_started_.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(h2.Response(slow).closed);
  // The slow handler is held now: the I/O thread answers all the same.
  ASSERT_TRUE(c.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  auto res = c.ReadResponse();
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(ThreadOf("/typed"), serving_.get_id());
  EXPECT_NE(ThreadOf("/slow"), serving_.get_id());

  release_.set_value();
  release_ = std::promise<void>();  // TearDown releases a fresh one
  ASSERT_TRUE(h2.Wait(slow).has_value());
  EXPECT_EQ(h2.Response(slow).body, "slow done");
}

// A handler that throws answers 500 wherever it ran; on HTTP/1.1 the
// connection then closes, on HTTP/2 only the stream ends.
TEST_F(ServerTest, AThrowingHandlerAnswers500InlineAndOnTheWorkers) {
  blocks_ = [](const Request& r) { return r.path == "/throw/blocking"; };
  Start();
  for (const std::string path : {"/throw/inline", "/throw/blocking"}) {
    SCOPED_TRACE(path);
    TlsClient c;
    ASSERT_TRUE(c.Connect(port_, ClientOptions()).has_value());
    ASSERT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
    auto res = c.ReadResponse();
    ASSERT_TRUE(res.has_value()) << res.error().message;
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "500 Internal Server Error\n");
    EXPECT_EQ(res->headers["connection"], "close");
    EXPECT_TRUE(c.WaitClosed());

    testing::H2Client h2;
    ASSERT_TRUE(h2.Connect(port_).has_value());
    const int32_t id = h2.Submit("GET", path);
    ASSERT_TRUE(h2.Wait(id).has_value());
    EXPECT_EQ(h2.Response(id).status, 500);
    EXPECT_EQ(h2.Response(id).body, "500 Internal Server Error\n");
    const int32_t next = h2.Submit("GET", "/typed");
    ASSERT_TRUE(h2.Wait(next).has_value());
    EXPECT_EQ(h2.Response(next).status, 200);
  }
}

TEST_F(ServerTest, HeaderAndBodyCaps) {
  opts_.maxHeaderBytes = 4096;
  opts_.maxBodyBytes = 1000;
  Start();
  struct Case {
    std::string name;
    std::string request;
    int status;
    bool handled;
  };
  const std::string big_header = "X-Big: " + std::string(5000, 'a') + "\r\n";
  const Case cases[] = {
      {"header block too large", "GET /echo HTTP/1.1\r\nHost: x\r\n" + big_header + "\r\n", 431, false},
      {"declared body too large", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", 413,
       false},
      {"chunked body too large",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
           std::string(1000, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n",
       413, false},
      {"body at the cap",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'c'), 200, true},
      {"header just under the cap",
       "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(3900, 'a') + "\r\n\r\n", 200, true},
      {"malformed request line", "GET /echo NOTHTTP\r\nHost: x\r\n\r\n", 400, false},
      {"bad percent-encoding", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},
      {"missing Host", "GET /echo HTTP/1.1\r\n\r\n", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = handled_.load();
    TlsClient client;
    ASSERT_TRUE(client.Connect(port_, ClientOptions()).has_value());
    ASSERT_TRUE(client.Send(c.request).has_value());
    auto res = client.ReadResponse();
    ASSERT_TRUE(res.has_value()) << res.error().message;
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(handled_.load() - before, c.handled ? 1 : 0);
    if (!c.handled) {
      EXPECT_EQ(res->headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(res->headers["connection"], "close");
      EXPECT_TRUE(client.WaitClosed());
    }
  }
}

// A message whose length cannot be told for sure (RFC 9112, section 6.3) is
// refused before any handler runs, and the connection closes, so that what
// follows it is never read as a request of its own.
TEST_F(ServerTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  Start();
  const std::string cases[] = {
      "Transfer-Encoding: gzip\r\n\r\n",
      "Transfer-Encoding: chunked, gzip\r\n\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
      "Content-Length: 5, 6\r\n\r\nhello!",
      "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
  };
  for (const auto& framing : cases) {
    SCOPED_TRACE(framing);
    const int before = handled_.load();
    TlsClient c;
    ASSERT_TRUE(c.Connect(port_, ClientOptions()).has_value());
    ASSERT_TRUE(
        c.Send("POST /x HTTP/1.1\r\nHost: x\r\n" + framing + "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n")
            .has_value());
    auto res = c.ReadResponse();
    ASSERT_TRUE(res.has_value()) << res.error().message;
    EXPECT_EQ(res->status, 400);
    EXPECT_FALSE(c.ReadResponse().has_value()) << "a second answer came on the same connection";
    EXPECT_EQ(handled_.load(), before) << "a handler ran";
  }
  // Chunked alone, in any letter case, is the normal way.
  TlsClient c;
  ASSERT_TRUE(c.Connect(port_, ClientOptions()).has_value());
  ASSERT_TRUE(
      c.Send("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
          .has_value());
  auto ok = c.ReadResponse();
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_NE(ok->body.find("body=hello"), std::string::npos) << ok->body;
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswer) {
  Start();
  TlsClient c;
  ASSERT_TRUE(c.Connect(port_, ClientOptions()).has_value());
  ASSERT_TRUE(c.Send("PUT /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n")
                  .has_value());
  auto interim = c.ReadResponse();
  ASSERT_TRUE(interim.has_value()) << interim.error().message;
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("data").has_value());
  auto res = c.ReadResponse();
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("body=data"), std::string::npos);
}

TEST_F(ServerTest, HeaderTimeLimitCountsFromConnectionStart) {
  opts_.headerTimeout = std::chrono::seconds(1);
  Start();
  // No TLS handshake at all.
  TlsClient silent;
  ASSERT_TRUE(silent.ConnectTcp(port_).has_value());
  EXPECT_TRUE(silent.WaitClosed());
  // Handshake done, header block never finished.
  TlsClient partial;
  ASSERT_TRUE(partial.Connect(port_, ClientOptions()).has_value());
  ASSERT_TRUE(partial.Send("GET /echo HTTP/1.1\r\nHost: x\r\n").has_value());
  EXPECT_TRUE(partial.WaitClosed());
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(ServerTest, IdleLimitBetweenRequestsThenHeaderLimitFromTheFirstByte) {
  opts_.headerTimeout = std::chrono::seconds(1);
  opts_.idleTimeout = std::chrono::seconds(4);
  Start();
  TlsClient c;
  ASSERT_TRUE(c.Connect(port_, ClientOptions()).has_value());
  ASSERT_TRUE(c.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  ASSERT_TRUE(c.ReadResponse().has_value());
  // Quiet for longer than the header limit but within the idle limit.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(c.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  auto second = c.ReadResponse();
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->status, 200);
  // Then silence beyond the idle limit ends the connection.
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(handled_.load(), 2);
}

TEST_F(ServerTest, ConnectionCap) {
  opts_.maxConnections = 1;
  Start();
  auto first = std::make_unique<TlsClient>();
  ASSERT_TRUE(first->Connect(port_, ClientOptions()).has_value());
  TlsClient second;
  EXPECT_FALSE(second.Connect(port_, ClientOptions()).has_value());

  // Once the first is gone its place is free again (the count drops as the
  // server notices the close, so try a bounded number of times).
  first.reset();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    TlsClient again;
    if (again.Connect(port_, ClientOptions()) && again.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n")) {
      served = again.ReadResponse().has_value();
    }
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
}

TEST_F(ServerTest, ListenNamesTheFileThatIsMissingOrUnusable) {
  std::ofstream(dir_ + "/garbage.pem") << "not a certificate\n";
  ASSERT_TRUE(fs::create_directory(dir_ + "/other"));
  auto other_files = testing::WriteSelfSignedCert(dir_ + "/other");
  ASSERT_TRUE(other_files.has_value());
  struct Case {
    std::string name;
    std::string cert, key;
    std::string message;  // the whole message, or a part of it
    bool whole;
  };
  const Case cases[] = {
      {"missing certificate", dir_ + "/absent.pem", cert_.key,
       "open " + dir_ + "/absent.pem: no such file or directory", true},
      {"missing key", cert_.cert, dir_ + "/absent-key.pem",
       "open " + dir_ + "/absent-key.pem: no such file or directory", true},
      {"empty path", "", cert_.key, "open : no such file or directory", true},
      {"certificate not PEM", dir_ + "/garbage.pem", cert_.key, dir_ + "/garbage.pem", false},
      {"key not PEM", cert_.cert, dir_ + "/garbage.pem", dir_ + "/garbage.pem", false},
      {"key of another certificate", cert_.cert, other_files->key, other_files->key, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o = opts_;
    o.certPath = c.cert;
    o.keyPath = c.key;
    Server s(o, [](Request&, ResponseWriter&) {});
    auto st = s.Listen();
    ASSERT_FALSE(st.has_value());
    if (c.whole) {
      EXPECT_EQ(st.error().message, c.message);
    } else {
      EXPECT_NE(st.error().message.find(c.message), std::string::npos) << st.error().message;
    }
  }
}

TEST_F(ServerTest, ListenFailsWhenThePortIsTaken) {
  Start();
  ServerOptions o = opts_;
  o.port = port_;
  Server s(o, [](Request&, ResponseWriter&) {});
  auto st = s.Listen();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find("listen tcp 127.0.0.1:" + std::to_string(port_)), std::string::npos)
      << st.error().message;
}

}  // namespace
}  // namespace modulon::http

namespace modulon::http {
namespace {

using testing::H2Client;
namespace h2 = testing::h2;

// ---- HTTP/2 ----

TEST_F(ServerTest, AlpnOffersHTTP2FirstAndHTTP11ToTheOthers) {
  Start();
  struct Case {
    std::vector<std::string> offer;
    std::string chosen;
  } cases[] = {
      {{"http/1.1", "h2"}, "h2"},
      {{"h2"}, "h2"},
      {{"http/1.1"}, "http/1.1"},
      {{}, ""},  // no ALPN at all: HTTP/1.1 as before
  };
  for (const auto& c : cases) {
    TlsClient t;
    auto o = ClientOptions();
    o.alpn = c.offer;
    ASSERT_TRUE(t.Connect(port_, o).has_value());
    EXPECT_EQ(t.Alpn(), c.chosen);
  }
}

TEST_F(ServerTest, HTTP2StreamsReachTheHandlerAsHTTP11RequestsDo) {
  Start();
  H2Client c;
  ASSERT_TRUE(c.Connect(port_).has_value());
  const int32_t post = c.Submit("POST", "/a%20b/c?x=1&y=%20", {{"x-test", "yes"}}, "hello");
  const int32_t head = c.Submit("HEAD", "/typed");
  const int32_t big = c.Submit("GET", "/big");
  for (int32_t id : {post, head, big}) ASSERT_TRUE(c.Wait(id).has_value());

  const auto& p = c.Response(post);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(p.headers.at("content-length"), std::to_string(p.body.size()));
  EXPECT_FALSE(p.headers.at("date").empty());
  for (const char* want :
       {"method=POST\n", "target=/a%20b/c?x=1&y=%20\n", "path=/a b/c\n", "query=x=1&y=%20\n",
        "proto=HTTP/2.0\n", "remote=127.0.0.1:", "host=localhost\n", "x-test=yes\n", "body=hello"}) {
    EXPECT_NE(p.body.find(want), std::string::npos) << want << " in " << p.body;
  }
  const auto& h = c.Response(head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers.at("content-length"), "2");
  EXPECT_EQ(h.body, "");
  // An answer larger than every flow-control window arrives whole.
  EXPECT_EQ(c.Response(big).body, std::string(1 << 20, 'b'));
  EXPECT_EQ(handled_.load(), 3);
}

TEST_F(ServerTest, HTTP2KeepsTheBoundsOfHTTP11) {
  opts_.maxBodyBytes = 64 * 1024;
  opts_.pathBodyLimits = {{"/small", 10}};
  Start();
  std::vector<std::pair<std::string, std::string>> bigHeaders;
  for (char c = 'a'; c < 'h'; ++c) bigHeaders.emplace_back(std::string("x-") + c, std::string(10 * 1024, c));
  struct Case {
    std::string name, method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    bool contentLength;
    int status;
  } cases[] = {
      {"header list past 64 KiB", "GET", "/echo", bigHeaders, {}, true, 431},
      {"body past the cap, with a length", "POST", "/echo", {}, std::string(65 * 1024, 'x'), true, 413},
      {"body past the cap, without one", "POST", "/echo", {}, std::string(200 * 1024, 'x'), false, 413},
      {"a path's own cap", "POST", "/small", {}, std::string(11, 'x'), false, 413},
      {"a body at the cap", "POST", "/echo", {}, std::string(64 * 1024, 'x'), false, 200},
      {"target past 8 KiB", "GET", "/" + std::string(9000, 'p'), {}, {}, true, 414},
  };
  // One connection for all: a refused stream leaves the others be.
  H2Client c;
  ASSERT_TRUE(c.Connect(port_).has_value());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const int32_t id = c.Submit(k.method, k.path, k.headers, k.body, k.contentLength);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(c.Wait(id).has_value());
    EXPECT_EQ(c.Response(id).status, k.status);
    if (k.status != 200) {
      EXPECT_EQ(c.Response(id).headers.at("content-type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(c.Response(id).body.starts_with(std::to_string(k.status) + " ")) << c.Response(id).body;
    }
  }
  EXPECT_EQ(handled_.load(), 1);
  EXPECT_FALSE(c.GoAway().has_value());
}

TEST_F(ServerTest, ASlowStreamHoldsUpNoOther) {
  Start();
  H2Client c;
  ASSERT_TRUE(c.Connect(port_).has_value());
  const int32_t slow = c.Submit("GET", "/slow");
  const int32_t fast = c.Submit("GET", "/typed");
  ASSERT_TRUE(c.Wait(fast).has_value());
  EXPECT_EQ(c.Response(fast).body, "{}");
  EXPECT_FALSE(c.Response(slow).closed);
  // Nor another connection.
  H2Client other;
  ASSERT_TRUE(other.Connect(port_).has_value());
  const int32_t id = other.Submit("GET", "/typed");
  ASSERT_TRUE(other.Wait(id).has_value());
  EXPECT_EQ(other.Response(id).status, 200);

  release_.set_value();
  release_ = {};  // TearDown releases again
  ASSERT_TRUE(c.Wait(slow).has_value());
  EXPECT_EQ(c.Response(slow).body, "slow done");
}

// A client that opens more than the hundred streams it was allowed at once
// has its connection ended; the hundred before were taken.
TEST_F(ServerTest, AtMostAHundredStreamsAtOnce) {
  Start();
  TlsClient t;
  ASSERT_TRUE(t.Connect(port_, H2Options()).has_value());
  // The server's SETTINGS first, then their acknowledgement with the streams.
  ASSERT_TRUE(t.Send(std::string(h2::kPreface) + h2::Frame(h2::kSettings, 0, 0, "")));
  h2::ReadUntil(t, [](const h2::ReadFrame& f) { return f.type == h2::kSettings && f.flags == 0; });
  std::string open = h2::Frame(h2::kSettings, h2::kAck, 0, "");
  for (uint32_t id = 1; id <= 201; id += 2) open += h2::Get(id, "/typed", h2::kEndHeaders);  // 101 streams
  ASSERT_TRUE(t.Send(open));
  const auto frames = h2::ReadUntilGoAway(t);
  ASSERT_FALSE(frames.empty());
  const auto& goAway = frames.back();
  ASSERT_EQ(goAway.type, h2::kGoAway);
  EXPECT_EQ(h2::GoAwayCode(frames), h2::kProtocolError);
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(goAway.payload[i])); };
  EXPECT_EQ((b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)) & 0x7fffffffu, 199u) << "the last stream taken";
  EXPECT_EQ(handled_.load(), 0);  // none of them had ended its request
}

// A connection in use outlives the header limit; one left idle gets GOAWAY.
TEST_F(ServerTest, AnIdleHTTP2ConnectionGetsGoAwayThenItsEnd) {
  opts_.headerTimeout = std::chrono::seconds(1);
  opts_.idleTimeout = std::chrono::seconds(2);
  Start();
  TlsClient t;
  ASSERT_TRUE(t.Connect(port_, H2Options()).has_value());
  ASSERT_TRUE(t.Send(std::string(h2::kPreface) + h2::Frame(h2::kSettings, 0, 0, "") + h2::Get(1, "/typed")));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(t.Send(h2::Get(3, "/typed")));
  auto frames = h2::ReadUntilGoAway(t);
  EXPECT_EQ(h2::GoAwayCode(frames), h2::kNoError);
  std::set<uint32_t> answered;
  for (const auto& f : frames) {
    if (f.type == h2::kData) answered.insert(f.stream);
  }
  EXPECT_EQ(answered, (std::set<uint32_t>{1, 3}));
  EXPECT_TRUE(t.WaitClosed());
}

// An answer that waits for the client's flow-control window is no idleness,
// however long ago the connection was last idle.
TEST_F(ServerTest, AnAnswerWaitingForTheWindowKeepsItsConnection) {
  opts_.idleTimeout = std::chrono::seconds(1);
  Start();
  TlsClient t;
  ASSERT_TRUE(t.Connect(port_, H2Options()).has_value());
  ASSERT_TRUE(t.Send(std::string(h2::kPreface) + h2::Frame(h2::kSettings, 0, 0, "")));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // 1 MiB, of which the default windows let 65,535 bytes go at first.
  ASSERT_TRUE(t.Send(h2::Get(1, "/big")));
  size_t received = 0;
  auto frames = h2::ReadUntil(t, [&](const h2::ReadFrame& f) {
    if (f.type == h2::kData) received += f.payload.size();
    return received >= 65535 || f.type == h2::kGoAway;
  });
  ASSERT_EQ(received, 65535u);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the idle limit since the start
  const std::string more("\x00\x10\x00\x00", 4);                // 1 MiB more credit
  ASSERT_TRUE(t.Send(h2::Frame(h2::kWindowUpdate, 0, 0, more) + h2::Frame(h2::kWindowUpdate, 0, 1, more)));
  frames = h2::ReadUntil(t, [&](const h2::ReadFrame& f) {
    if (f.type == h2::kData) received += f.payload.size();
    return (f.type == h2::kData && (f.flags & h2::kEndStream) != 0) || f.type == h2::kGoAway;
  });
  EXPECT_FALSE(h2::GoAwayCode(frames).has_value());
  EXPECT_EQ(received, size_t{1} << 20);
}

// Each flood ends its own connection with GOAWAY; others are served meanwhile.
TEST_F(ServerTest, HTTP2FloodsEndTheirConnection) {
  Start();
  std::string pings, settings, resets, openResets, continuations;
  for (uint32_t i = 0; i < 1000; ++i) {
    pings += h2::Frame(h2::kPing, 0, 0, "12345678");
    settings += h2::Frame(h2::kSettings, 0, 0, "");
    const uint32_t id = 2 * i + 1;
    const std::string cancel = h2::Frame(h2::kRstStream, 0, id, std::string("\0\0\0\x08", 4));
    resets += h2::Get(id, "/typed") + cancel;
    // Streams whose requests never end: no handler runs, the resets alone count.
    openResets += h2::Get(id, "/typed", h2::kEndHeaders) + cancel;
  }
  continuations = h2::Frame(h2::kHeaders, h2::kEndStream, 1, h2::Literals({{":method", "GET"}}));
  for (int i = 0; i < 1000; ++i) {
    continuations += h2::Frame(h2::kContinuation, 0, 1, h2::Literals({{"x-more", "more"}}));
  }
  // A dynamic table size update to 1,000,000 bytes, past the 4096 the server allows.
  const std::string tableGrowth =
      h2::Frame(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, 1,
                std::string("\x3f\xa1\x84\x3d", 4) + h2::Literals({{":method", "GET"}}));
  struct Case {
    std::string name, frames;
    std::optional<uint32_t> code;  // when the library names its own
  } cases[] = {
      {"PING flood", pings, h2::kEnhanceYourCalm},
      {"SETTINGS flood", settings, h2::kEnhanceYourCalm},
      {"rapid reset", resets, std::nullopt},
      {"rapid reset of open streams", openResets, std::nullopt},
      {"CONTINUATION without end", continuations, std::nullopt},
      {"HPACK table past its limit", tableGrowth, h2::kCompressionError},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TlsClient t;
    ASSERT_TRUE(t.Connect(port_, H2Options()).has_value());
    (void)t.Send(std::string(h2::kPreface) + h2::Frame(h2::kSettings, 0, 0, "") + k.frames);
    const auto frames = h2::ReadUntilGoAway(t);
    const auto code = h2::GoAwayCode(frames);
    ASSERT_TRUE(code.has_value()) << "no GOAWAY";
    EXPECT_NE(*code, h2::kNoError);
    if (k.code) {
      EXPECT_EQ(*code, *k.code);
    }
    EXPECT_TRUE(t.WaitClosed());

    H2Client other;
    ASSERT_TRUE(other.Connect(port_).has_value());
    const int32_t id = other.Submit("GET", "/typed");
    ASSERT_TRUE(other.Wait(id).has_value());
    EXPECT_EQ(other.Response(id).status, 200);
  }
}

// ---- Shutdown ----

// The last stream id a GOAWAY frame names.
uint32_t LastStreamId(const h2::ReadFrame& goAway) {
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(goAway.payload.at(i))); };
  return (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)) & 0x7fffffffu;
}

// Requests in progress on either protocol are answered; connections with
// nothing in progress close at once, new ones are refused, and Serve returns
// when the last connection has ended.
TEST_F(ServerTest, ShutdownFinishesRequestsInProgressAndClosesIdleConnections) {
  Start();
  // A wait the grace period below would never end on its own.
  auto quick = ClientOptions();
  quick.timeout_seconds = 5;

  auto slow = std::make_unique<TlsClient>();
  ASSERT_TRUE(slow->Connect(port_, quick).has_value());
  ASSERT_TRUE(slow->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  auto quickH2 = quick;
  quickH2.alpn = {"h2"};
  auto slowH2 = std::make_unique<TlsClient>();
  ASSERT_TRUE(slowH2->Connect(port_, quickH2).has_value());
  ASSERT_TRUE(
      slowH2->Send(std::string(h2::kPreface) + h2::Frame(h2::kSettings, 0, 0, "") + h2::Get(1, "/slow")));
  ASSERT_TRUE(SlowStarted(2));

  // Kept alive after one answer each, then quiet.
  auto idle = std::make_unique<TlsClient>();
  ASSERT_TRUE(idle->Connect(port_, quick).has_value());
  ASSERT_TRUE(idle->Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  auto first = idle->ReadResponse();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_NE(first->headers["connection"], "close");
  auto idleH2 = std::make_unique<TlsClient>();
  ASSERT_TRUE(idleH2->Connect(port_, quickH2).has_value());
  ASSERT_TRUE(
      idleH2->Send(std::string(h2::kPreface) + h2::Frame(h2::kSettings, 0, 0, "") + h2::Get(1, "/typed")));
  h2::ReadUntil(*idleH2, [](const h2::ReadFrame& f) {
    return f.stream == 1 && (f.flags & h2::kEndStream) != 0 &&
           (f.type == h2::kData || f.type == h2::kHeaders);
  });
  // Connected, and no request sent yet.
  auto fresh = std::make_unique<TlsClient>();
  ASSERT_TRUE(fresh->Connect(port_, quick).has_value());

  server_->Shutdown(std::chrono::seconds(60));

  EXPECT_TRUE(idle->WaitClosed());
  EXPECT_TRUE(fresh->WaitClosed());
  const auto frames = h2::ReadUntilGoAway(*idleH2);
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().type, h2::kGoAway);
  EXPECT_EQ(h2::GoAwayCode(frames), h2::kNoError);
  EXPECT_EQ(LastStreamId(frames.back()), 1u);
  EXPECT_TRUE(idleH2->WaitClosed());
  // Their TLS close on the server's side waits for this side's end.
  idle.reset();
  fresh.reset();
  idleH2.reset();
  EXPECT_TRUE(ListenerClosed());

  // The two handlers still hold their connections, and Serve.
  EXPECT_FALSE(ServeReturned(std::chrono::milliseconds(0)));
  EXPECT_EQ(slowDone_.load(), 0);
  release_.set_value();
  release_ = std::promise<void>();  // TearDown releases a fresh one

  auto res = slow->ReadResponse();
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "slow done");
  EXPECT_EQ(res->headers["connection"], "close");
  EXPECT_TRUE(slow->WaitClosed());
  // The GOAWAY came at once, naming the stream in progress, which is answered after it.
  const auto answer = h2::ReadUntil(*slowH2, [](const h2::ReadFrame& f) {
    return f.type == h2::kData && f.stream == 1 && (f.flags & h2::kEndStream) != 0;
  });
  std::string body;
  for (const auto& f : answer) {
    if (f.type == h2::kData && f.stream == 1) body += f.payload;
  }
  EXPECT_EQ(body, "slow done");
  EXPECT_EQ(h2::GoAwayCode(answer), h2::kNoError);
  for (const auto& f : answer) {
    if (f.type == h2::kGoAway) {
      EXPECT_EQ(LastStreamId(f), 1u);
    }
  }
  EXPECT_TRUE(slowH2->WaitClosed());
  slow.reset();
  slowH2.reset();

  EXPECT_TRUE(ServeReturned());
  EXPECT_EQ(server_->CutOff(), 0u);
}

// A request whose body was still coming in when the drain began is read to
// its end and answered, with "Connection: close".
TEST_F(ServerTest, ShutdownAnswersARequestAlreadyBeingReadThenCloses) {
  Start();
  TlsClient c;
  ASSERT_TRUE(c.Connect(port_, ClientOptions()).has_value());
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n")
                  .has_value());
  // The interim answer: the server has read the header block.
  auto interim = c.ReadResponse();
  ASSERT_TRUE(interim.has_value()) << interim.error().message;
  ASSERT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("hello").has_value());
  // Something that stays open keeps the server draining while c goes on.
  TlsClient holder;
  ASSERT_TRUE(holder.Connect(port_, ClientOptions()).has_value());
  ASSERT_TRUE(holder.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  ASSERT_TRUE(SlowStarted(1));

  server_->Shutdown(std::chrono::seconds(60));
  // The connections are told before the listener closes.
  ASSERT_TRUE(ListenerClosed());
  ASSERT_TRUE(c.Send("world").has_value());
  auto res = c.ReadResponse();
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("body=helloworld"), std::string::npos) << res->body;
  EXPECT_EQ(res->headers["connection"], "close");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_FALSE(ServeReturned(std::chrono::milliseconds(0)));
}

// Handlers slower than the grace period: Serve returns when it ends, and the
// connections they held are counted as cut off. The handlers themselves run
// on; the server's destructor waits for them.
TEST_F(ServerTest, ShutdownCutsOffWhatOutlastsTheGracePeriod) {
  Start();
  TlsClient slow;
  ASSERT_TRUE(slow.Connect(port_, ClientOptions()).has_value());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  TlsClient slowH2;
  ASSERT_TRUE(slowH2.Connect(port_, H2Options()).has_value());
  ASSERT_TRUE(
      slowH2.Send(std::string(h2::kPreface) + h2::Frame(h2::kSettings, 0, 0, "") + h2::Get(1, "/slow")));
  ASSERT_TRUE(SlowStarted(2));

  server_->Shutdown(std::chrono::milliseconds(300));
  ASSERT_TRUE(ServeReturned());
  EXPECT_EQ(slowDone_.load(), 0);
  EXPECT_EQ(server_->CutOff(), 2u);
}

// With nothing open Serve returns without waiting for the grace period; a
// second Shutdown changes nothing.
TEST_F(ServerTest, ShutdownOfAnUnusedServer) {
  Start();
  server_->Shutdown(std::chrono::seconds(60));
  server_->Shutdown(std::chrono::milliseconds(1));
  ASSERT_TRUE(ServeReturned());
  EXPECT_EQ(server_->CutOff(), 0u);
  EXPECT_TRUE(ListenerClosed());
}

}  // namespace
}  // namespace modulon::http
