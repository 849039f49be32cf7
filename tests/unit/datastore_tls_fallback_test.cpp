// Connecting with TLS modes to a stand-in server, so no database server is
// needed: it sends a protocol-10 greeting, with or without the SSL capability,
// and answers the first packet it gets (a login, or a request for TLS) with an
// access-denied error. Offered TLS therefore always fails to start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "datastore/dsn.h"
#include "datastore/pool.h"

namespace modulon::datastore {
namespace {

std::string Packet(uint8_t seq, const std::string& payload) {
  std::string p;
  p.push_back(char(payload.size() & 0xff));
  p.push_back(char((payload.size() >> 8) & 0xff));
  p.push_back(char((payload.size() >> 16) & 0xff));
  p.push_back(char(seq));
  return p + payload;
}

std::string Greeting(bool offerTLS) {
  // long password, found rows, long flag, connect with db, protocol 4.1,
  // transactions, secure connection | multi statements, multi results,
  // plugin auth; CLIENT_SSL (0x800) when TLS is offered.
  const uint16_t capsLow = offerTLS ? 0xAA0F : 0xA20F, capsHigh = 0x000B;
  std::string g;
  g.push_back(10);
  g += "5.5.5-10.11.0-stand-in";
  g.push_back('\0');
  g += std::string("\x01\x00\x00\x00", 4);  // connection id
  g += "abcdefgh";                          // scramble, first part
  g.push_back('\0');
  g.push_back(char(capsLow & 0xff));
  g.push_back(char(capsLow >> 8));
  g.push_back(33);                  // utf8_general_ci
  g += std::string("\x02\x00", 2);  // autocommit
  g.push_back(char(capsHigh & 0xff));
  g.push_back(char(capsHigh >> 8));
  g.push_back(21);             // scramble length
  g += std::string(10, '\0');  // reserved
  g += "ijklmnopqrst";         // scramble, second part
  g.push_back('\0');
  g += "mysql_native_password";
  g.push_back('\0');
  return Packet(0, g);
}

// Error 1045 (28000) in answer to the client's login packet.
std::string Refusal() {
  std::string e;
  e.push_back(char(0xff));
  e += std::string("\x15\x04", 2);
  e += "#28000";
  e += "Access denied by the stand-in";
  return Packet(2, e);
}

bool ReadPacket(int fd) {
  unsigned char head[4];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = read(fd, head + got, sizeof head - got);
    if (n <= 0) return false;
    got += size_t(n);
  }
  size_t len = head[0] | (head[1] << 8) | (head[2] << 16);
  std::string body(len, '\0');
  got = 0;
  while (got < len) {
    ssize_t n = read(fd, body.data() + got, len - got);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += size_t(n);
  }
}

class StandIn {
 public:
  explicit StandIn(bool offerTLS) : offerTLS_(offerTLS) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StandIn() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void Serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      WriteAll(c, Greeting(offerTLS_));
      if (ReadPacket(c)) WriteAll(c, Refusal());
      close(c);
    }
  }

  bool offerTLS_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(TLSFallbackTest, PreferredRetriesInPlainTextAfterATLSError) {
  constexpr std::string_view kDenied = "Error 1045 (28000): Access denied by the stand-in";
  struct Case {
    const char* name;
    bool offerTLS;
    const char* tls;
    std::string_view wantPrefix;
    unsigned wantCode;
    int wantConnections;
  } cases[] = {
      {"verified TLS, none offered", false, "true", "Error 2026 (HY000): ", 2026, 1},
      {"verified TLS, broken", true, "true", "Error 2026 (HY000): ", 2026, 1},
      {"unverified TLS, broken", true, "skip-verify", "Error 2026 (HY000): ", 2026, 1},
      // The TLS error, told by its number, makes a second, plain connection.
      {"preferred TLS, broken", true, "preferred", kDenied, 1045, 2},
      {"no TLS", true, "false", kDenied, 1045, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn server(c.offerTLS);
    auto dsn = ParseDSN("u:p@tcp(127.0.0.1:" + std::to_string(server.port()) + ")/d?timeout=5s&tls=" + c.tls);
    ASSERT_TRUE(dsn) << dsn.error().message;
    auto pool = Pool::Open(*dsn);
    ASSERT_NE(pool, nullptr);
    auto st = pool->Run([](Conn& conn) { return conn.Ping(); });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with(c.wantPrefix)) << st.error().message;
    EXPECT_EQ(st.error().code, c.wantCode);
    EXPECT_EQ(server.connections(), c.wantConnections);
  }
}

}  // namespace
}  // namespace modulon::datastore
