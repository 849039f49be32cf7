// The operator's listener beside the real HTTPS server on loopback ports:
// its endpoints over plain HTTP, and scrapes taken while requests run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "http/plain_server.h"
#include "http/router.h"
#include "http/server.h"
#include "httpclient/httpclient.h"
#include "servicemetrics.h"
#include "tls/tls_client.h"

namespace modulon::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The HTTPS server is metered into m_ by MeterRequests. The plain ops listener serves the same
// registry, so its scrapes see the other server's traffic.
class OpsListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/modulon_ops_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto files = testing::WriteSelfSignedCert(dir_);
    ASSERT_TRUE(files) << files.error().message;
    caFile_ = files->cert;

    // Only numeric ids match this route. Every other path falls to the router's 404 and is counted
    // under the route label "none".
    root_.Handle("/n/{id:[0-9]+}", [](http::Request&, http::ResponseWriter& w) { w.Write("n"); });
    http::ServerOptions opts;
    opts.address = "127.0.0.1";
    opts.port = 0;
    opts.certPath = files->cert;
    opts.keyPath = files->key;
    server_ = std::make_unique<http::Server>(
        opts,
        MeterRequests([this](http::Request& r, http::ResponseWriter& w) { root_.ServeHTTP(r, w); }, m_));
    ASSERT_TRUE(server_->Listen());
    serving_ = std::thread([this] { server_->Serve(); });

    // The gauge is read at each scrape, so it reports the server's open connections at that
    // moment.
    m_.registry.AddGauge("modulon_http_open_connections", "Client connections open now.",
                         [this] { return static_cast<double>(server_->OpenConnections()); });
    // Readiness comes from this callback: an empty Status while ready_ is set, otherwise this
    // failure, which /readyz prints after "not ready: ".
    ops_ = std::make_unique<http::PlainServer>(OpsHandler(m_.registry, [this]() -> Status {
      if (ready_) return {};
      return Fail("ping: Error 2002 (HY000): can't connect");
    }));
    ASSERT_TRUE(ops_->Listen("127.0.0.1:0"));
    ops_->Start();
  }

  void TearDown() override {
    // The ops listener is reset first, because its /metrics calls the gauge, and the gauge reads
    // server_.
    ops_.reset();
    server_->Stop();
    serving_.join();
    server_.reset();
    fs::remove_all(dir_);
  }

  Result<httpclient::Response> Ops(const std::string& method, const std::string& path) {
    httpclient::Request req;
    req.method = method;
    // Plain http, because the ops listener has no TLS; client_ therefore needs no CA file.
    req.url = "http://127.0.0.1:" + std::to_string(ops_->port()) + path;
    return client_.Do(req);
  }

  std::string dir_, caFile_;
  ServiceMetrics m_;
  http::Router root_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::unique_ptr<http::PlainServer> ops_;
  // The test thread writes it, and the readiness callback run by the ops listener reads it.
  std::atomic<bool> ready_{true};
  httpclient::Client client_;
};

TEST_F(OpsListenerTest, EachEndpointOverPlainHTTP) {
  struct Case {
    std::string method, path;
    bool ready;
    int status;
    std::string contentType, body;
  } cases[] = {
      {"GET", "/livez", true, 200, "text/plain; charset=utf-8", "ok\n"},
      {"GET", "/readyz", true, 200, "text/plain; charset=utf-8", "ok\n"},
      {"GET", "/readyz", false, 503, "text/plain; charset=utf-8",
       "not ready: ping: Error 2002 (HY000): can't connect\n"},
      {"GET", "/livez", false, 200, "text/plain; charset=utf-8", "ok\n"},
      {"HEAD", "/livez", true, 200, "text/plain; charset=utf-8", ""},
      {"POST", "/metrics", true, 405, "text/plain; charset=utf-8", "405 method not allowed\n"},
      {"GET", "/api/modules", true, 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Set before each request. /livez answers 200 either way; only /readyz follows ready_.
    ready_ = c.ready;
    auto res = Ops(c.method, c.path);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->Header("Content-Type"), c.contentType);
    EXPECT_EQ(res->body, c.body);
  }
  auto metrics = Ops("GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  // Version 0.0.4 is the Prometheus text exposition format.
  EXPECT_EQ(metrics->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(metrics->body, HasSubstr("# TYPE modulon_http_requests_total counter\n"));
  // No HTTPS request was made in this test, so the gauge reads 0.
  EXPECT_THAT(metrics->body,
              HasSubstr("# TYPE modulon_http_open_connections gauge\nmodulon_http_open_connections 0\n"));
}

// Four clients send requests while the metrics are read again and again:
// every read is whole (each histogram's count is its +Inf bucket), counts
// only grow, and the last read counts every request by its route.
TEST_F(OpsListenerTest, ScrapesWhileRequestsRunAreConsistent) {
  // 200 requests in all. Every fifth one (i % 5 == 4) goes to /missing, 10 per client and 40 in
  // total; the other 160 go to /n/{id}.
  constexpr int kClients = 4, kPerClient = 50;
  std::atomic<int> clientsDone{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      httpclient::Options o;
      o.caFile = caFile_;
      httpclient::Client https(o);
      for (int i = 0; i < kPerClient; ++i) {
        httpclient::Request req;
        req.url = "https://127.0.0.1:" + std::to_string(server_->port()) +
                  (i % 5 == 4 ? "/missing/" + std::to_string(i) : "/n/" + std::to_string(c * 1000 + i));
        auto res = https.Do(req);
        EXPECT_TRUE(res) << res.error().message;
      }
      ++clientsDone;
    });
  }
  // These capture the route label together with the histogram's count and its +Inf bucket, which
  // must agree in any whole read.
  const std::regex countLine(R"re(modulon_http_request_duration_seconds_count\{route="([^"]*)"\} (\d+))re");
  const std::regex infLine(
      R"re(modulon_http_request_duration_seconds_bucket\{route="([^"]*)",le="\+Inf"\} (\d+))re");
  std::map<std::string, uint64_t> last;
  int scrapes = 0;
  // An ASSERT inside returns from the lambda only, and the loop goes on with the next scrape.
  auto scrape = [&] {
    auto res = Ops("GET", "/metrics");
    ASSERT_TRUE(res) << res.error().message;
    ++scrapes;
    std::map<std::string, uint64_t> counts, infs;
    std::istringstream lines(res->body);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_match(line, m, countLine)) counts[m[1]] = std::stoull(m[2]);
      if (std::regex_match(line, m, infLine)) infs[m[1]] = std::stoull(m[2]);
      // Ids are c * 1000 + i, so client 1's paths start with /n/1. Finding that text would mean a
      // raw path became a label.
      EXPECT_EQ(line.find("/n/1"), std::string::npos) << line;  // never a raw path
    }
    EXPECT_EQ(counts, infs);
    // counts[route] inserts zero for a route that the earlier read had and this one lacks, so a
    // vanished route also fails.
    for (const auto& [route, n] : last) EXPECT_GE(counts[route], n) << route;
    last = counts;
  };
  // Scrapes run while the clients work, stopping once all four are done or after 2000 reads.
  for (int i = 0; i < 2000 && clientsDone < kClients; ++i) scrape();
  for (auto& t : clients) t.join();
  scrape();
  // At least two reads are needed for the growth check above to have compared anything.
  EXPECT_GT(scrapes, 1);
  EXPECT_EQ(last["/n/{id}"], static_cast<uint64_t>(kClients * kPerClient * 4 / 5));
  EXPECT_EQ(last["none"], static_cast<uint64_t>(kClients * kPerClient / 5));
  // The counter's labels are route, method and status: the 160 numeric paths answered 200, and the
  // 40 missing ones 404.
  EXPECT_EQ(m_.requests.Value({"/n/{id}", "GET", "200"}),
            static_cast<uint64_t>(kClients * kPerClient * 4 / 5));
  EXPECT_EQ(m_.requests.Value({"none", "GET", "404"}), static_cast<uint64_t>(kClients * kPerClient / 5));
}

}  // namespace
}  // namespace modulon::app
