#pragma once
// A small plain-HTTP listener beside the service, for the operator's
// endpoints: one request per connection, a GET or HEAD without a body, small
// bounds, served one at a time on its own thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "http/request.h"

namespace modulon::http {

// "host:port", with an IPv6 address in brackets ("[::1]:9090"); the port
// may be 0 (any free one).
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hostport);

class PlainServer {
 public:
  explicit PlainServer(Handler handler);
  ~PlainServer();  // stops and waits for the thread
  PlainServer(const PlainServer&) = delete;
  PlainServer& operator=(const PlainServer&) = delete;

  // Binds the address ("host:port").
  Status Listen(std::string_view hostport);
  uint16_t port() const;
  // Serves on a thread of its own until Stop or destruction.
  void Start();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace modulon::http
