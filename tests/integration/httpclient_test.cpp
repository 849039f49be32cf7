// The libcurl client against a real loopback server (the fake Canvas).
#include "httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fakecanvas/fake_canvas.h"
#include "http/server.h"
#include "tls/tls_client.h"

namespace modulon::httpclient {
namespace {

using testing::Answer;
using testing::FakeCanvas;
using testing::Late;

// Builds a Request from its four parts. Headers and body default to empty, so Make("POST", url)
// sends a POST with no body.
Request Make(std::string method, std::string url,
             std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

Request Get(std::string url) { return Make("GET", std::move(url)); }

// Starts from default Options and overrides only the timeout and the body cap. Tests pass
// Options{}.maxBody or Options{}.requestTimeout to keep the other setting at its default.
Options Limits(std::chrono::milliseconds requestTimeout, size_t maxBody) {
  Options o;
  o.requestTimeout = requestTimeout;
  o.maxBody = maxBody;
  return o;
}

// A loopback port on which nothing listens.
int ClosedPort() {
  // Binding to port 0 makes the kernel pick a free port, which getsockname reads back. The socket
  // is closed without ever listening, so a connect to that port finds no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // sin_port is in network byte order, hence ntohs.
  return ntohs(a.sin_port);
}

// The fake Canvas serves a scripted answer and records every request it received. This lets the
// test check both what came back and what was sent.
TEST(HTTPClient, AnswerCarriesStatusLineHeadersAndBody) {
  FakeCanvas canvas;
  canvas.Script("GET", "/x", Answer(200, "hello", {{"X-Thing", "one"}}));
  Client c;
  Request req = Get(canvas.origin() + "/x?a=1");
  req.headers = {{"X-Asked", "yes"}};
  auto r = c.Do(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusLine, "200 OK");
  EXPECT_EQ(r->body, "hello");
  // Header lookup ignores case, and an absent header reads as the empty string.
  EXPECT_EQ(r->Header("x-thing"), "one");
  EXPECT_EQ(r->Header("X-THING"), "one");
  EXPECT_EQ(r->Header("missing"), "");

  auto seen = canvas.Requests("GET", "/x");
  ASSERT_EQ(seen.size(), 1u);
  // target keeps the query string, so the request line carries the path and query exactly as the
  // URL gave them.
  EXPECT_EQ(seen[0].target, "/x?a=1");
  EXPECT_EQ(seen[0].Header("X-Asked"), "yes");
  // The client must not add a proxy header to a direct request.
  EXPECT_EQ(seen[0].Header("Proxy-Authorization"), "");
}

TEST(HTTPClient, RefusalsAreAnswersNotErrors) {
  struct Case {
    int status;
    const char* line;
  };
  // Error statuses come back as successful results carrying status, reason phrase and body. Only
  // transport problems make the result false. 201 checks that a reason phrase is also kept for
  // non-200 successes.
  for (const Case& tc : {Case{404, "404 Not Found"}, Case{401, "401 Unauthorized"},
                         Case{503, "503 Service Unavailable"}, Case{201, "201 Created"}}) {
    FakeCanvas canvas;
    canvas.Script("GET", "/x", Answer(tc.status, "why"));
    Client c;
    auto r = c.Do(Get(canvas.origin() + "/x"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->statusLine, tc.line);
    EXPECT_EQ(r->body, "why");
  }
}

TEST(HTTPClient, PostSendsBodyAndContentType) {
  FakeCanvas canvas;
  canvas.Script("POST", "/p", Answer(204));
  Client c;
  auto r = c.Do(Make("POST", canvas.origin() + "/p", {{"Content-Type", "text/plain"}}, "a=1&b=two"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 204);
  auto seen = canvas.Requests("POST", "/p");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "a=1&b=two");
  EXPECT_EQ(seen[0].Header("Content-Type"), "text/plain");
  // The test requires that no Expect header is sent, so the body goes out with the request itself.
  EXPECT_EQ(seen[0].Header("Expect"), "");

  // An empty POST still says so, with a zero length.
  canvas.Script("POST", "/p", Answer(204));
  ASSERT_TRUE(c.Do(Make("POST", canvas.origin() + "/p")));
  // at(1) is the second POST recorded on /p, which is the empty one. It throws if the fake saw
  // fewer requests.
  EXPECT_EQ(canvas.Requests("POST", "/p").at(1).Header("Content-Length"), "0");
}

TEST(HTTPClient, ConnectionsAreReusedAcrossRequestsAndThreads) {
  FakeCanvas canvas;
  Client shared;
  // One Answer is scripted for each request the test makes on /x.
  for (int i = 0; i < 3; ++i) canvas.Script("GET", "/x", Answer(200, "ok"));
  ASSERT_TRUE(shared.Do(Get(canvas.origin() + "/x")));
  // Although this request runs on another thread, its connection id matches the first one. The
  // connection cache therefore belongs to the Client object, not to a thread.
  std::thread([&] { ASSERT_TRUE(shared.Do(Get(canvas.origin() + "/x"))); }).join();
  ASSERT_TRUE(shared.Do(Get(canvas.origin() + "/x")));
  auto seen = canvas.Requests("GET", "/x");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].connection, seen[0].connection);
  EXPECT_EQ(seen[2].connection, seen[0].connection);

  // A second client keeps a cache of its own.
  Client other;
  canvas.Script("GET", "/x", Answer(200));
  ASSERT_TRUE(other.Do(Get(canvas.origin() + "/x")));
  // Index 3 is the request from other, the fourth one on /x.
  EXPECT_NE(canvas.Requests("GET", "/x").at(3).connection, seen[0].connection);
}

TEST(HTTPClient, TransportFailuresAreErrorsNamingTheRequest) {
  Client c;
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/api/v1/x";
  auto r = c.Do(Get(url));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Get \"" + url + "\": ", 0), 0u) << r.error().message;
  EXPECT_TRUE(r.error().is(ErrorKind::Other));

  auto p = c.Do(Make("POST", url));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message.rfind("Post \"", 0), 0u) << p.error().message;

  // Only http and https are spoken.
  auto f = c.Do(Get("file:///etc/hostname"));
  // A file URL yields an error, not an answer.
  ASSERT_FALSE(f);
}

TEST(HTTPClient, AServerThatNeverAnswersIsGivenUp) {
  FakeCanvas canvas;
  // Late holds the answer for 30 s, far beyond the 300 ms request timeout, so the call can only
  // return by giving up.
  canvas.Script("GET", "/slow", Late(std::chrono::seconds(30)));
  Client c(Limits(std::chrono::milliseconds(300), Options{}.maxBody));
  auto r = c.Do(Get(canvas.origin() + "/slow"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
}

TEST(HTTPClient, OversizedAnswersFail) {
  FakeCanvas canvas;
  // A 4096-byte body against a 1000-byte cap; the error message must name the cap.
  canvas.Script("GET", "/big", Answer(200, std::string(4096, 'x')));
  Client c(Limits(Options{}.requestTimeout, 1000));
  auto r = c.Do(Get(canvas.origin() + "/big"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("larger than 1000 bytes"), std::string::npos) << r.error().message;
}

TEST(HTTPClient, RedirectIsFollowedWithoutTheCredentialGoingElsewhere) {
  FakeCanvas canvas, elsewhere;
  elsewhere.Script("GET", "/there", Answer(200, "arrived"));
  // The two fakes listen on different loopback ports, so the Location points to another origin.
  canvas.Script("GET", "/here", Answer(302, "", {{"Location", elsewhere.origin() + "/there"}}));
  Client c;
  Request req = Get(canvas.origin() + "/here");
  req.headers = {{"Authorization", "Bearer secret"}};
  auto r = c.Do(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->statusLine, "200 OK");
  EXPECT_EQ(r->body, "arrived");
  EXPECT_EQ(r->Header("Location"), "");  // headers of the last answer only
  auto seen = elsewhere.Requests("GET", "/there");
  ASSERT_EQ(seen.size(), 1u);
  // The Authorization header is dropped once the redirect leaves the origin it was given for.
  EXPECT_EQ(seen[0].Header("Authorization"), "");
}

// Requests that carry secrets in their body go to their address only.
TEST(HTTPClient, RedirectsAreNotFollowedWhenTheRequestSaysSo) {
  FakeCanvas canvas, elsewhere;
  // A 307 would keep both method and body. With followRedirects false, the client hands the 307
  // back instead.
  canvas.Script("POST", "/token", Answer(307, "", {{"Location", elsewhere.origin() + "/token"}}));
  Request req = Make("POST", canvas.origin() + "/token", {}, "refresh_token=secret");
  req.followRedirects = false;
  auto r = Client().Do(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 307);
  // Requests() with no arguments lists everything the fake saw. An empty list means the body never
  // went elsewhere.
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// A request that began encrypted never continues in the clear.
TEST(HTTPClient, RedirectFromHTTPSToHTTPIsRefused) {
  // A per-process directory under the gtest temp dir keeps concurrent runs from sharing
  // certificate files.
  const std::string dir = ::testing::TempDir() + "/httpclient-tls-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  auto cert = testing::WriteSelfSignedCert(dir);
  ASSERT_TRUE(cert) << cert.error().message;
  FakeCanvas plain;
  plain.Script("GET", "/there", Answer(200, "in the clear"));
  const std::string target = plain.origin() + "/there";
  http::ServerOptions opts;
  opts.address = "127.0.0.1";
  opts.port = 0;
  opts.certPath = cert->cert;
  opts.keyPath = cert->key;
  // Every request to this HTTPS server is redirected to the plain HTTP URL of the other fake.
  http::Server server(opts, [&](http::Request&, http::ResponseWriter& w) {
    w.Header().Set("Location", target);
    w.WriteHeader(302);
  });
  // Port 0 lets the server choose; server.port() reads the chosen port after Listen.
  ASSERT_TRUE(server.Listen());
  // Serve blocks, so it runs on its own thread. Stop must come before join, or the join would
  // never return.
  std::thread serving([&] { server.Serve(); });

  Options o;
  // Trusting the self-signed certificate lets the TLS leg succeed, so a failure can only come from
  // the redirect.
  o.caFile = cert->cert;
  auto r = Client(o).Do(Get("https://localhost:" + std::to_string(server.port()) + "/here"));
  // The streamed message is evaluated only when the expectation fails, that is when r holds an
  // answer, so r-> is valid there.
  EXPECT_FALSE(r) << r->statusLine;
  EXPECT_TRUE(plain.Requests().empty());

  server.Stop();
  serving.join();
  std::filesystem::remove_all(dir);
}

TEST(HTTPClient, ProxySettingsOfTheEnvironmentAreIgnored) {
  FakeCanvas canvas;
  canvas.Script("GET", "/x", Answer(200, "direct"));
  // A proxy address where nothing listens. If the client honoured these variables, the request
  // would fail instead of reaching the fake.
  const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort());
  ::setenv("http_proxy", dead.c_str(), 1);
  ::setenv("ALL_PROXY", dead.c_str(), 1);
  Client c;
  auto r = c.Do(Get(canvas.origin() + "/x"));
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "direct");
}

TEST(FormEncoding, EscapesAsHTMLFormsAndSortsByName) {
  struct Case {
    std::string in, out;
  };
  // Unreserved characters pass unchanged, a space becomes +, and every other byte becomes %XX in
  // upper-case hex. The two UTF-8 bytes are escaped one by one, and empty stays empty.
  for (const Case& tc : {Case{"plain-_.~09AZaz", "plain-_.~09AZaz"}, Case{"a b&c=d", "a+b%26c%3Dd"},
                         Case{"url:GET|/api/v1", "url%3AGET%7C%2Fapi%2Fv1"}, Case{"+%", "%2B%25"},
                         Case{"\xC3\xA5", "%C3%A5"}, Case{"", ""}}) {
    EXPECT_EQ(QueryEscape(tc.in), tc.out) << tc.in;
  }
  // Pairs are sorted by name in byte order ("a" < "a[z]" < "b"). Equal names keep their given
  // order (x y before 1), and names are escaped like values.
  EXPECT_EQ(EncodeForm({{"b", "2"}, {"a", "x y"}, {"a[z]", "3"}, {"a", "1"}}), "a=x+y&a=1&a%5Bz%5D=3&b=2");
  EXPECT_EQ(EncodeForm({}), "");
}

}  // namespace
}  // namespace modulon::httpclient
