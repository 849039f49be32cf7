/*
 * Tests ServeBytes, which runs the server's handling of one connection over a fixed byte string
 * and returns one Exchange per answered request. Each Exchange carries the status, headers, body
 * and whether the connection stays open. The tests combine Echo, which shows what the handler
 * received, with SmallCaps' tight limits to provoke each refusal. A refusal, a close request or
 * HTTP/1.0 ends the connection, so later pipelined requests get no answer.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "http/server.h"

namespace modulon::http {
namespace {

// Answers "METHOD path body"; the path "/throw" throws.
void Echo(Request& r, ResponseWriter& w) {
  // Lets a test check that an exception thrown by a handler becomes a 500 answer.
  if (r.path == "/throw") throw std::runtime_error("boom");
  w.Write(r.method + " " + r.path + " " + r.body);
}

ServerOptions SmallCaps() {
  ServerOptions o;
  // The limits are small enough that 40-character targets, 300-byte headers and 65-byte bodies
  // trip them. "/small" allows only 4 body bytes.
  o.maxHeaderBytes = 256;
  o.maxBodyBytes = 64;
  o.maxTargetBytes = 32;
  o.pathBodyLimits = {{"/small", 4}};
  return o;
}

std::vector<int> Statuses(const std::vector<Exchange>& answers) {
  std::vector<int> s;
  for (const auto& a : answers) s.push_back(a.status);
  return s;
}

TEST(ServeBytes, AnswersEachRequestOfTheConnectionAsTheServerWould) {
  const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<int> statuses;
  };
  // A 41-byte target exceeds the 32-byte cap and gets 414. A chunked body over "/small"'s 4 bytes
  // gets 413 without any Content-Length. HTTP/1.0 needs no Host. A request cut off in its header
  // or body gets no answer, while complete requests before it still do.
  const std::vector<Case> cases = {
      {"one request", get, {200}},
      {"pipelined requests",
       get + "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz" + get,
       {200, 200, 200}},
      {"connection close ends the connection",
       "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + get,
       {200}},
      {"HTTP/1.0 ends it too", "GET /a HTTP/1.0\r\n\r\n" + get, {200}},
      {"missing Host", "GET /a HTTP/1.1\r\n\r\n" + get, {400}},
      {"transfer coding not ending in chunked",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n" + get,
       {400}},
      {"both lengths",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       {400}},
      {"target too long", "GET /" + std::string(40, 'x') + " HTTP/1.1\r\nHost: h\r\n\r\n", {414}},
      {"header block too large",
       "GET /a HTTP/1.1\r\nHost: h\r\nX: " + std::string(300, 'x') + "\r\n\r\n",
       {431}},
      {"body over the cap",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'b'),
       {413}},
      {"body over the path's own cap",
       "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n12345",
       {413}},
      {"chunked body over the path's own cap",
       "POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n0\r\n\r\n",
       {413}},
      {"malformed request line", "GET\r\n\r\n", {400}},
      {"malformed path escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n" + get, {400}},
      {"handler exception", "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n" + get, {500}},
      {"cut off in the header", get + "GET /a HTTP/1.1\r\nHo", {200}},
      {"cut off in the body", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answers = ServeBytes(SmallCaps(), Echo, c.bytes);
    EXPECT_EQ(Statuses(answers), c.statuses);
    // Only the last answer may close the connection.
    for (size_t i = 0; i + 1 < answers.size(); ++i) EXPECT_TRUE(answers[i].keepAlive);
  }
}

TEST(ServeBytes, AnswersCarryTheHandlersBodyAndFraming) {
  // The two chunks "xy" and "z" join into "xyz". Echo then answers "POST /b xyz", which is 11
  // bytes.
  const auto answers = ServeBytes(
      SmallCaps(), Echo,
      "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n1\r\nz\r\n0\r\n\r\n"
      "HEAD /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, "POST /b xyz");
  EXPECT_EQ(answers[0].headers.Get("Content-Length"), "11");
  EXPECT_TRUE(answers[0].keepAlive);
  // A HEAD answer has the length of the body it leaves out.
  EXPECT_EQ(answers[1].body, "");
  // Echo would have answered "HEAD /c " followed by the empty body, which is 8 bytes. The body is
  // left out but its length is still sent.
  EXPECT_EQ(answers[1].headers.Get("Content-Length"), "8");
  EXPECT_FALSE(answers[1].keepAlive);
}

TEST(ServeBytes, ARefusalClosesTheConnectionWithItsText) {
  const auto answers = ServeBytes(SmallCaps(), Echo, "GET /a HTTP/1.1\r\n\r\n");
  ASSERT_EQ(answers.size(), 1u);
  // The refusal text is the status, its reason and the cause, ending in a newline. The connection
  // is closed afterwards.
  EXPECT_EQ(answers[0].body, "400 Bad Request: missing required Host header\n");
  EXPECT_FALSE(answers[0].keepAlive);
}

}  // namespace
}  // namespace modulon::http
